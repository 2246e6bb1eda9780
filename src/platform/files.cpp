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

namespace {

bool write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

// A fresh temporary sibling of `path`, open; -1 on failure.
int make_temp_sibling(const fs::path& path, std::string& tmp_name) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  tmp_name = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
  return ::mkostemp(tmp_name.data(), O_CLOEXEC);
}

// Flushes the finished temporary and gives it the target's name.
bool commit_temp(const std::string& tmp_name, const fs::path& path, bool replace, int& e) {
  int fd = ::open(tmp_name.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0 || ::fsync(fd) != 0) {
    e = errno;
    if (fd >= 0) ::close(fd);
    return false;
  }
  ::close(fd);
  int rc = replace ? ::rename(tmp_name.c_str(), path.c_str())
                   : ::renameat2(AT_FDCWD, tmp_name.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
  if (rc != 0) {
    e = errno;
    return false;
  }
  return true;
}

bool write_via(const fs::path& path, const FileProducer& produce, std::error_code* err, bool replace, unsigned mode) {
  std::string tmp;
  int fd = make_temp_sibling(path, tmp);
  if (fd < 0) {
    set_err(err, errno);
    return false;
  }
  struct stat st {};
  unsigned want = mode;
  if (replace && ::stat(path.c_str(), &st) == 0) want = st.st_mode & 07777;
  ::fchmod(fd, want);
  ::close(fd);
  std::error_code perr;
  if (!produce(fs::path(tmp), &perr)) {
    ::unlink(tmp.c_str());
    if (err) *err = perr ? perr : std::error_code(EIO, std::generic_category());
    return false;
  }
  int e = 0;
  if (!commit_temp(tmp, path, replace, e)) {
    ::unlink(tmp.c_str());
    set_err(err, e);
    return false;
  }
  return true;
}

bool write_bytes_via(const fs::path& path, std::string_view data, std::error_code* err, bool replace, unsigned mode) {
  return write_via(
      path,
      [&](const fs::path& tmp, std::error_code* perr) {
        int fd = ::open(tmp.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
        if (fd < 0 || !write_all(fd, data) || ::close(fd) != 0) {
          int e = errno;
          if (fd >= 0) ::close(fd);
          set_err(perr, e);
          return false;
        }
        return true;
      },
      err, replace, mode);
}

}  // namespace

bool write_file_atomic(const fs::path& path, std::string_view data, std::error_code* err, unsigned mode) {
  return write_bytes_via(path, data, err, true, mode);
}

bool write_file_new(const fs::path& path, std::string_view data, std::error_code* err, unsigned mode) {
  return write_bytes_via(path, data, err, false, mode);
}

bool write_file_via(const fs::path& path, const FileProducer& produce, std::error_code* err, bool replace,
                    unsigned mode) {
  return write_via(path, produce, err, replace, mode);
}

bool write_temp_file(const fs::path& tmp_path, std::string_view data, std::error_code* err, unsigned mode) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    set_err(err, errno);
    return false;
  }
  bool ok = write_all(fd, data) && ::fsync(fd) == 0;
  int e = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    e = errno;
  }
  if (!ok) {
    ::unlink(tmp_path.c_str());
    set_err(err, e);
  }
  return ok;
}

int open_temp_sibling(const fs::path& path, fs::path& tmp_path, std::error_code* err) {
  std::string tmp;
  int fd = make_temp_sibling(path, tmp);
  if (fd < 0) {
    set_err(err, errno);
    return -1;
  }
  tmp_path = tmp;
  return fd;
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
