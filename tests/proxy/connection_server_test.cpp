// The connection-limited server: real connections on 127.0.0.1, one thread each, the two
// caps with their counters, waiting at the whole-server cap and the closing of quiet
// connections to make room, the error summary cadence, a thread that cannot start, and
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

// Handlers wait on it until the test opens it.
struct Latch {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void release() {
    std::lock_guard<std::mutex> g(mu);
    open = true;
    cv.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> g(mu);
    cv.wait(g, [&] { return open; });
  }
};

// Greets each connection, then holds it until released.
struct HoldingHandler : ConnectionHandler {
  std::mutex mu;
  std::set<std::thread::id> threads;
  Latch latch;
  void handle(ClientConnection& c) override {
    {
      std::lock_guard<std::mutex> g(mu);
      threads.insert(std::this_thread::get_id());
    }
    c.sock.send_all("hello " + c.ip + "\n", 5);
    latch.wait();
  }
  void release() { latch.release(); }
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

// Greets each connection and keeps it busy (a request of it awaits its reply) until the test
// lets it go quiet; then reads until the client or the server ends it.
struct BusyHandler : ConnectionHandler {
  std::mutex mu;
  std::condition_variable cv;
  std::set<int> quiet;  // client ports let go quiet
  bool all_quiet = false;
  std::atomic<int> evicted_seen{0};
  void handle(ClientConnection& c) override {
    {
      ClientConnection::Busy busy(&c);
      c.sock.send_all("hello " + c.ip + "\n", 5);
      std::unique_lock<std::mutex> g(mu);
      cv.wait(g, [&] { return all_quiet || quiet.count(c.port) > 0; });
    }
    std::string chunk;
    while (!c.sock.recv_some(chunk, 256, 30)) {
    }
    if (c.evicted()) ++evicted_seen;
  }
  void let_go(const net::Socket& client) {
    std::lock_guard<std::mutex> g(mu);
    quiet.insert(client.local_port());
    cv.notify_all();
  }
  void let_all_go() {
    std::lock_guard<std::mutex> g(mu);
    all_quiet = true;
    cv.notify_all();
  }
};

// Greets each connection and echoes what comes; "end" makes the connection one that is
// ending (as a tunnel whose relay is over), which it answers and then holds until released.
struct EndingHandler : ConnectionHandler {
  Latch latch;
  void handle(ClientConnection& c) override {
    c.touch();
    c.sock.send_all("hello " + c.ip + "\n", 5);
    std::string chunk;
    while (!c.sock.recv_some(chunk, 256, 30)) {
      c.touch();
      if (chunk == "end") {
        c.mark_ending();
        c.sock.send_all("ending\n", 5);
        latch.wait();
        return;
      }
      c.sock.send_all(chunk, 5);
    }
  }
  void release() { latch.release(); }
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

// A running server with the given caps whose connections stay busy until let go (all of them
// at the end), connections waiting at its cap for as long as a test runs.
struct BusyAtCap {
  std::shared_ptr<BusyHandler> handler = std::make_shared<BusyHandler>();
  std::shared_ptr<ThreadedHTTPProxyServer> server;
  std::unique_ptr<Running> running;
  int port = 0;
  std::vector<net::Socket> held;

  BusyAtCap(std::int64_t max_conn, std::int64_t max_per_ip, std::chrono::milliseconds quiet) {
    server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler,
                                             {[max_conn] { return max_conn; }, [max_per_ip] { return max_per_ip; }});
    server->evict_quiet = quiet;
    server->wait_at_cap = std::chrono::hours(1);
    running = std::make_unique<Running>(server);
    port = server->listening_port();
  }
  ~BusyAtCap() { handler->let_all_go(); }

  // `n` connections greeted, `per_addr` from each address from 127.0.0.2 on.
  bool fill(int n, int per_addr) {
    for (int i = 0; i < n; ++i) {
      const std::string ip = "127.0.0." + std::to_string(2 + i / per_addr);
      held.push_back(connect_from(ip, port));
      if (first_words(held.back()) != "hello " + ip + "\n") return false;
    }
    return true;
  }
};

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

// Over either cap a connection waits, and is closed (and counted as refused) once it has
// waited its bound; meanwhile another address still gets in.
TEST(ConnectionServer, CapsRefuseCleanlyAndCount) {
  auto handler = std::make_shared<HoldingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 3; }, [] { return 2; }});
  server->thread_linger = std::chrono::milliseconds(200);
  server->evict_quiet = std::chrono::hours(1);
  server->wait_at_cap = std::chrono::milliseconds(300);
  Running r(server);
  int port = r.server->listening_port();
  auto a1 = connect_from("127.0.0.2", port), a2 = connect_from("127.0.0.2", port);
  EXPECT_EQ(first_words(a1), "hello 127.0.0.2\n");
  EXPECT_EQ(first_words(a2), "hello 127.0.0.2\n");
  auto a3 = connect_from("127.0.0.2", port);  // over the per-address cap: it waits, then is closed
  EXPECT_TRUE(eventually([&] { return r.server->quota_stats().waited == 1; }));
  EXPECT_EQ(first_words(a3), "");
  auto b1 = connect_from("127.0.0.3", port);  // another address still gets in
  EXPECT_EQ(first_words(b1), "hello 127.0.0.3\n");
  auto c1 = connect_from("127.0.0.4", port);  // over the whole-server cap: the same
  EXPECT_TRUE(eventually([&] { return r.server->quota_stats().waited == 2; }));
  EXPECT_EQ(first_words(c1), "");

  QuotaStatsRecord q = r.server->quota_stats();
  EXPECT_EQ(q.active, 3);
  EXPECT_EQ(q.peak, 3);
  EXPECT_EQ(q.refused, 2);
  EXPECT_EQ(q.waited, 2);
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
// one; at an address's own cap, the oldest of that address's own.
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
  // An address at its own cap: its own connection quiet longest (a) makes room, though f's
  // last byte is older.
  auto g1 = connect_from("127.0.0.2", port);
  EXPECT_EQ(first_words(g1), "hello 127.0.0.2\n");
  EXPECT_FALSE(c[0].recv_until_close(rest, 100, 5));
  EXPECT_TRUE(echoes(c[1]));
  EXPECT_TRUE(echoes(e));

  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.active, 4);
  EXPECT_EQ(q.evicted, 3);
  EXPECT_EQ(q.refused, 0);
  EXPECT_EQ(server->active_by_ip(),
            (std::map<std::string, std::int64_t>{{"127.0.0.2", 2}, {"127.0.0.4", 1}, {"127.0.0.5", 1}}));
  {
    std::lock_guard<std::mutex> g(notes_mu);
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[0].ip, "127.0.0.3");
    EXPECT_EQ(notes[0].active, 4);
    EXPECT_EQ(notes[0].cap, 4);
    EXPECT_EQ(notes[2].ip, "127.0.0.2");  // at its own cap: its own count and cap
    EXPECT_EQ(notes[2].active, 2);
    EXPECT_EQ(notes[2].cap, 2);
  }
  ASSERT_TRUE(server->last_eviction());
  EXPECT_EQ(server->last_eviction()->ip, "127.0.0.2");
  EXPECT_TRUE(eventually([&] { return handler->evicted_seen == 3; }));
  // The closed connections' threads end without giving back a slot twice.
  for (auto* s : {&c[1], &e, &f, &g1}) s->close();
  EXPECT_TRUE(eventually([&] { return server->quota_stats().served == 7; }));
  EXPECT_EQ(server->quota_stats().active, 0);
  EXPECT_TRUE(server->active_by_ip().empty());
}

// At the whole-server cap with nothing quiet a new connection waits, with no thread, and counts
// toward its address's connections (a slot's worth and as many more waiting, then refused);
// each connection that ends lets in the one waiting longest that its address's cap allows.
TEST(ConnectionServer, AtTheCapWithNothingQuietANewConnectionWaitsForASlot) {
  BusyAtCap at_cap(16, 2, std::chrono::hours(1));  // none becomes quiet: only an end frees a slot
  auto& [handler, server, running, port, held] = at_cap;
  ASSERT_TRUE(at_cap.fill(16, 2));  // two from each of 127.0.0.2 … 9
  auto w1 = connect_from("127.0.0.10", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 1; }));
  std::vector<net::Socket> w;  // w[0] … w[3] from .10, in arrival order
  w.push_back(std::move(w1));
  for (int i = 1; i < 4; ++i) {
    w.push_back(connect_from("127.0.0.10", port));
    ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == i + 1; }));
  }
  auto over = connect_from("127.0.0.10", port);  // twice its cap waiting: refused at once
  ASSERT_TRUE(eventually([&] { return server->quota_stats().refused == 1; }));
  EXPECT_EQ(first_words(over), "");
  auto w3 = connect_from("127.0.0.11", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 5; }));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.active, 16);
  EXPECT_EQ(q.refused, 1);
  EXPECT_EQ(q.evicted, 0);
  auto by_ip = server->active_by_ip();
  EXPECT_EQ(by_ip["127.0.0.10"], 4);
  EXPECT_EQ(by_ip["127.0.0.11"], 1);
  EXPECT_EQ(server->threads_alive(), 16);  // none for the waiting ones

  // Each end frees one slot, for the one waiting longest.
  auto end = [&](net::Socket& c) {
    handler->let_go(c);
    c.close();
  };
  end(held[0]);
  EXPECT_EQ(first_words(w[0]), "hello 127.0.0.10\n");
  end(held[1]);
  EXPECT_EQ(first_words(w[1]), "hello 127.0.0.10\n");
  end(held[2]);  // .10 holds its cap now: .11's connection is next
  EXPECT_EQ(first_words(w3), "hello 127.0.0.11\n");
  q = server->quota_stats();
  EXPECT_EQ(q.active, 16);
  EXPECT_EQ(q.refused, 1);  // only the connection closed
  EXPECT_EQ(q.waited, 5);
  EXPECT_EQ(q.evicted, 0);
  EXPECT_EQ(q.peak, 16);
}

// A machine at its cap with connections it has closed while they waited is not refused for
// them: those are let go, and its new connection waits in their place.
TEST(ConnectionServer, WaitingConnectionsAMachineClosedNoLongerCountTowardItsCap) {
  BusyAtCap at_cap(16, 2, std::chrono::hours(1));
  auto& [handler, server, running, port, held] = at_cap;
  ASSERT_TRUE(at_cap.fill(16, 2));
  auto w1 = connect_from("127.0.0.10", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 1; }));
  auto w2 = connect_from("127.0.0.10", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 2; }));
  w1.close();  // given up
  auto w3 = connect_from("127.0.0.10", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 3; }));
  EXPECT_EQ(server->quota_stats().refused, 0);
  EXPECT_EQ(server->active_by_ip()["127.0.0.10"], 2);

  auto end = [&](net::Socket& c) {
    handler->let_go(c);
    c.close();
  };
  end(held[0]);
  EXPECT_EQ(first_words(w2), "hello 127.0.0.10\n");
  end(held[1]);
  EXPECT_EQ(first_words(w3), "hello 127.0.0.10\n");
  EXPECT_EQ(server->quota_stats().refused, 0);
}

// A machine over its own cap waits, with no thread, while other machines are served: until
// one of its connections ends, or is quiet and closed for it. Past its cap's worth waiting, a
// new one is refused.
TEST(ConnectionServer, AMachineOverItsOwnCapWaitsForOneOfItsOwnConnections) {
  BusyAtCap at_cap(16, 2, std::chrono::milliseconds(200));
  auto& [handler, server, running, port, held] = at_cap;
  ASSERT_TRUE(at_cap.fill(2, 2));  // 127.0.0.2 at its cap, the class far from its own
  auto w1 = connect_from("127.0.0.2", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 1; }));
  auto other = connect_from("127.0.0.3", port);
  EXPECT_EQ(first_words(other), "hello 127.0.0.3\n");
  EXPECT_EQ(server->threads_alive(), 3);  // none for the waiting one

  handler->let_go(held[0]);
  held[0].close();  // an end
  EXPECT_EQ(first_words(w1), "hello 127.0.0.2\n");
  auto w2 = connect_from("127.0.0.2", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 2; }));
  handler->let_go(held[1]);  // answered and left open: quiet soon
  EXPECT_EQ(first_words(w2), "hello 127.0.0.2\n");
  std::string rest;
  EXPECT_FALSE(held[1].recv_until_close(rest, 100, 10));  // closed for it
  ASSERT_TRUE(server->last_eviction());
  EXPECT_EQ(server->last_eviction()->ip, "127.0.0.2");

  std::vector<net::Socket> more;
  for (int i = 0; i < 2; ++i) more.push_back(connect_from("127.0.0.2", port));
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 4; }));
  auto over = connect_from("127.0.0.2", port);
  EXPECT_TRUE(eventually([&] { return server->quota_stats().refused == 1; }));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.evicted, 1);
  EXPECT_EQ(q.active, 3);
  EXPECT_EQ(server->active_by_ip()["127.0.0.2"], 4);
}

// A waiting connection whose machine closes it is let go at once: once the connections at the
// cap are quiet, none is closed for it, and it counts neither as served nor as refused.
TEST(ConnectionServer, AWaiterItsMachineClosedCostsNobodyAConnection) {
  BusyAtCap at_cap(16, 48, std::chrono::milliseconds(200));
  auto& [handler, server, running, port, held] = at_cap;
  ASSERT_TRUE(at_cap.fill(16, 1));
  auto w = connect_from("127.0.0.30", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 1; }));
  w.close();
  handler->let_all_go();
  ASSERT_TRUE(eventually([&] { return server->active_by_ip().count("127.0.0.30") == 0; }));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.evicted, 0);
  EXPECT_EQ(q.served, 0);
  EXPECT_EQ(q.refused, 0);
  EXPECT_EQ(q.active, 16);
}

// A machine that takes its replies but never ends its connections: each ended connection
// waits for the machine's close with no thread, and a machine's ended ones are bounded.
TEST(ConnectionServer, AMachineThatNeverEndsItsConnectionsHoldsNoThreadBeyondItsCap) {
  auto handler = std::make_shared<GreetingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 16; }, [] { return 4; }});
  Running r(server);
  std::vector<net::Socket> left_open;
  for (int i = 0; i < 40; ++i) {
    left_open.push_back(connect_from("127.0.0.2", server->listening_port()));
    ASSERT_EQ(first_words(left_open.back()), "hello 127.0.0.2\n") << i;
  }
  EXPECT_TRUE(eventually([&] { return server->quota_stats().served == 40; }));
  EXPECT_LE(server->threads_alive(), 4);  // threads linger 30 s: the most there were
  EXPECT_LE(server->closing(), 8);
  EXPECT_EQ(server->quota_stats().refused, 0);
}

// A connection that becomes quiet while others wait makes room for the one waiting longest.
TEST(ConnectionServer, AWaitingConnectionTakesTheSlotOfOneThatBecameQuiet) {
  BusyAtCap at_cap(16, 48, std::chrono::milliseconds(200));
  auto& [handler, server, running, port, held] = at_cap;
  ASSERT_TRUE(at_cap.fill(16, 1));
  auto w = connect_from("127.0.0.30", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 1; }));
  handler->let_go(held[5]);  // its request answered, it stays open and idle
  EXPECT_EQ(first_words(w), "hello 127.0.0.30\n");
  std::string rest;
  EXPECT_FALSE(held[5].recv_until_close(rest, 100, 10));  // closed by the server
  EXPECT_TRUE(eventually([&] { return handler->evicted_seen == 1; }));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.evicted, 1);
  EXPECT_EQ(q.refused, 0);
  EXPECT_EQ(q.active, 16);
  ASSERT_TRUE(server->last_eviction());
  EXPECT_EQ(server->last_eviction()->ip, "127.0.0.7");
}

// A cap lowered below the connections in progress closes none to make room: a new
// connection waits until enough have ended.
TEST(ConnectionServer, ACapLoweredBelowTheConnectionsInProgressClosesNoneToMakeRoom) {
  auto handler = std::make_shared<EchoHandler>();
  std::atomic<std::int64_t> cap{16};
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[&] { return cap.load(); }, [] { return 48; }});
  server->evict_quiet = std::chrono::milliseconds(0);  // every idle connection is quiet
  server->wait_at_cap = std::chrono::hours(1);
  Running r(server);
  int port = server->listening_port();
  std::vector<net::Socket> held;
  for (int i = 0; i < 16; ++i) {
    std::string ip = "127.0.0." + std::to_string(2 + i);
    held.push_back(connect_from(ip, port));
    ASSERT_EQ(first_words(held.back()), "hello " + ip + "\n");
  }
  cap = 14;
  auto w = connect_from("127.0.0.30", port);
  ASSERT_TRUE(eventually([&] { return server->quota_stats().waited == 1; }));
  for (auto& c : held) EXPECT_TRUE(echoes(c));
  QuotaStatsRecord q = server->quota_stats();
  EXPECT_EQ(q.evicted, 0);
  EXPECT_EQ(q.refused, 0);
  EXPECT_EQ(q.active, 16);
  cap = 17;
  held[0].close();
  EXPECT_EQ(first_words(w), "hello 127.0.0.30\n");
  EXPECT_EQ(server->quota_stats().evicted, 0);
}

// A connection whose exchange is already over is never the one closed to make room.
TEST(ConnectionServer, AConnectionAlreadyEndingIsNeverTakenToMakeRoom) {
  auto handler = std::make_shared<EndingHandler>();
  auto server = ThreadedHTTPProxyServer::create("127.0.0.1", 0, handler, {[] { return 16; }, [] { return 48; }});
  server->evict_quiet = std::chrono::milliseconds(0);  // every connection qualifies: the order decides
  Running r(server);
  struct Release {
    EndingHandler& h;
    ~Release() { h.release(); }
  } release{*handler};
  int port = server->listening_port();
  std::vector<net::Socket> held;
  for (int i = 0; i < 16; ++i) {
    std::string ip = "127.0.0." + std::to_string(2 + i);
    held.push_back(connect_from(ip, port));
    ASSERT_EQ(first_words(held.back()), "hello " + ip + "\n");
  }
  // The first one's last byte is the oldest, but it is ending; the second is next.
  ASSERT_FALSE(held[0].send_all("end", 5));
  ASSERT_EQ(first_words(held[0]), "ending\n");
  for (int i = 1; i < 16; ++i) ASSERT_TRUE(echoes(held[i]));
  auto n = connect_from("127.0.0.30", port);
  EXPECT_EQ(first_words(n), "hello 127.0.0.30\n");
  ASSERT_TRUE(server->last_eviction());
  EXPECT_EQ(server->last_eviction()->ip, "127.0.0.3");
  std::string rest;
  EXPECT_FALSE(held[1].recv_until_close(rest, 100, 10));
  EXPECT_EQ(server->quota_stats().evicted, 1);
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
