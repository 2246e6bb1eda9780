// Clean-up that must happen even when the test process dies without running its destructors
// (an abort, a crash, a kill at ctest's time-out): its X server, its temporary folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

// A small shell of its own (no child of this process, in a process group of its own) waits on a
// socket to this process; when the socket closes before this object has gone (the process
// died), it runs `command` with `args` as $1, $2 ... Once the object goes, the shell ends
// without running anything.
class CleanupOnDeath {
 public:
  CleanupOnDeath(const std::string& command, const std::vector<std::string>& args);
  ~CleanupOnDeath();
  CleanupOnDeath(const CleanupOnDeath&) = delete;
  CleanupOnDeath& operator=(const CleanupOnDeath&) = delete;

 private:
  pid_t pid_ = -1;  // the shell that started it
  int fd_ = -1;
};

}  // namespace testsupport
