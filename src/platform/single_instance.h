// One console per machine. The guard is an abstract-namespace Unix socket bound to a name
// made from the guard's name: the kernel releases it the moment the holding process ends,
// however it ends (SIGKILL included), and the descriptor is close-on-exec, so a child such as
// the proxy worker never keeps it alive.
#pragma once

#include <string>

namespace platform {

class SingleInstanceGuard {
 public:
  enum class Outcome { Acquired, AlreadyRunning, Failed };

  // Environment variable that replaces the guard's name (tests run side by side with their own).
  static constexpr const char* kNameOverrideVar = "TAVREL_INSTANCE_NAME";

  explicit SingleInstanceGuard(std::string name);
  ~SingleInstanceGuard();
  SingleInstanceGuard(const SingleInstanceGuard&) = delete;
  SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

  // Tries to take the guard. AlreadyRunning when another process holds it; Failed for any
  // other error (the program then runs without holding it).
  Outcome acquire();
  bool held() const { return fd_ >= 0; }
  int last_error() const { return last_error_; }
  void release();

  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
  int last_error_ = 0;
};

}  // namespace platform
