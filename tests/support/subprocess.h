#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ProcResult {
  int exit_code = -1;   // the code, or 128 + signal when killed
  bool timed_out = false;
  std::string out, err;
};

struct ProcOptions {
  std::map<std::string, std::optional<std::string>> env;  // nullopt: unset in the child
  std::string cwd;
  std::string stdin_data;
  bool close_stdin = true;  // after writing stdin_data
  double timeout_s = 30;
};

// What a console started as a process by a test needs: its own single-instance name, its temp
// folder and working folder `dir`, the display, and the clock and address probes on loopback
// (no test reaches a public host).
ProcOptions console_process_options(const std::string& dir, const std::string& instance, const std::string& display);

// Runs argv[0] (a path) to its end, collecting both output streams.
ProcResult run_process(const std::vector<std::string>& argv, const ProcOptions& opts = {});

// Builds and runs one of the tree's fuzz scripts (`script`, such as
// "tests/sheets/fuzz/run_xls_fuzz.sh") for `seconds` with its corpus in `work`; libFuzzer's
// summary holds "Done <n> runs".
ProcResult run_fuzz_script(const std::string& script, const std::string& work, int seconds = 4);

// Runs the test `name` ("Suite.Test") of this test program again, alone, in a process of its own
// with LC_ALL, LC_CTYPE and LANG unset: the C locale of `su - user`, ssh or a minimal system.
// True when it ran and passed there; otherwise `report` gets its exit code and output.
bool passes_without_locale(const std::string& name, std::string* report);

// A child running in the background; killed (and reaped) when the object goes.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const ProcOptions& opts = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool running();
  // Waits for the end; nothing when it did not end in time.
  std::optional<int> wait(double timeout_s);
  void kill(int sig);
  // Ends it as a program expects to be ended: SIGTERM, and SIGKILL only when it has not ended
  // within `grace_s` seconds; reaped either way.
  void stop(double grace_s);
  void close_stdin();
  // What the child has written so far.
  std::string out();
  std::string err();
  // Waits until the standard output holds `needle`.
  bool wait_for_output(const std::string& needle, double timeout_s);

 private:
  void pump(int timeout_ms);
  pid_t pid_ = -1;
  int in_fd_ = -1, out_fd_ = -1, err_fd_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

}  // namespace testsupport
