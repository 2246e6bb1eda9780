// The monitor panel's rules without a window: sizes, texts, the merge of the two proxies'
// per-student figures, the tree rows and the worker summary.
#include <gtest/gtest.h>

#include <ctime>

#include "proxyui/proxy_panel.h"
#include "text/pyjson.h"

using namespace proxyui;
using text::Json;

namespace {

proxy::StudentTrafficRecord student(const std::string& ip, std::int64_t conn, std::int64_t reqs, std::int64_t bytes = 0,
                                    const std::string& status = "", const std::string& target = "") {
  proxy::StudentTrafficRecord r;
  r.ip = ip;
  r.conn = conn;
  r.reqs = reqs;
  r.bytes = bytes;
  r.status = status;
  r.target = target;
  return r;
}

PanelEvent event(const std::string& kind, const std::string& address, const std::string& status,
                 std::optional<double> duration = std::nullopt, const std::string& detail = "d") {
  PanelEvent e;
  e.time = 1760000000;
  e.kind = kind;
  e.address = address;
  e.detail = detail;
  e.status = status;
  e.duration = duration;
  return e;
}

std::string clock_of(double t) {
  std::time_t tt = static_cast<std::time_t>(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%H:%M:%S", &tm);
  return buf;
}

}  // namespace

TEST(ProxyWindowRules, SizeFollowsTheScreenHeight) {
  struct {
    std::optional<int> screen;
    int panel_h, window_h;
  } rows[] = {{1080, 430, 822}, {860, 416, 808}, {768, 366, 758}, {600, 366, 758}, {std::nullopt, 430, 822}};
  for (auto& r : rows) {
    auto s = proxy_window_size(r.screen);
    EXPECT_EQ(s.panel_h, r.panel_h) << r.screen.value_or(-1);
    EXPECT_EQ(s.window_height, r.window_h) << r.screen.value_or(-1);
  }
}

TEST(ProxyWindowRules, PortEntryText) {
  struct {
    const char* text;
    std::optional<int> port;
  } rows[] = {{"808", 808},   {"0021", 21},        {"65535", 65535},       {"65536", std::nullopt},
              {"0", std::nullopt}, {"", std::nullopt}, {"+21", std::nullopt}, {"8 08", std::nullopt},
              {"abc", std::nullopt}, {"８０８０", 8080}, {"70000", std::nullopt}};
  for (auto& r : rows) EXPECT_EQ(port_entry_value(r.text), r.port) << r.text;
}

TEST(ProxyPanelText, BytesAndStudentLabels) {
  struct {
    Json n;
    const char* text;
  } rows[] = {{0, "0 B"},           {nullptr, "0 B"},          {1023, "1023 B"},       {1024, "1.0 KB"},
              {1048575, "1024.0 KB"}, {1048576, "1.0 MB"},      {1073741824, "1.00 GB"}, {"abc", "0 B"},
              {"2048", "2.0 KB"},     {1536.7, "1.5 KB"}};
  for (auto& r : rows) EXPECT_EQ(panel_human(r.n), r.text) << r.n.dump();

  roster::StudentInfo rows_;
  auto add = [&](const std::string& ip, const std::string& seat, const std::string& name) {
    auto row = std::make_shared<roster::StudentInfoRecord>();
    row->set("学生机IP", ip);
    row->set("座位号", seat);
    row->set("姓名", name);
    rows_.push_back(row);
  };
  add(" 10.0.0.3 ", "3", " 张三 ");
  add("10.0.0.4", "4", "");
  add("10.0.0.5", "", "李四");
  auto seat_of = [&](const std::string& ip) -> std::optional<std::string> {
    if (ip == "10.0.0.3") return "03";
    if (ip == "10.0.0.4") return "04";
    return std::nullopt;
  };
  auto name_of = [&](const std::string& ip) { return roster_name_by_ip(rows_, ip); };
  EXPECT_EQ(panel_student_tag(" 10.0.0.3 ", seat_of, name_of), "03号-张三");
  EXPECT_EQ(panel_student_tag("10.0.0.4", seat_of, name_of), "04号");
  EXPECT_EQ(panel_student_tag("10.0.0.5", seat_of, name_of), "李四");
  EXPECT_EQ(panel_student_tag("10.0.0.9", seat_of, name_of), "10.0.0.9(非本机学生)");
  EXPECT_EQ(panel_student_tag("  ", seat_of, name_of), "?");
  auto broken = [](const std::string&) -> std::optional<std::string> { throw std::runtime_error("x"); };
  EXPECT_EQ(panel_student_tag("10.0.0.3", broken, name_of), "张三");
}

TEST(ProxyPanelText, OverviewLinesAndWarnings) {
  Json fig = Json::parse(R"({"running": true, "host": "0.0.0.0", "port": 808, "since": 1000.0,
    "quota": {"active": 540, "peak": 560, "ips": 7, "refused": 2, "evicted": 9, "waited": 4, "errors": 1},
    "reqs": 1234, "bytes": 2048, "fails": 3,
    "dns": {"hit": 10, "miss": 4, "busy": 3, "running": 8, "neg": 2},
    "inflight": {"http": 5, "tunnel": 6}})");
  PanelCaps caps;
  auto lines = panel_overview_lines(fig, caps, 1000 + 3723.9);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "● 运行中  监听 0.0.0.0:808  已运行 01:02:03");
  EXPECT_EQ(lines[1], "连接 540/600（峰值 560，本机学生 7 个） 累计请求 1234  流量 2.0 KB");
  EXPECT_EQ(lines[2], "超限拒绝 2  空闲让位 9  排队等待 4  中继失败 3  连接异常 1  DNS 命中 10/未命中 4/忙 3");
  EXPECT_EQ(lines[3],
            "在办: HTTP 5 条 / 隧道 6 条   卡在解析 8/8   域名不可用(负缓存) 2   ⚠ 名额即将用满；解析排满（DNS 慢）；"
            "曾有 3 次解析被直接拒");
  fig["quota"]["active"] = 539;
  fig["dns"] = Json::object();
  fig["since"] = nullptr;
  fig["host"] = "";
  lines = panel_overview_lines(fig, caps, 5000);
  EXPECT_EQ(lines[0], "● 运行中  监听 0.0.0.0:808  已运行 -");
  EXPECT_EQ(lines[3], "在办: HTTP 5 条 / 隧道 6 条   卡在解析 0/8   域名不可用(负缓存) 0");
  fig["since"] = 0.5;
  EXPECT_EQ(panel_overview_lines(fig, caps, 360000.5)[0], "● 运行中  监听 0.0.0.0:808  已运行 100:00:00");
}

TEST(ProxyPanelText, FiguresComeFromTheWorkerOnlyWhileItAloneRuns) {
  Json snap = Json::parse(R"({"running": false, "quota": {"active": 0}, "port": null, "since": null})");
  Json summary = Json::parse(R"({"enabled": true, "alive": true, "port": 8808, "since": 77.5,
    "data": {"_alive": true, "host": "0.0.0.0", "students": []}, "quota": {"active": 4}, "reqs": 9, "bytes": 0})");
  Json fig = panel_figures(snap, summary, true);
  EXPECT_EQ(fig["running"], true);
  EXPECT_EQ(fig["port"], 8808);
  EXPECT_EQ(fig["since"], 77.5);
  EXPECT_EQ(fig["quota"]["active"], 4);
  EXPECT_EQ(fig["reqs"], 9);
  EXPECT_EQ(fig["dns"], Json::object());
  // The in-process proxy's own figures whenever it runs.
  snap["running"] = true;
  EXPECT_EQ(panel_figures(snap, summary, true), snap);
  // A worker whose status has not been read: the in-process figures with the worker's port.
  snap["running"] = false;
  summary["data"] = Json::object();
  fig = panel_figures(snap, summary, true);
  EXPECT_EQ(fig["running"], false);
  EXPECT_EQ(fig["port"], 8808);
}

TEST(ProxyPanelFlow, LinesMarksAndNotability) {
  const std::string t = clock_of(1760000000);
  struct {
    PanelEvent ev;
    std::string line;
    bool notable;
  } rows[] = {
      {event("note", "", "启动", std::nullopt, "代理已启用"), t + " · ?  代理已启用  启动", false},
      {event("http", "10.0.0.3", "404"), t + " ! TAG  d  404", true},
      {event("http", "10.0.0.3", "200", 0.49), t + " · TAG  d  200", false},
      {event("http", "10.0.0.3", "502", 0.5), t + " ! TAG  d  502 0.5s", true},
      {event("tunnel", "10.0.0.3", "已建立", 12.34), t + " ⇄ TAG  d  已建立 12.3s", true},
      {event("error", "10.0.0.3", "403 站点受限"), t + " ✗ TAG  d  403 站点受限", true},
  };
  for (auto& r : rows) {
    std::string tag = r.ev.address.empty() ? "?" : "TAG";
    EXPECT_EQ(panel_flow_text(r.ev, tag), r.line);
    EXPECT_EQ(panel_is_notable(r.ev), r.notable) << r.line;
  }
}

TEST(ProxyPanelFlow, FiltersKeepTheNewestAndTheLabelCountsTheWholeRing) {
  std::deque<PanelEvent> ring;
  ring.push_back(event("note", "", "设置"));
  for (int i = 0; i < 399; ++i) {
    auto e = event(i % 3 == 0 ? "error" : "http", i % 2 ? "10.0.0.2" : "10.0.0.3", "200");
    e.detail = std::to_string(i);
    ring.push_back(e);
  }
  auto all = panel_flow_rows(ring, false, std::nullopt, 30);
  ASSERT_EQ(all.size(), 30u);
  EXPECT_EQ(all.back().detail, "398");
  auto mine = panel_flow_rows(ring, true, std::string("10.0.0.3"), 30);
  ASSERT_EQ(mine.size(), 30u);
  for (auto& e : mine) {
    EXPECT_EQ(e.address, "10.0.0.3");
    EXPECT_EQ(e.kind, "error");
  }
  EXPECT_EQ(mine.back().detail, "396");
  EXPECT_TRUE(panel_flow_rows(ring, false, std::string(""), 30).size() == 1u);  // the note only

  EXPECT_EQ(panel_flow_label(std::nullopt, false, true, 0), "实时流水: 全部（共 0 条在缓冲）");
  EXPECT_EQ(panel_flow_label(std::string("03号-张三"), true, false, 400),
            "实时流水: 只看 03号-张三、只看异常、已折叠学生明细（共 400 条在缓冲）");
}

TEST(ProxyPanelTree, ChannelMapMergesTheWorkerAndTheFallback) {
  Json sup = Json::parse(R"({
    "10.0.0.3": {"ip": "10.0.0.3", "conn": 2, "reqs": 5, "bytes": 100, "status": "200", "target": "a.test",
                 "_alive": true, "_port": 808, "_pid": 42, "_shared": true},
    "bad": 7})");
  auto map = panel_channel_map(sup, {student("10.0.0.3", 1, 2, 50, "兜底中", "b.test"), student("", 4, 1)});
  ASSERT_EQ(map.size(), 2u);
  EXPECT_EQ(map.begin().key(), "10.0.0.3");
  Json a = map["10.0.0.3"];
  EXPECT_EQ(a["arch"], "shared");
  EXPECT_EQ(a["conn"], 2);
  EXPECT_EQ(a["port"], 808);
  EXPECT_EQ(a["sh_pid"], 42);
  EXPECT_EQ(a["pending"], false);
  EXPECT_EQ(a["fb_conn"], 1);
  EXPECT_EQ(a["fb_target"], "b.test");
  Json q = map["?"];
  EXPECT_EQ(q["arch"], "fallback");
  EXPECT_EQ(q["status"], "兜底");
  EXPECT_EQ(q["fb_conn"], 4);

  // The whole-worker row: the worker's own figures, no own counters.
  Json whole = panel_worker_row("__shared__", Json::parse(R"({"_alive": true, "_pid": 9, "_pending": true, "port": 808,
    "quota": {"active": 3}, "reqs": 11, "students": []})"));
  EXPECT_EQ(whole["pending"], true);
  EXPECT_EQ(whole["sh_conn"], 3);
  EXPECT_EQ(whole["sh_reqs"], 11);
  EXPECT_EQ(whole["conn"], 0);
  EXPECT_EQ(whole["port"], 808);
  // Students without the row's address: the busiest one counts as its own.
  Json pick = panel_worker_row("__shared__", Json::parse(R"({"students": [{"reqs": 1, "conn": 1}, {"reqs": 5, "conn": 2}]})"));
  EXPECT_EQ(pick["reqs"], 5);
  EXPECT_EQ(pick["alive"], true);  // no "_alive": counted as alive
}

TEST(ProxyPanelTree, RowsSortCutAndFallBackToTheInProcessStudents) {
  Json map = Json::object();
  for (int i = 1; i <= 12; ++i) {
    Json r = panel_worker_row("10.0.0." + std::to_string(i), Json::object());
    r["conn"] = i == 12 ? 0 : 1;
    r["reqs"] = i;
    map["10.0.0." + std::to_string(i)] = r;
  }
  map["10.0.0.2"]["reqs"] = 11;  // equal score with 10.0.0.11: the address text decides
  auto rows = panel_tree_rows(map, nullptr, 10);
  ASSERT_EQ(rows.size(), 10u);
  EXPECT_EQ(rows[0]["ip"], "10.0.0.11");
  EXPECT_EQ(rows[1]["ip"], "10.0.0.2");
  EXPECT_EQ(rows[2]["ip"], "10.0.0.10");
  EXPECT_EQ(rows[9]["ip"], "10.0.0.3");  // 10.0.0.1 (fewest requests) and 10.0.0.12 (no connection) drop out
  EXPECT_EQ(panel_tree_rows(map, nullptr, 1).size(), 3u);

  auto fb = panel_tree_rows(Json::object(), [] { return std::vector{student("10.0.0.7", 2, 3, 10, "200", "x.test")}; }, 10);
  ASSERT_EQ(fb.size(), 1u);
  EXPECT_EQ(fb[0]["arch"], "fallback");
  EXPECT_EQ(fb[0]["fb_reqs"], 3);
  EXPECT_EQ(panel_worker_text(fb[0]), "兜底(旧学生端)");
}

TEST(ProxyPanelTree, ItemsTextsAndChildren) {
  EXPECT_EQ(panel_tree_item_id("192.168.1.23"), "P192_168_1_23");
  EXPECT_EQ(panel_tree_item_id("fe80::1"), "Pfe80__1");

  Json w = Json::parse(R"({"ip": "10.0.0.3", "arch": "shared", "alive": true, "pending": false, "port": 808,
    "conn": 3, "reqs": 7, "bytes": 2048, "status": "200", "target": "a.test",
    "fb_conn": 2, "fb_reqs": 4, "fb_bytes": 0, "fb_status": "", "fb_target": "b.test"})");
  auto item = panel_tree_item(w, "03号-张三", true);
  EXPECT_EQ(item.iid, "P10_0_0_3");
  EXPECT_EQ(item.text, "03号-张三  :808");
  EXPECT_EQ(item.values, (std::vector<std::string>{"3", "7", "2.0 KB", "共享 808 (3 连)"}));
  ASSERT_TRUE(item.has_child);
  EXPECT_EQ(item.child_text, "  ↳ 兜底 2 条 / 4 请求");
  EXPECT_EQ(item.child_values, (std::vector<std::string>{"", "", "", "b.test"}));
  EXPECT_FALSE(panel_tree_item(w, "t", false).has_child);  // details folded

  w["conn"] = 0;
  w["fb_conn"] = 0;
  item = panel_tree_item(w, "t", true);
  EXPECT_EQ(item.values[0], "-");
  EXPECT_EQ(item.values[3], "共享 808");
  EXPECT_FALSE(item.has_child);
  w["pending"] = true;
  EXPECT_EQ(panel_worker_text(w), "启动中…");
  w["pending"] = false;
  w["alive"] = false;
  EXPECT_EQ(panel_worker_text(w), "已退出(下次自动起)");

  Json f = Json::parse(R"({"ip": "10.0.0.9", "arch": "fallback", "alive": null, "port": null,
    "conn": 0, "reqs": 0, "bytes": 0, "status": "兜底", "target": "",
    "fb_conn": 0, "fb_reqs": 2, "fb_bytes": 10, "fb_status": "站点受限", "fb_target": "c.test"})");
  item = panel_tree_item(f, "10.0.0.9(非本机学生)", false);
  EXPECT_EQ(item.text, "10.0.0.9(非本机学生)");
  EXPECT_EQ(item.values, (std::vector<std::string>{"-", "2", "10 B", "兜底(旧学生端)"}));
  ASSERT_TRUE(item.has_child);  // a fallback row keeps its detail with the details folded
  EXPECT_EQ(item.child_text, "  ↳ c.test");
  EXPECT_EQ(item.child_values, (std::vector<std::string>{"", "", "", "站点受限"}));
}

TEST(ProxyPanelWorker, SummaryLineAndMemoryEstimate) {
  WorkerMemory mem;
  EXPECT_EQ(panel_pool_summary(Json::object(), nullptr, mem), "");
  Json fb = Json::object();
  fb["10.0.0.5"] = Json::parse(R"({"arch": "fallback", "fb_conn": 2})");
  fb["10.0.0.6"] = Json::parse(R"({"arch": "fallback", "fb_conn": 1})");
  EXPECT_EQ(panel_pool_summary(fb, nullptr, mem), "共享代理子进程：未运行   主进程手上连接 3 条（旧版兜底路径）");
  fb["10.0.0.5"]["fb_conn"] = 0;
  fb["10.0.0.6"]["fb_conn"] = 0;
  EXPECT_EQ(panel_pool_summary(fb, nullptr, mem), "");

  Json starting = Json::object();
  starting["__shared__"] = panel_worker_row("__shared__", Json::parse(R"({"_alive": true, "_pid": 77, "_pending": true})"));
  EXPECT_EQ(panel_pool_summary(starting, nullptr, mem),
            "共享代理子进程 1 个（启动中…）：监听 808、pid 77、当前 0 条连接、累计 0 请求；本拍 1 个学生机在上网   约 8 MB");

  Json pm = Json::object();
  pm["10.0.0.3"] = panel_worker_row("10.0.0.3", Json::parse(R"({"ip": "10.0.0.3", "reqs": 4, "_alive": true, "_pid": null})"));
  pm["10.0.0.4"] = panel_worker_row("10.0.0.4", Json::parse(R"({"ip": "10.0.0.4", "reqs": 1, "_alive": true})"));
  pm["10.0.0.4"]["fb_conn"] = 2;
  Json status = Json::parse(R"({"quota": {"active": 100}, "reqs": 555})");
  EXPECT_EQ(panel_pool_summary(pm, status, mem),
            "共享代理子进程 1 个（运行中）：监听 808、pid ?、当前 100 条连接、累计 555 请求；本拍 2 个学生机在上网   约 9 MB"
            "   ⚠ 有 2 条连接走主进程兜底（子进程没起来或旧版学生端）");
  // Without the supervisor's summary, the worker record's own figures.
  EXPECT_NE(panel_pool_summary(pm, nullptr, mem).find("当前 0 条连接、累计 4 请求"), std::string::npos);

  pm["10.0.0.3"]["alive"] = false;
  std::string exited = panel_pool_summary(pm, status, mem);
  EXPECT_NE(exited.find("（已退出（下次自动拉起））"), std::string::npos);
  EXPECT_EQ(exited.find("约 "), std::string::npos);

  Json alive = Json::object();
  alive["x"] = Json::parse(R"({"arch": "shared", "alive": true, "pending": false})");
  struct {
    std::int64_t conn;
    const char* text;
  } rows[] = {{0, "8 MB"}, {100, "9 MB"}, {600, "17 MB"}, {800, "21 MB"}};
  for (auto& r : rows) EXPECT_EQ(panel_pool_mem(alive, r.conn, mem), r.text) << r.conn;
  EXPECT_EQ(panel_pool_mem(alive, 0, WorkerMemory{2048, 0}), "2.00 GB");
  EXPECT_EQ(panel_pool_mem(alive, 0, WorkerMemory{0, 0}), "0 MB");
  alive["x"]["alive"] = false;
  EXPECT_EQ(panel_pool_mem(alive, 50, mem), "0 MB");
  EXPECT_EQ(panel_pool_mem(Json::object(), 50, mem), "0 MB");
}
