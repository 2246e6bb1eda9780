// The whole class signs in at once while a few machines hold stalled connections.
#include <gtest/gtest.h>

#include <barrier>

#include "link_fixture.h"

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
