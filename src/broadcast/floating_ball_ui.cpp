#include "broadcast/floating_ball.h"

#include <cstdlib>

#include "broadcast/ball_picture.h"
#include "broadcast/screen_broadcast.h"
#include "homework/homework.h"
#include "platform/program.h"
#include "platform/window_shape.h"
#include "shell/app.h"
#include "shell/print.h"
#include "shell/tray.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/photo.h"
#include "tk/tk.h"

namespace broadcast {

namespace {
constexpr int kBallSize = 128;
// The disc drawn when the icon cannot be read: its corners and its outline's width.
constexpr int kDisc[4] = {5, 5, 123, 123};
constexpr int kDiscOutline = 2;
}  // namespace

bool FloatingBall::window_exists() { return !ball_window_.empty() && app_.interp().exists(ball_window_); }

void FloatingBall::show() {
  auto& tcl = app_.interp();
  if (window_exists()) {
    tcl("wm", "deiconify", ball_window_);
    tcl.try_call({"raise", ball_window_});
    return;
  }
  ball_window_ = tcl.child_path(".", "ball");
  tcl("toplevel", ball_window_);
  tcl("wm", "overrideredirect", ball_window_, 1);
  tcl("wm", "attributes", ball_window_, "-topmost", 1);
  int sw = std::stoi(tcl("winfo", "screenwidth", "."));
  tcl("wm", "geometry", ball_window_,
      std::to_string(kBallSize) + "x" + std::to_string(kBallSize) + "+" + std::to_string(sw - 148) + "+20");
  canvas_ = ball_window_ + ".c";
  tcl("canvas", canvas_, "-width", kBallSize, "-height", kBallSize, "-bg", "#00ff00", "-highlightthickness", 0);
  tcl("pack", canvas_, "-fill", "both", "-expand", 1);
  try {
    // The .ico holds a 128-pixel picture among its sizes; Tk's own formats read no .ico.
    tcl("package", "require", "img::ico");
    std::string icon = tcl("image", "create", "photo", "-file", icon_path_, "-format", "ico -index 0");
    std::string picture;
    try {
      picture = composed_picture(icon);
    } catch (...) {
      tcl.try_call({"image", "delete", icon});
      throw;
    }
    tcl("image", "delete", icon);
    icon_image_ = picture;
    tcl(canvas_, "create", "image", kBallSize / 2, kBallSize / 2, "-image", icon_image_);
  } catch (const std::exception& e) {
    shell::print(std::string("加载图标失败: ") + e.what());
    shape_.clear();  // the disc's own outline
    tcl(canvas_, "create", "oval", kDisc[0], kDisc[1], kDisc[2], kDisc[3], "-fill", "blue", "-outline", "white", "-width",
        kDiscOutline);
  }
  shell::print("正在绑定悬浮球事件...");
  tcl.bind(canvas_, "<ButtonPress-1>", [this](const tk::Event& e) { on_drag_start(e); return std::string(); });
  shell::print("<ButtonPress-1>事件绑定完成");
  tcl.bind(canvas_, "<B1-Motion>", [this](const tk::Event& e) { on_drag_motion(e); return std::string(); });
  shell::print("<B1-Motion>事件绑定完成");
  tcl.bind(canvas_, "<ButtonRelease-1>", [this](const tk::Event& e) { on_drag_end(e); return std::string(); });
  shell::print("<ButtonRelease-1>事件绑定完成");
  build_menu();
  tcl.bind(canvas_, "<Button-3>", [this](const tk::Event& e) { show_context_menu(e); return std::string(); });
  shell::print("右键菜单绑定完成");
  tcl("focus", canvas_);
  shell::print("画布焦点设置完成");
  tcl.bind(canvas_, "<Enter>", [](const tk::Event&) { shell::print("鼠标进入悬浮球区域"); return std::string(); });
  tcl.bind(canvas_, "<Leave>", [](const tk::Event&) { shell::print("鼠标离开悬浮球区域"); return std::string(); });
  shell::print("悬浮球事件绑定全部完成");
  // X11 has no see-through colour: the window is cut to what the picture shows, once it exists
  // on the screen and again at every mapping.
  tcl.bind(ball_window_, "<Map>", [this](const tk::Event& e) {
    if (e.widget == ball_window_) apply_shape();
    return std::string();
  });
  tcl.update_idletasks();
  apply_shape();
  // A window without a frame is left alone by the window manager, "-topmost" included: the
  // ball raises itself again whenever another window comes over it.
  tcl.bind(ball_window_, "<Visibility>", [this](const tk::Event& e) {
    if (e.widget == ball_window_) keep_on_top();
    return std::string();
  });
}

std::string FloatingBall::composed_picture(const std::string& icon) {
  auto& tcl = app_.interp();
  tk::RgbaPixels source = tk::photo_pixels(tcl, icon);
  if (source.rgba.empty()) throw std::runtime_error("the icon holds no picture");
  tk::RgbaPixels picture{kBallSize, kBallSize,
                         compose_ball_picture(source.rgba.data(), source.width, source.height, 0, kBallSize)};
  std::string name = tk::new_rgba_photo(tcl, picture);
  shape_ = opaque_pixels(picture.rgba, kBallSize, kBallSize);
  return name;
}

void FloatingBall::apply_shape() {
  try {
    if (!window_exists()) return;
    const unsigned long top =
        platform::desktop_window_of(std::strtoul(app_.interp()("winfo", "id", ball_window_).c_str(), nullptr, 0));
    if (!top) return;
    if (shape_.empty())
      platform::shape_window_oval(top, kDisc[0], kDisc[1], kDisc[2], kDisc[3], kDiscOutline);
    else
      platform::shape_window(top, kBallSize, kBallSize, shape_);
  } catch (...) {
  }
}

void FloatingBall::keep_on_top() {
  if (!raise_after_.empty()) return;
  // Coalesced, so that a window manager that restacks its own always-on-top windows in turn
  // cannot make the two raise each other without end.
  raise_after_ = app_.interp().after(50, [this] {
    raise_after_.clear();
    auto& tcl = app_.interp();
    // The menu is posted over the ball and must stay above it.
    if (!window_exists() || (!menu_.empty() && tcl.exists(menu_) && tcl("winfo", "ismapped", menu_) == "1")) return;
    tcl.try_call({"raise", ball_window_});
  });
}

void FloatingBall::build_menu() {
  auto& tcl = app_.interp();
  menu_ = ball_window_ + ".menu";
  tcl("menu", menu_, "-tearoff", 0);
  tcl.bind(menu_, "<Unmap>", [this](const tk::Event& e) {
    if (e.widget == menu_) menu_closed();
    return std::string();
  });
  tcl(menu_, "add", "command", "-label", "退出学生端程序", "-command", tcl.callback([this] { exit_all_students(); }));
  tcl(menu_, "add", "command", "-label", "重启学生端程序", "-command", tcl.callback([this] { restart_all_students(); }));
  tcl(menu_, "add", "command", "-label", "关闭所有学生机", "-command", tcl.callback([this] { shutdown_all_students(); }));
  tcl(menu_, "add", "separator");
  auto end_index = [&]() -> std::optional<int> {
    try {
      return std::stoi(tcl(menu_, "index", "end"));
    } catch (...) {
      return std::nullopt;
    }
  };
  tcl(menu_, "add", "command", "-label", "停止全屏广播", "-command", tcl.callback([this] { stop_broadcast_from_ball(); }));
  _idx_stop_full = end_index();
  tcl(menu_, "add", "command", "-label", "开始半屏广播", "-command",
      tcl.callback([this] { toggle_halfscreen_broadcast(); }));
  _idx_half = end_index();
  _quality_var = "::tavrel_quality" + ball_window_;
  tcl.set_var(_quality_var, _quality_label_now());
  quality_menu_ = menu_ + ".quality";
  tcl("menu", quality_menu_, "-tearoff", 0);
  for (const auto& preset : shell::constants().SB_QUALITY_PRESETS) {
    const std::int64_t pps = preset.max_pps;
    const double tol = preset.static_tol;
    tcl(quality_menu_, "add", "radiobutton", "-label", preset.label, "-value", preset.label, "-variable", _quality_var,
        "-command", tcl.callback([this, pps, tol] { _apply_quality_preset(pps, tol); }));
  }
  tcl(quality_menu_, "add", "separator");
  tcl(quality_menu_, "add", "command", "-label", "高级设置…", "-command", tcl.callback([this] { open_quality_settings(); }));
  tcl(menu_, "add", "cascade", "-label", "广播画质", "-menu", quality_menu_);
  tcl(menu_, "add", "separator");
  tcl(menu_, "add", "command", "-label", "退出", "-command", tcl.callback([this] { quit_from_menu(); }));
}

void FloatingBall::on_drag_start(const tk::Event& e) {
  is_dragging_ = true;
  drag_moved_ = false;
  x_ = e.x;
  y_ = e.y;
  press_root_x_ = e.x_root;
  press_root_y_ = e.y_root;
  try {
    press_win_x_ = std::stoi(app_.interp()("winfo", "x", ball_window_));
    press_win_y_ = std::stoi(app_.interp()("winfo", "y", ball_window_));
  } catch (...) {
    press_win_x_ = e.x_root - e.x;
    press_win_y_ = e.y_root - e.y;
  }
}

void FloatingBall::on_drag_motion(const tk::Event& e) {
  if (!is_dragging_) return;
  // Measured on the screen from the press: a slow drag of many small steps is a drag too, and
  // motion events that queued up while the ball was being moved do not add up twice.
  const int dx = e.x_root - press_root_x_, dy = e.y_root - press_root_y_;
  if (std::abs(dx) > 2 || std::abs(dy) > 2) drag_moved_ = true;
  app_.interp()("wm", "geometry", ball_window_,
                "+" + std::to_string(press_win_x_ + dx) + "+" + std::to_string(press_win_y_ + dy));
}

void FloatingBall::on_drag_end(const tk::Event&) {
  if (!is_dragging_) return;
  is_dragging_ = false;
  if (!drag_moved_) on_click();
}

void FloatingBall::on_click() {
  auto& tcl = app_.interp();
  shell::print("悬浮球被点击！正在尝试恢复主窗口...");
  try {
    shell::print(std::string("悬浮球状态检查: ") + (ball_window_.empty() ? "False" : "True"));
    if (window_exists()) {
      tcl("wm", "withdraw", ball_window_);
      shell::print("悬浮球已隐藏");
    }
    shell::print("主窗口引用检查: True");
    bool alive = tcl.exists(".");
    shell::print(std::string("主窗口存在状态: ") + (alive ? "1" : "0"));
    if (!alive) {
      shell::print("警告: 主窗口不存在,无法恢复显示");
      return;
    }
    try {
      shell::print("直接操作窗口状态");
      tcl("wm", "deiconify", ".");
      shell::print("窗口已显示");
      shell::print("尝试设置窗口为全屏显示");
      try {
        tcl("wm", "attributes", ".", "-fullscreen", 1);
        shell::print("窗口全屏显示成功");
      } catch (const std::exception& e) {
        shell::print(std::string("使用state设置最大化失败: ") + e.what());
        shell::print("尝试手动设置窗口大小为全屏");
        try {
          std::string w = tcl("winfo", "screenwidth", "."), h = tcl("winfo", "screenheight", ".");
          tcl("wm", "geometry", ".", w + "x" + h + "+0+0");
          shell::print("手动设置窗口大小成功: " + w + "x" + h);
        } catch (const std::exception& e2) {
          shell::print(std::string("手动设置窗口大小失败: ") + e2.what());
        }
      }
      tcl("raise", ".");
      tcl("wm", "attributes", ".", "-topmost", 1);
      tcl("wm", "attributes", ".", "-topmost", 0);
      tcl("focus", "-force", ".");
      tcl("update", "idletasks");
      tcl("update");
      shell::print("窗口刷新完成");
    } catch (const std::exception& e) {
      shell::print(std::string("显示和最大化窗口失败: ") + e.what());
    }
  } catch (const std::exception& e) {
    shell::print(std::string("恢复主窗口时发生异常: ") + e.what());
  }
}

void FloatingBall::show_context_menu(const tk::Event& e) {
  if (menu_.empty()) return;
  auto& tcl = app_.interp();
  _refresh_broadcast_menu_items();
  try {
    if (window_exists()) tcl("wm", "attributes", ball_window_, "-topmost", 0);
  } catch (...) {
  }
  std::string err;
  bool ok = tcl.try_call({"tk_popup", menu_, e.x_root, e.y_root}, nullptr, &err);
  // On X11 the menu stays posted after tk_popup returns, held by its grab, which lets a click
  // beside it close it: what follows waits for the menu to close.
  if (!ok || !tcl.exists(menu_) || tcl("winfo", "ismapped", menu_) != "1") menu_closed();
  if (!ok) throw std::runtime_error(err);
}

void FloatingBall::menu_closed() {
  auto& tcl = app_.interp();
  tcl.try_call({"grab", "release", menu_});
  try {
    if (window_exists()) tcl("wm", "attributes", ball_window_, "-topmost", 1);
  } catch (...) {
  }
  repaint();
}

void FloatingBall::repaint() {
  // The menu came over the ball: draw all of it afresh, as an exposure alone may leave part of
  // the menu's picture in place.
  if (!window_exists() || canvas_.empty()) return;
  auto& tcl = app_.interp();
  try {
    for (const std::string& w : {ball_window_, canvas_}) tcl(w, "configure", "-bg", tcl(w, "cget", "-bg"));
  } catch (...) {
  }
}

void FloatingBall::_refresh_broadcast_menu_items() {
  auto& tcl = app_.interp();
  std::optional<std::string> mode;
  if (app_.broadcast) mode = app_.broadcast->_sb_mode;
  const bool full = mode == std::string("full"), half = mode == std::string("half");
  if (_idx_stop_full) {
    try {
      tcl(menu_, "entryconfigure", *_idx_stop_full, "-state", full ? "normal" : "disabled");
    } catch (...) {
    }
  }
  if (_idx_half) {
    try {
      tcl(menu_, "entryconfigure", *_idx_half, "-label", half ? "停止半屏广播" : "开始半屏广播", "-state",
          full ? "disabled" : "normal");
    } catch (...) {
    }
  }
  if (!_quality_var.empty()) {
    try {
      tcl.set_var(_quality_var, _quality_label_now());
    } catch (...) {
    }
  }
}

void FloatingBall::stop_broadcast_from_ball() {
  auto& tcl = app_.interp();
  try {
    if (!app_.broadcast) return;
    auto& sb = *app_.broadcast;
    const std::string word = sb._sb_mode == std::string("half") ? "半屏" : "全屏";
    if (sb._screen_broadcasting) {
      sb.stop_fullscreen_broadcast(false);
      tk::show_info(tcl, word + "广播", "已停止" + word + "广播，学生端将关闭广播画面。");
    } else {
      tk::show_info(tcl, "全屏广播", "当前没有正在进行的全屏广播。");
    }
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("停止广播失败: ") + e.what());
  }
}

void FloatingBall::toggle_halfscreen_broadcast() {
  auto& tcl = app_.interp();
  try {
    if (!app_.broadcast) return;
    auto& sb = *app_.broadcast;
    if (sb._sb_mode == std::string("half")) {
      sb.stop_fullscreen_broadcast(false);
      tk::show_info(tcl, "半屏广播", "已停止半屏广播，学生端将关闭广播画面。");
      return;
    }
    if (sb._screen_broadcasting) {
      tk::show_info(tcl, "半屏广播", "当前正在全屏广播。请先停止全屏广播，再开始半屏广播。");
      return;
    }
    auto targets = sb._get_broadcast_target_ips();
    if (targets.empty()) {
      tk::show_warning(tcl, "无学生信息", "请先导入学生信息（含学生机IP）后再进行半屏广播。");
      return;
    }
    if (sb.start_fullscreen_broadcast(targets, "half")) {
      try {
        tcl.after(200, [this] { app_.exit_fullscreen(); });
      } catch (...) {
      }
    }
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("半屏广播失败: ") + e.what());
  }
}

void FloatingBall::quit_from_menu() { app_._on_main_window_close(); }

void FloatingBall::exit_application() {
  auto& tcl = app_.interp();
  // A submission still being received ends here, and with it its temporary file: the process
  // ends below without running what would otherwise remove it.
  try {
    if (app_.homework) app_.homework->stop_submissions();
  } catch (...) {
  }
  try {
    if (app_.homework) app_.homework->_stop_voice_thread();
  } catch (...) {
  }
  try {
    if (window_exists()) tcl("wm", "withdraw", ball_window_);
  } catch (...) {
  }
  try {
    if (app_.tray_icon) app_.tray_icon->stop();
  } catch (...) {
  }
  try {
    for (auto& child : tcl.call_list({"winfo", "children", "."})) {
      try {
        if (tcl("winfo", "toplevel", child) == child) tcl("destroy", child);
      } catch (...) {
      }
    }
  } catch (...) {
  }
  try {
    tcl("destroy", ".");
  } catch (...) {
  }
  platform::exit_process(0);
}

}  // namespace broadcast
