#include "support/tk_fixture.h"

#include <algorithm>
#include <cstdlib>
#include <thread>

namespace testsupport {

void TkTest::SetUp() {
  if (wants_own_display()) {
    own_display_ = std::make_unique<PrivateDisplay>(true, own_screen());
    display_env_ = std::make_unique<ScopedEnv>("DISPLAY", own_display_->name().c_str());
  }
  if (!std::getenv("DISPLAY")) GTEST_FAIL() << "this test needs an X display (run it through the test command, which starts Xvfb)";
  interp_ = std::make_unique<tk::Interp>(true, "tavrel-test");
  tk::set_dialog_responder([this](const tk::DialogRequest& r) -> tk::DialogAnswer {
    dialogs.push_back(r);
    if (!scripted_answers.empty()) {
      auto a = scripted_answers.front();
      scripted_answers.erase(scripted_answers.begin());
      return a;
    }
    switch (r.kind) {
      case tk::DialogKind::YesNo:
      case tk::DialogKind::YesNoCancel: return std::string("yes");
      case tk::DialogKind::Info:
      case tk::DialogKind::Warning:
      case tk::DialogKind::Error:
      case tk::DialogKind::OkCancel: return std::string("ok");
      default: return std::nullopt;
    }
  });
}

void TkTest::TearDown() {
  tk::set_dialog_responder(nullptr);
  if (interp_) {
    interp_->try_call({"destroy", "."});
    interp_.reset();
  }
  display_env_.reset();
  own_display_.reset();
}

void TkTest::pump(int ms) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  interp_->run_until([&] { return std::chrono::steady_clock::now() >= end; }, ms + 1000);
}

std::shared_ptr<Heartbeat> TkTest::heartbeat(int period_ms) {
  auto hb = std::make_shared<Heartbeat>();
  auto tick = std::make_shared<std::function<void()>>();
  *tick = [this, hb, period_ms, weak = std::weak_ptr<std::function<void()>>(tick)] {
    auto now = std::chrono::steady_clock::now();
    hb->longest = std::max(hb->longest, std::chrono::duration<double>(now - hb->last).count());
    hb->last = now;
    ++hb->beats;
    if (auto t = weak.lock()) tcl().after(period_ms, *t);
  };
  ticks_.push_back(tick);
  tcl().after(period_ms, *tick);
  return hb;
}

}  // namespace testsupport
