// The student-server layer goes on serving when its wait for readiness fails.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "net/serving.h"
#include "support/eventually.h"

namespace {

using Clock = std::chrono::steady_clock;

// A server that answers "ok:" and the request, whose wait for readiness a test can break.
struct BreakableServer {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<Clock::time_point> failed_at;  // when each broken wait was asked for
  std::atomic<int> breaks{0};                // waits still to break
  std::atomic<bool> close_descriptor{false}; // break by closing the wait's descriptor
  int fault = ENOMEM;
  std::unique_ptr<net::StudentServer> server;

  BreakableServer() {
    net::StudentServer::Options o;
    o.reading.read_timeout_s = o.reading.max_wait_s = 60;
    o.accept_error_line = "accept error: ";
    o.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> lk(mu);
      lines.push_back(line);
    };
    o.before_wait = [this](int epoll_fd) {
      if (breaks.load() <= 0) return 0;
      --breaks;
      {
        std::lock_guard<std::mutex> lk(mu);
        failed_at.push_back(Clock::now());
      }
      if (close_descriptor) {
        ::close(epoll_fd);  // the wait itself then fails
        return 0;
      }
      return fault;
    };
    server = std::make_unique<net::StudentServer>(
        o, [](net::Socket& c, net::FirstRequest& r) { (void)c.send_all("ok:" + r.bytes, 5); });
    server->start();
  }
  int port() { return server->wait_listening(10); }
  std::vector<std::string> log() {
    std::lock_guard<std::mutex> lk(mu);
    return lines;
  }
};

net::Socket connect_to(int port) {
  net::IoError err;
  auto s = net::connect_tcp("127.0.0.1", port, 5, &err);
  EXPECT_TRUE(s) << err.message;
  return s ? std::move(*s) : net::Socket();
}

std::string ask(net::Socket s, const std::string& request) {
  if (!s.valid()) return "(no connection)";
  if (s.send_all(request, 5)) return "(send failed)";
  std::string reply;
  if (auto e = s.recv_until_close(reply, 4096, 10)) return "(" + e.message + ")";
  return reply;
}

}  // namespace

// The wait fails once, with its descriptor gone or with another error: the failure is logged
// once, and afterwards the server answers both a connection it was reading when the wait failed
// and new ones.
TEST(StudentServerWait, FailedWaitLeavesTheServerAnswering) {
  struct Case {
    const char* name;
    bool close_descriptor;
  };
  for (const Case& c : {Case{"descriptor closed", true}, Case{"wait error", false}}) {
    SCOPED_TRACE(c.name);
    BreakableServer s;
    s.close_descriptor = c.close_descriptor;
    const int port = s.port();
    ASSERT_GT(port, 0);
    EXPECT_EQ(ask(connect_to(port), "before"), "ok:before");

    // A connection whose request has not come yet, when the wait breaks.
    net::Socket waiting = connect_to(port);
    ASSERT_TRUE(testsupport::eventually([&] { return s.server->counts().incomplete == 1; }));
    s.breaks = 1;
    // The next connection wakes the loop; the wait after it fails.
    net::Socket next = connect_to(port);
    ASSERT_TRUE(testsupport::eventually([&] { return s.breaks.load() == 0; }));

    EXPECT_EQ(ask(std::move(waiting), "waiting"), "ok:waiting");
    EXPECT_EQ(ask(std::move(next), "next"), "ok:next");
    EXPECT_EQ(ask(connect_to(port), "after"), "ok:after");
    EXPECT_EQ(s.server->wait_listening(0), port);

    const auto lines = s.log();
    int failures = 0;
    for (const auto& l : lines) failures += l.find("等待连接失败") != std::string::npos;
    EXPECT_EQ(failures, 1) << ::testing::PrintToString(lines);
  }
}

// A wait that fails again and again is tried again after growing pauses, with one line for the
// run and one when it is over; the server then answers.
TEST(StudentServerWait, RepeatedFailuresBackOff) {
  BreakableServer s;
  const int port = s.port();
  ASSERT_GT(port, 0);
  s.breaks = 6;
  net::Socket waker = connect_to(port);
  ASSERT_TRUE(testsupport::eventually([&] { return s.breaks.load() == 0; }));
  EXPECT_EQ(ask(std::move(waker), "then"), "ok:then");

  std::vector<Clock::time_point> at;
  {
    std::lock_guard<std::mutex> lk(s.mu);
    at = s.failed_at;
  }
  ASSERT_EQ(at.size(), 6u);
  // Each pause is at least twice the one before, from 10 ms.
  for (std::size_t i = 2; i < at.size(); ++i)
    EXPECT_GE(at[i] - at[i - 1], std::chrono::milliseconds(10 << (i - 2))) << "after failure " << i;

  const auto lines = s.log();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[0].find("等待连接失败"), std::string::npos) << lines[0];
  EXPECT_NE(lines[1].find("等待连接已恢复"), std::string::npos) << lines[1];
}

// A server whose wait keeps failing still stops when asked.
TEST(StudentServerWait, StopsWhileTheWaitKeepsFailing) {
  BreakableServer s;
  ASSERT_GT(s.port(), 0);
  s.breaks = 1 << 30;
  net::Socket waker = connect_to(s.port());
  ASSERT_TRUE(testsupport::eventually([&] {
    std::lock_guard<std::mutex> lk(s.mu);
    return s.failed_at.size() >= 4;
  }));
  s.server->stop();
  EXPECT_EQ(s.server->wait_listening(0), 0);
}
