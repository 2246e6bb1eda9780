#include "broadcast/screen_broadcast.h"

#include "shell/app.h"
#include "tk/tk.h"

namespace broadcast {

ScreenBroadcast::ScreenBroadcast(shell::ComputerLabLayout& app) : app_(app) {}

void ScreenBroadcast::_update_broadcast_button_state(bool broadcasting) {
  try {
    const std::string& btn = app_.fullscreen_broadcast_btn;
    if (btn.empty() || !app_.interp().exists(btn)) return;
    if (broadcasting)
      app_.interp()(btn, "configure", "-text", _sb_mode == std::string("half") ? "停止半屏广播" : "停止广播", "-bg", "#ff6f9c");
    else
      app_.interp()(btn, "configure", "-text", "全屏广播", "-bg", "pink");
  } catch (...) {
  }
}

void ScreenBroadcast::toggle_fullscreen_broadcast() {
  if (_screen_broadcasting) {
    stop_fullscreen_broadcast(false);
    return;
  }
  app_.feature_not_ready("全屏广播");
}

void ScreenBroadcast::stop_fullscreen_broadcast(bool show_desktop) {
  _screen_broadcasting = false;
  _sb_mode.reset();
  _update_broadcast_button_state(false);
  if (show_desktop) app_.exit_fullscreen();
}

}  // namespace broadcast
