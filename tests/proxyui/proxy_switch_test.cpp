#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "net/socket.h"
#include "proxy/proxy_server.h"
#include "proxyui/proxy_control.h"
#include "proxyworker/supervisor.h"
#include "roster/roster.h"
#include "support/app_fixture.h"
#include "support/fake_server.h"
#include "support/ports.h"
#include "text/pyjson.h"

using testsupport::AppTest;

namespace {
int free_port() { return testsupport::held_port(); }
}  // namespace

TEST_F(AppTest, SwitchingOnFallsBackToTheInProcessProxyAndStudentsAreTold) {
  int shared = free_port();
  testsupport::ScopedEnv port_env("SB_PROXY_SHARED_PORT", std::to_string(shared).c_str());
  testsupport::FakeTcpServer student([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  make_app([&](shell::AppOptions& o) {
    o.student_command_port = student.port();
    o.proxy_worker_exe = "/bin/false";  // a worker that ends at once
  });
  auto row = std::make_shared<roster::StudentInfoRecord>();
  row->set("学生机IP", " 127.0.0.2 ");
  a().roster->student_info = {row, row};
  a().server_ip = "192.168.50.10";  // a LAN address for the notices (only ever a text here)

  // Ticking HTTP, then the proxy box: the worker ends before its handshake, so the console's
  // own proxy serves the shared port.
  tcl().set_var("proxy_http_var", 1);
  tcl().set_var("proxy_enable_var", 1);
  EXPECT_TRUE(a().proxyui->http_proxy_server->is_running());
  EXPECT_TRUE(net::connect_tcp("127.0.0.1", shared, 2).has_value());
  EXPECT_EQ(tcl()(a().set_proxy_btn, "cget", "-bg"), "green");
  ASSERT_TRUE(a().proxyui->wait_for_notices(10));
  // One notice per applied change, each sent once to the one (trimmed, deduplicated) address.
  auto reqs = student.requests();
  ASSERT_EQ(reqs.size(), 2u);
  auto msg = text::json_parse(reqs.back());
  EXPECT_EQ(msg["type"], "proxy_settings");
  EXPECT_EQ(msg["payload"]["effective_enabled"], true);
  EXPECT_EQ(msg["payload"]["shared_port"], shared);
  EXPECT_EQ(msg["payload"]["protocols"]["http"]["port"], std::to_string(shared));
  EXPECT_FALSE(msg["payload"].contains("port_map"));

  // The rules file now follows the restriction box.
  tcl().set_var("proxy_restrict_var", 1);
  a().proxyui->_handle_proxy_setting_change(false);
  auto rules = text::json_parse(testsupport::read_text(dir / "tmp" / "sb_proxy" / "rules.json"));
  EXPECT_EQ(rules["enabled"], true);
  EXPECT_EQ(a().proxyui->_proxy_panel_events.back().detail, "限制访问站点：白名单是空的 → 除内网外全部拦截");

  // Off again: the in-process proxy stops.
  tcl().set_var("proxy_enable_var", 0);
  EXPECT_FALSE(a().proxyui->http_proxy_server->is_running());
  ASSERT_TRUE(a().proxyui->wait_for_notices(10));
  EXPECT_EQ(text::json_parse(student.requests().back())["payload"]["enabled"], false);
}

TEST_F(AppTest, SwitchingOnStartsTheWorkerAndOffStopsIt) {
  int shared = free_port();
  testsupport::ScopedEnv port_env("SB_PROXY_SHARED_PORT", std::to_string(shared).c_str());
  make_app();
  tcl().set_var("proxy_http_var", 1);
  tcl().set_var("proxy_enable_var", 1);
  auto st = a().proxyui->proxy_pool->shared_status();
  EXPECT_EQ(st["alive"], true);
  EXPECT_FALSE(a().proxyui->http_proxy_server->is_running());
  EXPECT_TRUE(net::connect_tcp("127.0.0.1", shared, 2).has_value());
  // The close handler switches it off and the worker is gone.
  std::string close_cmd = tcl()("wm", "protocol", ".", "WM_DELETE_WINDOW");
  tcl()(close_cmd);
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_EQ(a().proxyui->proxy_pool->shared_status()["alive"], false);
  EXPECT_FALSE(net::connect_tcp("127.0.0.1", shared, 1).has_value());
}

TEST_F(AppTest, ANoticeNeverNamesALoopbackTeacherAddressAsTheProxy) {
  testsupport::FakeTcpServer student([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  make_app([&](shell::AppOptions& o) {
    o.student_command_port = student.port();
    o.proxy_worker_exe = "/bin/false";
  });
  auto row = std::make_shared<roster::StudentInfoRecord>();
  row->set("学生机IP", "127.0.0.2");
  a().roster->student_info = {row};
  a().server_ip = "127.0.0.1";  // no LAN address
  tcl().set_var("proxy_u_disable_var", 1);
  tcl().set_var("proxy_http_var", 1);
  tcl().set_var("proxy_enable_var", 1);
  ASSERT_TRUE(a().proxyui->wait_for_notices(10));
  // The notices that went out (a newer one replaces one still waiting for the machine) carry
  // the USB block, and none tells the machine to use a proxy.
  ASSERT_FALSE(student.requests().empty());
  for (auto& r : student.requests()) {
    auto payload = text::json_parse(r)["payload"];
    EXPECT_EQ(payload["enabled"], false);
    EXPECT_EQ(payload["effective_enabled"], false);
    EXPECT_EQ(payload["disable_usb"], true);
  }
  bool told = false;
  for (auto& ev : a().proxyui->_proxy_panel_events) told = told || ev.detail.find("127.0.0.1") != std::string::npos;
  EXPECT_TRUE(told);
  tcl().set_var("proxy_enable_var", 0);
  ASSERT_TRUE(a().proxyui->wait_for_notices(10));
}

TEST_F(AppTest, TheSavedProxySwitchTakesEffectOrIsShownOff) {
  // dl.ini keeps the proxy on. With the shared port free the fallback serves it; with the port
  // taken nothing can, and the box and the button show it off.
  int shared = free_port();
  testsupport::ScopedEnv port_env("SB_PROXY_SHARED_PORT", std::to_string(shared).c_str());
  for (bool port_taken : {false, true}) {
    std::optional<net::Socket> squatter;
    if (port_taken) squatter = net::listen_tcp("0.0.0.0", shared, 1, true);  // beside the held port
    app.reset();
    std::filesystem::create_directories(dir / "program" / "config");
    testsupport::write_text(dir / "program" / "config" / "dl.ini",
                            "[ProxySettings]\r\nhttp_enabled = True\r\nenable_proxy = True\r\n");
    make_app([&](shell::AppOptions& o) { o.proxy_worker_exe = "/bin/false"; });
    EXPECT_EQ(a().proxyui->proxy_running(), !port_taken) << port_taken;
    EXPECT_EQ(tcl().get_var("proxy_enable_var"), port_taken ? "0" : "1") << port_taken;
    EXPECT_EQ(tcl()(a().set_proxy_btn, "cget", "-bg") == "green", !port_taken) << port_taken;
    a().proxyui->http_proxy_server->stop();
  }
}
