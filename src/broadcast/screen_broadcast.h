// The screen broadcast's state on the application and the toolbar button that shows it.
#pragma once

#include <optional>
#include <string>

namespace shell {
class ComputerLabLayout;
}

namespace broadcast {

class ScreenBroadcast {
 public:
  explicit ScreenBroadcast(shell::ComputerLabLayout& app);

  bool _screen_broadcasting = false;
  std::optional<std::string> _sb_mode;  // none, "full" or "half"

  // The toolbar button's face for the broadcast state.
  void _update_broadcast_button_state(bool broadcasting);
  // Toolbar command of "全屏广播".
  void toggle_fullscreen_broadcast();
  // Ends a running broadcast (nothing runs in this build).
  void stop_fullscreen_broadcast(bool show_desktop = false);

 private:
  shell::ComputerLabLayout& app_;
};

}  // namespace broadcast
