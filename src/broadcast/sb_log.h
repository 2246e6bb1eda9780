// The broadcast log, tavrel_broadcast.log: an optional append-only text file of broadcast
// events (start and stop, the sending threads, failures, the rate report, tuning changes).
// Off unless SB_LOG_FILE says "1", "true", "yes" or "on" at start-up. Writing it never
// disturbs the broadcast: every error here is swallowed.
//
// One record per call, "[YYYY-mm-dd HH:MM:SS][<build>/pid<pid>] <message>\n" in local time,
// UTF-8, each record opened, appended and closed under one lock. The file lies in the program
// folder when a file can really be created there (a zero-byte probe), else in the user's
// temporary folder; the folder is chosen by the first record and kept for the run.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace broadcast {

inline constexpr const char* kLogProbeName = "._sb_logwrite_probe";

class BroadcastLog {
 public:
  BroadcastLog(bool enabled, std::filesystem::path program_dir, std::filesystem::path temp_dir,
               std::string log_name, std::string build);

  bool enabled() const { return enabled_; }
  // _sb_log_file: appends one record; never throws.
  void write(const std::string& msg) noexcept;
  // The file chosen by the first record (nothing before it, or while the log is off).
  std::optional<std::filesystem::path> path() const;

  // _sb_log_dir: the program folder when a file can be created in it, else the temp folder.
  std::filesystem::path _sb_log_dir() const;
  // _sb_dir_usable: true when a file can be created at `probe_path` (it is removed again).
  static bool _sb_dir_usable(const std::filesystem::path& probe_path);

 private:
  const bool enabled_;
  const std::filesystem::path program_dir_, temp_dir_;
  const std::string log_name_, build_;
  mutable std::mutex path_mu_;
  std::optional<std::filesystem::path> path_;  // _SB_LOG_PATH
  std::mutex write_mu_;                        // _SB_LOG_LOCK
};

// The log the application set up (a log that is off until then).
std::shared_ptr<BroadcastLog> broadcast_log();
void set_broadcast_log(std::shared_ptr<BroadcastLog> log);

// "Kind('message')": an error as the log's failure lines show it.
std::string error_repr(const std::exception& e);

}  // namespace broadcast
