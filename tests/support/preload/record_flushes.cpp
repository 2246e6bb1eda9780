// Preloaded into a program by tests: every flush to disk of a file (fsync, fdatasync) is done
// as usual and recorded first, one line with the file's path, in the file that
// TAVREL_FLUSH_LOG names.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace {
void record(int fd) {
  const char* log = std::getenv("TAVREL_FLUSH_LOG");
  if (!log) return;
  const int saved = errno;
  char link[64], path[4096];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t n = ::readlink(link, path, sizeof path - 1);
  if (n < 0) n = 0;
  path[n++] = '\n';
  int out = ::open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (out >= 0) {
    ssize_t w = ::write(out, path, static_cast<std::size_t>(n));
    (void)w;
    ::close(out);
  }
  errno = saved;
}
}  // namespace

extern "C" int fsync(int fd) {
  record(fd);
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

extern "C" int fdatasync(int fd) {
  record(fd);
  return static_cast<int>(::syscall(SYS_fdatasync, fd));
}
