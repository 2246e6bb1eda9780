// The console with its proxy window for the tests of this folder: roster rows, the shared
// port, widget queries and a student browser that talks to the class proxy.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "net/socket.h"
#include "proxyui/proxy_control.h"
#include "proxyworker/supervisor.h"
#include "roster/roster.h"
#include "support/app_fixture.h"
#include "support/ports.h"

namespace proxyuitest {

// The shared proxy port of this test process (the app fixture chose a free one; the
// supervisor reads SB_PROXY_SHARED_PORT once per process).
inline int shared_port() { return static_cast<int>(proxyworker::ProxyWorkerSupervisor::SHARED_PORT()); }

// A student machine's browser on its own loopback address: one request to the class proxy,
// the whole answer back.
inline std::string browse(const std::string& from_ip, const std::string& request) {
  net::IoError err;
  auto s = net::connect_tcp("127.0.0.1", shared_port(), 5, &err, from_ip);
  if (!s) return "connect failed: " + err.message;
  if (s->send_all(request, 5)) return "send failed";
  std::string reply, chunk;
  while (true) {
    chunk.clear();
    if (s->recv_some(chunk, 65536, 5) || chunk.empty()) break;
    reply += chunk;
  }
  return reply;
}

class ProxyUiTest : public testsupport::AppTest {
 protected:
  proxyui::ProxyControl& pc() { return *a().proxyui; }
  std::string win() { return pc().proxy_settings_window; }
  std::string group() { return win() + ".group_box"; }
  void open_window() {
    tcl()(a().set_proxy_btn, "invoke");
    // Focus and key events reach the window's entries once the window manager has mapped it.
    wait_until([&] { return !win().empty() && tcl().exists(win()) && tcl()("winfo", "viewable", win()) == "1"; });
    pump(50);
  }
  void close_window() {
    std::string cmd = tcl()("wm", "protocol", win(), "WM_DELETE_WINDOW");
    tcl()(cmd);
  }
  std::string cget(const std::string& w, const char* option) { return tcl()(w, "cget", option); }
  bool placed(const std::string& w) { return tcl()("winfo", "manager", w) == "place"; }
  std::string place_opt(const std::string& w, const std::string& option) {
    auto info = tcl().call_list({"place", "info", w});
    for (std::size_t i = 0; i + 1 < info.size(); i += 2)
      if (info[i] == option) return info[i + 1];
    return "<none>";
  }
  // The tree's items, top level, in screen order.
  std::vector<std::string> tree_items() { return tcl().call_list({pc()._proxy_panel_widgets->tree, "children", ""}); }
  std::vector<std::string> flow_lines() {
    return tcl().call_list({pc()._proxy_panel_widgets->flow, "get", "0", "end"});
  }
  std::string overview() { return cget(pc()._proxy_panel_widgets->overview, "-text"); }
  std::string flow_label() { return cget(pc()._proxy_panel_widgets->flow_label, "-text"); }
  void press(const std::string& name) { tcl()(pc()._proxy_panel_widgets->panel + "." + name, "invoke"); }
};

}  // namespace proxyuitest
