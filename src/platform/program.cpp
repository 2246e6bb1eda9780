#include "platform/program.h"

#include <sys/stat.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace platform {

std::filesystem::path executable_path() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf, static_cast<std::size_t>(n)));
}

std::filesystem::path program_folder() {
  auto exe = executable_path();
  if (!exe.empty()) return exe.parent_path();
  std::error_code ec;
  return std::filesystem::current_path(ec);
}

namespace {
std::mutex g_exit_mu;
ExitHook g_exit_hook;
}  // namespace

void set_exit_hook(ExitHook hook) {
  std::lock_guard<std::mutex> lk(g_exit_mu);
  g_exit_hook = std::move(hook);
}

void exit_process(int code) {
  ExitHook hook;
  {
    std::lock_guard<std::mutex> lk(g_exit_mu);
    hook = g_exit_hook;
  }
  if (hook) {
    hook(code);
    return;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}

std::string host_name() {
  char buf[256] = {};
  if (::gethostname(buf, sizeof buf - 1) != 0) return {};
  return std::string(buf);
}

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = dir + "/" + name;
      struct stat st {};
      if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
        return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

}  // namespace platform
