// The connection-limited server: real connections on 127.0.0.1, one thread each, the two
// caps with their counters, the error summary cadence, a thread that cannot start, and
// threads that wait for the next connection.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <set>
#include <thread>

#include "net/socket.h"
#include "proxy/connection_server.h"
#include "proxy_test_support.h"

using namespace proxy;
using proxytest::eventually;

namespace {

// Greets each connection, then holds it until released.
struct HoldingHandler : ConnectionHandler {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  std::set<std::thread::id> threads;
  void handle(ClientConnection& c) override {
    {
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
    }
    c.sock.send_all("hello " + c.ip + "\n", 5);
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return released; });
  }
  void release() {
    std::lock_guard<std::mutex> g(mu);
    released = true;
    cv.notify_all();
  }
};

// Greets each connection and ends it.
struct GreetingHandler : ConnectionHandler {
  std::mutex mu;
  std::set<std::thread::id> threads;
  void handle(ClientConnection& c) override {
    {
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
    }
    c.sock.send_all("hello " + c.ip + "\n", 5);
  }
};

// Greets each connection, then echoes what comes until the client closes. Each reply counts
// as activity, noted before it is sent (so the client's order of replies is the order of the
// server's notes).
struct EchoHandler : ConnectionHandler {
  std::atomic<int> evicted_seen{0};
  void handle(ClientConnection& c) override {
    c.touch();
    c.sock.send_all("hello " + c.ip + "\n", 5);
    std::string chunk;
    while (!c.sock.recv_some(chunk, 256, 30)) {
      c.touch();
      c.sock.send_all(chunk, 5);
    }
    if (c.evicted()) ++evicted_seen;
  }
};

struct Running {
  std::shared_ptr<ThreadedHTTPProxyServer> server;
  std::thread loop;
  explicit Running(std::shared_ptr<ThreadedHTTPProxyServer> s) : server(std::move(s)) {
    loop = std::thread([this] { server->serve_forever(); });
  }
  ~Running() {
    server->shutdown();
    loop.join();
    server->server_close();
    server->shutdown_connections();
    server->wait_connections_done(10);
  }
};

// What the server sent first: its greeting, or "" when it closed at once.
std::string first_words(net::Socket& s) {
  std::string got;
  s.recv_some(got, 256, 5);
  return got;
}

net::Socket connect_from(const std::string& bind_ip, int port) {
  auto s = net::connect_tcp("127.0.0.1", port, 5, nullptr, bind_ip);
  EXPECT_TRUE(s);
  return s ? std::move(*s) : net::Socket();
}

}  // namespace

TEST(ConnectionServer, ServesEachConnectionOnItsOwnThread) {
  auto handler = std::make_shared<HoldingHandler>();
  Running r(ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 600; }, [] { return 48; }}));
  int port = r.server->listening_port();
  ASSERT_GT(port, 0);
  std::vector<net::Socket> clients;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(connect_from("", port));
    EXPECT_EQ(first_words(clients.back()), "hello 127.0.0.1\n");  // all six held at once
  }
  {
    std::lock_guard<std::mutex> g(handler->mu);
    EXPECT_EQ(handler->threads.size(), 6u);
  }
  EXPECT_EQ(r.server->quota_stats().active, 6);
  handler->release();
  std::string rest;
  EXPECT_FALSE(clients[0].recv_until_close(rest, 100, 5));  // shut down and closed after the handler
  EXPECT_TRUE(eventually([&] { return r.server->quota_stats().served == 6; }));
}

TEST(ConnectionServer, CapsRefuseCleanlyAndCount) {
  auto handler = std::make_shared<HoldingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 3; }, [] { return 2; }});
  server->thread_linger = std::chrono::milliseconds(200);
  Running r(server);
  int port = r.server->listening_port();
  auto a1 = connect_from("127.0.0.2", port), a2 = connect_from("127.0.0.2", port);
  EXPECT_EQ(first_words(a1), "hello 127.0.0.2\n");
  EXPECT_EQ(first_words(a2), "hello 127.0.0.2\n");
  auto a3 = connect_from("127.0.0.2", port);  // over the per-address cap
  EXPECT_EQ(first_words(a3), "");
  auto b1 = connect_from("127.0.0.3", port);  // another address still gets in
  EXPECT_EQ(first_words(b1), "hello 127.0.0.3\n");
  auto c1 = connect_from("127.0.0.4", port);  // over the whole-server cap
  EXPECT_EQ(first_words(c1), "");

  QuotaStatsRecord q = r.server->quota_stats();
  EXPECT_EQ(q.active, 3);
  EXPECT_EQ(q.peak, 3);
  EXPECT_EQ(q.refused, 2);
  EXPECT_EQ(q.ips, 2);
  EXPECT_EQ(q.served, 0);
  auto by_ip = r.server->active_by_ip();
  EXPECT_EQ(by_ip, (std::map<std::string, std::int64_t>{{"127.0.0.2", 2}, {"127.0.0.3", 1}}));

  handler->release();
  EXPECT_TRUE(eventually([&] { return r.server->quota_stats().served == 3; }));
  q = r.server->quota_stats();
  EXPECT_EQ(q.active, 0);
  EXPECT_EQ(q.ips, 0);
  EXPECT_EQ(q.peak, 3);
  EXPECT_TRUE(r.server->active_by_ip().empty());
  EXPECT_TRUE(eventually([&] { return r.server->threads_alive() == 0; }));  // none left behind
}

bool echoes(net::Socket& s) {
  std::string got;
  return !s.send_all("x", 5) && !s.recv_some(got, 1, 5) && got == "x";
}

// At the whole-server cap the connection whose last byte is oldest gives its slot to the new
// one; the per-address cap still refuses, and with none quiet long enough so does the cap.
TEST(ConnectionServer, AtTheCapTheConnectionQuietLongestMakesRoom) {
  auto handler = std::make_shared<EchoHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 4; }, [] { return 2; }});
  server->evict_quiet = std::chrono::milliseconds(0);  // every connection qualifies: the order decides
  std::mutex notes_mu;
  std::vector<EvictionNote> notes;
  server->on_evict = [&](const EvictionNote& n) {
    std::lock_guard<std::mutex> g(notes_mu);
    notes.push_back(n);
  };
  Running r(server);
  int port = server->listening_port();
  std::vector<net::Socket> c;  // a and b from .2, c and d from .3
  for (const char* ip : {"127.0.0.2", "127.0.0.2", "127.0.0.3", "127.0.0.3"}) {
    c.push_back(connect_from(ip, port));
    EXPECT_EQ(first_words(c.back()), std::string("hello ") + ip + "\n");
  }
  // Last bytes in the order c, d, b, a: c is the one quiet longest, then d.
  for (int i : {3, 1, 0}) ASSERT_TRUE(echoes(c[i]));
  auto e = connect_from("127.0.0.4", port);
  EXPECT_EQ(first_words(e), "hello 127.0.0.4\n");
  std::string rest;
  EXPECT_FALSE(c[2].recv_until_close(rest, 100, 5));  // closed by the server
  auto f = connect_from("127.0.0.5", port);
  EXPECT_EQ(first_words(f), "hello 127.0.0.5\n");
  EXPECT_FALSE(c[3].recv_until_close(rest, 100, 5));
  for (int i : {0, 1}) EXPECT_TRUE(echoes(c[i]));
  EXPECT_TRUE(echoes(e));
  // An address at its own cap is refused, even with quiet connections about.
  auto g1 = connect_from("127.0.0.2", port);
  EXPECT_EQ(first_words(g1), "");

  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.active, 4);
  EXPECT_EQ(q.evicted, 2);
  EXPECT_EQ(q.refused, 1);
  EXPECT_EQ(server->active_by_ip(),
            (std::map<std::string, std::int64_t>{{"127.0.0.2", 2}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}));
  {
    std::lock_guard<std::mutex> g(notes_mu);
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0].ip, "127.0.0.3");
    EXPECT_EQ(notes[0].active, 4);
    EXPECT_EQ(notes[0].cap, 4);
  }
  ASSERT_TRUE(server->last_eviction());
  EXPECT_EQ(server->last_eviction()->ip, "127.0.0.3");
  EXPECT_TRUE(eventually([&] { return handler->evicted_seen == 2; }));
  // The closed connections' threads end without giving back a slot twice.
  for (int i : {0, 1}) c[i].close();
  e.close();
  f.close();
  EXPECT_TRUE(eventually([&] { return server->quota_stats().served == 6; }));
  EXPECT_EQ(server->quota_stats().active, 0);
  EXPECT_TRUE(server->active_by_ip().empty());
}

TEST(ConnectionServer, AtTheCapNothingQuietLongEnoughMeansRefused) {
  auto handler = std::make_shared<EchoHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 2; }, [] { return 48; }});
  server->evict_quiet = std::chrono::hours(1);
  Running r(server);
  int port = server->listening_port();
  auto a = connect_from("127.0.0.2", port), b = connect_from("127.0.0.3", port);
  EXPECT_EQ(first_words(a), "hello 127.0.0.2\n");
  EXPECT_EQ(first_words(b), "hello 127.0.0.3\n");
  auto late = connect_from("127.0.0.4", port);
  EXPECT_EQ(first_words(late), "");
  EXPECT_TRUE(echoes(a));
  EXPECT_TRUE(echoes(b));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.refused, 1);
  EXPECT_EQ(q.evicted, 0);
  EXPECT_FALSE(server->last_eviction());
}

TEST(ConnectionServer, EvictionLineAtMostEveryTwentySeconds) {
  EXPECT_EQ(eviction_line({600, 600, "10.0.0.5"}), "[代理服务] 连接已满（600/600），关闭空闲最久的连接 10.0.0.5");
  EvictionLineGate gate;
  EXPECT_TRUE(gate.pass(1000));
  EXPECT_FALSE(gate.pass(1001));
  EXPECT_FALSE(gate.pass(1019.9));
  EXPECT_TRUE(gate.pass(1020));
  EXPECT_FALSE(gate.pass(1030));
}

TEST(ConnectionServer, ErrorSummaryCadence) {
  auto handler = std::make_shared<HoldingHandler>();
  auto s = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler);
  proxytest::LogSink log;
  s->logger = log.fn();
  std::runtime_error boom("boom");
  for (int i = 0; i < 400; ++i) s->handle_error("", &boom);
  auto lines = log.take();
  ASSERT_EQ(lines.size(), 5u);  // errors 1, 2, 3, 200 and 400
  EXPECT_EQ(lines[0], "代理连接异常（累计第 1 次，中间的在统计里汇总）来自 ?: Error: boom");
  EXPECT_NE(lines[3].find("累计第 200 次"), std::string::npos);
  EXPECT_NE(lines[4].find("累计第 400 次"), std::string::npos);
  EXPECT_EQ(s->quota_stats().errors, 400);
  s->verbose = true;
  s->handle_error("10.0.0.9", &boom);
  EXPECT_TRUE(log.take().empty());
  EXPECT_EQ(s->quota_stats().errors, 401);
}

TEST(ConnectionServer, ThreadThatCannotStart) {
  auto handler = std::make_shared<HoldingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 16; }, [] { return 4; }});
  proxytest::LogSink log;
  server->logger = log.fn();
  server->fail_thread_start = [] { return true; };
  Running r(server);
  auto c = connect_from("", server->listening_port());
  EXPECT_EQ(first_words(c), "");
  EXPECT_TRUE(eventually([&] { return server->quota_stats().errors == 1; }));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.active, 0);
  EXPECT_EQ(q.served, 0);
  EXPECT_EQ(q.ips, 0);
  EXPECT_EQ(log.count_with("can't start new thread"), 1);
}

TEST(ConnectionServer, AThreadThatServedTakesTheNextConnection) {
  auto handler = std::make_shared<GreetingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 16; }, [] { return 4; }});
  std::atomic<bool> fail{false};
  server->fail_thread_start = [&fail] { return fail.load(); };
  server->thread_linger = std::chrono::milliseconds(300);
  Running r(server);
  int port = server->listening_port();
  auto c1 = connect_from("", port);
  EXPECT_EQ(first_words(c1), "hello 127.0.0.1\n");
  c1.close();
  ASSERT_TRUE(eventually([&] { return server->threads_waiting() == 1 && server->quota_stats().served == 1; }));

  fail = true;  // no thread can start now: the waiting one serves the next connection
  auto c2 = connect_from("127.0.0.2", port);
  EXPECT_EQ(first_words(c2), "hello 127.0.0.2\n");
  c2.close();
  EXPECT_TRUE(eventually([&] { return server->quota_stats().served == 2; }));
  {
    std::lock_guard<std::mutex> g(handler->mu);
    EXPECT_EQ(handler->threads.size(), 1u);
  }
  EXPECT_EQ(server->quota_stats().errors, 0);

  // Past its linger the thread has ended, and the next connection needs a new one.
  ASSERT_TRUE(eventually([&] { return server->threads_alive() == 0; }));
  auto c3 = connect_from("", port);
  EXPECT_EQ(first_words(c3), "");
  EXPECT_TRUE(eventually([&] { return server->quota_stats().errors == 1; }));
  EXPECT_EQ(server->quota_stats().active, 0);
}

// Far more connections at once than threads are ready: threads are started for all of them
// while the accepting threads go on accepting.
TEST(ConnectionServer, ABurstIsServedWholeEachOnItsOwnThread) {
  auto handler = std::make_shared<HoldingHandler>();
  Running r(ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 600; }, [] { return 1000; }}));
  int port = r.server->listening_port();
  std::vector<net::Socket> clients;
  for (int i = 0; i < 120; ++i) clients.push_back(connect_from("", port));
  for (auto& c : clients) EXPECT_EQ(first_words(c), "hello 127.0.0.1\n");
  EXPECT_EQ(r.server->quota_stats().active, 120);
  {
    std::lock_guard<std::mutex> g(handler->mu);
    EXPECT_EQ(handler->threads.size(), 120u);
  }
  handler->release();
  clients.clear();
  EXPECT_TRUE(eventually([&] { return r.server->quota_stats().served == 120; }));
  EXPECT_EQ(r.server->quota_stats().refused, 0);
}

TEST(ConnectionServer, StoppingEndsTheWaitingThreads) {
  auto handler = std::make_shared<GreetingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler);  // threads wait 30 s
  std::thread loop([&] { server->serve_forever(); });
  auto c = connect_from("", server->listening_port());
  EXPECT_EQ(first_words(c), "hello 127.0.0.1\n");
  c.close();
  ASSERT_TRUE(eventually([&] { return server->threads_waiting() == 1; }));
  server->shutdown();
  loop.join();
  server->server_close();
  EXPECT_TRUE(server->wait_connections_done(2));
  EXPECT_EQ(server->threads_alive(), 0);
}

TEST(ConnectionServer, BindFailureAndStop) {
  auto handler = std::make_shared<HoldingHandler>();
  auto s = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler);
  int port = s->listening_port();
  EXPECT_THROW(ThreadedHTTPProxyServer::create("127.0.0.1", port, handler), std::exception);
  EXPECT_THROW(ThreadedHTTPProxyServer::create("127.0.0.1", 70000, handler), std::exception);
  {
    Running r(s);
  }
  EXPECT_FALSE(net::connect_tcp("127.0.0.1", port, 2));  // the listener is closed
}
