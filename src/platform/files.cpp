#include "platform/files.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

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

// Sweeps a folder for stale temporaries before a write into it, at most once a minute per
// folder (a burst of roster write-backs lists the folder once).
void sweep_before_write(const fs::path& dir) {
  static std::mutex mu;
  static std::map<std::string, std::chrono::steady_clock::time_point> last;
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard<std::mutex> lk(mu);
    if (last.size() > 256) last.clear();
    auto it = last.find(dir.string());
    if (it != last.end() && now - it->second < std::chrono::minutes(1)) return;
    last[dir.string()] = now;
  }
  remove_stale_temp_files(dir);
}

constexpr std::string_view kMarkedTempPrefix = ".tavrel-tmp:";

// A fresh temporary sibling of `path`, open and locked (flock) for as long as it stays open:
// the sign to a sweep that its write still runs; -1 on failure. The folder is swept first.
int make_temp_sibling(const fs::path& path, std::string& tmp_name) {
  fs::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  sweep_before_write(dir);
  int fd = -1;
  bool named = false;
  if (holds_foreign_names(dir)) {
    tmp_name = (dir / (std::string(kMarkedTempPrefix) + "XXXXXX")).string();
    fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
    named = fd >= 0 || errno != EINVAL;  // EINVAL: a file system that refuses ":"
  }
  if (!named) {
    tmp_name = (dir / ("." + path.filename().string() + ".tmp.XXXXXX")).string();
    fd = ::mkostemp(tmp_name.data(), O_CLOEXEC);
  }
  if (fd >= 0) ::flock(fd, LOCK_EX | LOCK_NB);
  return fd;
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
  // Open (and so locked) until the write is over.
  struct Unlock {
    int fd;
    ~Unlock() { ::close(fd); }
  } unlock{fd};
  struct stat st {};
  unsigned want = mode;
  if (replace && ::stat(path.c_str(), &st) == 0) want = st.st_mode & 07777;
  ::fchmod(fd, want);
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

namespace {
// Writes `tmp_path` whole, flushed to disk when `flush`; removed again on failure.
bool write_temp(const fs::path& tmp_path, std::string_view data, std::error_code* err, unsigned mode, bool flush) {
  int fd = ::open(tmp_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) {
    set_err(err, errno);
    return false;
  }
  bool ok = write_all(fd, data) && (!flush || ::fsync(fd) == 0);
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
}  // namespace

bool write_temp_file(const fs::path& tmp_path, std::string_view data, std::error_code* err, unsigned mode) {
  return write_temp(tmp_path, data, err, mode, true);
}

bool replace_file_unflushed(const fs::path& path, const fs::path& tmp_path, std::string_view data,
                            std::error_code* err, unsigned mode) {
  if (!write_temp(tmp_path, data, err, mode, false)) return false;
  // Renamed over an existing file, the new one is written out to disk at once by ext4 (its guard
  // for writers that do not flush), and the old one's blocks are freed (on some disks with a
  // wait for the discard). Exchanged with it instead, and the old one removed, a file that is
  // replaced every second stays in memory and never costs the disk anything. The first time
  // (no target yet), for a target that is no plain file, or where exchanging is not supported,
  // it is a plain rename.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
      ::renameat2(AT_FDCWD, tmp_path.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0) {
    ::unlink(tmp_path.c_str());
    return true;
  }
  if (::rename(tmp_path.c_str(), path.c_str()) != 0) {
    set_err(err, errno);
    ::unlink(tmp_path.c_str());
    return false;
  }
  return true;
}

namespace {
// True when the name ends in six letters or digits (the part mkstemp fills in).
bool random_tail(std::string_view n) {
  if (n.size() < 6) return false;
  for (char c : n.substr(n.size() - 6))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// The sibling a nested temporary belongs to.
std::string_view outer_of_nested(std::string_view n) { return n.substr(0, n.size() - 7); }

// A library's temporary beside a temporary that `outer` recognises.
template <class Outer>
bool nested_in(std::string_view n, Outer outer) {
  return n.size() > 7 && n[n.size() - 7] == '.' && random_tail(n) && outer(outer_of_nested(n));
}

// The folders of foreign names, as absolute paths without links and without a trailing "/".
std::mutex g_foreign_mu;
std::vector<std::string> g_foreign;

std::string resolved(const fs::path& dir) {
  std::error_code ec;
  fs::path p = fs::absolute(dir.empty() ? fs::path(".") : dir, ec);
  if (ec) return {};
  fs::path c = fs::weakly_canonical(p, ec);
  std::string out = (ec ? p.lexically_normal() : c).string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// True when a running write holds the file's lock.
bool locked_by_a_write(int dfd, const char* name) {
  const int fd = ::openat(dfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}
}  // namespace

bool is_temp_sibling_name(std::string_view n) {
  constexpr std::string_view mark = ".tmp.";
  if (n.size() < 1 + 1 + mark.size() + 6 || n.front() != '.' || !random_tail(n)) return false;
  return n.substr(n.size() - 6 - mark.size(), mark.size()) == mark;
}

bool is_marked_temp_name(std::string_view n) {
  return n.size() == kMarkedTempPrefix.size() + 6 && n.substr(0, kMarkedTempPrefix.size()) == kMarkedTempPrefix &&
         random_tail(n);
}

bool is_nested_temp_name(std::string_view n) {
  return nested_in(n, [](std::string_view o) { return is_temp_sibling_name(o) || is_marked_temp_name(o); });
}

void keep_foreign_names(const fs::path& dir) {
  std::string r = resolved(dir);
  if (r.empty()) return;
  std::lock_guard<std::mutex> lk(g_foreign_mu);
  if (std::find(g_foreign.begin(), g_foreign.end(), r) == g_foreign.end()) g_foreign.push_back(std::move(r));
}

bool holds_foreign_names(const fs::path& dir) {
  {
    std::lock_guard<std::mutex> lk(g_foreign_mu);
    if (g_foreign.empty()) return false;
  }
  const std::string r = resolved(dir);
  if (r.empty()) return false;
  std::lock_guard<std::mutex> lk(g_foreign_mu);
  for (const std::string& root : g_foreign)
    if (r == root || (r.size() > root.size() && r.compare(0, root.size(), root) == 0 &&
                      (root.back() == '/' || r[root.size()] == '/')))
      return true;
  return false;
}

namespace {

int sweep_folder(const fs::path& dir, int depth, std::chrono::seconds min_age, bool foreign) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  foreign = foreign || holds_foreign_names(dir);
  const int dfd = ::dirfd(d);
  const std::time_t cutoff = std::time(nullptr) - static_cast<std::time_t>(min_age.count());
  int removed = 0;
  std::vector<std::string> subfolders;
  // Among foreign names only the marked temporaries are the console's own.
  const auto ours = [foreign](std::string_view n) {
    return is_marked_temp_name(n) || (!foreign && is_temp_sibling_name(n));
  };
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const bool nested = nested_in(name, ours);
    const bool temp = nested || ours(name);
    // Only temporaries and, where the sweep goes deeper, folders are looked at more closely: a
    // folder of thousands of homework files costs one listing, not a stat of each.
    const bool maybe_folder = depth > 0 && (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN);
    if (!temp && !maybe_folder) continue;
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      if (depth > 0) subfolders.emplace_back(name);
      continue;
    }
    if (!S_ISREG(st.st_mode) || !temp || st.st_uid != ::geteuid() || st.st_mtime > cutoff) continue;
    // A library's own temporary is held for as long as the write into its sibling runs.
    if (nested && locked_by_a_write(dfd, std::string(outer_of_nested(name)).c_str())) continue;
    const int fd = ::openat(dfd, e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat now {};
    // A write that still runs holds its lock; the file must still be the one looked at.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &now) == 0 && now.st_ino == st.st_ino &&
        now.st_dev == st.st_dev && ::unlinkat(dfd, e->d_name, 0) == 0)
      ++removed;
    ::close(fd);
  }
  ::closedir(d);
  for (const auto& sub : subfolders) removed += sweep_folder(dir / sub, depth - 1, min_age, foreign);
  return removed;
}

}  // namespace

int remove_stale_temp_files(const fs::path& dir, int depth, std::chrono::seconds min_age) {
  return sweep_folder(dir, depth, min_age, false);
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
