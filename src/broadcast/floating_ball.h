// The floating control ball: a small borderless window near the top right corner that stays
// above everything while the main window is iconified. A click brings the console back, a drag
// moves the ball, a right click opens its menu.
#pragma once

#include <string>

namespace tk {
class Interp;
struct Event;
}  // namespace tk

namespace shell {
class ComputerLabLayout;
}

namespace broadcast {

class FloatingBall {
 public:
  // Records the main window and the ball's picture; no window is made until show().
  FloatingBall(shell::ComputerLabLayout& app, std::string icon_path);

  void show();
  void on_drag_start(const tk::Event& e);
  void on_drag_motion(const tk::Event& e);
  void on_drag_end(const tk::Event& e);
  void on_click();
  void show_context_menu(const tk::Event& e);
  // The application exit routine: never returns (unless a test replaced the process exit).
  void exit_application();

  const std::string& icon_path() const { return icon_path_; }
  const std::string& ball_window() const { return ball_window_; }
  const std::string& menu() const { return menu_; }
  const std::string& canvas() const { return canvas_; }

 private:
  bool window_exists();
  shell::ComputerLabLayout& app_;
  std::string icon_path_;
  std::string ball_window_;
  bool is_dragging_ = false;
  int x_ = 0, y_ = 0;
  std::string icon_image_;
  std::string canvas_;
  bool drag_moved_ = false;
  std::string menu_;
};

}  // namespace broadcast
