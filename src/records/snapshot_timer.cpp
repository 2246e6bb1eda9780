/*
 * Decides when an automatic capture is due: after a quiet period since the last sign-in, and not
 * during a screen broadcast. Each sign-in restarts the quiet period; when it ends, a check either
 * skips, waits again or asks the host to capture. A broadcast diverts the flow into polling and
 * then a short grace period. A separate ticker keeps the countdown text current from the same
 * deadlines. The host supplies clock, timers and display, and capture_saved has to be called after
 * a successful automatic capture to close the round.
 */
#include "records/snapshot_timer.h"

#include <cmath>

#include "shell/constants.h"
#include "text/pytext.h"

namespace records {

TimerSettings TimerSettings::from_constants() {
  const auto& c = shell::constants();
  TimerSettings s;
  s.idle_sec = c.AUTO_SNAPSHOT_IDLE_SEC;
  s.broadcast_poll_ms = c.AUTO_SNAPSHOT_BROADCAST_POLL_MS;
  s.broadcast_grace_sec = c.AUTO_SNAPSHOT_BROADCAST_GRACE_SEC;
  s.countdown_tick_ms = c.AUTO_SNAPSHOT_COUNTDOWN_TICK_MS;
  s.min_signin = c.AUTO_SNAPSHOT_MIN_SIGNIN;
  return s;
}

// Rounds up, so the countdown shows 1 until the time is really over: 0.2 gives 1, 3.0 gives 3 and
// 3.1 gives 4.
long ceil_seconds(double left) {
  double whole = std::floor(left);
  return static_cast<long>(whole) + (left > whole ? 1 : 0);
}

namespace {

// Rounding up keeps a timer from being set shorter than the requested time.
int to_ms(double seconds) { return static_cast<int>(std::ceil(seconds * 1000)); }

std::string fill_d(const std::string& format, long value) {
  return text::replace_all(format, "%d", std::to_string(value));
}

}  // namespace

SnapshotTimer::SnapshotTimer(TimerHost& host, TimerSettings s) : settings(s), host_(host) {}

SnapshotTimer::~SnapshotTimer() = default;

// Forgets the id even if the host throws, so a failed cancel cannot block arming the next timer.
// An empty id is left alone.
void SnapshotTimer::cancel_quietly(std::optional<std::string>& id) {
  if (id) {
    try {
      host_.cancel(*id);
    } catch (...) {
    }
  }
  id.reset();
}

// The armed callbacks capture this and the destructor cancels nothing, so pending timers have to
// be stopped before the object goes away.
void SnapshotTimer::stop() {
  cancel_quietly(_auto_snapshot_timer);
  cancel_quietly(_auto_snapshot_bcast_timer);
  cancel_quietly(_auto_snapshot_countdown_timer);
}

// A tip with the log folder's name for %s and the grace seconds for %d.
std::string SnapshotTimer::in_dir_tip(const char* format) const {
  // The grace time is cut to whole seconds; a format without %d passes through the first step
  // unchanged.
  return log_folder_tip(fill_d(format, static_cast<long>(settings.broadcast_grace_sec)));
}

std::string log_folder_tip(const std::string& format) {
  return text::replace_all(format, "%s", shell::constants().SIGNIN_LOG_DIR_NAME);
}

// Starts a new round: it drops any broadcast wait left from the previous one and allows an
// automatic capture again.
void SnapshotTimer::note_sign_in_activity() {
  _auto_snapshot_last_signin = host_.now();
  _auto_snapshot_deadline = _auto_snapshot_last_signin + settings.idle_sec;
  _auto_snapshot_done_for_round = false;
  _auto_snapshot_wait_mark.reset();
  _auto_snapshot_grace_deadline = 0.0;
  _cancel_broadcast_wait_timer();
  _reset_auto_snapshot_timer(settings.idle_sec);
  // The order matters: the refresh needs the new deadline, and the ticker starts only if the
  // refreshed text is not empty.
  _refresh_signin_countdown();
  _ensure_signin_countdown_ticker();
  host_.log("[签到日志] 已重置自动截屏计时（静默 " +
            std::to_string(text::floordiv(static_cast<std::int64_t>(settings.idle_sec), 60)) +
            " 分钟触发，界面倒计时已刷新）");
}

void SnapshotTimer::_reset_auto_snapshot_timer(double seconds) {
  // Cancelling first keeps at most one idle timer pending, whatever number of sign-ins arrive.
  cancel_quietly(_auto_snapshot_timer);
  try {
    _auto_snapshot_timer = host_.arm(to_ms(seconds), [this] { _auto_snapshot_check(); });
  } catch (const std::exception& e) {
    host_.log(std::string("[签到日志] 自动截屏计时器启动失败: ") + e.what());
  }
}

void SnapshotTimer::_cancel_broadcast_wait_timer() { cancel_quietly(_auto_snapshot_bcast_timer); }

void SnapshotTimer::_auto_snapshot_check() {
  // This timer has just fired, so its id is dropped before a later reset could try to cancel it.
  _auto_snapshot_timer.reset();
  try {
    const int total = host_.signed_in_count();
    // Returns without arming again; the next sign-in does that and brings a new check.
    if (total < settings.min_signin) {
      host_.log("[签到日志] 自动截屏跳过：签到 " + std::to_string(total) + " 人，少于 " +
                std::to_string(settings.min_signin) + " 人");
      return;
    }
    if (_auto_snapshot_done_for_round) {
      host_.log("[签到日志] 自动截屏跳过：本轮静默期内已保存过");
      return;
    }
    const double last = _auto_snapshot_last_signin;
    // A capture made since the last sign-in, by hand for instance, already shows this state, so
    // the round is closed without another one.
    if (last > 0 && host_.last_capture_time() >= last) {
      host_.log("[签到日志] 自动截屏跳过：最后一位签到之后已经截屏保存过");
      _auto_snapshot_done_for_round = true;
      return;
    }
    const double idle = host_.now() - last;
    // Allows one second of slack. With a quiet period of 300 seconds, an idle time of 299.5 goes
    // on, while 290 arms the timer for the remaining 10.
    if (idle + 1 < settings.idle_sec) {
      // Fired early (the clock was set back, or the timer ran short): wait for the time that
      // is left, so that the capture comes when the countdown reaches 0.
      _reset_auto_snapshot_timer(settings.idle_sec - idle);
      return;
    }
    if (host_.broadcasting()) {
      // Remembers which sign-in the wait belongs to, and switches the countdown label to its
      // paused text.
      _auto_snapshot_wait_mark = last;
      host_.log("[签到日志] 静默期满但正在屏幕广播，改为等广播结束后再截屏");
      _refresh_signin_countdown();
      _ensure_signin_countdown_ticker();
      _wait_broadcast_then_snapshot();
      return;
    }
    host_.log("[签到日志] 静默 " + std::to_string(text::floordiv(static_cast<std::int64_t>(std::floor(idle)), 60)) +
              " 分钟且签到 " + std::to_string(total) + " 人，执行自动截屏");
    host_.show_tip(in_dir_tip("正在自动截屏保存到 %s/ 目录..."), true);
    // The round is not marked done here; that is left to capture_saved, so merely starting a
    // capture does not count as having one.
    host_.start_capture();
  } catch (const std::exception& e) {
    host_.log(std::string("[签到日志] 自动截屏检查失败: ") + e.what());
  }
}

// Calls itself through the poll timer until the broadcast ends, then arms the grace timer. Both
// use the same id, so one cancel ends the wait in either phase.
void SnapshotTimer::_wait_broadcast_then_snapshot() {
  _cancel_broadcast_wait_timer();
  if (host_.broadcasting()) {
    _auto_snapshot_grace_deadline = 0.0;
    host_.show_tip(in_dir_tip("屏幕广播进行中，广播结束后 %d 秒自动截屏保存到 %s/ 目录..."), true);
    _refresh_signin_countdown();
    _ensure_signin_countdown_ticker();
    try {
      _auto_snapshot_bcast_timer = host_.arm(settings.broadcast_poll_ms, [this] {
        // Cleared first because the call below would otherwise cancel a timer that has already
        // fired.
        _auto_snapshot_bcast_timer.reset();
        _wait_broadcast_then_snapshot();
      });
    } catch (const std::exception& e) {
      host_.log(std::string("[签到日志] 广播等待计时器启动失败: ") + e.what());
    }
    return;
  }
  // Set before the refresh below, which then shows the grace seconds in place of the paused text.
  _auto_snapshot_grace_deadline = host_.now() + settings.broadcast_grace_sec;
  host_.show_tip(in_dir_tip("屏幕广播已结束，%d 秒后自动截屏保存到 %s/ 目录..."), true);
  host_.log("[签到日志] 屏幕广播已结束，等 " + std::to_string(static_cast<long>(settings.broadcast_grace_sec)) +
            " 秒后执行自动截屏");
  _refresh_signin_countdown();
  _ensure_signin_countdown_ticker();
  try {
    _auto_snapshot_bcast_timer = host_.arm(to_ms(settings.broadcast_grace_sec), [this] { _broadcast_grace_done(); });
  } catch (const std::exception& e) {
    host_.log(std::string("[签到日志] 广播结束宽限计时器启动失败: ") + e.what());
  }
}

void SnapshotTimer::_broadcast_grace_done() {
  _auto_snapshot_bcast_timer.reset();
  _auto_snapshot_grace_deadline = 0.0;
  _refresh_signin_countdown();
  // A broadcast that resumed during the grace period sends the flow back to polling.
  if (host_.broadcasting()) {
    _wait_broadcast_then_snapshot();
    return;
  }
  // A changed sign-in time means the wait is out of date. A missing mark becomes -1, which does
  // not match a normal clock time either, so no capture starts.
  if (_auto_snapshot_last_signin != _auto_snapshot_wait_mark.value_or(-1)) {
    host_.log("[签到日志] 等待广播期间又有学生签到，本次自动截屏取消（已重新计时）");
    return;
  }
  if (_auto_snapshot_done_for_round) return;
  _auto_snapshot_wait_mark.reset();
  host_.show_tip(in_dir_tip("正在自动截屏保存到 %s/ 目录..."), true);
  host_.start_capture();
}

// The order of the tests sets the priority. The grace deadline comes before the wait mark because
// the mark is still set during the grace period. A deadline of 0 means none is running.
std::string SnapshotTimer::_signin_countdown_label() {
  const auto& c = shell::constants();
  if (_auto_snapshot_done_for_round) return {};
  if (_auto_snapshot_grace_deadline != 0) {
    double left = _auto_snapshot_grace_deadline - host_.now();
    if (left <= 0) return {};
    return fill_d(c.SIGNIN_LOG_COUNTDOWN_GRACE_TEXT, ceil_seconds(left));
  }
  if (_auto_snapshot_wait_mark) return c.SIGNIN_LOG_COUNTDOWN_PAUSED_TEXT;
  if (_auto_snapshot_deadline == 0) return {};
  double left = _auto_snapshot_deadline - host_.now();
  if (left <= 0) return {};
  return fill_d(c.SIGNIN_LOG_COUNTDOWN_TEXT, ceil_seconds(left));
}

bool SnapshotTimer::_refresh_signin_countdown() {
  std::string text = _signin_countdown_label();
  // Leaves the display alone when the text is the same, as with ticks shorter than a second.
  if (text == host_.countdown_text()) return false;
  host_.set_countdown_text(text);
  return true;
}

// An empty text ends the ticking: each tick refreshes first and then comes here, so no further
// timer is armed once nothing is left to show.
void SnapshotTimer::_ensure_signin_countdown_ticker() {
  if (_auto_snapshot_countdown_timer) return;
  if (host_.countdown_text().empty()) return;
  try {
    _auto_snapshot_countdown_timer = host_.arm(settings.countdown_tick_ms, [this] { _signin_countdown_tick(); });
  } catch (const std::exception& e) {
    host_.log(std::string("[签到日志] 倒计时刷新计时器启动失败: ") + e.what());
  }
}

void SnapshotTimer::_cancel_signin_countdown_ticker() { cancel_quietly(_auto_snapshot_countdown_timer); }

void SnapshotTimer::_signin_countdown_tick() {
  _auto_snapshot_countdown_timer.reset();
  _refresh_signin_countdown();
  _ensure_signin_countdown_ticker();
}

// The deadlines are cleared along with the text, since a later refresh would otherwise bring the
// countdown back.
void SnapshotTimer::_end_signin_countdown() {
  _auto_snapshot_deadline = 0.0;
  _auto_snapshot_grace_deadline = 0.0;
  _auto_snapshot_wait_mark.reset();
  _cancel_signin_countdown_ticker();
  host_.set_countdown_text("");
}

void SnapshotTimer::capture_saved(bool automatic) {
  if (automatic) {
    _auto_snapshot_done_for_round = true;
    _end_signin_countdown();
  } else {
    // A manual capture leaves the round open and the idle timer running; the check itself later
    // compares the capture time with the last sign-in.
    _refresh_signin_countdown();
  }
}

}  // namespace records
