// The rules of screen monitoring that need no window: polling order and batches, seat boxes,
// the name a live view shows, and the live view's pace and size.
#include <gtest/gtest.h>

#include "monitor/poll_rules.h"
#include "seatmap/seatmap.h"

namespace {

std::vector<std::string> seats(int first, int last) {
  std::vector<std::string> out;
  for (int i = first; i <= last; ++i) out.push_back(seatmap::seat_id(i));
  return out;
}

roster::StudentInfoRow row(std::vector<std::pair<std::string, std::string>> fields) {
  return std::make_shared<roster::StudentInfoRecord>(std::move(fields));
}

}  // namespace

TEST(PollRules, SeatOrderIsByNumberAndSkipsOtherKeys) {
  EXPECT_EQ(monitor::poll_seat_order({"10", "02", "x1", "01", " 3", "", "1", "07"}),
            (std::vector<std::string>{"01", "1", "02", " 3", "07", "10"}));
  EXPECT_TRUE(monitor::poll_seat_order({"A", "5.0"}).empty());
}

TEST(PollRules, BatchesGoRoundTheCycleWithoutWrapping) {
  const auto all = seats(1, 25);
  EXPECT_EQ(monitor::poll_batch_seats(all, 0, 10), seats(1, 10));
  EXPECT_EQ(monitor::poll_batch_seats(all, 1, 10), seats(11, 20));
  EXPECT_EQ(monitor::poll_batch_seats(all, 2, 10), seats(21, 25));
  EXPECT_EQ(monitor::poll_batch_seats(all, 3, 10), seats(1, 10));
  EXPECT_EQ(monitor::poll_batch_seats(seats(1, 7), 0, 10), seats(1, 7));
  EXPECT_EQ(monitor::poll_batch_seats(seats(1, 7), 5, 10), seats(1, 7));
  EXPECT_EQ(monitor::poll_batch_seats(seats(1, 5), 3, 2), seats(1, 2));
  EXPECT_TRUE(monitor::poll_batch_seats({}, 0, 10).empty());
}

TEST(PollRules, SeatBoxIsNineTenthsOfTheCell) {
  auto b = monitor::seat_box(100, 50, 80, 120);
  ASSERT_TRUE(b);
  EXPECT_DOUBLE_EQ(b->x2, 172);
  EXPECT_DOUBLE_EQ(b->y2, 122);
  auto fallback = monitor::seat_box(0, 0, 0, 100);  // the map's cell
  ASSERT_TRUE(fallback);
  EXPECT_DOUBLE_EQ(fallback->x2, 90);
  EXPECT_EQ(monitor::seat_box(0, 0, 0, 0), std::nullopt);
  // Edges count as inside.
  EXPECT_TRUE(b->contains(100, 50));
  EXPECT_TRUE(b->contains(172, 122));
  EXPECT_FALSE(b->contains(172.01, 100));
}

TEST(PollRules, NameFromTheSeatThenFromTheRoster) {
  EXPECT_EQ(monitor::shown_name("张三\n未签到"), "张三");
  EXPECT_EQ(monitor::shown_name(" 李四 "), "李四");
  for (const char* none : {"", "未签到", "已签到", "\n张三", "  \n"}) EXPECT_EQ(monitor::shown_name(none), "") << none;

  const roster::StudentInfo rows = {
      row({{"座位号", ""}, {"姓名", "空座"}}),
      row({{"座位号", "5"}, {"姓名", ""}, {"正常签到", ""}, {"换座签到", ""}}),  // no name: the search goes on
      row({{"座位号", " 5 "}, {"姓名", ""}, {"正常签到", "王五"}}),
      row({{"座位号", "A7"}, {"姓名", "赵六"}}),
      row({{"座位号", "12"}, {"换座签到", " 钱七 "}}),
  };
  struct Case {
    const char* seat;
    const char* name;
  } cases[] = {{"05", "王五"}, {"A7", "赵六"}, {"a7", ""}, {"12", "钱七"}, {"5", ""}, {"99", ""}};
  for (const auto& c : cases) EXPECT_EQ(monitor::roster_name(rows, c.seat), c.name) << c.seat;
  EXPECT_EQ(monitor::roster_name({}, "05"), "");
}

TEST(PollRules, FocusPaceAndWindow) {
  struct Pace {
    std::int64_t fps, interval_ms;
    double timeout;
  } paces[] = {{1, 1000, 3.0}, {2, 500, 2.0}, {3, 333, 2.0}, {4, 250, 2.0}, {30, 33, 2.0}, {0, 1000, 3.0}};
  for (const auto& p : paces) {
    auto t = monitor::focus_timing(p.fps);
    EXPECT_EQ(t.interval_ms, p.interval_ms) << p.fps;
    EXPECT_DOUBLE_EQ(t.timeout, p.timeout) << p.fps;
  }
  EXPECT_EQ(monitor::focus_geometry(1920, 1080, 0.8).text(), "1536x864+192+108");
  EXPECT_EQ(monitor::focus_geometry(300, 200, 0.8).text(), "320x240+-10+-20");
  EXPECT_EQ(monitor::focus_geometry(1366, 768, 0.95).text(), "1297x729+34+19");
}
