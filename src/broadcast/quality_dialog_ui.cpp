// The broadcast quality controls of the control ball: the presets of its submenu "广播画质" and
// the dialog "广播画质设置" with a slider for the packet budget and one for the still threshold,
// the meaning of each value under its slider and the live readings of the broadcast, once a
// second. Every change goes through the one setter; a slider step changes memory only, a
// release, a preset and the reset also write the tuning file.
#include <algorithm>
#include <cmath>

#include "broadcast/floating_ball.h"
#include "broadcast/quality.h"
#include "broadcast/sb_state.h"
#include "broadcast/screen_broadcast.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/window_place.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace broadcast {

namespace {

constexpr int kDialogW = 620, kDialogH = 458;
constexpr const char* kSmall = "Arial 9";
constexpr const char* kGrey = "#666666";
constexpr const char* kLineFont = "Arial 10 bold";
constexpr const char* kLineColour = "#c0392b";
constexpr const char* kButtonFont = "{Microsoft YaHei} 10";

void place(tk::Interp& tcl, const std::string& w, int x, int y, int width = -1, int height = -1) {
  std::vector<tk::Arg> words = {"place", w, "-x", x, "-y", y};
  if (width >= 0) words.insert(words.end(), {"-width", width});
  if (height >= 0) words.insert(words.end(), {"-height", height});
  tcl.call(words);
}

}  // namespace

std::string FloatingBall::_quality_label_now() {
  try {
    return quality_label_now(shell::constants());
  } catch (...) {
    return "自定义";
  }
}

bool FloatingBall::quality_window_exists() {
  return !_quality_window.empty() && app_.interp().exists(_quality_window);
}

void FloatingBall::_apply_quality_preset(std::int64_t pps, double tol) {
  auto& tcl = app_.interp();
  try {
    app_.broadcast->_sb_apply_tune(static_cast<double>(pps), tol, true);
  } catch (...) {
  }
  try {
    if (!_quality_var.empty()) tcl.set_var(_quality_var, _quality_label_now());
  } catch (...) {
  }
  try {
    if (quality_window_exists()) _quality_sync_scales();
  } catch (...) {
  }
}

void FloatingBall::_on_pps_move() {
  if (!quality_armed_) return;
  try {
    const double v = std::stod(app_.interp().get_var(_pps_var));
    app_.broadcast->_sb_apply_tune(std::trunc(v), std::nullopt, false);
    _refresh_tune_labels();
  } catch (...) {
  }
}

void FloatingBall::_on_tol_move() {
  if (!quality_armed_) return;
  try {
    const double v = std::stod(app_.interp().get_var(_tol_var));
    app_.broadcast->_sb_apply_tune(std::nullopt, v, false);
    _refresh_tune_labels();
  } catch (...) {
  }
}

void FloatingBall::_quality_save() {
  try {
    app_.broadcast->_sb_apply_tune(std::nullopt, std::nullopt, true);
    if (!_quality_var.empty()) app_.interp().set_var(_quality_var, _quality_label_now());
  } catch (...) {
  }
}

void FloatingBall::_quality_sync_scales() {
  try {
    auto& tcl = app_.interp();
    const auto& c = shell::constants();
    // Writing a scale's variable moves it without running its command.
    tcl.set_var(_pps_var, static_cast<long long>(c.SB_MAX_PPS.load()));
    tcl.set_var(_tol_var, c.SB_STATIC_TOL.load());
    _refresh_tune_labels();
  } catch (...) {
  }
}

void FloatingBall::_refresh_tune_labels() {
  try {
    auto& tcl = app_.interp();
    const auto& c = shell::constants();
    tcl.set_var(_pps_txt, tune_pps_line(c));
    tcl.set_var(_tol_txt, tune_tol_line(c));
  } catch (...) {
  }
}

void FloatingBall::_quality_tick() {
  if (!quality_window_exists()) return;
  auto& tcl = app_.interp();
  const std::string win = _quality_window;
  try {
    tcl.set_var(_live_txt, quality_readings ? quality_readings() : live_readings(shell::constants(), sb_state()));
    tcl.after(1000, [this, win] {
      if (win == _quality_window) _quality_tick();
    });
  } catch (const std::exception& e) {
    // No more ticks: the readings say so rather than go on looking live.
    tcl.try_call({"set", _live_txt, readings_stopped(e.what())});
  } catch (...) {
    tcl.try_call({"set", _live_txt, readings_stopped("未知错误")});
  }
}

void FloatingBall::_quality_reset() { _apply_quality_preset(1800, 2.0); }

void FloatingBall::_quality_close() {
  try {
    if (quality_window_exists()) app_.interp()("destroy", _quality_window);
  } catch (...) {
  }
  _quality_window.clear();
}

void FloatingBall::open_quality_settings() {
  auto& tcl = app_.interp();
  if (!_quality_window.empty()) {
    try {
      if (tcl.exists(_quality_window)) {
        // Kept above the main window as it is now: while transient for it, the dialog went when
        // the main window was hidden, and shows only with it.
        tk::keep_above_main(tcl, _quality_window);
        tcl("wm", "deiconify", _quality_window);
        tcl("raise", _quality_window);
        tcl("focus", "-force", _quality_window);
        return;
      }
    } catch (...) {
    }
  }
  try {
    const auto& c = shell::constants();
    quality_armed_ = false;
    const std::string win = tcl.child_path(".", "quality");
    tcl("toplevel", win);
    _quality_window = win;
    tcl("wm", "title", win, "广播画质设置");
    try {
      const int sw = std::stoi(tcl("winfo", "screenwidth", win));
      const int sh = std::stoi(tcl("winfo", "screenheight", win));
      const int x = std::max(0, (sw - kDialogW) / 2), y = std::max(0, (sh - kDialogH) / 3);
      tcl("wm", "geometry", win,
          std::to_string(kDialogW) + "x" + std::to_string(kDialogH) + "+" + std::to_string(x) + "+" + std::to_string(y));
    } catch (...) {
      tcl("wm", "geometry", win, std::to_string(kDialogW) + "x" + std::to_string(kDialogH));
    }
    tcl("wm", "resizable", win, 0, 0);
    tcl("wm", "attributes", win, "-topmost", 1);
    tk::keep_above_main(tcl, win);
    // The sliders start acting once the dialog is on the screen (after the idle work of its
    // first display, when a scale would run its command by itself).
    tcl.bind(win, "<Map>", [this, win](const tk::Event& e) {
      if (e.widget == win && !quality_armed_)
        app_.interp().after_idle([this, win] {
          if (win == _quality_window) quality_armed_ = true;
        });
      return std::string();
    });
    const std::string vars = "::tavrel_quality" + win;
    _pps_var = vars + "_pps";
    _tol_var = vars + "_tol";
    _pps_txt = vars + "_pps_txt";
    _tol_txt = vars + "_tol_txt";
    _live_txt = vars + "_live";

    auto slider_frame = [&](const std::string& name, const std::string& title, int y, const std::string& var,
                            const tk::Arg& value, double from, double to, double resolution,
                            std::function<void()> on_move, const std::string& left, const std::string& right,
                            const std::string& line_var) {
      const std::string f = win + "." + name;
      tcl("ttk::labelframe", f, "-text", title, "-padding", 6);
      place(tcl, f, 14, y, 592, 128);
      tcl.set_var(var, value);
      tcl.set_var(line_var, "");
      const std::string scale = f + ".scale";
      tcl("scale", scale, "-from", from, "-to", to, "-resolution", resolution, "-orient", "horizontal", "-showvalue", 0,
          "-variable", var, "-command", tcl.callback(std::move(on_move)));
      place(tcl, scale, 16, 4, 548, 42);
      tcl.bind(scale, "<ButtonRelease-1>", [this](const tk::Event&) {
        _quality_save();
        return std::string();
      });
      tcl("label", f + ".left", "-text", left, "-font", kSmall, "-fg", kGrey);
      place(tcl, f + ".left", 18, 48);
      tcl("label", f + ".right", "-text", right, "-font", kSmall, "-fg", kGrey);
      place(tcl, f + ".right", 478, 48);
      tcl("label", f + ".line", "-textvariable", line_var, "-font", kLineFont, "-fg", kLineColour);
      place(tcl, f + ".line", 18, 70);
      return scale;
    };
    _pps_scale = slider_frame("pps", "网络负载上限（每秒最多发出的广播包数）", 8, _pps_var,
                              static_cast<long long>(c.SB_MAX_PPS.load()), static_cast<double>(c.SB_MAX_PPS_MIN),
                              static_cast<double>(c.SB_MAX_PPS_MAX), 100, [this] { _on_pps_move(); },
                              "← 更省网络（交换机弱）", "画面更清晰 →", _pps_txt);
    _tol_scale = slider_frame("tol", "画面清晰度倾向", 142, _tol_var, c.SB_STATIC_TOL.load(), c.SB_TOL_MIN, c.SB_TOL_MAX,
                              0.5, [this] { _on_tol_move(); }, "← 流畅优先", "清晰优先 →", _tol_txt);

    const std::string live = win + ".live";
    tcl("ttk::labelframe", live, "-text", "实时读数（每秒刷新）", "-padding", 6);
    place(tcl, live, 14, 274, 592, 96);
    tcl.set_var(_live_txt, kReadingsWaiting);
    tcl("label", live + ".text", "-textvariable", _live_txt, "-font", "Arial 10", "-justify", "left", "-fg", "#1f4e79");
    place(tcl, live + ".text", 14, 4);

    tcl("button", win + ".reset", "-text", "恢复默认（1800 / 2.0）", "-font", kButtonFont, "-pady", 3, "-command",
        tcl.callback([this] { _quality_reset(); }));
    place(tcl, win + ".reset", 14, 382, 236);
    tcl("button", win + ".close", "-text", "关闭", "-font", kButtonFont, "-pady", 3, "-command",
        tcl.callback([this] { _quality_close(); }));
    place(tcl, win + ".close", 506, 382, 100);

    _refresh_tune_labels();
    _quality_tick();
    // Grown where a text needs it, and kept on the screen. (No idle work here: the sliders'
    // first display must come after their arming is set up.)
    const tk::Extent size = tk::fit_placed(tcl, win, kDialogW, kDialogH);
    const int sw = std::stoi(tcl("winfo", "screenwidth", win)), sh = std::stoi(tcl("winfo", "screenheight", win));
    shell::place_on_screen(tcl, win,
                           {size.width, size.height, std::max(0, (sw - size.width) / 2), std::max(0, (sh - size.height) / 3)});
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("打开广播画质设置失败: ") + e.what());
  }
}

}  // namespace broadcast
