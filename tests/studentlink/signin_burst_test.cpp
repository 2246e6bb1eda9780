// The whole class signs in at once while a few machines hold stalled connections.
#include <gtest/gtest.h>

#include <barrier>

#include "link_fixture.h"
#include "shell/constants.h"

using linktest::LinkTest;
using linktest::student_name;

TEST_F(LinkTest, SixtyStudentsSignInAtOnce) {
  start(60);
  // Machines that connect and never send: none of them holds up anyone's reply.
  std::vector<net::Socket> stalled;
  for (int i = 0; i < 5; ++i) stalled.push_back(student(1 + i).connect_silently(signin_port));
  std::vector<std::string> replies(60);
  std::vector<std::thread> threads;
  std::barrier sync(60);
  std::atomic<int> done{0};
  for (int i = 1; i <= 60; ++i)
    threads.emplace_back([&, i] {
      sync.arrive_and_wait();
      replies[i - 1] = student(i).sign_in(student_name(i), signin_port);
      ++done;
    });
  // Replies come while the stalled connections are still open (they time out after 8 s).
  EXPECT_TRUE(wait_until([&] { return done == 60; }, 7000));
  EXPECT_TRUE(wait_until([&] { return done == 60; }, 60000));
  for (auto& t : threads) t.join();
  for (int i = 1; i <= 60; ++i) EXPECT_EQ(replies[i - 1], student_name(i) + "正常签到成功");
  auto rows = file_rows();
  ASSERT_EQ(rows.size(), 60u);
  for (int i = 1; i <= 60; ++i) {
    EXPECT_EQ(rows[i - 1]->get("正常签到"), student_name(i));
    EXPECT_EQ(rows[i - 1]->get("未签到"), "");
    EXPECT_EQ(seat_option(seatmap::seat_id_of(std::to_string(i)), "-fill"), "lightgreen");
  }
}

namespace {

// How many of the connections the console has closed (end of stream or reset) within `wait_s`.
int closed_by_console(std::vector<net::Socket>& conns, double wait_s) {
  int closed = 0;
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(wait_s);
  for (auto& c : conns) {
    const double left = std::chrono::duration<double>(until - std::chrono::steady_clock::now()).count();
    std::string got;
    const net::IoError e = c.recv_some(got, 64, std::max(0.0, left));
    if (e.status == net::Status::Closed || e.status == net::Status::Error) ++closed;
  }
  return closed;
}

}  // namespace

TEST_F(LinkTest, OneMachineHoldingManyIdleConnectionsDelaysNoOtherSignIn) {
  start(3);
  const auto& c = shell::constants();
  // Seventy connections from 127.0.0.2 that never send: all but its share are closed at once.
  std::vector<net::Socket> idle;
  for (int i = 0; i < 70; ++i) idle.push_back(student(1).connect_silently(signin_port));
  for (const auto& s : idle) ASSERT_TRUE(s.valid());
  EXPECT_EQ(closed_by_console(idle, 1.0), 70 - c.STUDENT_SERVER_MAX_PER_IP);
  // Another machine's lookup and sign-in are answered at once.
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(student(2).lookup(signin_port), "一班|" + student_name(2) + "|2|127.0.0.3");
  // The sign-in is applied on the UI thread, which this thread runs meanwhile.
  auto signed_in = std::async(std::launch::async, [&] { return student(2).sign_in(student_name(2), signin_port); });
  ASSERT_TRUE(wait_until([&] { return signed_in.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 5000));
  EXPECT_EQ(signed_in.get(), student_name(2) + "正常签到成功");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count(), 1.0);

  // The status server: the same machine's idle connections keep no other report waiting.
  std::vector<net::Socket> idle_status;
  for (int i = 0; i < 10; ++i) idle_status.push_back(student(1).connect_silently(status_port));
  EXPECT_EQ(closed_by_console(idle_status, 1.0), 10 - c.STATUS_SERVER_MAX_PER_IP);
  const auto t1 = std::chrono::steady_clock::now();
  EXPECT_EQ(student(3).report("STATUS:CONNECTED", status_port), "ACK");
  EXPECT_LT(std::chrono::duration<double>(std::chrono::steady_clock::now() - t1).count(), 1.0);
  // Once its connections are gone, the machine itself is served again.
  idle.clear();
  idle_status.clear();
  // (each server lets go of a closed connection when it reads its end, so both are waited for).
  EXPECT_TRUE(wait_until([&] { return student(1).report("STATUS:CONNECTED", status_port) == "ACK"; }, 5000));
  EXPECT_TRUE(wait_until(
      [&] { return student(1).lookup(signin_port) == "一班|" + student_name(1) + "|1|127.0.0.2"; }, 5000));
}
