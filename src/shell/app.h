// ComputerLabLayout: the one application object of the console. It owns the main window and
// every piece of teacher-side state; the features are reached through it.
#pragma once

#include <memory>
#include <string>

namespace tk {
class Interp;
}

namespace broadcast {
class FloatingBall;
}

namespace shell {

class ComputerLabLayout {
 public:
  explicit ComputerLabLayout(tk::Interp& root);
  ~ComputerLabLayout();
  ComputerLabLayout(const ComputerLabLayout&) = delete;
  ComputerLabLayout& operator=(const ComputerLabLayout&) = delete;

  tk::Interp& interp() { return root_; }

  // Sizes `win` to width x height and centres it over the main window.
  void _center_child_window(const std::string& win, int width, int height);
  // Sizes `win` to width x height and centres it on its screen.
  void _center_window_on_screen(const std::string& win, int width, int height);

  std::unique_ptr<broadcast::FloatingBall> floating_ball;

 private:
  tk::Interp& root_;
};

}  // namespace shell
