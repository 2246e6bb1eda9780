/*
 * Starts the desktop's opener on a path with `posix_spawn` and leaves waiting for it to a detached
 * thread, so true means only that it started, not that a folder was shown.
 */
#include "platform/desktop.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

#include "platform/program.h"

extern char** environ;

namespace platform {

bool open_in_file_manager(const std::string& path, std::string* why) {
  auto opener = find_program("xdg-open");
  if (!opener) {
    if (why) *why = "xdg-open 未安装";
    return false;
  }
  std::vector<char*> av = {const_cast<char*>(opener->c_str()), const_cast<char*>(path.c_str()), nullptr};
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opener->c_str(), nullptr, nullptr, av.data(), environ);
  if (rc != 0) {
    // `posix_spawn` returns the error number itself, so `rc` is used, not `errno`.
    if (why) *why = std::strerror(rc);
    return false;
  }
  // Reaped in the background so that no zombie is left.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return true;
}

}  // namespace platform
