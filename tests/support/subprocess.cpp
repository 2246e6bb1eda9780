/*
 * Runs child processes for tests and collects what they print. Process starts a child with a pipe
 * on each standard stream; its waiting and output methods go through pump, which moves bytes from
 * the pipes into out_ and err_. status_ stays empty until running() has reaped the child, and
 * signalling depends on it. run_process wraps this into one call with a time limit, and the fuzz
 * and locale helpers build on that.
 */
#include "support/subprocess.h"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// Starts from this process's environment and lets opts.env win: a value replaces or adds a
// variable, nullopt removes it.
std::vector<std::string> child_env(const ProcOptions& opts) {
  std::map<std::string, std::string> e;
  for (char** p = environ; *p; ++p) {
    std::string kv(*p);
    auto eq = kv.find('=');
    if (eq != std::string::npos) e[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (auto& [k, v] : opts.env) {
    if (v)
      e[k] = *v;
    else
      e.erase(k);
  }
  std::vector<std::string> out;
  for (auto& [k, v] : e) out.push_back(k + "=" + v);
  return out;
}

// Follows the shell's convention: exit code 3 stays 3, death by SIGKILL (9) gives 137.
int decode_status(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const ProcOptions& opts) {
  int in[2], out[2], err[2];
  // Close-on-exec keeps these descriptors out of other children, which could otherwise hold a
  // write end open and delay the end of file. The dup2 copies on 0 to 2 do not carry the flag.
  if (pipe2(in, O_CLOEXEC) || pipe2(out, O_CLOEXEC) || pipe2(err, O_CLOEXEC)) throw std::runtime_error("pipe");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  if (!opts.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.cwd.c_str());
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  auto envs = child_env(opts);
  // The pointers refer to the strings in envs, which must outlive posix_spawn.
  std::vector<char*> ev;
  for (auto& e : envs) ev.push_back(const_cast<char*>(e.c_str()));
  ev.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so a kill reaches whatever it starts.
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  // Zero makes the child's pid its group id, which is what lets kill() address the group as -pid_.
  posix_spawnattr_setpgroup(&attr, 0);
  int rc = posix_spawn(&pid_, av[0], &fa, &attr, av.data(), ev.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    ::close(err[0]);
    // posix_spawn returns the error number itself, so rc is used and not errno.
    throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
  }
  in_fd_ = in[1];
  out_fd_ = out[0];
  err_fd_ = err[0];
  if (!opts.stdin_data.empty()) {
    // A child that ends without reading its input would otherwise kill the test program with
    // SIGPIPE. The setting holds for the whole process and stays.
    std::signal(SIGPIPE, SIG_IGN);
    ssize_t n = ::write(in_fd_, opts.stdin_data.data(), opts.stdin_data.size());
    (void)n;
  }
  if (opts.close_stdin) close_stdin();
}

Process::~Process() {
  // A child already reaped is not signalled again.
  if (!status_) {
    kill(SIGKILL);
    wait(10);
  }
  close_stdin();
  if (out_fd_ >= 0) ::close(out_fd_);
  if (err_fd_ >= 0) ::close(err_fd_);
}

void Process::close_stdin() {
  if (in_fd_ >= 0) {
    ::close(in_fd_);
    in_fd_ = -1;
  }
}

// Waits up to timeout_ms for output, then reads at most 64 KiB from each ready pipe. End of file
// or a read error closes that pipe and sets its descriptor to -1.
void Process::pump(int timeout_ms) {
  pollfd p[2];
  int n = 0;
  if (out_fd_ >= 0) p[n++] = {out_fd_, POLLIN, 0};
  if (err_fd_ >= 0) p[n++] = {err_fd_, POLLIN, 0};
  if (n == 0) {
    // With both pipes closed there is nothing to poll, and the sleep keeps the waiting loops from
    // spinning.
    std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  if (::poll(p, static_cast<nfds_t>(n), timeout_ms) <= 0) return;
  for (int i = 0; i < n; ++i) {
    // A pipe whose writers are gone may report only POLLHUP; it still has to be read to notice the
    // end.
    if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    char buf[65536];
    ssize_t r = ::read(p[i].fd, buf, sizeof buf);
    bool is_out = p[i].fd == out_fd_;
    if (r > 0) {
      (is_out ? out_ : err_).append(buf, static_cast<std::size_t>(r));
    } else {
      ::close(p[i].fd);
      (is_out ? out_fd_ : err_fd_) = -1;
    }
  }
}

// Reaps the child as soon as it has ended. The stored status prevents a second waitpid on a pid
// that the system may have reused.
bool Process::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = decode_status(st);
    return false;
  }
  return true;
}

// Pumps while waiting, because a child facing a full pipe would block and never end. After the
// exit it drains for at most 50 rounds of 20 ms, about a second, since a grandchild may still hold
// the pipes open.
std::optional<int> Process::wait(double timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    pump(20);
  }
  // Collect what is left in the pipes.
  for (int i = 0; i < 50 && (out_fd_ >= 0 || err_fd_ >= 0); ++i) pump(20);
  return status_;
}

void Process::kill(int sig) {
  if (!status_ && pid_ > 0) ::kill(-pid_, sig);
}

void Process::stop(double grace_s) {
  kill(SIGTERM);
  if (wait(grace_s)) return;
  kill(SIGKILL);
  wait(10);
}

std::string Process::out() {
  pump(0);
  return out_;
}

std::string Process::err() {
  pump(0);
  return err_;
}

// Searches all output collected so far, so text printed before the call counts too.
bool Process::wait_for_output(const std::string& needle, double timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  while (out_.find(needle) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    // The child has ended and its output is fully read, so the answer is final before the
    // deadline.
    if (!running() && out_fd_ < 0) return out_.find(needle) != std::string::npos;
    pump(20);
  }
  return true;
}

ProcOptions console_process_options(const std::string& dir, const std::string& instance, const std::string& display) {
  ProcOptions o;
  o.env["TAVREL_INSTANCE_NAME"] = instance;
  o.env["XDG_RUNTIME_DIR"] = dir;
  o.env["SB_TIME_SERVERS"] = "http://127.0.0.1:9/";
  o.env["SB_ROUTE_PROBE_ADDRESSES"] = "127.0.0.1";
  o.env["DISPLAY"] = display;
  o.cwd = dir;
  return o;
}

ProcResult run_fuzz_script(const std::string& script, const std::string& work, int seconds) {
  ProcOptions o;
  o.timeout_s = 180;  // the build with clang takes most of it
  return run_process({"/bin/bash", std::string(TAVREL_SOURCE_DIR) + "/" + script, std::to_string(seconds), work}, o);
}

bool passes_without_locale(const std::string& name, std::string* report) {
  ProcOptions o;
  for (const char* v : {"LC_ALL", "LC_CTYPE", "LANG"}) o.env[v] = std::nullopt;
  o.timeout_s = 240;
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = run_process({self, "--gtest_filter=" + name, "--gtest_color=no"}, o);
  // The exit code alone is not enough: a filter that matches no test also exits with 0. The space
  // after the name keeps Suite.Read from matching Suite.ReadAll.
  const bool passed = r.exit_code == 0 && r.out.find("[       OK ] " + name + " ") != std::string::npos &&
                      r.out.find("[  PASSED  ] 1 test") != std::string::npos;
  if (!passed && report)
    *report = "without a locale (exit " + std::to_string(r.exit_code) + (r.timed_out ? ", timed out" : "") + "):\n" +
              r.out + r.err;
  return passed;
}

ProcResult run_process(const std::vector<std::string>& argv, const ProcOptions& opts) {
  Process p(argv, opts);
  ProcResult r;
  auto code = p.wait(opts.timeout_s);
  // After a timeout the group is killed and reaped, so the result normally has timed_out set and
  // exit code 137; -1 means that no status was obtained.
  if (!code) {
    r.timed_out = true;
    p.kill(SIGKILL);
    code = p.wait(10);
  }
  r.exit_code = code.value_or(-1);
  r.out = p.out();
  r.err = p.err();
  return r;
}

}  // namespace testsupport
