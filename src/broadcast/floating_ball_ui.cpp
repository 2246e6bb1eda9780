#include "broadcast/floating_ball.h"

#include <cstdlib>

#include "homework/homework.h"
#include "platform/program.h"
#include "platform/window_shape.h"
#include "shell/app.h"
#include "shell/print.h"
#include "shell/tray.h"
#include "text/pytext.h"
#include "tk/tk.h"

namespace broadcast {

namespace {
constexpr int kBallSize = 128;
}

FloatingBall::FloatingBall(shell::ComputerLabLayout& app, std::string icon_path)
    : app_(app), icon_path_(std::move(icon_path)) {}

bool FloatingBall::window_exists() { return !ball_window_.empty() && app_.interp().exists(ball_window_); }

void FloatingBall::show() {
  auto& tcl = app_.interp();
  if (window_exists()) {
    tcl("wm", "deiconify", ball_window_);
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
    std::string img = tcl("image", "create", "photo", "-file", icon_path_, "-format", "ico -index 0");
    int w = std::stoi(tcl("image", "width", img));
    if (w != kBallSize && w > 0) {
      std::string scaled = tcl("image", "create", "photo");
      if (w < kBallSize)
        tcl(scaled, "copy", img, "-zoom", std::max(1, kBallSize / w));
      else
        tcl(scaled, "copy", img, "-subsample", std::max(1, w / kBallSize));
      tcl("image", "delete", img);
      img = scaled;
    }
    icon_image_ = img;
    tcl(canvas_, "create", "image", kBallSize / 2, kBallSize / 2, "-image", img);
  } catch (const std::exception& e) {
    shell::print(std::string("加载图标失败: ") + e.what());
    tcl(canvas_, "create", "oval", 5, 5, 123, 123, "-fill", "blue", "-outline", "white", "-width", 2);
  }
  shell::print("正在绑定悬浮球事件...");
  tcl.bind(canvas_, "<ButtonPress-1>", [this](const tk::Event& e) { on_drag_start(e); return std::string(); });
  shell::print("<ButtonPress-1>事件绑定完成");
  tcl.bind(canvas_, "<B1-Motion>", [this](const tk::Event& e) { on_drag_motion(e); return std::string(); });
  shell::print("<B1-Motion>事件绑定完成");
  tcl.bind(canvas_, "<ButtonRelease-1>", [this](const tk::Event& e) { on_drag_end(e); return std::string(); });
  shell::print("<ButtonRelease-1>事件绑定完成");
  menu_ = ball_window_ + ".menu";
  tcl("menu", menu_, "-tearoff", 0);
  tcl(menu_, "add", "command", "-label", "退出", "-command", tcl.callback([this] { exit_application(); }));
  tcl.bind(canvas_, "<Button-3>", [this](const tk::Event& e) { show_context_menu(e); return std::string(); });
  shell::print("右键菜单绑定完成");
  tcl("focus", canvas_);
  shell::print("画布焦点设置完成");
  tcl.bind(canvas_, "<Enter>", [](const tk::Event&) { shell::print("鼠标进入悬浮球区域"); return std::string(); });
  tcl.bind(canvas_, "<Leave>", [](const tk::Event&) { shell::print("鼠标离开悬浮球区域"); return std::string(); });
  shell::print("悬浮球事件绑定全部完成");
  // The see-through corners: X11 has no transparent colour, so the window is cut to a circle.
  try {
    tcl("update", "idletasks");
    std::string frame = tcl("wm", "frame", ball_window_);
    platform::shape_window_round(std::strtoul(frame.c_str(), nullptr, 0), kBallSize, kBallSize);
  } catch (...) {
  }
}

void FloatingBall::on_drag_start(const tk::Event& e) {
  is_dragging_ = true;
  drag_moved_ = false;
  x_ = e.x;
  y_ = e.y;
}

void FloatingBall::on_drag_motion(const tk::Event& e) {
  if (!is_dragging_) return;
  int dx = e.x - x_, dy = e.y - y_;
  if (std::abs(dx) > 2 || std::abs(dy) > 2) drag_moved_ = true;
  auto& tcl = app_.interp();
  int wx = std::stoi(tcl("winfo", "x", ball_window_));
  int wy = std::stoi(tcl("winfo", "y", ball_window_));
  tcl("wm", "geometry", ball_window_, "+" + std::to_string(wx + dx) + "+" + std::to_string(wy + dy));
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
  try {
    if (window_exists()) tcl("wm", "attributes", ball_window_, "-topmost", 0);
  } catch (...) {
  }
  std::string err;
  bool ok = tcl.try_call({"tk_popup", menu_, e.x_root, e.y_root}, nullptr, &err);
  tcl.try_call({"grab", "release", menu_});
  try {
    if (window_exists()) tcl("wm", "attributes", ball_window_, "-topmost", 1);
  } catch (...) {
  }
  if (!ok) throw std::runtime_error(err);
}

void FloatingBall::exit_application() {
  auto& tcl = app_.interp();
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
