// Attendance records: the sign-in snapshots, the ledger, the tip and countdown on the seat
// canvas, the automatic snapshot timer, the statistics window and the reports.
//
// The file formats, the counting, the reports and the timer's state machine are plain C++
// (signin_log.h, ledger.h, reports.h, snapshot_timer.h); this object ties them to the
// application: the roster, the seat canvas, Tk's timers and the dialogs.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "records/podium_text.h"
#include "records/signin_log.h"
#include "records/reports.h"
#include "records/snapshot_timer.h"

namespace shell {
class ComputerLabLayout;
}

namespace records {

class Records : private TimerHost {
 public:
  explicit Records(shell::ComputerLabLayout& app);
  ~Records() override;

  // The texts over the podium (empty when nothing is shown) and the tip's colour.
  std::string signin_log_tip_text;
  std::string signin_countdown_text;
  std::string signin_log_tip_color = "#FFFFFF";

  // ---- automatic snapshot ----
  // Restarts the idle timer of the automatic sign-in snapshot (UI thread).
  void note_sign_in_activity();
  // The timer's state; tests shorten its periods through `auto_snapshot().settings`.
  SnapshotTimer& auto_snapshot() { return *timer_; }

  // ---- tip and countdown over the podium (UI thread) ----
  void _draw_signin_log_tip();
  void _draw_signin_countdown();
  void _clear_signin_log_tip();
  void _show_signin_log_tip(const std::string& text, bool ok = true);
  bool _refresh_signin_countdown();
  void _end_signin_countdown();
  // The size the tip and countdown are laid out for.
  std::pair<int, int> _signin_log_layout_basis();

  // ---- capture ----
  // Starts one capture job (UI thread); the outcome arrives through the two handlers below.
  void _run_snapshot_job(bool auto_ = false);
  // The manual capture (no button calls it).
  void take_screenshot();
  void _raise_window_for_snapshot(std::function<void()> then);
  void _drop_window_topmost();
  void _on_snapshot_saved(const SignInSnapshotInfo& info);
  void _on_snapshot_failed(const std::string& message);
  SigninStats _collect_signin_stats();
  std::string _get_sign_in_class_name();
  // When the last capture finished (seconds since the epoch; 0: none yet).
  double last_capture_time() override { return last_capture_->load(); }
  // Where the sign-in log lies: "签到日志" in the program folder.
  std::filesystem::path signin_log_root() const;
  std::filesystem::path attendance_ledger_path() const;

  // ---- statistics window and reports ----
  // Toolbar command of "统计报告".
  void open_statistics_window();
  std::vector<std::string> _get_attendance_sheet_names();
  void _generate_class_report();
  void _generate_usage_report(const std::string& start_date_str, const std::string& end_date_str);

  // The statistics window and its inputs (widget paths; empty before the first opening).
  std::string statistics_window;
  std::string date_edit_1, date_edit_2, combo_box_2, push_button_1, date_edit_3, date_edit_4, push_button_2;
  // Whether the date fields are tklib's date pickers (else plain entries); tests turn the
  // picker off with `use_date_picker`.
  bool date_picker = false;
  bool use_date_picker = true;

 private:
  // TimerHost: the timer on Tk's clock and timers.
  double now() override;
  std::string arm(int ms, std::function<void()> fn) override;
  void cancel(const std::string& id) override;
  int signed_in_count() override;
  bool broadcasting() override;
  void show_tip(const std::string& text, bool ok) override;
  const std::string& countdown_text() override { return signin_countdown_text; }
  void set_countdown_text(const std::string& text) override;
  void start_capture() override { _run_snapshot_job(true); }
  void log(const std::string& line) override;

  RosterSnapshot roster_snapshot();
  PodiumTexts podium_places();
  void draw_podium_text(const char* tag, const std::string& text, bool countdown, const char* failure);
  void place_podium_line(const char* failure);
  std::string date_field(const std::string& parent, const Date& initial, int x, int y);
  std::string date_field_text(const std::string& path);
  // The save dialog of a report; nothing when cancelled or when there is no ledger (told).
  // `type_label` names the xlsx file type; `all_files` adds "所有文件".
  std::optional<std::string> ask_report_path(const std::string& title, const std::string& type_label, bool all_files,
                                             const std::string& initial);

  shell::ComputerLabLayout& app_;
  std::unique_ptr<SnapshotTimer> timer_;
  std::shared_ptr<std::atomic<double>> last_capture_ = std::make_shared<std::atomic<double>>(0.0);
  std::optional<bool> date_picker_loaded_;
};

}  // namespace records
