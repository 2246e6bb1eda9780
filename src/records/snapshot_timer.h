// The automatic sign-in snapshot: after the last sign-in event of a round has been quiet for
// the idle period and enough students have signed in, one capture is started; while the
// teacher's screen is broadcast it waits for the broadcast's end and a grace period. It also
// keeps the countdown text over the podium up to date.
//
// Plain C++: the clock, the timers and everything the timer asks or tells go through a
// TimerHost, which the console implements with Tk timers and tests with a virtual clock.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace records {

struct TimerSettings {
  double idle_sec = 900;
  int broadcast_poll_ms = 2000;
  double broadcast_grace_sec = 10;
  int countdown_tick_ms = 1000;
  int min_signin = 6;
  // The console's values (the constants; they have no override).
  static TimerSettings from_constants();
};

class TimerHost {
 public:
  virtual ~TimerHost() = default;
  virtual double now() = 0;  // wall clock, seconds since the epoch
  // Arms a one-shot timer on the UI thread; returns its id. Throws on failure.
  virtual std::string arm(int ms, std::function<void()> fn) = 0;
  virtual void cancel(const std::string& id) = 0;  // may throw; the timer ignores it
  virtual int signed_in_count() = 0;               // normal plus seat-change sign-ins now
  virtual bool broadcasting() = 0;                 // a screen broadcast runs
  virtual double last_capture_time() = 0;          // when the last capture finished (0: none)
  virtual void show_tip(const std::string& text, bool ok) = 0;
  virtual const std::string& countdown_text() = 0;
  virtual void set_countdown_text(const std::string& text) = 0;  // stores and redraws it
  virtual void start_capture() = 0;                // the automatic capture job
  virtual void log(const std::string& line) = 0;   // a "[签到日志]" console line
};

class SnapshotTimer {
 public:
  SnapshotTimer(TimerHost& host, TimerSettings settings = TimerSettings::from_constants());
  ~SnapshotTimer();
  SnapshotTimer(const SnapshotTimer&) = delete;
  SnapshotTimer& operator=(const SnapshotTimer&) = delete;

  TimerSettings settings;

  // The state of the round (0 / none / false: not set).
  double _auto_snapshot_last_signin = 0;
  double _auto_snapshot_deadline = 0;
  bool _auto_snapshot_done_for_round = false;
  std::optional<double> _auto_snapshot_wait_mark;
  double _auto_snapshot_grace_deadline = 0;
  std::optional<std::string> _auto_snapshot_timer;            // idle timer
  std::optional<std::string> _auto_snapshot_bcast_timer;      // broadcast poll or grace timer
  std::optional<std::string> _auto_snapshot_countdown_timer;  // countdown ticker

  // After every sign-in event: a new round and a full quiet period.
  void note_sign_in_activity();
  // (Re)arms the idle timer for `seconds`.
  void _reset_auto_snapshot_timer(double seconds);
  void _cancel_broadcast_wait_timer();
  // The idle timer's callback: skip, re-arm for the time left, wait for a broadcast, or capture.
  void _auto_snapshot_check();
  void _wait_broadcast_then_snapshot();
  void _broadcast_grace_done();

  // The countdown.
  std::string _signin_countdown_label();
  bool _refresh_signin_countdown();
  void _ensure_signin_countdown_ticker();
  void _cancel_signin_countdown_ticker();
  void _signin_countdown_tick();
  void _end_signin_countdown();

  // The outcome of a capture: an automatic one ends the round.
  void capture_saved(bool automatic);

  // Cancels every timer (the console is going).
  void stop();

 private:
  std::string in_dir_tip(const char* format_with_dir) const;
  void cancel_quietly(std::optional<std::string>& id);

  TimerHost& host_;
};

// Whole seconds rounded up: 899.3 -> 900, 899.0 -> 899, 0.2 -> 1.
long ceil_seconds(double left);

// A tip that names the sign-in log folder: "%s" becomes the folder's name, written as this
// system writes a folder ("正在自动截屏保存到 %s/ 目录..." -> "正在自动截屏保存到 签到日志/ 目录...").
std::string log_folder_tip(const std::string& format);

}  // namespace records
