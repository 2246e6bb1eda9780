// TeacherProxyServer's state, event ring, per-student table, totals, lifecycle and
// statistics line.
#include <gtest/gtest.h>

#include <thread>

#include "net/socket.h"
#include "proxy/proxy_server.h"
#include "proxy_test_support.h"
#include "support/temp_dir.h"

using namespace proxy;
using proxytest::eventually;
using proxytest::LogSink;

namespace {

struct Fixture {
  testsupport::TempDir dir;
  LogSink log;
  ProxyConstants cfg = proxy_constants();
  std::unique_ptr<TeacherProxyServer> make(std::optional<ThreadedHTTPProxyServer::Caps> caps = std::nullopt) {
    EngineOptions o;
    o.settings = cfg;
    o.caps = caps;
    return std::make_unique<TeacherProxyServer>(log.fn(), std::nullopt, (dir / "rules.json").string(), o);
  }
};

const ThreadedHTTPProxyServer::Caps kDefaultCaps{[] { return 600; }, [] { return 48; }};

}  // namespace

TEST(ProxyServer, NewObject) {
  Fixture f;
  auto p = f.make();
  TrafficStatsRecord t = p->traffic_stats();
  EXPECT_EQ(t.quota.to_json().dump(), R"({"active":0,"peak":0,"refused":0,"evicted":0,"waited":0,"served":0,"errors":0,"ips":0})");
  EXPECT_FALSE(t.running);
  EXPECT_FALSE(t.since || t.port || t.host);
  EXPECT_EQ(t.inflight, (std::map<std::string, std::int64_t>{{"http", 0}, {"tunnel", 0}}));
  EXPECT_EQ(t.pending, 0);
  EXPECT_EQ(t.reqs + t.bytes + t.fails, 0);
  EXPECT_TRUE(p->student_snapshot().empty());
  EXPECT_DOUBLE_EQ(p->relay_timeout(), f.cfg.SB_PROXY_RELAY_TICK);
  EXPECT_DOUBLE_EQ(TeacherProxyServer({}, 0.0, "").relay_timeout(), 0.0);  // a given 0 is kept
  EXPECT_EQ(t.to_json().dump().substr(0, 20), R"({"quota":{"active":0)");
}

TEST(ProxyServer, InflightCounts) {
  Fixture f;
  auto p = f.make();
  p->_leave("http");
  EXPECT_EQ(p->inflight_stats()["http"], 0);
  p->_enter("other");
  EXPECT_EQ(p->inflight_stats()["other"], 1);
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([&] {
      for (int k = 0; k < 1000; ++k) p->_enter("tunnel");
      for (int k = 0; k < 999; ++k) p->_leave("tunnel");
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(p->inflight_stats()["tunnel"], 8);
}

TEST(ProxyServer, EventRing) {
  Fixture f;
  auto p = f.make();
  for (int i = 1; i <= 401; ++i) p->push_event("http", "10.0.0.1", "e" + std::to_string(i));
  auto all = p->drain_events(1000);
  ASSERT_EQ(all.size(), 400u);
  EXPECT_EQ(all.front().detail, "e2");
  EXPECT_EQ(all.back().detail, "e401");
  EXPECT_TRUE(p->drain_events(1000).empty());

  for (int i = 0; i < 45; ++i) p->push_event("http", "x");
  EXPECT_TRUE(p->drain_events(0).empty());
  EXPECT_TRUE(p->drain_events(-3).empty());
  EXPECT_EQ(p->drain_events().size(), 30u);
  EXPECT_EQ(p->pending_events(), 15);
  p->clear_events();
  EXPECT_EQ(p->pending_events(), 0);

  p->push_event("http", "", "", "", 12);
  ProxyEventRecord e = p->drain_events().at(0);
  EXPECT_EQ(e.ip, "?");
  EXPECT_EQ(e.detail, "");
  EXPECT_EQ(e.bytes, 12);
  EXPECT_FALSE(e.cost);
  EXPECT_GT(e.time, 1e9);
  EXPECT_EQ(e.to_json().size(), 7u);
}

TEST(ProxyServer, StudentTable) {
  Fixture f;
  f.cfg.SB_PROXY_EVENT_KEEP = 50;
  auto p = f.make();
  p->_note("10.0.0.1", 1, 0, "a.com:443", "", "tunnel");
  p->_note("10.0.0.1", 0, 500);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // distinct "last_t"
  p->_note("", 1);
  auto rows = p->student_snapshot(10);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].ip, "?");  // the more recent first
  const StudentTrafficRecord& a = rows[1];
  EXPECT_EQ(a.reqs, 1);
  EXPECT_EQ(a.bytes, 500);
  EXPECT_EQ(a.target, "a.com:443");
  EXPECT_EQ(a.kind, "tunnel");
  EXPECT_EQ(a.status, "");
  EXPECT_EQ(a.conn, 0);
  EXPECT_EQ(a.to_json().dump(),
            R"({"reqs":1,"bytes":500,"last_t":)" + text::Json(a.last_t).dump() +
                R"(,"conn":0,"target":"a.com:443","status":"","kind":"tunnel","ip":"10.0.0.1"})");

  // A full table loses exactly one row, the least recently noted.
  for (int i = 0; i < 48; ++i) p->_note("10.1.0." + std::to_string(i), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  p->_note("10.0.0.1", 1);  // refreshed: no longer the oldest
  p->_note("10.2.0.1", 1);  // the 51st address
  rows = p->student_snapshot(100);
  EXPECT_EQ(rows.size(), 50u);
  for (const auto& r : rows) EXPECT_NE(r.ip, "?");
  EXPECT_EQ(p->student_snapshot(0).size(), 1u);
  EXPECT_TRUE(p->student_snapshot(100, -1).empty());  // everyone idle longer than -1 s
}

TEST(ProxyServer, SnapshotOrdersByOpenConnections) {
  Fixture f;
  auto p = f.make(kDefaultCaps);
  ASSERT_TRUE(p->start("127.0.0.1", 0));
  int port = p->listening_port();
  for (const char* ip : {"127.0.0.3", "127.0.0.2", "127.0.0.4"}) {
    p->_note(ip, 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  auto rows = p->student_snapshot();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].ip, "127.0.0.4");  // no connections: the most recent first
  EXPECT_EQ(rows[2].ip, "127.0.0.3");
  // Connections that have not sent their request yet are open connections all the same.
  std::vector<net::Socket> held;
  for (const char* ip : {"127.0.0.3", "127.0.0.3", "127.0.0.2"})
    held.push_back(std::move(*net::connect_tcp("127.0.0.1", port, 5, nullptr, ip)));
  ASSERT_TRUE(eventually([&] {
    rows = p->student_snapshot();
    return rows[0].conn == 2 && rows[1].conn == 1;
  }));
  EXPECT_EQ(rows[0].ip, "127.0.0.3");
  EXPECT_EQ(rows[0].conn, 2);
  EXPECT_EQ(rows[1].ip, "127.0.0.2");
  EXPECT_EQ(rows[1].conn, 1);
  EXPECT_EQ(rows[2].conn, 0);
  p->stop();
  EXPECT_EQ(p->student_snapshot()[0].conn, 0);  // no listener: no live counts
}

TEST(ProxyServer, LogAndVerbose) {
  int calls = 0;
  TeacherProxyServer failing([&](const std::string&) {
    ++calls;
    throw std::runtime_error("logger broke");
  }, std::nullopt, "");
  failing._log("x");
  failing._verbose("y");  // off by default
  EXPECT_EQ(calls, 1);
  TeacherProxyServer silent({}, std::nullopt, "");
  silent._log("nothing happens");
  Fixture f;
  f.cfg.SB_PROXY_VERBOSE = true;
  auto v = f.make();
  v->_verbose("detail");
  EXPECT_EQ(f.log.take(), std::vector<std::string>{"detail"});
}

TEST(ProxyServer, StartStopLines) {
  Fixture f;
  auto p = f.make(kDefaultCaps);
  EXPECT_FALSE(p->start("", "abc"));
  EXPECT_EQ(f.log.take(), std::vector<std::string>{"HTTP代理启动失败: 端口值无效 abc"});

  ASSERT_TRUE(p->start("127.0.0.1", " 0 "));
  auto lines = f.log.take();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "HTTP代理已启动，监听 127.0.0.1:0（同时最多 600 条连接，单个学生机最多 48 条）");
  EXPECT_EQ(lines[1], "B26 防卡死参数: DNS 并发 8、DNS 缓存 300 秒、单连接寿命 600 秒、写回客户端超时 30 秒、面板刷新 500 毫秒");
  EXPECT_EQ(lines[2],
            "B27 参数: 上限 600（硬天花板 800）、单机上限 48、隧道空闲回收 60 秒、单连接寿命 600 秒、DNS 空解析缓存 60 "
            "秒、只有 AAAA 快速失败 开");
  EXPECT_TRUE(p->is_running());
  TrafficStatsRecord t = p->traffic_stats();
  EXPECT_TRUE(t.running);
  EXPECT_EQ(t.host, "127.0.0.1");
  EXPECT_EQ(t.port, 0);
  EXPECT_TRUE(t.since);

  EXPECT_TRUE(p->start("127.0.0.1", "0"));
  EXPECT_EQ(f.log.take(), std::vector<std::string>{"HTTP代理已在 127.0.0.1:0 运行，无需重复启动"});
  EXPECT_FALSE(p->start("127.0.0.1", "zz"));
  EXPECT_TRUE(p->is_running());
  f.log.take();

  // Another port: the old server's forced statistics line, no stopped line, new start lines.
  auto holder = net::listen_tcp("127.0.0.1", 0, 16, true);
  int busy = holder->local_port();
  holder.reset();
  ASSERT_TRUE(p->start("127.0.0.1", busy));
  lines = f.log.take();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].rfind("统计: 活动连接 0/600（峰值 ", 0), 0u);
  EXPECT_EQ(lines[1], "HTTP代理已启动，监听 127.0.0.1:" + std::to_string(busy) +
                          "（同时最多 600 条连接，单个学生机最多 48 条）");

  p->stop();
  lines = f.log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1], "HTTP代理已停止（端口 " + std::to_string(busy) + "）");
  EXPECT_FALSE(p->is_running());
  t = p->traffic_stats();
  EXPECT_FALSE(t.running || t.since || t.port || t.host);
  p->stop();
  EXPECT_TRUE(f.log.take().empty());

  // A port another program holds.
  auto other = net::listen_tcp("127.0.0.1", 0, 16, false);
  EXPECT_FALSE(p->start("127.0.0.1", other->local_port()));
  lines = f.log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("HTTP代理启动失败: ", 0), 0u);
  EXPECT_FALSE(p->is_running());
  EXPECT_FALSE(p->start("127.0.0.1", 70000));
  EXPECT_FALSE(p->is_running());
}

TEST(ProxyServer, StatisticsLineAndBaseline) {
  Fixture f;
  f.cfg.SB_PROXY_STAT_SEC = 0;  // only the forced line at stop
  auto p = f.make(kDefaultCaps);
  p->_report_stats(true);  // nothing while stopped
  EXPECT_TRUE(f.log.take().empty());
  ASSERT_TRUE(p->start("127.0.0.1", 0));
  f.log.take();
  p->_bump(3, 2048, 1);
  p->_report_stats(false);
  auto lines = f.log.take();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "统计: 活动连接 0/600（峰值 0，本机学生 0 个） | 本轮新增请求 3、流量 2.0 KB | 累计 请求 3、流量 0.0 MB | "
            "超限拒绝 0、中继失败 1、连接异常 0 | DNS 命中 0 / 未命中 0 / 忙 0 / 失败 0 / 空解析 0 / 过期兜底 0");
  p->_bump(0, 4096);
  p->_report_stats(false);  // bytes alone make no line
  EXPECT_TRUE(f.log.take().empty());
  p->stop();  // forced: the 4 KB since the last line
  lines = f.log.take();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("本轮新增请求 0、流量 4.0 KB | 累计 请求 3"), std::string::npos);
  ASSERT_TRUE(p->start("127.0.0.1", 0));
  p->_bump(2, 1048576);
  p->stop();
  lines = f.log.take();
  EXPECT_NE(lines.at(3).find("本轮新增请求 2、流量 1024.0 KB | 累计 请求 5、流量 1.0 MB"), std::string::npos);
  EXPECT_EQ(p->traffic_stats().reqs, 5);
}

TEST(ProxyServer, PeriodicLineWhileConnectionsAreOpen) {
  Fixture f;
  f.cfg.SB_PROXY_STAT_SEC = 1;
  auto p = f.make(kDefaultCaps);
  ASSERT_TRUE(p->start("127.0.0.1", 0));
  f.log.take();
  p->_bump(1);
  EXPECT_TRUE(eventually([&] { return f.log.count_with("统计: ") >= 1; }, 5));
  p->stop();
  EXPECT_EQ(f.log.count_with("统计: "), 2);  // one periodic, one forced at the stop
}

// Connections that send nothing take no slot: with the cap's worth of them and more open (and
// the head time-out far away), a request from another machine is answered at once.
TEST(ProxyServer, SilentConnectionsTakeNoSlotFromOnesThatSentTheirRequest) {
  Fixture f;
  f.cfg.SB_PROXY_HEADER_TIMEOUT = 600;
  auto p = f.make(ThreadedHTTPProxyServer::Caps{[] { return 16; }, [] { return 48; }});
  ASSERT_TRUE(p->start("127.0.0.1", 0));
  const int port = p->listening_port();
  std::vector<net::Socket> silent;
  for (int i = 0; i < 48; ++i) silent.push_back(std::move(*net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.60")));
  auto honest = net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.61");
  ASSERT_TRUE(honest);
  honest->send_all("GET /no-host HTTP/1.1\r\n\r\n", 5);  // answered by the proxy itself
  std::string reply;
  honest->recv_until_close(reply, 1 << 16, 10);
  EXPECT_EQ(reply.rfind("HTTP/1.1 400 ", 0), 0u) << reply;
  QuotaStatsRecord q = *p->quota_stats();
  EXPECT_EQ(q.waited, 0);
  EXPECT_EQ(q.peak, 1);
}

TEST(ProxyServer, CeilingWarning) {
  for (std::int64_t limit : {800, 799}) {
    Fixture f;
    auto p = f.make(ThreadedHTTPProxyServer::Caps{[=] { return limit; }, [] { return 48; }});
    ASSERT_TRUE(p->start("127.0.0.1", 0));
    auto lines = f.log.take();
    EXPECT_EQ(lines.size(), limit == 800 ? 4u : 3u);
    if (limit == 800) {
      EXPECT_EQ(lines[3].rfind("⚠", 0), 0u);
      EXPECT_NE(lines[3].find("800"), std::string::npos);
      EXPECT_NE(lines[3].find("890"), std::string::npos);
    }
  }
}

TEST(ProxyServer, MaxConnSetting) {
  std::int64_t before = current_max_conn();
  set_max_conn(5);
  EXPECT_EQ(current_max_conn(), 16);
  set_max_conn(5000);
  EXPECT_EQ(current_max_conn(), 800);
  set_max_conn(before);
}
