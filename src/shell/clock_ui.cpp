// The clock of the top bar: the network time once, then the machine's local time every second.
#include <thread>

#include "shell/app.h"
#include "shell/network_time.h"
#include "shell/print.h"
#include "tk/tk.h"

namespace shell {

void ComputerLabLayout::update_time(bool first_call) {
  if (first_call) {
    if (!options_.network_time) {
      _update_local_time();
      return;
    }
    // The query may wait many seconds on the network: never on the UI thread.
    UiHandle ui = ui_handle();
    std::thread([this, ui] { _update_time_thread(ui); }).detach();
    return;
  }
  _update_local_time();
}

void ComputerLabLayout::_update_time_thread(const UiHandle& ui) {
  std::string text;
  try {
    auto t = get_network_time(time_servers());
    text = t ? format_clock(*t) : std::string("网络时间获取失败");
  } catch (const std::exception& e) {
    print(std::string("时间更新错误: ") + e.what());
    text = "时间获取中...";
  }
  // Only `ui` may be touched here: the application may be gone by now.
  ui.post([this, text] {
    try {
      if (root_.exists(time_label)) root_(time_label, "configure", "-text", text);
      clock_after_id_ = root_.after(1000, [this] { update_time(false); });
    } catch (...) {
    }
  });
}

void ComputerLabLayout::_update_local_time() {
  try {
    if (root_.exists(time_label)) root_(time_label, "configure", "-text", local_clock_text());
  } catch (const std::exception& e) {
    print(std::string("时间更新错误: ") + e.what());
  }
  try {
    clock_after_id_ = root_.after(1000, [this] { update_time(false); });
  } catch (...) {
  }
}

}  // namespace shell
