#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace platform {

namespace {
void set_err(std::error_code* err, int e) {
  if (err) *err = std::error_code(e, std::generic_category());
}

// Writes everything to an open descriptor, flushes it to disk and closes it.
bool write_all_and_close(int fd, std::string_view data, std::error_code* err) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_err(err, errno);
      ::close(fd);
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    set_err(err, errno);
    ::close(fd);
    return false;
  }
  if (::close(fd) != 0) {
    set_err(err, errno);
    return false;
  }
  return true;
}
}  // namespace

std::optional<std::string> read_file(const fs::path& path, std::error_code* err) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    set_err(err, errno);
    return std::nullopt;
  }
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      set_err(err, errno);
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

bool write_file_atomic(const fs::path& path, std::string_view data, std::error_code* err, unsigned mode) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::string tmpl = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) {
    set_err(err, errno);
    return false;
  }
  struct stat st {};
  unsigned want = mode;
  if (::stat(path.c_str(), &st) == 0) want = st.st_mode & 07777;
  ::fchmod(fd, want);
  if (!write_all_and_close(fd, data, err)) {
    ::unlink(tmpl.c_str());
    return false;
  }
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmpl.c_str());
    set_err(err, e);
    return false;
  }
  return true;
}

bool write_temp_file(const fs::path& tmp_path, std::string_view data, std::error_code* err, unsigned mode) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    set_err(err, errno);
    return false;
  }
  if (!write_all_and_close(fd, data, err)) {
    ::unlink(tmp_path.c_str());
    return false;
  }
  return true;
}

bool rename_no_replace(const fs::path& from, const fs::path& to, std::error_code* err) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
  set_err(err, errno);
  return false;
}

fs::path user_temp_dir() {
  for (const char* name : {"XDG_RUNTIME_DIR", "TMPDIR"}) {
    const char* v = std::getenv(name);
    if (v && *v) return fs::path(v);
  }
  return fs::path("/tmp");
}

std::optional<fs::path> private_dir(const fs::path& parent, const std::string& name, std::error_code* err) {
  fs::path dir = parent / name;
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    set_err(err, errno);
    return std::nullopt;
  }
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    set_err(err, errno);
    return std::nullopt;
  }
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) {
    set_err(err, EPERM);
    return std::nullopt;
  }
  if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0) {
    set_err(err, errno);
    return std::nullopt;
  }
  return dir;
}

}  // namespace platform
