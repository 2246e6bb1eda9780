#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include "records/snapshot_timer.h"

using records::SnapshotTimer;

namespace {

// A console around the timer with a virtual wall clock: timers fire when the clock is
// advanced past them, in order of their time and then of arming.
struct FakeHost : records::TimerHost {
  struct Pending {
    double due;
    long seq;
    std::string id;
    std::function<void()> fn;
  };
  double t = 1'700'000'000.0;
  std::vector<Pending> timers;
  long seq = 0;
  int signed_in = 30;
  bool bcast = false;
  double last_capture = 0;
  bool fail_arm = false;
  std::vector<std::string> tips, logs;
  std::string countdown;
  std::vector<double> captures;  // clock times at which a capture started

  double now() override { return t; }
  std::string arm(int ms, std::function<void()> fn) override {
    if (fail_arm) throw std::runtime_error("no timer");
    std::string id = "after#" + std::to_string(seq);
    timers.push_back({t + ms / 1000.0, seq++, id, std::move(fn)});
    return id;
  }
  void cancel(const std::string& id) override {
    timers.erase(std::remove_if(timers.begin(), timers.end(), [&](const Pending& p) { return p.id == id; }), timers.end());
  }
  int signed_in_count() override { return signed_in; }
  bool broadcasting() override { return bcast; }
  double last_capture_time() override { return last_capture; }
  void show_tip(const std::string& text, bool) override { tips.push_back(text); }
  const std::string& countdown_text() override { return countdown; }
  void set_countdown_text(const std::string& text) override { countdown = text; }
  void start_capture() override { captures.push_back(t); }
  void log(const std::string& line) override { logs.push_back(line); }

  // Runs every timer due up to `target`, then sets the clock there.
  void advance_to(double target) {
    while (true) {
      auto it = std::min_element(timers.begin(), timers.end(), [](const Pending& a, const Pending& b) {
        return a.due != b.due ? a.due < b.due : a.seq < b.seq;
      });
      if (it == timers.end() || it->due > target) break;
      Pending p = std::move(*it);
      timers.erase(it);
      t = std::max(t, p.due);
      p.fn();
    }
    t = target;
  }
  void advance(double seconds) { advance_to(t + seconds); }
  // Fires the pending timer `id` now, whatever its due time.
  void fire_now(const std::string& id) {
    for (auto it = timers.begin(); it != timers.end(); ++it)
      if (it->id == id) {
        Pending p = std::move(*it);
        timers.erase(it);
        p.fn();
        return;
      }
    FAIL() << "no timer " << id;
  }
  bool logged(const std::string& part) const {
    return std::any_of(logs.begin(), logs.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
  }
};

class SnapshotTimerTest : public ::testing::Test {
 protected:
  FakeHost host;
  SnapshotTimer timer{host, records::TimerSettings{}};  // 900 s, 2000 ms polls, 10 s grace
  double t0 = host.t;
};

}  // namespace

TEST_F(SnapshotTimerTest, NothingRunsBeforeTheFirstSignIn) {
  host.advance(3600);
  EXPECT_TRUE(host.timers.empty());
  EXPECT_TRUE(host.captures.empty());
  EXPECT_EQ(host.countdown, "");
}

TEST_F(SnapshotTimerTest, SignInsAtMinutesZeroAndTenGiveOneCaptureAtTwentyFive) {
  timer.note_sign_in_activity();
  EXPECT_EQ(host.countdown, "自动截屏倒计时：900秒");
  EXPECT_TRUE(host.logged("已重置自动截屏计时（静默 15 分钟触发，界面倒计时已刷新）"));
  host.advance_to(t0 + 600);
  EXPECT_EQ(host.countdown, "自动截屏倒计时：300秒");
  timer.note_sign_in_activity();
  EXPECT_EQ(host.countdown, "自动截屏倒计时：900秒");
  host.advance_to(t0 + 1500 - 0.5);
  EXPECT_TRUE(host.captures.empty());
  EXPECT_EQ(host.countdown, "自动截屏倒计时：1秒");
  host.advance_to(t0 + 1500);
  ASSERT_EQ(host.captures, (std::vector<double>{t0 + 1500}));
  EXPECT_EQ(host.tips.back(), "正在自动截屏保存到 签到日志/ 目录...");
  EXPECT_TRUE(host.logged("静默 15 分钟且签到 30 人，执行自动截屏"));

  // The capture is saved: the round is over, the countdown goes, nothing more is armed.
  timer.capture_saved(true);
  EXPECT_EQ(host.countdown, "");
  host.advance(7200);
  EXPECT_EQ(host.captures.size(), 1u);
  EXPECT_TRUE(host.timers.empty());

  // A further sign-in starts a new round, captured 15 minutes later.
  double again = host.t;
  timer.note_sign_in_activity();
  host.advance(900);
  EXPECT_EQ(host.captures, (std::vector<double>{t0 + 1500, again + 900}));
}

TEST_F(SnapshotTimerTest, FewerThanSixSignedInSkipsUntilTheNextSignIn) {
  host.signed_in = 5;
  timer.note_sign_in_activity();
  host.advance(900);
  EXPECT_TRUE(host.captures.empty());
  EXPECT_TRUE(host.logged("[签到日志] 自动截屏跳过：签到 5 人，少于 6 人"));
  EXPECT_EQ(host.countdown, "");
  EXPECT_TRUE(host.timers.empty());  // nothing re-armed, and the ticker has stopped
  host.advance(3600);
  EXPECT_TRUE(host.captures.empty());

  host.signed_in = 6;
  timer.note_sign_in_activity();
  host.advance(900);
  EXPECT_EQ(host.captures.size(), 1u);
}

TEST_F(SnapshotTimerTest, ACaptureAfterTheLastSignInEndsTheRound) {
  timer.note_sign_in_activity();
  host.advance(100);
  host.last_capture = host.t;  // a capture finished after the sign-in
  host.advance(800);
  EXPECT_TRUE(host.captures.empty());
  EXPECT_TRUE(host.logged("最后一位签到之后已经截屏保存过"));
  EXPECT_TRUE(timer._auto_snapshot_done_for_round);
  EXPECT_EQ(host.countdown, "");
}

TEST_F(SnapshotTimerTest, ATimerFiringEarlyWaitsForTheTimeLeft) {
  timer.note_sign_in_activity();
  ASSERT_TRUE(timer._auto_snapshot_timer);
  host.advance_to(t0 + 300);
  host.fire_now(*timer._auto_snapshot_timer);  // ten minutes early
  EXPECT_TRUE(host.captures.empty());
  ASSERT_TRUE(timer._auto_snapshot_timer);
  auto idle = std::find_if(host.timers.begin(), host.timers.end(),
                           [&](const FakeHost::Pending& p) { return p.id == *timer._auto_snapshot_timer; });
  ASSERT_NE(idle, host.timers.end());
  EXPECT_DOUBLE_EQ(idle->due, t0 + 900);  // re-armed for the 600 s left, not a new 900 s
  EXPECT_EQ(host.countdown, "自动截屏倒计时：600秒");
  host.advance_to(t0 + 900);
  EXPECT_EQ(host.captures, (std::vector<double>{t0 + 900}));

  // Up to a second early is on time.
  timer.capture_saved(true);
  double t1 = host.t;
  timer.note_sign_in_activity();
  host.advance_to(t1 + 899.2);
  host.fire_now(*timer._auto_snapshot_timer);
  EXPECT_EQ(host.captures.size(), 2u);
}

TEST_F(SnapshotTimerTest, ABroadcastDelaysTheCaptureUntilItsEndAndTheGrace) {
  host.bcast = true;
  timer.note_sign_in_activity();
  host.advance(900);
  EXPECT_TRUE(host.captures.empty());
  EXPECT_EQ(host.countdown, "自动截屏倒计时：暂停（屏幕广播进行中）");
  EXPECT_EQ(host.tips.back(), "屏幕广播进行中，广播结束后 10 秒自动截屏保存到 签到日志/ 目录...");
  std::size_t tips = host.tips.size();
  host.advance(4);  // two polls: the tip is shown again each time
  EXPECT_EQ(host.tips.size(), tips + 2);
  EXPECT_EQ(host.countdown, "自动截屏倒计时：暂停（屏幕广播进行中）");

  // The broadcast ends; the next poll starts the grace period.
  host.bcast = false;
  double end_poll = host.t + 2;
  host.advance(2);
  EXPECT_EQ(host.tips.back(), "屏幕广播已结束，10 秒后自动截屏保存到 签到日志/ 目录...");
  EXPECT_EQ(host.countdown, "自动截屏倒计时：10秒（广播已结束）");
  // A broadcast that starts again during the grace sends the timer back to polling ...
  host.advance(5);
  EXPECT_EQ(host.countdown, "自动截屏倒计时：5秒（广播已结束）");
  host.bcast = true;
  host.advance(5);
  EXPECT_TRUE(host.captures.empty());
  EXPECT_EQ(host.countdown, "自动截屏倒计时：暂停（屏幕广播进行中）");
  // ... and the full grace starts again after it.
  host.bcast = false;
  host.advance(2);
  end_poll = host.t;
  host.advance(9.9);
  EXPECT_TRUE(host.captures.empty());
  host.advance(0.1);
  ASSERT_EQ(host.captures, (std::vector<double>{end_poll + 10}));
  EXPECT_EQ(host.tips.back(), "正在自动截屏保存到 签到日志/ 目录...");
}

TEST_F(SnapshotTimerTest, ASignInDuringTheGraceCancelsIt) {
  host.bcast = true;
  timer.note_sign_in_activity();
  host.advance(900);
  host.bcast = false;
  host.advance(2);  // grace begins
  ASSERT_EQ(host.countdown, "自动截屏倒计时：10秒（广播已结束）");
  host.advance(5);
  std::string tip = host.tips.back();
  double signin = host.t;
  timer.note_sign_in_activity();
  EXPECT_EQ(host.countdown, "自动截屏倒计时：900秒");
  EXPECT_EQ(host.tips.back(), tip);  // a sign-in leaves the tip as it is
  EXPECT_FALSE(timer._auto_snapshot_wait_mark);
  EXPECT_EQ(timer._auto_snapshot_grace_deadline, 0.0);
  host.advance(60);
  EXPECT_TRUE(host.captures.empty());
  host.advance_to(signin + 900);
  EXPECT_EQ(host.captures, (std::vector<double>{signin + 900}));
}

TEST_F(SnapshotTimerTest, CountdownLabelsAndTheTickerStoppingByItself) {
  EXPECT_EQ(records::ceil_seconds(899.3), 900);
  EXPECT_EQ(records::ceil_seconds(899.0), 899);
  EXPECT_EQ(records::ceil_seconds(0.2), 1);
  host.signed_in = 0;
  timer.note_sign_in_activity();
  host.advance(899.8);
  EXPECT_EQ(host.countdown, "自动截屏倒计时：1秒");
  host.advance(0.2);
  EXPECT_EQ(host.countdown, "");
  host.advance(5);
  EXPECT_TRUE(host.timers.empty());
  // A manual capture refreshes the countdown and leaves the round open.
  timer.note_sign_in_activity();
  timer.capture_saved(false);
  EXPECT_FALSE(timer._auto_snapshot_done_for_round);
  EXPECT_EQ(host.countdown, "自动截屏倒计时：900秒");
}

TEST_F(SnapshotTimerTest, ATimerThatCannotBeArmedIsReported) {
  host.fail_arm = true;
  timer.note_sign_in_activity();
  EXPECT_FALSE(timer._auto_snapshot_timer);
  EXPECT_TRUE(host.logged("[签到日志] 自动截屏计时器启动失败: no timer"));
  EXPECT_TRUE(host.logged("[签到日志] 倒计时刷新计时器启动失败: no timer"));
  host.fail_arm = false;
  timer.stop();
  EXPECT_TRUE(host.timers.empty());
}
