/*
 * Gives tests temporary folders, small file helpers and environment changes that undo themselves.
 * TempDir and ScopedEnv restore the previous state in their destructors. leave_killed_write forks
 * a child, kills it in mid-write and uses age_file to make the leftover look old.
 */
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>

#include "platform/files.h"

namespace testsupport {

// Sets access and modification time alike, in whole seconds: an age of 1.9 counts as 1. A symbolic
// link is aged itself, not its target.
void age_file(const std::filesystem::path& p, double age_s) {
  const std::time_t t = std::time(nullptr) - static_cast<std::time_t>(age_s);
  struct timespec times[2] = {{t, 0}, {t, 0}};
  if (::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0)
    throw std::runtime_error("cannot set the time of " + p.string());
}

std::filesystem::path leave_killed_write(const std::filesystem::path& target, double age_s) {
  namespace fs = std::filesystem;
  // The leftover is recognised as the entry that was not there before, so nothing else may create
  // files in this folder during the call.
  std::set<fs::path> before;
  for (const auto& e : fs::directory_iterator(target.parent_path())) before.insert(e.path());
  int ready[2];
  if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    platform::write_file_via(target, [&](const fs::path& tmp, std::error_code*) {
      // The unnamed stream is destroyed at the end of this statement, which flushes the text to
      // the file before the parent is told to kill.
      std::ofstream(tmp, std::ios::binary) << "half of the new con";
      (void)!::write(ready[1], "x", 1);
      // Never returning keeps write_file_via from finishing the write.
      for (;;) ::pause();
      return true;
    });
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  // If the child dies early, its end of the pipe closes and read returns 0 instead of blocking.
  const bool started = ::read(ready[0], &c, 1) == 1;
  ::close(ready[0]);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  if (!started) throw std::runtime_error("the write did not start");
  for (const auto& e : fs::directory_iterator(target.parent_path()))
    if (!before.count(e.path())) {
      age_file(e.path(), age_s);
      return e.path();
    }
  throw std::runtime_error("the killed write left nothing");
}

TempDir::TempDir() {
  // mkdtemp replaces the X characters in place, so the string must be writable and holds the real
  // path afterwards.
  std::string tmpl = (std::filesystem::temp_directory_path() / "tavrel-test-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  // The chmod comes first so that rm can enter folders whose permissions a test took away.
  cleanup_ = std::make_unique<CleanupOnDeath>("chmod -R u+rwX -- \"$1\" 2>/dev/null; rm -rf -- \"$1\"",
                                              std::vector<std::string>{path_.string()});
}

TempDir::~TempDir() {
  // With an error code a failed removal does not throw out of the destructor. The guard is
  // released only afterwards, so it is still in place during the removal.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  cleanup_.reset();
}

void write_text(const std::filesystem::path& p, const std::string& content) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// A file that cannot be opened reads as an empty string.
std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::size_t count_entries(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) (void)e, ++n;
  return n;
}

ScopedEnv::ScopedEnv(const std::string& name, const char* value) : name_(name) {
  // The old value is copied before the change, as setenv may invalidate the pointer. had_ tells a
  // variable that was unset from one that was empty.
  if (const char* old = std::getenv(name.c_str())) {
    had_ = true;
    old_ = old;
  }
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

}  // namespace testsupport
