#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

#include "support/cleanup_on_death.h"

namespace testsupport {

// A fresh folder under the system temp folder, removed with everything in it at the end, and
// also when the test process dies before it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }
  std::string str() const { return path_.string(); }

 private:
  std::filesystem::path path_;
  std::unique_ptr<CleanupOnDeath> cleanup_;
};

void write_text(const std::filesystem::path& p, const std::string& content);
std::string read_text(const std::filesystem::path& p);

// The entries of a folder, hidden ones included ("." and ".." are not entries).
std::size_t count_entries(const std::filesystem::path& dir);

// What a console killed in the middle of writing `target` leaves behind: a child process starts
// the write (through platform::write_file_via), has written part of the temporary sibling, and
// is killed. Returns the temporary it left, its modification time moved `age_s` into the past.
std::filesystem::path leave_killed_write(const std::filesystem::path& target, double age_s = 600);

// Moves a file's modification time `age_s` seconds into the past.
void age_file(const std::filesystem::path& p, double age_s);

// Sets an environment variable for the lifetime of the object, then puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(const std::string& name, const char* value);  // nullptr: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace testsupport
