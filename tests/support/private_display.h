#pragma once

#include <memory>
#include <string>

#include "support/subprocess.h"

namespace testsupport {

// An X server of the test's own (Xvfb on a free display number, openbox on it when asked),
// so that windows of other tests running at the same time never mix with this test's.
class PrivateDisplay {
 public:
  explicit PrivateDisplay(bool window_manager = false, const std::string& screen = "1920x1080x24");
  ~PrivateDisplay();
  const std::string& name() const { return name_; }  // ":N"

 private:
  std::unique_ptr<Process> xvfb_, wm_;
  std::string name_;
};

}  // namespace testsupport
