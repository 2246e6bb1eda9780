#include "broadcast/screen_broadcast.h"

#include "broadcast/protocol.h"
#include "broadcast/screen_frames.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "text/env.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace broadcast {

ScreenBroadcast::ScreenBroadcast(shell::ComputerLabLayout& app) : app_(app) {
  const shell::Constants& c = shell::constants();
  auto log = std::make_shared<BroadcastLog>(c.SB_WRITE_BROADCAST_LOG, app.program_folder(), app.options().state_dir,
                                            c.SB_BROADCAST_LOG_NAME, c.SB_TEACHER_BUILD);
  set_broadcast_log(log);

  BroadcasterDeps d;
  d.session.constants = &shell::constants();
  d.session.state = &sb_state();
  d.session.log = log;
  d.session.clock = steady_clock();
  d.session.port = app.options().screen_broadcast_port;
  d.session.console = [](const std::string& line) { shell::print(line); };
  d.teacher_ip = [&app] { return app.get_local_ip(); };
  d.bcast_all = [] { return env::case_sensitive_on("SB_BCAST_ALL"); };
  d.frames = [] { return make_screen_frame_source(); };
  d.pointer = make_screen_pointer_source;
  // The video thread's stop request runs on the UI thread, for the broadcast it came from only.
  d.request_stop = [this, ui = app.ui_handle()](std::weak_ptr<BroadcastSession> from) {
    ui.post([this, from] {
      auto s = from.lock();
      if (s && broadcaster_ && broadcaster_->current() == s) stop_fullscreen_broadcast();
    });
  };
  broadcaster_ = std::make_unique<Broadcaster>(std::move(d));
}

ScreenBroadcast::~ScreenBroadcast() {
  // The broadcast's threads never outlive the application's view of them.
  broadcaster_.reset();
}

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

std::vector<std::string> ScreenBroadcast::_get_broadcast_target_ips() {
  std::vector<std::string> cells;
  try {
    if (app_.roster) {
      std::lock_guard<std::mutex> lock(app_.roster->mutex);
      for (const auto& row : app_.roster->student_info)
        if (row) cells.push_back(row->get("学生机IP"));
    }
  } catch (...) {
  }
  return broadcast::_get_broadcast_target_ips(cells);
}

void ScreenBroadcast::toggle_fullscreen_broadcast() {
  if (_screen_broadcasting) {
    stop_fullscreen_broadcast(false);
    return;
  }
  auto targets = _get_broadcast_target_ips();
  if (targets.empty()) {
    tk::show_warning(app_.interp(), "无学生信息", "请先导入学生信息（含学生机IP）后再进行全屏广播。");
    return;
  }
  if (start_fullscreen_broadcast(targets)) app_.interp().after(200, [this] { app_.exit_fullscreen(); });
}

bool ScreenBroadcast::start_fullscreen_broadcast(std::optional<std::vector<std::string>> target_ips,
                                                 const std::string& mode) {
  if (_screen_broadcasting) return true;
  std::vector<std::string> targets = target_ips ? *target_ips : _get_broadcast_target_ips();
  if (targets.empty()) {
    tk::show_warning(app_.interp(), "无学生信息", "未找到有效的学生机IP地址。");
    return false;
  }
  const bool half = mode == "half";
  auto r = broadcaster_->start(targets, half);
  switch (r.outcome) {
    case Broadcaster::Outcome::Started:
    case Broadcaster::Outcome::AlreadyRunning:
      break;
    case Broadcaster::Outcome::NoTargets:
      tk::show_warning(app_.interp(), "无学生信息", "未找到有效的学生机IP地址。");
      return false;
    case Broadcaster::Outcome::SocketFailed:
      tk::show_error(app_.interp(), "广播失败", "创建广播socket失败：" + r.error);
      return false;
    case Broadcaster::Outcome::Failed:
      // Rolled back already: the students were told, the socket is closed.
      _screen_broadcasting = false;
      _sb_mode.reset();
      _update_broadcast_button_state(false);
      tk::show_error(app_.interp(), "广播失败", "启动广播失败：" + r.error);
      return false;
  }
  _screen_broadcasting = true;
  _sb_mode = half ? "half" : "full";
  _update_broadcast_button_state(true);
  return true;
}

void ScreenBroadcast::stop_fullscreen_broadcast(bool show_desktop) {
  _screen_broadcasting = false;
  _sb_mode.reset();
  try {
    broadcaster_->stop();
  } catch (...) {
  }
  _update_broadcast_button_state(false);
  if (show_desktop) {
    try {
      app_.exit_fullscreen();
    } catch (...) {
    }
  }
}

}  // namespace broadcast
