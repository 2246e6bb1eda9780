// The proxy end to end: the engine on 127.0.0.1, curl (or a raw client) in front of it, and
// origins on the test hosts of a private network namespace (see netns.h).
#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <future>
#include <sstream>

#include "eviction_scenario.h"
#include "netns.h"
#include "origin.h"
#include "own_machine.h"
#include "proxy/proxy_server.h"
#include "proxy/request_handler.h"
#include "proxy_test_support.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace proxy;
using proxytest::CaptureOrigin;
using proxytest::eventually;

namespace {

struct Engine {
  testsupport::TempDir dir;
  proxytest::LogSink log;
  ProxyConstants cfg = proxy_constants();
  std::unique_ptr<HostResolver> resolver;
  std::unique_ptr<TeacherProxyServer> proxy;
  int port = 0;

  explicit Engine(std::function<void(ProxyConstants&)> tune = {}, std::unique_ptr<HostResolver> r = {}) {
    if (tune) tune(cfg);
    resolver = r ? std::move(r) : std::make_unique<HostResolver>();
    EngineOptions o;
    o.settings = cfg;
    o.resolver = resolver.get();
    o.caps = ThreadedHTTPProxyServer::Caps{[] { return 600; }, [] { return 48; }};
    proxy = std::make_unique<TeacherProxyServer>(log.fn(), std::nullopt, rules().string(), o);
    if (!proxy->start("127.0.0.1", 0)) throw std::runtime_error("proxy did not start");
    port = proxy->listening_port();
  }
  std::filesystem::path rules() const { return dir / "rules.json"; }
  void restrict_to(const std::string& sites) {
    testsupport::write_text(rules(), R"({"enabled": true, "sites": ")" + sites + R"(", "updated": 1})");
    proxy->site_rules()._load(true);
  }

  testsupport::ProcResult curl(std::vector<std::string> args) {
    std::vector<std::string> argv = {"/usr/bin/curl", "-sS", "--max-time", "30", "-x",
                                     "http://127.0.0.1:" + std::to_string(port)};
    argv.insert(argv.end(), args.begin(), args.end());
    testsupport::ProcOptions o;
    o.timeout_s = 60;
    return testsupport::run_process(argv, o);
  }

  // Sends `request` on a fresh connection and reads the answer until the proxy closes.
  std::string raw(const std::string& request, double timeout = 10) {
    auto s = net::connect_tcp("127.0.0.1", port, 5);
    if (!s) return "<no connection>";
    s->send_all(request, 5);
    std::string reply;
    s->recv_until_close(reply, 16 << 20, timeout);
    return reply;
  }

  std::vector<ProxyEventRecord> events() { return proxy->drain_events(1000); }
  StudentTrafficRecord row(const std::string& ip = "127.0.0.1") {
    for (const auto& r : proxy->student_snapshot(100))
      if (r.ip == ip) return r;
    return {};
  }
  // Waits until the connection threads are done with their accounting: a plain request's slot
  // is free before its reply's last byte leaves, its row and event follow after it.
  void settle() {
    eventually(
        [&] {
          if (!proxy->quota_stats() || proxy->quota_stats()->active != 0) return false;
          for (const auto& [kind, n] : proxy->inflight_stats())
            if (n != 0) return false;
          return true;
        },
        20);
  }
};

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

std::string body_of(const std::string& reply) {
  std::size_t e = reply.find("\r\n\r\n");
  return e == std::string::npos ? std::string() : reply.substr(e + 4);
}

}  // namespace

TEST(ProxyNet, PlainGetThroughNginxAndItsAccounting) {
  PROXY_NET_TEST();
  Engine e;
  auto r = e.curl({"http://origin.test:8080/index.html"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "<html>hello from the origin</html>\n");
  e.settle();
  TrafficStatsRecord t = e.proxy->traffic_stats();
  EXPECT_EQ(t.reqs, 1);
  EXPECT_GT(t.bytes, 35);
  EXPECT_EQ(t.fails, 0);
  EXPECT_EQ(t.dns.miss, 1);
  EXPECT_EQ(t.inflight["http"], 0);
  StudentTrafficRecord row = e.row();
  EXPECT_EQ(row.reqs, 1);
  EXPECT_EQ(row.bytes, t.bytes);
  EXPECT_EQ(row.target, "origin.test:8080");
  EXPECT_EQ(row.status, "200");
  EXPECT_EQ(row.kind, "http");
  auto ev = e.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "http");
  EXPECT_EQ(ev[0].detail, "GET origin.test:8080");
  EXPECT_EQ(ev[0].status, "200");
  EXPECT_EQ(ev[0].bytes, t.bytes);
  EXPECT_TRUE(ev[0].cost);
  // A second request for the same name is a cache hit.
  EXPECT_EQ(e.curl({"http://ORIGIN.test:8080/index.html"}).exit_code, 0);
  EXPECT_EQ(e.proxy->traffic_stats().dns.hit, 1);
}

TEST(ProxyNet, ForwardedHeadByteForByte) {
  PROXY_NET_TEST();
  Engine e;
  CaptureOrigin origin(net_.listen(netns::kPrivateHost), CaptureOrigin::Mode::Reply,
                       "HTTP/1.1 404 Not Found\r\nX-Upstream: yes\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\n"
                       "Content-Length: 4\r\n\r\nnope");
  std::string p = std::to_string(origin.port());
  std::string reply = e.raw("GET http://Origin.TEST:" + p + "/a%20b?b=1#c HTTP/1.0\r\n"
                            "Host: origin.test:" + p + "\r\n"
                            "Proxy-Connection: keep-alive\r\nConnection: keep-alive, X-Hop\r\nkeep-alive: 5\r\n"
                            "UPGRADE: h2c\r\nProxy-Authorization: Basic c2VjcmV0\r\nx-hop: 1\r\nTE: trailers\r\n"
                            "X-Raw:   caf\xe9 \xff  \r\nContent-Length: abc\r\nX-Dup: 1\r\nx-dup: 2\r\n\r\n");
  // The reply's head comes back without the origin's own connection fields: this connection
  // ends with the reply, and says so.
  EXPECT_EQ(reply, "HTTP/1.1 404 Not Found\r\nX-Upstream: yes\r\nContent-Length: 4\r\nConnection: close\r\n\r\nnope");
  auto reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0], "GET /a%20b?b=1#c HTTP/1.1\r\nHost: origin.test:" + p +
                         "\r\nX-Raw: caf\xe9 \xff\r\nContent-Length: abc\r\nX-Dup: 1\r\nx-dup: 2\r\n"
                         "Connection: close\r\n\r\n");
  e.settle();
  EXPECT_EQ(e.row().status, "404");

  // An origin-form request goes by its Host header, its target unchanged; a body of the
  // declared length follows the head.
  std::string body(65536, 'b');
  reply = e.raw("POST /up?x=1 HTTP/1.1\r\nHost: origin.test:" + p + "\r\nContent-Length: 65536\r\n\r\n" + body);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404");
  reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1], "POST /up?x=1 HTTP/1.1\r\nHost: origin.test:" + p +
                         "\r\nContent-Length: 65536\r\nConnection: close\r\n\r\n" + body);

  // A chunked body is relayed with its framing and its Transfer-Encoding kept.
  std::string chunked = "5\r\nhello\r\n6;ext=1\r\n world\r\n0\r\nX-Trailer: t\r\n\r\n";
  reply = e.raw("PUT /c HTTP/1.1\r\nHost: origin.test:" + p + "\r\nTransfer-Encoding: chunked\r\n\r\n" + chunked);
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 404");
  reqs = origin.requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[2], "PUT /c HTTP/1.1\r\nHost: origin.test:" + p +
                         "\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n" + chunked);
  e.settle();
  EXPECT_EQ(e.proxy->bodies_held(), 0);
}

TEST(ProxyNet, AnswersTheProxyGivesItself) {
  PROXY_NET_TEST();
  Engine e([](ProxyConstants& c) { c.SB_PROXY_MAX_BODY = 65536; });
  CaptureOrigin origin(net_.listen(netns::kPrivateHost), CaptureOrigin::Mode::Reply);
  std::string hp = "origin.test:" + std::to_string(origin.port());
  struct Case {
    std::string request, status_line, event_kind, event_status, note_status;
  } cases[] = {
      {"GET /x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request", "error", "400", "400"},
      {"GET /x HTTP/1.1\r\nHost:   \r\n\r\n", "HTTP/1.1 400 Bad request", "error", "400", "400"},
      {"GET http://[::1/x HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad request", "error", "400", "400"},
      {"POST http://" + hp + "/ HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 400 Bad request", "error", "400", "400"},
      {"POST http://" + hp + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 400 Bad chunked body", "error", "400", "400"},
      {"POST http://" + hp + "/ HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n10001\r\n",
       "HTTP/1.1 413 Request body too large", "error", "413 请求体过大", "413"},
      {"POST http://" + hp + "/ HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 411 Length Required", "error",
       "411 需要 Content-Length", "411"},
      {"POST http://" + hp + "/ HTTP/1.1\r\nContent-Length: 65537\r\n\r\n", "HTTP/1.1 413 Request body too large",
       "error", "413 请求体过大", "413"},
      {"GET http://nx.test/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 DNS failed", "error", "域名解析失败: 查不到地址",
       "解析失败"},
      {"GET http://origin.test:9/ HTTP/1.1\r\n\r\n", "HTTP/1.1 502 Bad gateway", "error", "连不上上游: 对方拒绝连接",
       "连不上"},
      {"TRACE http://" + hp + "/ HTTP/1.1\r\n\r\n", "HTTP/1.1 501 Unsupported method ('TRACE')", "", "", ""},
  };
  for (const auto& c : cases) {
    std::string reply = e.raw(c.request);
    EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.status_line) << c.request;
    EXPECT_NE(reply.find("\r\nConnection: close\r\n"), std::string::npos);
    e.settle();
    auto ev = e.events();
    if (c.event_kind.empty()) {
      EXPECT_TRUE(ev.empty()) << c.request;
      continue;
    }
    ASSERT_EQ(ev.size(), 1u) << c.request;
    EXPECT_EQ(ev[0].kind, c.event_kind);
    EXPECT_EQ(ev[0].status, c.event_status) << c.request;
    EXPECT_EQ(e.row().status, c.note_status) << c.request;
  }
  EXPECT_EQ(origin.connections(), 0);  // none of these reached the origin
  TrafficStatsRecord t = e.proxy->traffic_stats();
  EXPECT_EQ(t.reqs, 0);
  EXPECT_EQ(t.fails, 4);  // the two 413 and the two 502
  EXPECT_EQ(e.row().reqs, 10);
  EXPECT_EQ(t.inflight["http"], 0);

  // curl's own view of a 413: the body is never read.
  std::string big(70000, 'x');
  std::string path = (e.dir / "big.txt").string();
  testsupport::write_text(path, big);
  auto r = e.curl({"-o", "/dev/null", "-w", "%{http_code}", "--data-binary", "@" + path, "http://" + hp + "/"});
  EXPECT_EQ(r.out, "413");
}

// What a destination sends goes on to the student as one reply that the student reads as the
// proxy did, or the student gets a 502; the status recorded is the final one.
TEST(ProxyNet, ARepliesFramingReachesTheStudentAsTheProxyReadIt) {
  PROXY_NET_TEST();
  Engine e;
  struct Case {
    std::string path, reply, got, status;  // got: the whole reply, or its status line
  } cases[] = {
      {"/te", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", "200"},
      {"/lengths", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", "HTTP/1.1 502 Bad gateway",
       "502 回复无效"},
      {"/big", "HTTP/1.1 200 OK\r\nX-Long: " + std::string(70000, 'a') + "\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 502 Bad gateway", "502 回复无效"},
      {"/lf", "HTTP/1.1 100 Continue\n\nHTTP/1.1 201 Created\nX-A: 1\n\tfolded\nContent-Length: 2\n\nok",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nX-A: 1 folded\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok",
       "201"},
  };
  proxytest::ThreadedOrigin origin(net_.listen(netns::kPrivateHost), [&](net::Socket& s, proxytest::ThreadedOrigin& o) {
    std::string head = o.read_head(s);
    for (const auto& c : cases)
      if (head.rfind("GET " + c.path + " ", 0) == 0) s.send_all(c.reply, 5);
    s.shutdown_write();
  });
  const std::string hp = "origin.test:" + std::to_string(origin.port());
  for (const auto& c : cases) {
    std::string reply = e.raw("GET http://" + hp + c.path + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n");
    if (c.got.find("\r\n") == std::string::npos)
      EXPECT_EQ(reply.substr(0, reply.find("\r\n")), c.got) << c.path;
    else
      EXPECT_EQ(reply, c.got) << c.path;
    e.settle();
    auto ev = e.events();
    ASSERT_EQ(ev.size(), 1u) << c.path;
    EXPECT_EQ(ev[0].kind, "http");
    EXPECT_EQ(ev[0].status, c.status) << c.path;
    EXPECT_EQ(e.row().status, c.status) << c.path;
  }
  EXPECT_EQ(e.proxy->traffic_stats().fails, 2);
}

TEST(ProxyNet, DnsBusyAndBodyBudget) {
  PROXY_NET_TEST();
  std::promise<void> inside, go;
  auto go_f = go.get_future().share();
  auto resolver = std::make_unique<HostResolver>(ResolverSettings{1, 300, 60, true}, [&](const std::string& h) {
    if (h == "slow.test") {
      inside.set_value();
      go_f.wait();
    }
    return system_lookup(h);
  });
  Engine e([](ProxyConstants& c) { c.SB_PROXY_MAX_BODY_TOTAL = 65536; }, std::move(resolver));
  auto slow = std::async(std::launch::async, [&] { return e.raw("GET http://slow.test/ HTTP/1.1\r\n\r\n"); });
  inside.get_future().wait();
  std::string reply = e.raw("GET http://origin.test:8080/ HTTP/1.1\r\n\r\n");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 502 DNS busy");
  go.set_value();
  std::string slow_reply = slow.get();
  EXPECT_EQ(slow_reply.substr(0, slow_reply.find("\r\n")), "HTTP/1.1 502 DNS failed");
  e.settle();
  auto ev = e.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].status, "DNS忙（解析队列满）");
  EXPECT_EQ(ev[0].detail, "GET origin.test:8080");

  ASSERT_TRUE(e.proxy->reserve_body(65536 - 10));  // other uploads hold nearly all of it
  reply = e.raw("POST http://origin.test:8080/ HTTP/1.1\r\nContent-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 503 Too many request bodies");
  e.proxy->release_body(65536 - 10);
  reply = e.raw("POST http://origin.test:8080/index.html HTTP/1.1\r\nHost: origin.test:8080\r\n"
                "Content-Length: 11\r\n\r\nhello world");
  EXPECT_EQ(reply.substr(0, 12), "HTTP/1.1 405");  // nginx refuses POST to a file: it got through
  e.settle();
  EXPECT_EQ(e.proxy->bodies_held(), 0);
}

TEST(ProxyNet, BlockPageForRestrictedHost) {
  PROXY_NET_TEST();
  int lookups = 0;
  auto resolver = std::make_unique<HostResolver>(ResolverSettings{}, [&](const std::string& h) {
    ++lookups;
    return system_lookup(h);
  });
  Engine e({}, std::move(resolver));
  e.restrict_to("origin.test example.org");
  CaptureOrigin watcher(net_.listen(netns::kPublicHost), CaptureOrigin::Mode::Reply);
  std::string target = "public.test:" + std::to_string(watcher.port());

  std::string page = block_page("public.test");
  EXPECT_EQ(SB_BLOCK_HTML.size(), 671u);
  EXPECT_EQ(page.size(), 665u + 11u);
  auto r = e.curl({"-i", "http://" + target + "/x"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out.substr(0, r.out.find("\r\n")), "HTTP/1.1 403 Forbidden");
  EXPECT_NE(r.out.find("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 676\r\nConnection: close\r\n\r\n"),
            std::string::npos);
  EXPECT_EQ(body_of(r.out), page);

  std::string head = e.raw("HEAD http://" + target + "/ HTTP/1.1\r\n\r\n");
  EXPECT_NE(head.find("Content-Length: 676"), std::string::npos);
  EXPECT_EQ(body_of(head), "");

  std::string tunnel = e.raw("CONNECT public.test:443 HTTP/1.1\r\nHost: public.test:443\r\n\r\n");
  EXPECT_EQ(tunnel, "HTTP/1.1 403 Forbidden\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: 676\r\n"
                    "Connection: close\r\n\r\n" + page);
  EXPECT_EQ(lookups, 0);
  EXPECT_EQ(watcher.connections(), 0);

  e.settle();
  auto ev = e.events();  // three refusals, reported once per student, host and 20 s
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "error");
  EXPECT_EQ(ev[0].detail, "请求 public.test");
  EXPECT_EQ(ev[0].status, "403 站点受限");
  EXPECT_EQ(e.row().status, "站点受限");
  EXPECT_EQ(e.row().reqs, 1);
  EXPECT_EQ(e.proxy->site_rules().snapshot().blocked, 3);
  EXPECT_EQ(e.proxy->traffic_stats().reqs, 0);

  // The escaped host in the page; an allowed site and a private host still pass.
  EXPECT_NE(block_page("a<b>&\"c'").find("被拦下的地址：a&lt;b&gt;&amp;&quot;c'<br>"), std::string::npos);
  EXPECT_EQ(e.curl({"http://origin.test:8080/index.html"}).out, "<html>hello from the origin</html>\n");
  EXPECT_EQ(e.curl({"http://10.9.0.2:8080/index.html"}).out, "<html>hello from the origin</html>\n");
}

TEST(ProxyNet, NoWayIntoTheTeachersMachine) {
  PROXY_NET_TEST();
  Engine e;
  proxytest::expect_no_way_into_the_teachers_machine(net_, e.port);
  // A refusal is an "error" event with the block page's status (once per student, host and
  // 20 s); only the three requests to other hosts were forwarded.
  e.settle();
  std::set<std::string> refused;
  for (const auto& ev : e.events())
    if (ev.kind == "error" && ev.status == "403 站点受限") refused.insert(ev.detail);
  for (const std::string host : {netns::kTeacherHost, "teacher.test", "fd09::1", "192.168.77.1", "localhost"})
    EXPECT_TRUE(refused.count("请求 " + host)) << host;
  EXPECT_EQ(e.proxy->traffic_stats().reqs, 3);
}

TEST(ProxyNet, ConnectTunnelRelaysAStream) {
  PROXY_NET_TEST();
  Engine e;
  std::string out = (e.dir / "got.bin").string();
  auto r = e.curl({"-p", "-o", out, "http://origin.test:8080/big.bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(slurp(out) == slurp(net_.file("big.bin")));
  e.settle();
  auto ev = e.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].kind, "tunnel");
  EXPECT_EQ(ev[0].detail, "隧道 origin.test:8080");
  EXPECT_EQ(ev[0].status, "已建立");
  EXPECT_EQ(ev[1].status, "已关闭·客户端断开");
  EXPECT_GT(ev[1].bytes, 4 << 20);
  TrafficStatsRecord t = e.proxy->traffic_stats();
  EXPECT_EQ(t.reqs, 1);
  EXPECT_EQ(t.bytes, ev[1].bytes);
  EXPECT_EQ(t.inflight["tunnel"], 0);
  EXPECT_EQ(e.row().reqs, 1);
  EXPECT_EQ(e.row().status, "客户端断开");
  EXPECT_EQ(e.row().target, "origin.test:8080");

  // The exact reply that opens a tunnel.
  auto s = net::connect_tcp("127.0.0.1", e.port, 5);
  s->send_all("CONNECT origin.test:8080 HTTP/1.1\r\n\r\n", 5);
  std::string got;
  s->recv_exact(got, 69, 5);
  EXPECT_EQ(got, "HTTP/1.1 200 Connection Established\r\nProxy-agent: classroom-proxy\r\n\r\n");
  EXPECT_TRUE(eventually([&] { return e.proxy->inflight_stats()["tunnel"] == 1; }));
  EXPECT_EQ(e.row().status, "隧道中");
  auto snap = e.proxy->student_snapshot();
  EXPECT_EQ(snap.at(0).conn, 1);
  s->close();

  // A public destination: port 443 only, by default.
  std::string refused = e.raw("CONNECT public.test:8443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(refused.substr(0, refused.find("\r\n")), "HTTP/1.1 403 Port not allowed");
  auto ok = e.raw("CONNECT public.test:443 HTTP/1.1\r\n\r\nGET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ok.substr(0, 35), "HTTP/1.1 200 Connection Established");
  EXPECT_NE(ok.find("hello from the origin"), std::string::npos);
  e.settle();
  ev = e.events();
  bool port_event = false;
  for (const auto& x : ev)
    if (x.status == "403 端口不允许") port_event = x.kind == "error" && x.detail == "隧道 public.test:8443";
  EXPECT_TRUE(port_event);
  EXPECT_EQ(e.proxy->site_rules().snapshot().blocked, 0);  // not a restricted site

  std::string empty = e.raw("CONNECT :443 HTTP/1.1\r\n\r\n");
  EXPECT_EQ(empty.substr(0, empty.find("\r\n")), "HTTP/1.1 400 Bad CONNECT request");
  ev = e.events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].detail, "CONNECT 目标为空");
}

TEST(ProxyNet, ConnectPortsSetting) {
  PROXY_NET_TEST();
  Engine e([](ProxyConstants& c) { c.SB_PROXY_CONNECT_PORTS = "8443, 443"; });
  auto ok = e.raw("CONNECT public.test:8443 HTTP/1.1\r\n\r\nGET /index.html HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ok.substr(0, 35), "HTTP/1.1 200 Connection Established");
  EXPECT_NE(ok.find("hello from the origin"), std::string::npos);
}

TEST(ProxyNet, TunnelsEndAtTheirLimits) {
  PROXY_NET_TEST();
  Engine e([](ProxyConstants& c) {
    c.SB_PROXY_TUNNEL_IDLE = 1;
    c.SB_PROXY_CONN_MAXLIFE = 2;
    c.SB_PROXY_RELAY_TICK = 0.1;
    c.SB_PROXY_VERBOSE = true;
  });
  auto tunnel_end = [&](const std::string& reason) {
    e.settle();
    for (const auto& x : e.events())
      if (x.kind == "tunnel" && x.status.rfind("已关闭·", 0) == 0) return x.status == "已关闭·" + reason;
    return false;
  };
  {
    CaptureOrigin silent(net_.listen(netns::kPrivateHost), CaptureOrigin::Mode::Silent);
    std::string reply = e.raw("CONNECT 10.9.0.2:" + std::to_string(silent.port()) + " HTTP/1.1\r\n\r\n", 20);
    EXPECT_EQ(reply.substr(0, 35), "HTTP/1.1 200 Connection Established");
    EXPECT_TRUE(tunnel_end("空闲超时"));
    EXPECT_GE(e.log.count_with("HTTPS隧道空闲超时，收回（多半是学生关了浏览器）"), 1);
  }
  {
    CaptureOrigin stream(net_.listen(netns::kPrivateHost), CaptureOrigin::Mode::Stream);
    std::string reply = e.raw("CONNECT 10.9.0.2:" + std::to_string(stream.port()) + " HTTP/1.1\r\n\r\n", 20);
    EXPECT_GT(reply.size(), 4096u);
    EXPECT_TRUE(tunnel_end("超寿命(2s)"));
  }
  {
    CaptureOrigin closing(net_.listen(netns::kPrivateHost), CaptureOrigin::Mode::SendAndClose, std::string(100, 'q'));
    std::string reply = e.raw("CONNECT 10.9.0.2:" + std::to_string(closing.port()) + " HTTP/1.1\r\n\r\n", 20);
    EXPECT_EQ(body_of(reply), std::string(100, 'q'));
    EXPECT_TRUE(tunnel_end("上游关闭"));
  }
  EXPECT_EQ(e.proxy->inflight_stats()["tunnel"], 0);
  EXPECT_EQ(e.proxy->traffic_stats().reqs, 3);
}

TEST(ProxyNet, StoppingWithOpenTunnels) {
  PROXY_NET_TEST();
  auto e = std::make_unique<Engine>();
  CaptureOrigin silent(net_.listen(netns::kPrivateHost), CaptureOrigin::Mode::Silent);
  auto s = net::connect_tcp("127.0.0.1", e->port, 5);
  s->send_all("CONNECT 10.9.0.2:" + std::to_string(silent.port()) + " HTTP/1.1\r\n\r\n", 5);
  std::string got;
  s->recv_exact(got, 69, 5);
  ASSERT_TRUE(eventually([&] { return e->proxy->inflight_stats()["tunnel"] == 1; }));
  e->proxy->stop();  // the tunnel outlives the listener
  EXPECT_EQ(e->proxy->inflight_stats()["tunnel"], 1);
  e.reset();  // the object goes: its connections are ended and waited for
  std::string rest;
  EXPECT_FALSE(s->recv_until_close(rest, 1024, 5));
}

// Idle tunnels at the connection cap make room for new requests (see eviction_scenario.h).
TEST(ProxyNet, AtTheCapTheConnectionsQuietLongestMakeRoom) {
  PROXY_NET_TEST();
  set_max_conn(5);  // raised to its floor, 16
  proxytest::LogSink log;
  EngineOptions o;
  o.caps = ThreadedHTTPProxyServer::Caps::from_constants();
  testsupport::TempDir dir;
  TeacherProxyServer proxy(log.fn(), std::nullopt, (dir / "rules.json").string(), o);
  ASSERT_TRUE(proxy.start("127.0.0.1", 0));
  proxytest::ProxyUnderTest t;
  t.port = proxy.listening_port();
  t.quota = [&](const char* key) { return proxy.traffic_stats().quota.to_json().value(key, std::int64_t{-1}); };
  t.lines_with = [&](const std::string& text) { return log.count_with(text); };
  proxytest::run_eviction_scenario(t, net_);
  // The closed tunnels' events say why they ended.
  int closed_for_room = 0;
  EXPECT_TRUE(eventually([&] {
    for (const auto& ev : proxy.drain_events(1000))
      if (ev.kind == "tunnel" && ev.status == "已关闭·空闲让位") ++closed_for_room;
    return closed_for_room == 2;
  })) << closed_for_room;
}

// At the cap a connection counts as quiet only while nothing of it is under way: a plain
// request whose origin takes long to answer (a long poll), and a tunnel whose student reads
// nothing while its origin has data for it, are never closed to make room, even though their
// last bytes are older than those of idle tunnels; the idle tunnel quiet longest is.
TEST(ProxyNet, BusyConnectionsAreNeverTakenForQuietOnes) {
  PROXY_NET_TEST();
  constexpr int kCap = 16;
  proxytest::LogSink log;
  EngineOptions o;
  o.caps = ThreadedHTTPProxyServer::Caps{[] { return kCap; }, [] { return 48; }};
  o.evict_quiet = std::chrono::milliseconds(300);
  o.wait_at_cap = std::chrono::seconds(60);
  testsupport::TempDir dir;
  TeacherProxyServer proxy(log.fn(), std::nullopt, (dir / "rules.json").string(), o);
  ASSERT_TRUE(proxy.start("127.0.0.1", 0));
  const int port = proxy.listening_port();
  auto quota = [&] { return proxy.traffic_stats().quota; };

  proxytest::EchoOrigin echo(net_.listen(netns::kPrivateHost));
  proxytest::ThreadedOrigin slow(net_.listen(netns::kPrivateHost), [](net::Socket& s, proxytest::ThreadedOrigin& o) {
    if (o.read_head(s).empty()) return;
    o.wait_released();
    s.send_all("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nlate", 5);
  });
  std::atomic<bool> flood_blocked{false};
  proxytest::ThreadedOrigin flood(net_.listen(netns::kPrivateHost), [&](net::Socket& s, proxytest::ThreadedOrigin& o) {
    // Sends until the proxy takes no more (it stops reading when its student does), then waits.
    std::string block(65536, 'f');
    while (!o.stopping()) {
      ssize_t n = ::send(s.fd(), block.data(), block.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return;
      if (n > 0) continue;
      flood_blocked = true;
      pollfd p{s.fd(), POLLOUT, 0};
      ::poll(&p, 1, 50);
    }
  });

  std::vector<net::Socket> idle;
  for (int i = 0; i < kCap - 2; ++i) {
    idle.push_back(proxytest::open_tunnel(port, "127.0.0.1" + std::to_string(i % 4 + 1), echo.port()));
    ASSERT_TRUE(idle.back().valid()) << "tunnel " << i;
  }
  // The long poll: its request has reached the origin, which answers only when released.
  net::Socket poll_conn = proxytest::connect_proxy(port, "127.0.0.30");
  const std::string slow_target = std::string(netns::kPrivateHost) + ":" + std::to_string(slow.port());
  poll_conn.send_all("GET http://" + slow_target + "/wait HTTP/1.1\r\nHost: " + slow_target + "\r\n\r\n", 5);
  ASSERT_TRUE(eventually([&] { return slow.requests() == 1; }));
  // The tunnel whose student reads nothing: it has stopped moving data.
  net::Socket stalled = proxytest::open_tunnel(port, "127.0.0.31", flood.port());
  ASSERT_TRUE(stalled.valid());
  ASSERT_TRUE(eventually([&] { return flood_blocked.load(); }));
  // Only now does each idle tunnel move a byte, the first one first.
  for (auto& t : idle) ASSERT_TRUE(proxytest::ping(t));
  ASSERT_TRUE(eventually([&] { return quota().active == kCap; }));

  // Two new connections: the idle tunnels quiet longest make room for them, once quiet long
  // enough; until then the new ones wait.
  net::Socket fresh_tunnel = proxytest::open_tunnel(port, "127.0.0.40", echo.port());
  ASSERT_TRUE(fresh_tunnel.valid());
  EXPECT_TRUE(proxytest::ping(fresh_tunnel));
  EXPECT_TRUE(proxytest::closed_by_proxy(idle[0]));
  {
    net::Socket fresh = proxytest::connect_proxy(port, "127.0.0.41");
    fresh.send_all("GET http://origin.test:8080/index.html HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n", 5);
    std::string reply;
    fresh.recv_until_close(reply, 1 << 20, 20);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  }
  EXPECT_TRUE(proxytest::closed_by_proxy(idle[1]));
  for (std::size_t i = 2; i < idle.size(); ++i) EXPECT_TRUE(proxytest::ping(idle[i])) << "tunnel " << i << " was closed";
  QuotaStatsRecord q = quota();
  EXPECT_EQ(q.evicted, 2);
  EXPECT_EQ(q.refused, 0);

  // The two busy ones are whole: the long poll gets its answer, the tunnel its data.
  slow.release();
  std::string reply;
  poll_conn.recv_until_close(reply, 1 << 20, 10);
  EXPECT_EQ(reply, "HTTP/1.1 200 OK\r\nContent-Length: 4\r\nConnection: close\r\n\r\nlate");
  // Far more than the sockets' buffers hold: the tunnel still runs.
  std::string got;
  EXPECT_FALSE(stalled.recv_exact(got, 16 << 20, 10));
  EXPECT_EQ(got.size(), std::size_t{16} << 20);
  EXPECT_EQ(got.find_first_not_of('f'), std::string::npos);
}

// A browser opens its next connection as soon as it has a reply, before it closes the one of
// that reply, and however long the origin keeps its own connection open. The proxy ends the
// client's connection with each reply, so the reply says so ("Connection: close", none of the
// origin's keep-alive fields), and the connection's slot is free by the time its last byte
// arrives: a machine at its own cap is never refused its next connection for a finished one.
TEST(ProxyNet, ABrowsersNextConnectionFindsTheSlotOfAFinishedReplyFree) {
  PROXY_NET_TEST();
  proxytest::LogSink log;
  EngineOptions o;
  o.caps = ThreadedHTTPProxyServer::Caps{[] { return 600; }, [] { return 4; }};
  testsupport::TempDir dir;
  TeacherProxyServer proxy(log.fn(), std::nullopt, (dir / "rules.json").string(), o);
  ASSERT_TRUE(proxy.start("127.0.0.1", 0));
  const int port = proxy.listening_port();
  // A keep-alive origin: it answers and keeps its connection open.
  proxytest::ThreadedOrigin keep(net_.listen(netns::kPrivateHost), [](net::Socket& s, proxytest::ThreadedOrigin& o) {
    std::string head = o.read_head(s);
    if (head.empty()) return;
    std::string path = head.substr(head.find(' ') + 1);
    path = path.substr(0, path.find(' '));
    const char* ka = "Connection: keep-alive\r\nKeep-Alive: timeout=60\r\n";
    if (path == "/len") s.send_all(std::string("HTTP/1.1 200 OK\r\n") + ka + "Content-Length: 5\r\n\r\nhello", 5);
    if (path == "/chunked")
      s.send_all(std::string("HTTP/1.1 200 OK\r\n") + ka + "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", 5);
    if (path == "/head") s.send_all(std::string("HTTP/1.1 200 OK\r\n") + ka + "Content-Length: 1000\r\n\r\n", 5);
    if (path == "/304") s.send_all(std::string("HTTP/1.1 304 Not Modified\r\n") + ka + "\r\n", 5);
    o.hold(s);
  });
  const std::string hp = std::string(netns::kPrivateHost) + ":" + std::to_string(keep.port());
  struct Case {
    std::string method, path, reply;
  } cases[] = {
      {"GET", "/len", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
      {"GET", "/chunked",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n0\r\n\r\n"},
      {"HEAD", "/head", "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n"},
      {"GET", "/304", "HTTP/1.1 304 Not Modified\r\nConnection: close\r\n\r\n"},
      {"GET", "/len", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello"},
  };
  // Four requests from one machine, its whole cap; each reply read to its end, the
  // connections left open as a browser leaves them for a moment. Then a fifth.
  std::vector<net::Socket> conns;
  for (const auto& c : cases) {
    conns.push_back(proxytest::connect_proxy(port, "127.0.0.50"));
    conns.back().send_all(c.method + " http://" + hp + c.path + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n", 5);
    std::string got;
    EXPECT_FALSE(conns.back().recv_exact(got, c.reply.size(), 10)) << c.path;
    EXPECT_EQ(got, c.reply);
  }
  // Each connection is ended by the proxy, with nothing after its reply.
  for (auto& s : conns) {
    std::string rest;
    EXPECT_FALSE(s.recv_until_close(rest, 1024, 10));
    EXPECT_EQ(rest, "");
  }
  QuotaStatsRecord q = *proxy.quota_stats();
  EXPECT_EQ(q.refused, 0);
  EXPECT_TRUE(eventually([&] { return proxy.quota_stats()->active == 0; }));
  // (Each request's event follows its count.)
  EXPECT_TRUE(eventually([&] { return proxy.traffic_stats().reqs == 5 && proxy.inflight_stats()["http"] == 0; }));
  std::multiset<std::string> statuses;
  for (const auto& ev : proxy.drain_events(100)) statuses.insert(ev.status);
  EXPECT_EQ(statuses, (std::multiset<std::string>{"200", "200", "200", "200", "304"}));
}
