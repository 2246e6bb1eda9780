#include "platform/speech.h"

#include "platform/program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

extern char** environ;

namespace platform {

SpeechProgram::SpeechProgram(std::string exe, std::vector<std::string> args)
    : exe_(std::move(exe)), args_(std::move(args)) {}

std::optional<SpeechProgram> SpeechProgram::espeak(int rate, std::string* why) {
  auto exe = find_program("espeak-ng");
  if (!exe) {
    if (why) *why = "espeak-ng 未安装";
    return std::nullopt;
  }
  // The sentence comes on standard input, so no name can be taken for an option.
  return SpeechProgram(*exe, {"--stdin", "-v", "cmn", "-s", std::to_string(rate)});
}

SpeechProgram::Outcome SpeechProgram::speak(const std::string& text, int timeout_ms, std::string* why,
                                            const std::atomic<bool>* cancel) const {
  // A socket pair rather than a pipe: a child that has gone makes the write fail, not SIGPIPE.
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    if (why) *why = std::strerror(errno);
    return Outcome::NotStarted;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, sv[1], 0);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  av.push_back(const_cast<char*>(exe_.c_str()));
  for (auto& a : args_) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe_.c_str(), &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(sv[1]);
  if (rc != 0) {
    ::close(sv[0]);
    if (why) *why = std::strerror(rc);
    return Outcome::NotStarted;
  }
  const std::string line = text + "\n";
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t n = ::send(sv[0], line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the child is not reading: its exit status tells the rest
    off += static_cast<std::size_t>(n);
  }
  ::close(sv[0]);

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (r < 0 && errno != EINTR) {
      if (why) *why = std::strerror(errno);
      return Outcome::Failed;
    }
    if (std::chrono::steady_clock::now() >= deadline || (cancel && cancel->load())) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      if (why) *why = "超时";
      return Outcome::TimedOut;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return Outcome::Spoken;
  if (why)
    *why = WIFEXITED(status) ? "退出码 " + std::to_string(WEXITSTATUS(status))
                             : "信号 " + std::to_string(WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  return Outcome::Failed;
}

}  // namespace platform
