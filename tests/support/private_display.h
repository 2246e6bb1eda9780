#pragma once

#include <memory>
#include <string>

#include "support/cleanup_on_death.h"
#include "support/subprocess.h"

namespace testsupport {

// An X server of the test's own (Xvfb on a free display number, openbox on it when asked),
// so that windows of other tests running at the same time never mix with this test's. It ends
// with the test process however that ends (openbox with its X server).
class PrivateDisplay {
 public:
  explicit PrivateDisplay(bool window_manager = false, const std::string& screen = "1920x1080x24");
  ~PrivateDisplay();
  const std::string& name() const { return name_; }  // ":N"
  pid_t xvfb_pid() const { return xvfb_->pid(); }
  pid_t wm_pid() const { return wm_ ? wm_->pid() : -1; }

 private:
  std::unique_ptr<Process> xvfb_, wm_;
  std::unique_ptr<CleanupOnDeath> leftover_;
  std::string name_;
};

}  // namespace testsupport
