// The records on the application: the tip and countdown on the seat canvas, the capture job
// with its window raise and outcome, and the timer on Tk's timers.
#include <exception>
#include <thread>

#include "broadcast/screen_broadcast.h"
#include "platform/screen_capture.h"
#include "records/ledger.h"
#include "records/podium_text.h"
#include "records/records.h"
#include "roster/roster.h"
#include "seatmap/layout.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace records {

namespace {
const char* kTipTag = "signin_tip";
const char* kCountdownTag = "signin_countdown";

std::vector<std::string> bold_font(int size) { return {"TkDefaultFont", std::to_string(size), "bold"}; }

}  // namespace

Records::Records(shell::ComputerLabLayout& app) : app_(app), timer_(std::make_unique<SnapshotTimer>(static_cast<TimerHost&>(*this))) {}

Records::~Records() { timer_->stop(); }

std::filesystem::path Records::signin_log_root() const {
  return app_.program_folder() / shell::constants().SIGNIN_LOG_DIR_NAME;
}

std::filesystem::path Records::attendance_ledger_path() const { return ledger_path(app_.options().work_dir); }

// ---- the timer's host ----

double Records::now() { return wall_clock_now(); }

std::string Records::arm(int ms, std::function<void()> fn) { return app_.interp().after(ms, std::move(fn)); }

void Records::cancel(const std::string& id) { app_.interp().after_cancel(id); }

int Records::signed_in_count() { return _collect_signin_stats().signed_in(); }

bool Records::broadcasting() { return app_.broadcast && app_.broadcast->_screen_broadcasting; }

void Records::show_tip(const std::string& text, bool ok) { _show_signin_log_tip(text, ok); }

void Records::set_countdown_text(const std::string& text) {
  signin_countdown_text = text;
  _draw_signin_countdown();
}

void Records::log(const std::string& line) { shell::print(line); }

void Records::note_sign_in_activity() { timer_->note_sign_in_activity(); }

bool Records::_refresh_signin_countdown() { return timer_->_refresh_signin_countdown(); }

void Records::_end_signin_countdown() { timer_->_end_signin_countdown(); }

// ---- tip and countdown ----

std::pair<int, int> Records::_signin_log_layout_basis() {
  auto& tcl = app_.interp();
  if (app_.seatmap && app_.seatmap->_layout_basis) {
    auto [w, h] = *app_.seatmap->_layout_basis;
    if (w > 0 && h > 0) return {w, h};
  }
  try {
    const std::string& canvas = app_.seatmap ? app_.seatmap->canvas : std::string();
    if (!canvas.empty() && tcl.exists(canvas)) {
      int w = std::stoi(tcl("winfo", "width", canvas)), h = std::stoi(tcl("winfo", "height", canvas));
      if (w > 1 && h > 1) return {w, h};
    }
  } catch (...) {
  }
  try {
    return {std::stoi(tcl("winfo", "width", ".")), std::stoi(tcl("winfo", "height", "."))};
  } catch (...) {
    return {1024, 768};
  }
}

// Where the label, the tip and the countdown stand in the podium strip, for the texts now shown.
PodiumTexts Records::podium_places() {
  auto& tcl = app_.interp();
  const seatmap::PodiumStrip s = app_.seatmap->podium_strip();
  return podium_texts(podium_geometry(s.left, s.top, s.right, s.bottom), signin_log_tip_text, signin_countdown_text,
                      [&](int size) { return std::stod(tcl("font", "metrics", bold_font(size), "-linespace")); });
}

// Draws one of the two podium texts: `tag` holds at most one item, redrawn from `text`.
void Records::draw_podium_text(const char* tag, const std::string& text, bool countdown, const char* failure) {
  auto& tcl = app_.interp();
  const std::string canvas = app_.seatmap ? app_.seatmap->canvas : std::string();
  if (canvas.empty() || !tcl.exists(canvas)) return;
  try {
    tcl(canvas, "delete", tag);
    if (text.empty()) return;
    const PodiumTexts places = podium_places();
    const TextPlace& p = countdown ? places.countdown : places.tip;
    tcl(canvas, "create", "text", p.x, p.y, "-text", text, "-anchor", countdown ? "w" : "center", "-fill",
        countdown ? shell::constants().SIGNIN_LOG_COUNTDOWN_COLOR : signin_log_tip_color, "-font",
        bold_font(p.font_size), "-tags", tag);
  } catch (const std::exception& e) {
    shell::print(std::string(failure) + e.what());
  }
}

// The label's line: a tip shown or taken away moves it, and the countdown beside it (which is
// moved, not drawn again).
void Records::place_podium_line(const char* failure) {
  auto& tcl = app_.interp();
  const std::string canvas = app_.seatmap ? app_.seatmap->canvas : std::string();
  if (canvas.empty() || !tcl.exists(canvas)) return;
  try {
    const PodiumTexts places = podium_places();
    tcl(canvas, "coords", seatmap::kPodiumLabelTag, places.label.x, places.label.y);
    tcl(canvas, "itemconfigure", seatmap::kPodiumLabelTag, "-font", bold_font(places.label.font_size));
    tcl(canvas, "coords", kCountdownTag, places.countdown.x, places.countdown.y);
    tcl(canvas, "itemconfigure", kCountdownTag, "-font", bold_font(places.countdown.font_size));
  } catch (const std::exception& e) {
    shell::print(std::string(failure) + e.what());
  }
}

void Records::_draw_signin_log_tip() {
  draw_podium_text(kTipTag, signin_log_tip_text, false, "[签到日志] 提示绘制失败: ");
  place_podium_line("[签到日志] 提示绘制失败: ");
}

void Records::_draw_signin_countdown() {
  draw_podium_text(kCountdownTag, signin_countdown_text, true, "[签到日志] 倒计时显示失败: ");
}

void Records::_show_signin_log_tip(const std::string& text, bool ok) {
  signin_log_tip_text = text;
  signin_log_tip_color = ok ? "#FFFFFF" : "#FFD0D0";
  _draw_signin_log_tip();
  shell::print("[签到日志] " + text);
}

void Records::_clear_signin_log_tip() {
  signin_log_tip_text.clear();
  auto& tcl = app_.interp();
  const std::string canvas = app_.seatmap ? app_.seatmap->canvas : std::string();
  if (canvas.empty()) return;
  try {
    if (tcl.exists(canvas)) tcl(canvas, "delete", kTipTag);
  } catch (const std::exception& e) {
    shell::print(std::string("[签到日志] 清除提示失败: ") + e.what());
  }
  place_podium_line("[签到日志] 清除提示失败: ");
}

// ---- capture ----

SigninStats Records::_collect_signin_stats() {
  if (!app_.roster) return {};
  std::lock_guard<std::mutex> lock(app_.roster->mutex);
  return collect_signin_stats(app_.roster->student_info);
}

RosterSnapshot Records::roster_snapshot() {
  RosterSnapshot r;
  if (!app_.roster) return r;
  auto& ro = *app_.roster;
  std::lock_guard<std::mutex> lock(ro.mutex);
  for (auto& row : ro.student_info)
    if (row) r.rows.push_back(std::make_shared<roster::StudentInfoRecord>(*row));
  r.csv_headers = ro.csv_headers;
  r.class_db_main_name = ro.class_db_main_name;
  r.file_path = ro.file_path;
  r.from_class_db = ro.student_info_from_class_db;
  r.seat_file_path = ro.seat_file_path;
  return r;
}

std::string Records::_get_sign_in_class_name() {
  RosterSnapshot r = roster_snapshot();
  return sign_in_class_name(r.class_db_main_name, r.seat_file_path, r.rows);
}

void Records::_run_snapshot_job(bool auto_) {
  auto start_worker = [this, auto_] {
    // What the worker needs, taken now on the UI thread: a copy of the roster, the folders,
    // the display the console shows on.
    RosterSnapshot roster = roster_snapshot();
    CaptureSetup setup;
    setup.log_root = signin_log_root();
    setup.ledger_path = attendance_ledger_path();
    setup.min_signin = shell::constants().AUTO_SNAPSHOT_MIN_SIGNIN;
    std::string display;
    try {
      display = app_.interp()("winfo", "screen", ".");
    } catch (...) {
    }
    setup.screenshot_png = [display] {
      platform::ScreenCapture cap(display);
      return platform::encode_png(cap.capture());
    };
    setup.log = [](const std::string& line) { shell::print(line); };
    shell::UiHandle ui = app_.ui_handle();
    auto last_capture = last_capture_;
    std::thread([roster = std::move(roster), setup = std::move(setup), ui, last_capture, auto_, this] {
      try {
        SignInSnapshotInfo info = capture_sign_in_snapshot(roster, setup, auto_);
        last_capture->store(info.finished_at);
        ui.post([this, info] { _on_snapshot_saved(info); });
      } catch (const std::exception& e) {
        shell::print(std::string("[签到日志] 截屏保存失败: ") + e.what() + "\n(截屏任务)");
        std::string message = e.what();
        ui.post([this, message] { _on_snapshot_failed(message); });
      }
    }).detach();
  };
  if (auto_ && shell::constants().AUTO_SNAPSHOT_RAISE_WINDOW) _raise_window_for_snapshot(start_worker);
  else start_worker();
}

void Records::_raise_window_for_snapshot(std::function<void()> then) {
  auto& tcl = app_.interp();
  auto step = [&](std::initializer_list<tk::Arg> words) { tcl.try_call(words); };
  std::string state;
  if (tcl.try_call({"wm", "state", "."}, &state) && state == "iconic") step({"wm", "deiconify", "."});
  // Maximised: Tk on X11 knows no "zoomed" state, only the window manager's hint.
  if (!tcl.try_call({"wm", "state", ".", "zoomed"})) step({"wm", "attributes", ".", "-zoomed", 1});
  step({"wm", "attributes", ".", "-topmost", 1});
  step({"raise", "."});
  step({"update", "idletasks"});
  try {
    tcl.after(shell::constants().AUTO_SNAPSHOT_RAISE_DELAY_MS, then);
  } catch (...) {
    then();
  }
}

void Records::_drop_window_topmost() { app_.interp().try_call({"wm", "attributes", ".", "-topmost", 0}); }

void Records::_on_snapshot_saved(const SignInSnapshotInfo& info) {
  _drop_window_topmost();
  // A ledger append that was due and failed is shown in the failure colour.
  _show_signin_log_tip(records::signin_log_tip_text(info), info.ledger_error.empty());
  timer_->capture_saved(info.auto_);
}

void Records::_on_snapshot_failed(const std::string& message) {
  _drop_window_topmost();
  _show_signin_log_tip("截屏保存失败：" + message, false);
}

void Records::take_screenshot() {
  bool empty = true;
  if (app_.roster) {
    std::lock_guard<std::mutex> lock(app_.roster->mutex);
    empty = app_.roster->student_info.empty();
  }
  if (empty) {
    tk::show_warning(app_.interp(), "提示", "学生信息未导入，不能截屏保存学生签到情况");
    return;
  }
  _show_signin_log_tip(log_folder_tip("正在截屏并保存到 %s/ 目录..."));
  _run_snapshot_job(false);
}

}  // namespace records
