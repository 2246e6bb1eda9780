// The screen broadcast on the application: the toolbar button "全屏广播" and its faces, the
// start and stop with their dialogs, and the state the rest of the console reads
// (_screen_broadcasting: the automatic sign-in snapshot waits while it is true; _sb_mode: the
// control ball's menu). The broadcast itself (socket, threads, datagrams) is the Broadcaster.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "broadcast/broadcaster.h"

namespace shell {
class ComputerLabLayout;
}

namespace broadcast {

class ScreenBroadcast {
 public:
  explicit ScreenBroadcast(shell::ComputerLabLayout& app);
  ~ScreenBroadcast();

  bool _screen_broadcasting = false;
  std::optional<std::string> _sb_mode;  // none, "full" or "half"

  // The broadcast machinery; tests replace its frame and pointer sources and its pauses.
  Broadcaster& broadcaster() { return *broadcaster_; }

  // The toolbar button's face for the broadcast state.
  void _update_broadcast_button_state(bool broadcasting);
  // Toolbar command of "全屏广播": stops a running broadcast, else starts one to the roster's
  // students and shows the control ball 200 ms later.
  void toggle_fullscreen_broadcast();
  // Starts a broadcast to `target_ips` (nothing: the roster's addresses) in the mode "full" or
  // "half". True when a broadcast runs afterwards.
  bool start_fullscreen_broadcast(std::optional<std::vector<std::string>> target_ips = std::nullopt,
                                  const std::string& mode = "full");
  // Ends the broadcast (sending nothing when none runs) and resets the button.
  void stop_fullscreen_broadcast(bool show_desktop = false);
  // The distinct, non-empty "学生机IP" values of the roster, in roster order.
  std::vector<std::string> _get_broadcast_target_ips();

 private:
  shell::ComputerLabLayout& app_;
  std::unique_ptr<Broadcaster> broadcaster_;
};

}  // namespace broadcast
