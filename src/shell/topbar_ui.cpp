// The top bar: clock, teacher address and the toolbar, which scrolls sideways by itself when
// its buttons do not fit.
#include <cmath>

#include "broadcast/screen_broadcast.h"
#include "filesend/filesend.h"
#include "homework/homework.h"
#include "marking/marking.h"
#include "proxyui/proxy_control.h"
#include "roster/roster.h"
#include "records/records.h"
#include "seatmap/seatmap.h"
#include "studentlink/studentlink.h"
#include "shell/app.h"
#include "shell/toolbar_scroll.h"
#include "tk/tk.h"

namespace shell {

namespace {
constexpr const char* kFont = "Arial 12";
// Pointer motion over a widget goes to that widget alone: the buttons and the frame between
// them carry this tag, so that hovering over them scrolls the row as over the canvas itself.
constexpr const char* kHoverTag = "TavrelToolbarHover";

void add_hover_tag(tk::Interp& tcl, const std::string& widget) {
  auto tags = tcl.call_list({"bindtags", widget});
  tags.insert(tags.begin() + std::min<std::size_t>(1, tags.size()), kHoverTag);
  tcl("bindtags", widget, tags);
}
}  // namespace

void ComputerLabLayout::build_top_bar() {
  auto& tcl = root_;
  top_frame = ".top";
  tcl("frame", top_frame);
  tcl("pack", top_frame, "-side", "top", "-fill", "x", "-padx", 10, "-pady", 10);
  label_frame = top_frame + ".labels";
  tcl("frame", label_frame);
  tcl("pack", label_frame, "-side", "left");
  time_label = label_frame + ".time";
  tcl("label", time_label, "-text", "", "-font", kFont);
  tcl("pack", time_label, "-side", "left");
  ip_label = label_frame + ".ip";
  tcl("label", ip_label, "-text", "", "-font", kFont);
  tcl("pack", ip_label, "-side", "left", "-padx", 20);
  show_server_address(server_ip);
}

void ComputerLabLayout::show_server_address(const std::string& address) {
  // With no LAN address the console listens on loopback only: say so where the address stands.
  if (address.rfind("127.", 0) == 0) {
    root_(ip_label, "configure", "-text", "服务器IP: " + address + "（未找到局域网地址，学生机无法连接）", "-fg", "red");
  } else {
    const auto fg = root_.call_list({ip_label, "configure", "-fg"});
    root_(ip_label, "configure", "-text", "服务器IP: " + address, "-fg", fg.size() > 3 ? fg[3] : "black");
  }
}

void ComputerLabLayout::build_toolbar_container() {
  auto& tcl = root_;
  button_container_frame = top_frame + ".buttons";
  tcl("frame", button_container_frame);
  tcl("pack", button_container_frame, "-side", "left", "-fill", "both", "-expand", 1);
  button_canvas = button_container_frame + ".c";
  tcl("canvas", button_canvas, "-height", 40, "-highlightthickness", 0);
  tcl("pack", button_canvas, "-side", "left", "-fill", "both", "-expand", 1);
  button_inner_frame = button_canvas + ".inner";
  tcl("frame", button_inner_frame);
  tcl(button_canvas, "create", "window", 0, 0, "-window", button_inner_frame, "-anchor", "nw");
  add_hover_tag(tcl, button_inner_frame);
  tcl.bind(button_canvas, "<Motion>", [this](const tk::Event&) { _on_button_bar_mouse_move(); return std::string(); });
  tcl.bind(button_canvas, "<Configure>", [this](const tk::Event&) { _on_button_canvas_configure(); return std::string(); });
  tcl.bind(button_container_frame, "<Motion>", [this](const tk::Event&) { _on_button_bar_mouse_move(); return std::string(); });
  tcl.bind(top_frame, "<Motion>", [this](const tk::Event& e) { _on_top_frame_mouse_move(e.x, e.y); return std::string(); });
  tcl.bind(top_frame, "<Leave>", [this](const tk::Event&) { _on_top_frame_leave(); return std::string(); });
  tcl.bind(button_container_frame, "<Enter>", [this](const tk::Event&) { _on_button_canvas_enter(); return std::string(); });
  tcl.bind(kHoverTag, "<Motion>", [this](const tk::Event&) {
    _on_button_bar_mouse_move();
    if (button_scroll_enabled) _mouse_in_canvas = true;
    return std::string();
  });
  _mouse_in_canvas = false;
  button_scroll_enabled = false;
  button_scroll_speed = 15;
  _scroll_after_id.clear();
  _last_mouse_screen_x.reset();
}

std::string ComputerLabLayout::toolbar_button(const std::string& name, const std::string& text,
                                              std::function<void()> command) {
  std::string path = button_inner_frame + "." + name;
  root_("button", path, "-text", text, "-font", kFont, "-command", root_.callback(std::move(command)));
  root_("pack", path, "-side", "left", "-padx", 10);
  add_hover_tag(root_, path);
  return path;
}

void ComputerLabLayout::build_toolbar_buttons_1_to_10() {
  adjust_pos_btn = toolbar_button("adjust", "学生机位置调整", [this] { seatmap->toggle_adjust_mode(); });
  download_btn = toolbar_button("download", "下载学生座位模版", [this] { roster->download_template(); });
  upload_btn = toolbar_button("upload", "上传学生座位信息", [this] { roster->upload_student_info(); });
  root_(upload_btn, "configure", "-bg", "#aefeac");
  start_sign_in_btn = toolbar_button("signin", "启动学生端签到", [this] { studentlink->start_student_sign_in(); });
  send_file_btn = toolbar_button("sendfile", "发送文件", [this] { filesend->send_file_window(false); });
  mark_student_btn = toolbar_button("mark", "标记学生", [this] { marking->mark_student_window(); });
  set_homework_dir_btn = toolbar_button("homework", "设置作业提交目录", [this] { homework->show_homework_submit_settings(); });
  set_proxy_btn = toolbar_button("proxy", "设置外网代理", [this] { proxyui->show_proxy_settings(); });
  send_message_btn = toolbar_button("message", "发送消息", [this] { studentlink->show_message_window(); });
  grade_registration_btn = toolbar_button("grades", "成绩登记", [this] { homework->show_grade_registration_window(); });
}

void ComputerLabLayout::build_toolbar_buttons_11_and_12() {
  fullscreen_broadcast_btn = toolbar_button("broadcast", "全屏广播", [this] { broadcast->toggle_fullscreen_broadcast(); });
  root_(fullscreen_broadcast_btn, "configure", "-bg", "pink");
  statistics_btn = toolbar_button("statistics", "统计报告", [this] { records->open_statistics_window(); });
}

void ComputerLabLayout::_update_button_scroll_state() {
  try {
    root_("update", "idletasks");
    int W = std::stoi(root_("winfo", "reqwidth", button_inner_frame));
    int C = std::stoi(root_("winfo", "width", button_canvas));
    if (C > 1 && W > C) {
      button_scroll_enabled = true;
      root_(button_canvas, "configure", "-scrollregion", std::vector<std::string>{"0", "0", std::to_string(W), "40"});
    } else {
      button_scroll_enabled = false;
      root_(button_canvas, "xview", "moveto", 0);
      if (C > 0)
        root_(button_canvas, "configure", "-scrollregion", std::vector<std::string>{"0", "0", std::to_string(C), "40"});
    }
  } catch (...) {
  }
}

void ComputerLabLayout::_on_button_canvas_configure() {
  try {
    _update_button_scroll_state();
  } catch (...) {
  }
}

void ComputerLabLayout::scroll_step(bool from_timer) {
  auto end_chain = [this] { _scroll_after_id.clear(); };
  auto cancel_pending = [this] {
    if (!_scroll_after_id.empty()) {
      root_.after_cancel(_scroll_after_id);
      _scroll_after_id.clear();
    }
  };
  int C = std::stoi(root_("winfo", "width", button_canvas));
  if (C <= 0) {
    if (from_timer) end_chain();
    return;
  }
  int W = std::stoi(root_("winfo", "reqwidth", button_inner_frame));
  double M = W - C;
  if (M <= 0) {
    if (from_timer) end_chain();
    return;
  }
  int px = 0, py = 0;
  try {
    const auto pointer = root_.call_list({"winfo", "pointerxy", "."});
    px = std::stoi(pointer.at(0));
    py = std::stoi(pointer.at(1));
    _last_mouse_screen_x = px;
    _last_mouse_screen_y = py;
  } catch (...) {
    if (!from_timer) throw;
    if (!_last_mouse_screen_x || !_last_mouse_screen_y) {
      end_chain();
      return;
    }
    px = *_last_mouse_screen_x;
    py = *_last_mouse_screen_y;
  }
  // Only near an end of the visible toolbar does the row move, toward that end: a button the
  // pointer rests on anywhere else stays under it.
  const auto num = [this](const char* what, const std::string& w) { return std::stoi(root_("winfo", what, w)); };
  const ScreenRect visible{num("rootx", button_canvas), num("rooty", button_canvas), C, num("height", button_canvas)};
  const ScreenRect band{num("rootx", button_container_frame), num("rooty", button_container_frame) - kToolbarBand,
                        num("width", button_container_frame),
                        num("height", button_container_frame) + 2 * kToolbarBand};
  const ScrollWay way = toolbar_scroll_way(px, py, visible, band);
  if (way == ScrollWay::Still) {
    if (from_timer) end_chain();
    else cancel_pending();
    return;
  }
  const bool toward_left = way == ScrollWay::TowardFirst;
  auto view = root_.call_list({button_canvas, "xview"});
  double X = (view.empty() ? 0.0 : std::stod(view[0])) * W;
  double T = toward_left ? 0.0 : M;
  if (std::abs(T - X) < 1) {
    if (from_timer) end_chain();
    else cancel_pending();
    return;
  }
  double step = std::min<double>(button_scroll_speed, 0.3 * std::abs(T - X));
  double N = toward_left ? std::max(0.0, X - step) : std::min(M, X + step);
  root_(button_canvas, "xview", "moveto", W > 0 ? N / W : 0.0);
  if (!from_timer) cancel_pending();
  if (std::abs(N - T) > 1)
    _scroll_after_id = root_.after(20, [this] { _continue_scroll_smooth(); });
  else if (from_timer)
    end_chain();
}

void ComputerLabLayout::_on_button_bar_mouse_move() {
  if (!button_scroll_enabled) return;
  try {
    scroll_step(false);
  } catch (...) {
  }
}

void ComputerLabLayout::_continue_scroll_smooth() {
  // This timer has fired: its id is no longer pending.
  _scroll_after_id.clear();
  if (!button_scroll_enabled) return;
  if (!_mouse_in_canvas) return;
  try {
    scroll_step(true);
  } catch (...) {
    _scroll_after_id.clear();
  }
}

void ComputerLabLayout::_on_top_frame_mouse_move(int ex, int ey) {
  if (!button_scroll_enabled) return;
  try {
    root_("update", "idletasks");
    int x = std::stoi(root_("winfo", "x", button_container_frame));
    int y = std::stoi(root_("winfo", "y", button_container_frame));
    int w = std::stoi(root_("winfo", "width", button_container_frame));
    int h = std::stoi(root_("winfo", "height", button_container_frame));
    if (x <= ex && ex <= x + w && y - 30 <= ey && ey <= y + h + 30) {
      _on_button_bar_mouse_move();
      _mouse_in_canvas = true;
    } else if (_mouse_in_canvas) {
      _mouse_in_canvas = false;
      if (!_scroll_after_id.empty()) {
        root_.after_cancel(_scroll_after_id);
        _scroll_after_id.clear();
      }
    }
  } catch (...) {
  }
}

void ComputerLabLayout::_on_top_frame_leave() {
  _mouse_in_canvas = false;
  if (!_scroll_after_id.empty()) {
    root_.after_cancel(_scroll_after_id);
    _scroll_after_id.clear();
  }
}

void ComputerLabLayout::_on_button_canvas_enter() { _mouse_in_canvas = true; }

}  // namespace shell
