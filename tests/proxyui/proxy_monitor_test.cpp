// The monitor panel with a running class proxy: the in-process fallback or the shared worker,
// traffic from fake student machines (127.0.0.x) to destinations the proxy refuses (its own
// machine), and what the overview, the tree and the flow make of it.
#include <gtest/gtest.h>

#include <algorithm>

#include "text/pytext.h"

#include "proxy/netns.h"
#include "proxy/proxy_server.h"
#include "proxyui_fixture.h"

using proxyuitest::browse;
using proxyuitest::ProxyUiTest;

namespace {

bool any_contains(const std::vector<std::string>& lines, const std::string& needle) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(needle) != std::string::npos; });
}

const char* kBlockedGet = "GET http://127.0.0.1:9/x HTTP/1.1\r\nHost: 127.0.0.1:9\r\n\r\n";
const char* kBlockedConnect = "CONNECT 127.0.0.1:443 HTTP/1.1\r\nHost: 127.0.0.1:443\r\n\r\n";

}  // namespace

TEST_F(ProxyUiTest, PanelFollowsTheInProcessProxyAndItsStudents) {
  const int port = proxyuitest::shared_port();
  make_app([](shell::AppOptions& o) { o.proxy_worker_exe = "/bin/false"; });
  add_student("127.0.0.2", "1", "张三");
  open_window();
  const std::string w = win();

  // Off: the two "not enabled" lines in red; the flow is empty.
  ASSERT_TRUE(wait_until([&] { return overview().rfind("○ 未启用\n", 0) == 0; }));
  EXPECT_EQ(cget(pc()._proxy_panel_widgets->overview, "-foreground"), "#8a2b2b");
  EXPECT_EQ(flow_label(), "实时流水: 全部（共 0 条在缓冲）");
  EXPECT_TRUE(tree_items().empty());

  // On: the in-process proxy serves the shared port (the worker program ends at once).
  tcl()(group() + ".http_check", "invoke");
  tcl()(w + ".enable_proxy_check", "invoke");
  ASSERT_TRUE(pc().http_proxy_server->is_running());
  ASSERT_TRUE(wait_until([&] { return overview().rfind("● 运行中  监听 0.0.0.0:" + std::to_string(port) + "  已运行 ", 0) == 0; }));
  EXPECT_EQ(cget(pc()._proxy_panel_widgets->overview, "-foreground"), "#0a6b2d");
  auto first = flow_lines();
  ASSERT_FALSE(first.empty());
  EXPECT_NE(first[0].find(" · ?  代理已启用  启动"), std::string::npos) << first[0];

  // A roster student and a machine from outside the roster, both refused.
  EXPECT_NE(browse("127.0.0.2", kBlockedGet).find(" 403 "), std::string::npos);
  EXPECT_NE(browse("127.0.0.3", kBlockedConnect).find(" 403 "), std::string::npos);
  ASSERT_TRUE(wait_until([&] {
    auto items = tree_items();
    return std::count(items.begin(), items.end(), "P127_0_0_2") && std::count(items.begin(), items.end(), "P127_0_0_3");
  }));
  auto& tree = pc()._proxy_panel_widgets->tree;
  EXPECT_EQ(tcl()(tree, "item", "P127_0_0_2", "-text"), "01号-张三");
  EXPECT_EQ(tcl().call_list({tree, "item", "P127_0_0_2", "-values"}),
            (std::vector<std::string>{"-", "1", "0 B", "兜底(旧学生端)"}));
  EXPECT_EQ(tcl()(tree, "item", "P127_0_0_3", "-text"), "127.0.0.3(非本机学生)");
  EXPECT_EQ(tcl()(tree, "item", "P127_0_0_2_d", "-text"), "  ↳ 127.0.0.1");
  EXPECT_EQ(tcl().call_list({tree, "item", "P127_0_0_2_d", "-values"}),
            (std::vector<std::string>{"", "", "", "站点受限"}));
  ASSERT_TRUE(wait_until([&] {
    auto lines = flow_lines();
    return any_contains(lines, " ✗ 01号-张三  请求 127.0.0.1  403 站点受限") &&
           any_contains(lines, " ✗ 127.0.0.3(非本机学生)  隧道 127.0.0.1  403 站点受限");
  }));

  // Selecting a student narrows the flow to that student at once.
  tcl()(tree, "selection", "set", "P127_0_0_3");
  ASSERT_TRUE(wait_until([&] { return flow_label().rfind("实时流水: 只看 127.0.0.3(非本机学生)（共 ", 0) == 0; }));
  auto mine = flow_lines();
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_NE(mine[0].find("隧道 127.0.0.1"), std::string::npos);
  // A detail row is no student of its own.
  tcl()(tree, "selection", "set", "P127_0_0_2_d");
  ASSERT_TRUE(wait_until([&] { return flow_label().rfind("实时流水: 全部", 0) == 0; }));
  // The buttons: only problems (the notes go), the student filter by button, folded details.
  press("only_err");
  EXPECT_EQ(flow_label().rfind("实时流水: 只看异常（共 ", 0), 0u);
  EXPECT_FALSE(any_contains(flow_lines(), "代理已启用"));
  EXPECT_EQ(flow_lines().size(), 2u);
  tcl()(tree, "selection", "set", "P127_0_0_2");
  pump(50);
  press("only_peer");  // the selection set the filter: the button takes it away
  EXPECT_EQ(flow_label().rfind("实时流水: 只看异常（共 ", 0), 0u);
  press("only_peer");
  EXPECT_EQ(flow_label().rfind("实时流水: 只看 01号-张三、只看异常（共 ", 0), 0u);
  press("details");
  EXPECT_NE(flow_label().find("、已折叠学生明细（共 "), std::string::npos);
  // Fallback rows keep their detail child with the details folded.
  pump(700);
  EXPECT_TRUE(tcl()(tree, "exists", "P127_0_0_2_d") == "1");
  press("clear");
  EXPECT_TRUE(flow_lines().empty());
  EXPECT_TRUE(pc()._proxy_panel_events.empty());
  EXPECT_EQ(pc().http_proxy_server->pending_events(), 0);

  // Off again: the red text, the tree keeps what it showed.
  tcl()(w + ".enable_proxy_check", "invoke");
  ASSERT_TRUE(wait_until([&] { return overview().rfind("○ 未启用", 0) == 0; }));
  EXPECT_EQ(tree_items().size(), 2u);
  close_window();
}

TEST_F(ProxyUiTest, PanelShowsTheSharedWorkerAndItsStudents) {
  const int port = proxyuitest::shared_port();
  make_app();  // the worker is the console's own program
  add_student("127.0.0.2", "7", "李四");
  open_window();
  tcl()(group() + ".http_check", "invoke");
  tcl()(win() + ".enable_proxy_check", "invoke");
  ASSERT_EQ(pc().proxy_pool->shared_status()["alive"], true);
  ASSERT_FALSE(pc().http_proxy_server->is_running());
  const std::string pid = std::to_string(pc().proxy_pool->shared_status()["pid"].get<std::int64_t>());

  // Running from the worker's status, with the worker line under the figures.
  ASSERT_TRUE(wait_until(
      [&] {
        return overview().rfind("● 运行中  监听 0.0.0.0:" + std::to_string(port), 0) == 0 &&
               overview().find("\n共享代理子进程 1 个（运行中）：监听 808、pid " + pid + "、") != std::string::npos;
      },
      10000))
      << overview();
  EXPECT_NE(overview().find("   约 8 MB"), std::string::npos) << overview();

  EXPECT_NE(browse("127.0.0.2", kBlockedGet).find(" 403 "), std::string::npos);
  auto& tree = pc()._proxy_panel_widgets->tree;
  ASSERT_TRUE(wait_until([&] { return tcl()(tree, "exists", "P127_0_0_2") == "1"; }, 15000));
  EXPECT_EQ(tcl()(tree, "item", "P127_0_0_2", "-text"), "07号-李四  :" + std::to_string(port));
  auto values = tcl().call_list({tree, "item", "P127_0_0_2", "-values"});
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[1], "1");
  EXPECT_EQ(values[3], "共享 808");
  EXPECT_EQ(tcl()(tree, "exists", "P__shared__"), "0");  // the whole-worker row went with the first student
  EXPECT_NE(overview().find("本拍 1 个学生机在上网"), std::string::npos);

  // Closing the window leaves the proxy on; switching it off stops the worker.
  close_window();
  EXPECT_EQ(pc().proxy_pool->shared_status()["alive"], true);
  tcl().set_var("proxy_enable_var", 0);
  EXPECT_EQ(pc().proxy_pool->shared_status()["alive"], false);
}

TEST_F(ProxyUiTest, TheTimerArmsOneShotAndEndsWithItsWindow) {
  make_app();
  open_window();
  const std::string shot = pc()._proxy_panel_after;
  ASSERT_FALSE(shot.empty());
  pc()._proxy_panel_start();
  EXPECT_EQ(pc()._proxy_panel_after, shot);
  ASSERT_TRUE(wait_until([&] { return !pc()._proxy_panel_after.empty() && pc()._proxy_panel_after != shot; }));
  // The window destroyed behind the panel's back: the next tick stops the timer.
  tcl()("destroy", win());
  ASSERT_TRUE(wait_until([&] { return !pc()._proxy_panel_widgets.has_value(); }, 3000));
  EXPECT_TRUE(pc()._proxy_panel_after.empty());
}

// A forwarded request to a real origin (nginx in a private network namespace): an "http"
// event with its status and time in the flow, the student's traffic in the tree.
TEST_F(ProxyUiTest, PanelShowsForwardedTrafficFromAnOrigin) {
  PROXY_NET_TEST();
  proxyuitest::shared_port();
  make_app([](shell::AppOptions& o) { o.proxy_worker_exe = "/bin/false"; });
  add_student("127.0.0.2", "12", "王五");
  open_window();
  tcl()(group() + ".http_check", "invoke");
  tcl()(win() + ".enable_proxy_check", "invoke");
  ASSERT_TRUE(pc().http_proxy_server->is_running());
  // The first tick that sees the proxy up empties both event rings: browse after it.
  ASSERT_TRUE(wait_until([&] { return any_contains(flow_lines(), "代理已启用"); }));
  std::string reply = browse("127.0.0.2", "GET http://origin.test:8080/big.bin HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n");
  ASSERT_EQ(reply.rfind("HTTP/1.1 200", 0), 0u) << reply.substr(0, 200);
  auto& tree = pc()._proxy_panel_widgets->tree;
  ASSERT_TRUE(wait_until([&] {
    return tcl()(tree, "exists", "P127_0_0_2") == "1" &&
           tcl().call_list({tree, "item", "P127_0_0_2", "-values"})[2] == "4.0 MB";
  }));
  EXPECT_EQ(tcl()(tree, "item", "P127_0_0_2", "-text"), "12号-王五");
  EXPECT_EQ(tcl()(tree, "item", "P127_0_0_2_d", "-text"), "  ↳ origin.test:8080");
  ASSERT_TRUE(wait_until([&] { return any_contains(flow_lines(), " · 12号-王五  GET origin.test:8080  200"); }))
      << text::join(flow_lines(), "\n");
  ASSERT_TRUE(wait_until([&] { return overview().find("流量 4.0 MB") != std::string::npos; })) << overview();
  press("only_err");
  EXPECT_FALSE(any_contains(flow_lines(), "GET origin.test:8080"));  // a plain 200 is no problem
  tcl().set_var("proxy_enable_var", 0);
}

TEST_F(ProxyUiTest, TheChannelMapIsKeptForAWhileUnlessEmpty) {
  make_app();
  open_window();
  auto& srv = *pc().http_proxy_server;
  const text::Json* empty = &pc()._proxy_panel_pool_snapshot(srv);
  double built = pc()._proxy_panel_pool_cache.second;
  EXPECT_TRUE(empty->empty());
  pump(20);
  pc()._proxy_panel_pool_snapshot(srv);
  EXPECT_GT(pc()._proxy_panel_pool_cache.second, built);  // an empty map is built again

  srv._note("127.0.0.5", 2, 100, "a.test", "200", "http");
  const text::Json& first = pc()._proxy_panel_pool_snapshot(srv);
  ASSERT_TRUE(first.contains("127.0.0.5"));
  EXPECT_EQ(first["127.0.0.5"]["arch"], "fallback");
  EXPECT_EQ(first["127.0.0.5"]["fb_reqs"], 2);
  srv._note("127.0.0.6", 1);
  const text::Json& again = pc()._proxy_panel_pool_snapshot(srv);
  EXPECT_FALSE(again.contains("127.0.0.6"));
  EXPECT_TRUE(pc()._proxy_panel_pool_snapshot(srv, 0).contains("127.0.0.6"));  // past its age
}
