// The floating control ball shown while a screen broadcast runs and the main window is
// iconified.
#pragma once

#include <string>

namespace tk {
class Interp;
}

namespace broadcast {

class FloatingBall {
 public:
  // Records the main window and the ball's picture; no window is made until show().
  FloatingBall(tk::Interp& main_window, std::string icon_path);

  const std::string& icon_path() const { return icon_path_; }
  bool has_window() const { return !ball_window_.empty(); }

 private:
  tk::Interp& main_window_;
  std::string icon_path_;
  std::string ball_window_;  // widget path, empty while there is none
  bool dragging_ = false;
  int x_ = 0, y_ = 0;
};

}  // namespace broadcast
