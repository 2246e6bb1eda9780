// The two servers on the wire, with fake student machines as their clients.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <future>
#include <thread>

#include "peers/fake_student.h"
#include "studentlink/signin_server.h"
#include "studentlink/status_server.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

using namespace studentlink;
using peers::FakeStudent;

namespace {

std::unique_ptr<SignInServer> echo_server(double io_timeout = 8.0, int workers = 64,
                                          SignInServer::Handler h = nullptr) {
  SignInServer::Options o;
  o.bind_ip = [] { return std::string("127.0.0.1"); };
  o.port = 0;
  o.io_timeout_s = io_timeout;
  o.max_workers = workers;
  if (!h) h = [](const std::string& req, const std::string& peer) { return "[" + req + "]@" + peer; };
  auto s = std::make_unique<SignInServer>(o, h);
  s->start();
  return s;
}

// "" when the console sent nothing before it closed (a failure's own text in <...> is left out).
std::string no_reply_marker(const std::string& reply) { return reply.substr(0, reply.find('<')); }

// 200 connections that send nothing, two from each of 100 machines (127.0.0.2 ... 127.0.0.101).
std::vector<net::Socket> idle_connections(int port) {
  net::raise_fd_limit();
  std::vector<net::Socket> conns;
  for (int i = 0; i < 200; ++i) {
    auto s = net::connect_tcp("127.0.0.1", port, 30, nullptr, peers::loopback(2 + i / 2));
    if (!s) break;
    conns.push_back(std::move(*s));
  }
  return conns;
}

// How many of the connections the console has neither written to nor closed.
int still_held(std::vector<net::Socket>& conns) {
  int held = 0;
  for (auto& c : conns) {
    pollfd p{c.fd(), POLLIN, 0};
    if (c.valid() && ::poll(&p, 1, 0) == 0) ++held;
  }
  return held;
}

}  // namespace

TEST(SignInServerWire, MalformedRequestsGetTheirRepliesAndTheServerGoesOn) {
  auto server = echo_server(0.5);
  const int port = server->wait_listening(5);
  ASSERT_GT(port, 0);
  FakeStudent st("127.0.0.2");
  const std::string garbage(2048, 'x');
  struct Case {
    std::string sent;
    std::string reply;
  } cases[] = {
      {"", "[]@127.0.0.2"},                     // closed at once: the empty request
      {"  \n", "[]@127.0.0.2"},                  // blanks only
      {"\xff\xfe\x80", "处理请求出错: 请求不是有效的UTF-8文本"},
      {std::string(1023, 'a') + "\xe4\xbd", "处理请求出错: 请求不是有效的UTF-8文本"},  // cut inside a character
      {garbage, "[" + std::string(1024, 'x') + "]@127.0.0.2"},  // one read of at most 1024 bytes
      {" 127.0.0.2 \r\n", "[127.0.0.2]@127.0.0.2"},
  };
  for (const auto& c : cases) EXPECT_EQ(st.ask(c.sent, port), c.reply) << c.sent.substr(0, 20);
  // A peer that connects and sends nothing gets the error reply once the receive times out.
  auto silent = st.connect_silently(port);
  ASSERT_TRUE(silent.valid());
  std::string reply;
  EXPECT_FALSE(silent.recv_until_close(reply, 4096, 5));
  EXPECT_EQ(reply.rfind("处理请求出错: ", 0), 0u) << reply;
  EXPECT_EQ(st.ask("127.0.0.2", port), "[127.0.0.2]@127.0.0.2");
}

TEST(SignInServerWire, AHandlerFailureBecomesTheErrorReply) {
  auto server = echo_server(2, 64, [](const std::string&, const std::string&) -> std::string {
    throw std::runtime_error("roster gone");
  });
  FakeStudent st("127.0.0.3");
  EXPECT_EQ(st.ask("x", server->wait_listening(5)), "处理请求出错: roster gone");
}

TEST(SignInServerWire, BeyondTheWorkersRequestsWaitInOrderAndTheSurplusIsClosed) {
  // One worker, held by a stalled handler. The requests that come meanwhile are read and wait
  // for it in the order they came, four of them (four times the workers); the next one is closed
  // without a reply. Once the worker is free, the waiting ones are answered in order.
  std::promise<void> release;
  auto released = release.get_future().share();
  std::mutex mu;
  std::vector<std::string> served;
  auto server = echo_server(5, 1, [&](const std::string& req, const std::string&) {
    {
      std::lock_guard<std::mutex> lk(mu);
      served.push_back(req);
    }
    if (req == "hold") released.wait();
    return "r:" + req;
  });
  const int port = server->wait_listening(5);
  auto served_now = [&] {
    std::lock_guard<std::mutex> lk(mu);
    return served;
  };
  FakeStudent holder("127.0.0.2");
  auto held = std::async(std::launch::async, [&] { return holder.ask("hold", port); });
  ASSERT_TRUE(testsupport::eventually([&] { return served_now().size() == 1; }));
  std::vector<std::unique_ptr<FakeStudent>> waiting;
  std::vector<std::future<std::string>> replies;
  for (int i = 1; i <= 4; ++i) {
    waiting.push_back(std::make_unique<FakeStudent>(peers::loopback(2 + i)));
    FakeStudent* st = waiting.back().get();
    replies.push_back(std::async(std::launch::async, [st, i, port] { return st->ask("q" + std::to_string(i), port); }));
    ASSERT_TRUE(testsupport::eventually([&] { return server->counts().queued == i; })) << i;
  }
  FakeStudent surplus("127.0.0.7");
  EXPECT_EQ(no_reply_marker(surplus.ask("q5", port)), "");
  EXPECT_EQ(server->counts().queued, 4);
  EXPECT_EQ(served_now().size(), 1u);
  release.set_value();
  EXPECT_EQ(held.get(), "r:hold");
  for (int i = 1; i <= 4; ++i) EXPECT_EQ(replies[i - 1].get(), "r:q" + std::to_string(i));
  EXPECT_EQ(served_now(), (std::vector<std::string>{"hold", "q1", "q2", "q3", "q4"}));
}

TEST(SignInServerWire, AnotherMachineIsAnsweredWhileManyMachinesHoldIdleConnections) {
  // The idle peers' time-out is far away: they hold their connections all through the test.
  auto server = echo_server(3600);
  const int port = server->wait_listening(5);
  auto idle = idle_connections(port);
  ASSERT_EQ(idle.size(), 200u);
  FakeStudent other("127.0.0.102");
  EXPECT_EQ(other.ask("127.0.0.102", port), "[127.0.0.102]@127.0.0.102");
  EXPECT_EQ(still_held(idle), 200);
}

TEST(SignInServerWire, PastTheWaitingBoundTheLongestWaitingIsClosed) {
  SignInServer::Options o;
  o.bind_ip = [] { return std::string("127.0.0.1"); };
  o.port = 0;
  o.io_timeout_s = 3600;
  o.max_per_address = 2;
  o.max_incomplete = 3;
  SignInServer server(o, [](const std::string& r, const std::string&) { return r; });
  server.start();
  const int port = server.wait_listening(5);
  FakeStudent a("127.0.0.2"), b("127.0.0.3"), c("127.0.0.4");
  std::vector<net::Socket> first;
  first.push_back(a.connect_silently(port));
  first.push_back(a.connect_silently(port));
  ASSERT_TRUE(testsupport::eventually([&] { return server.counts().incomplete == 2; }));
  // Over its address's share: closed unread, and it takes no place among the waiting.
  net::Socket third = a.connect_silently(port);
  std::string got;
  EXPECT_EQ(third.recv_until_close(got, 64, 30).status, net::Status::Ok);
  EXPECT_EQ(got, "");
  EXPECT_EQ(server.counts().incomplete, 2);
  first.push_back(b.connect_silently(port));
  ASSERT_TRUE(testsupport::eventually([&] { return server.counts().incomplete == 3; }));
  // One more waiting: the longest waiting is closed without a reply.
  first.push_back(c.connect_silently(port));
  EXPECT_EQ(first[0].recv_until_close(got, 64, 30).status, net::Status::Ok);
  EXPECT_EQ(got, "");
  // The newcomer takes its place (just after the close).
  EXPECT_TRUE(testsupport::eventually([&] { return server.counts().incomplete == 3; }));
  EXPECT_EQ(still_held(first), 3);
  // The ones still waiting are answered as ever once they send.
  first[3].send_all("late", 5);
  EXPECT_FALSE(first[3].recv_until_close(got, 64, 30));
  EXPECT_EQ(got, "late");
}

TEST(SignInServerWire, RetriesABindThatFails) {
  // The port is taken at first; the server listens once it is free.
  auto blocker = net::listen_tcp("127.0.0.1", 0, 1, false);
  ASSERT_TRUE(blocker);
  const int port = blocker->local_port();
  SignInServer::Options o;
  o.bind_ip = [] { return std::string("127.0.0.1"); };
  o.port = port;
  o.bind_retry_s = 0.1;
  SignInServer server(o, [](const std::string& r, const std::string&) { return r; });
  server.start();
  EXPECT_EQ(server.wait_listening(0.3), 0);
  blocker->close();
  EXPECT_EQ(server.wait_listening(5), port);
}

namespace {

struct StatusFixture : ::testing::Test {
  std::mutex mu;
  std::vector<std::pair<std::string, bool>> reports;
  std::vector<std::string> submits;
  std::string settings = "{\"submit_mode\": \"single_file\"}";
  std::unique_ptr<StatusServer> server;
  int port = 0;

  void SetUp() override { start(0.5); }

  // A server whose connections wait `timeout_s` for each read and for their request.
  void start(double timeout_s) {
    StatusServer::Options o;
    o.bind_ip = "127.0.0.1";
    o.port = 0;
    o.conn_timeout_s = timeout_s;
    o.max_wait_s = timeout_s;
    StatusServer::Handlers h;
    h.on_status = [this](const std::string& ip, bool c) {
      std::lock_guard<std::mutex> lk(mu);
      reports.emplace_back(ip, c);
    };
    h.settings_json = [this] { return settings; };
    h.on_submit = [this](net::Socket s, const std::string& initial) {
      {
        std::lock_guard<std::mutex> lk(mu);
        submits.push_back(initial);
      }
      s.send_all("WAIT:0\n", 1);
    };
    server = std::make_unique<StatusServer>(o, h);
    server->start();
    port = server->wait_listening(5);
    ASSERT_GT(port, 0);
  }
};

}  // namespace

TEST_F(StatusFixture, RequestsAndTheirReplies) {
  FakeStudent st("127.0.0.5");
  struct Case {
    std::string sent, reply;
    int reports;
    bool connected;
  } cases[] = {
      {"STATUS:CONNECTED", "ACK", 1, true},
      {"STATUS: connected \n", "ACK", 1, true},
      {"STATUS:127.0.0.9:Connected", "ACK", 1, true},
      {"STATUS:DISCONNECTED", "ACK", 1, false},
      {"STATUS:", "ACK", 1, false},
      {"hello\n", "", 0, false},
      {"", "", 0, false},
      {"GET_HOMEWORK_SETTINGS\r\n", "{\"submit_mode\": \"single_file\"}__END__", 0, false},
      {"GET_HOMEWORK_SETTINGS more", "", 0, false},
      {" SUBMIT_HOMEWORK", "", 0, false},
      {std::string(9000, 'z'), "", 0, false},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard<std::mutex> lk(mu);
      reports.clear();
    }
    EXPECT_EQ(st.report(c.sent, port), c.reply) << c.sent.substr(0, 30);
    std::lock_guard<std::mutex> lk(mu);
    ASSERT_EQ(static_cast<int>(reports.size()), c.reports) << c.sent;
    if (c.reports) {
      EXPECT_EQ(reports[0].first, "127.0.0.5");
      EXPECT_EQ(reports[0].second, c.connected) << c.sent;
    }
  }
}

TEST_F(StatusFixture, SubmissionsAreHandedOnWithWhatFollowedTheWord) {
  FakeStudent st("127.0.0.6");
  EXPECT_EQ(st.ask("SUBMIT_HOMEWORK  12:{\"type\"", port, "127.0.0.1", 3), "WAIT:0\n");
  EXPECT_EQ(st.ask("SUBMIT_HOMEWORK", port, "127.0.0.1", 3), "WAIT:0\n");
  std::lock_guard<std::mutex> lk(mu);
  ASSERT_EQ(submits.size(), 2u);
  EXPECT_EQ(submits[0], "12:{\"type\"");
  EXPECT_EQ(submits[1], "");
}

TEST_F(StatusFixture, ASettingsFailureIsAnsweredAsAnErrorObject) {
  server.reset();
  StatusServer::Options o;
  o.bind_ip = "127.0.0.1";
  o.port = 0;
  StatusServer::Handlers h;
  h.settings_json = []() -> std::string { throw std::runtime_error("坏了"); };
  StatusServer s(o, h);
  s.start();
  FakeStudent st("127.0.0.7");
  EXPECT_EQ(st.report("GET_HOMEWORK_SETTINGS", s.wait_listening(5)), "{\"error\": \"坏了\"}__END__");
}

TEST_F(StatusFixture, ARequestInPiecesIsReadWholeAndASilentPeerIsClosedAtItsTimeOut) {
  FakeStudent quiet("127.0.0.11");
  net::Socket silent = quiet.connect_silently(port);
  auto s = net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.12");
  ASSERT_TRUE(s);
  s->send_all("STAT", 1);
  s->send_all("US: connected\n", 1);
  std::string reply;
  EXPECT_FALSE(s->recv_until_close(reply, 64, 30));
  EXPECT_EQ(reply, "ACK");
  // No request within the read time-out: closed without a reply.
  EXPECT_EQ(silent.recv_until_close(reply, 64, 30).status, net::Status::Ok);
  EXPECT_EQ(reply, "");
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, bool>>{{"127.0.0.12", true}}));
}

TEST_F(StatusFixture, AnotherMachineIsAnsweredWhileManyMachinesHoldIdleConnections) {
  // The idle peers' time-out is far away: they hold their connections all through the test.
  server.reset();
  start(3600);
  auto idle = idle_connections(port);
  ASSERT_EQ(idle.size(), 200u);
  FakeStudent other("127.0.0.102");
  EXPECT_EQ(other.report("STATUS:CONNECTED", port), "ACK");
  EXPECT_EQ(still_held(idle), 200);
  std::lock_guard<std::mutex> lk(mu);
  EXPECT_EQ(reports, (std::vector<std::pair<std::string, bool>>{{"127.0.0.102", true}}));
}

TEST(StatusFirstRequest, AWordSplitAcrossSegmentsIsStillRecognised) {
  auto l = net::listen_tcp("127.0.0.1", 0, 4, true);
  ASSERT_TRUE(l);
  auto c = net::connect_tcp("127.0.0.1", l->local_port(), 2);
  auto s = net::accept_conn(*l, 2);
  ASSERT_TRUE(c && s);
  std::thread writer([&] {
    c->send_all("GET_HOMEW", 1);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    c->send_all("ORK_SETTINGS", 1);
  });
  EXPECT_EQ(recv_first_request(*s, 3, 1), "GET_HOMEWORK_SETTINGS");
  writer.join();
}

TEST(StatusServerWire, RetriesABindThatFails) {
  auto blocker = net::listen_tcp("127.0.0.1", 0, 1, false);
  ASSERT_TRUE(blocker);
  const int port = blocker->local_port();
  StatusServer::Options o;
  o.bind_ip = "127.0.0.1";
  o.port = port;
  o.retry_s = 0.1;
  StatusServer::Handlers h;
  h.on_status = [](const std::string&, bool) {};
  StatusServer server(o, h);
  server.start();
  EXPECT_EQ(server.wait_listening(0.3), 0);
  blocker->close();
  EXPECT_EQ(server.wait_listening(5), port);
  FakeStudent st("127.0.0.8");
  EXPECT_EQ(st.report("STATUS:CONNECTED", port), "ACK");
}

TEST(SignInServerWire, APeerThatVanishesBeforeItsReplyHarmsNobody) {
  // The handler takes a moment; meanwhile the student resets the connection.
  auto server = echo_server(2, 64, [](const std::string& req, const std::string&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return std::string(200000, 'r');  // more than the socket buffers take at once
  });
  const int port = server->wait_listening(5);
  for (int i = 0; i < 3; ++i) {
    auto s = net::connect_tcp("127.0.0.1", port, 2, nullptr, "127.0.0.9");
    ASSERT_TRUE(s);
    s->send_all("127.0.0.9", 1);
    linger l{1, 0};
    ::setsockopt(s->fd(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
    s->close();  // a reset
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  FakeStudent st("127.0.0.10");
  EXPECT_EQ(st.ask("x", port).size(), 200000u);
}
