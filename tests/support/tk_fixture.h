#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "support/private_display.h"
#include "support/temp_dir.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace testsupport {

// What a Tk timer saw of the event loop: the longest gap between two of its runs (seconds)
// shows whether the console kept answering.
struct Heartbeat {
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  double longest = 0;
  int beats = 0;
};

// A Tk interpreter on the test's display ($DISPLAY, Xvfb under the test command), with every
// dialog answered by `answers` (first match by kind, else "ok"/"yes"/nothing) and recorded.
class TkTest : public ::testing::Test {
 protected:
  // Tests whose key events need the keyboard focus (which windows of other tests running at the
  // same time would take) run on an X server of their own.
  virtual bool wants_own_display() const { return false; }
  // The screen of that server, "WxHxDEPTH".
  virtual std::string own_screen() const { return "1920x1080x24"; }
  void SetUp() override;
  void TearDown() override;

  tk::Interp& tcl() { return *interp_; }
  // Runs the event loop for `ms` milliseconds.
  void pump(int ms = 50);
  bool wait_until(const std::function<bool()>& done, int timeout_ms = 5000) { return interp_->run_until(done, timeout_ms); }
  // A Tk timer every `period_ms` for the rest of the test, metering the gaps between its runs.
  std::shared_ptr<Heartbeat> heartbeat(int period_ms = 50);

  std::vector<tk::DialogRequest> dialogs;          // what was asked, in order
  std::vector<tk::DialogAnswer> scripted_answers;  // answers given in order; afterwards the default

 private:
  std::unique_ptr<PrivateDisplay> own_display_;
  std::unique_ptr<ScopedEnv> display_env_;
  std::unique_ptr<tk::Interp> interp_;
  std::vector<std::shared_ptr<std::function<void()>>> ticks_;
};

}  // namespace testsupport
