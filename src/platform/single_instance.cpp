#include "platform/single_instance.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace platform {

SingleInstanceGuard::SingleInstanceGuard(std::string name) : name_(std::move(name)) {
  const char* over = std::getenv(kNameOverrideVar);
  if (over && *over) name_ = over;
}

SingleInstanceGuard::~SingleInstanceGuard() { release(); }

SingleInstanceGuard::Outcome SingleInstanceGuard::acquire() {
  if (fd_ >= 0) return Outcome::Acquired;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    last_error_ = errno;
    return Outcome::Failed;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Abstract name: a leading NUL byte, then the name (cut to fit).
  std::string key = "tavrel:" + name_;
  std::size_t n = std::min(key.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, key.data(), n);
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
    last_error_ = errno;
    ::close(fd);
    return last_error_ == EADDRINUSE ? Outcome::AlreadyRunning : Outcome::Failed;
  }
  fd_ = fd;
  last_error_ = 0;
  return Outcome::Acquired;
}

void SingleInstanceGuard::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace platform
