// Polling on the real seat map with a class of fake students: the background menu switches it,
// thumbnails appear fitted and centred in their seat boxes above everything else, failed fetches
// remove a picture only after the miss limit, and stale or late results change nothing.
#include <gtest/gtest.h>

#include "monitor_fixture.h"

using monitortest::MonitorTest;

namespace {

std::string captured(std::string& sink) {
  sink += ::testing::internal::GetCapturedStdout();
  ::testing::internal::CaptureStdout();
  return sink;
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto pos = text.find(part); pos != std::string::npos; pos = text.find(part, pos + part.size())) ++n;
  return n;
}

}  // namespace

TEST_F(MonitorTest, MenuSwitchesPollingAndThumbnailsFillTheSeatBoxes) {
  start(3);
  ::testing::internal::CaptureStdout();
  start_polling_from_menu();
  ASSERT_TRUE(wait_pictures({"01", "02", "03"}));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[轮询画面] 开始：每 1.0 秒显示 60 台，取图 480 宽 q55（端口 " + std::to_string(shot_port) + "）"),
            std::string::npos)
      << out;
  right_click_empty();
  EXPECT_EQ(poll_entry_label(), monitor::kPollMenuStop);
  ui().try_call({a().seatmap->reset_context_menu, "unpost"});

  for (int i = 1; i <= 3; ++i) {
    const std::string seat = seatmap::seat_id(i);
    SCOPED_TRACE(seat);
    ASSERT_FALSE(student(i).shot_requests().empty());
    EXPECT_EQ(student(i).shot_requests()[0].bytes, "SHOT 480 55 0\n");
    const int item = *picture(seat);
    // Centred in the box, fitted keeping the 16:9 shape.
    auto b = box(seat);
    auto xy = ui().call_list({canvas(), "coords", item});
    EXPECT_DOUBLE_EQ(std::stod(xy[0]), (b.x1 + b.x2) / 2);
    EXPECT_DOUBLE_EQ(std::stod(xy[1]), (b.y1 + b.y2) / 2);
    const std::string photo = ui()(canvas(), "itemcget", item, "-image");
    EXPECT_EQ(photo, *m()._sb_poll_photos.get(seat));
    EXPECT_EQ(photo_size(photo), monitor::fit_size(480, 270, b.width(), b.height()));
    // The student's own screen: its colour on the left, the common one on the right.
    auto [pw, ph] = photo_size(photo);
    EXPECT_TRUE(photo_pixel_near(photo, pw / 8, ph / 2, monitortest::left_colour(i)));
    EXPECT_TRUE(photo_pixel_near(photo, pw - pw / 8, ph / 2, monitortest::kRight));
    // Above the seat's box and texts.
    auto all = ui().call_list({canvas(), "find", "all"});
    auto pos = [&](int it) { return std::find(all.begin(), all.end(), std::to_string(it)) - all.begin(); };
    const auto* items = a().seatmap->computer_texts.get(seat);
    EXPECT_GT(pos(item), pos(*a().seatmap->computer_rects.get(seat)));
    EXPECT_GT(pos(item), pos(items->name_text));
  }
  // Seats without a student address are never asked (04 ... have no roster row).
  EXPECT_FALSE(picture("04"));

  ::testing::internal::CaptureStdout();
  right_click_empty();
  choose_poll_entry();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m()._sb_poll_on);
  EXPECT_TRUE(ui().call_list({canvas(), "find", "withtag", "sb_poll_img"}).empty());
  EXPECT_TRUE(m()._sb_poll_imgs.empty());
  EXPECT_TRUE(m()._sb_poll_photos.empty());
  EXPECT_FALSE(m()._sb_poll_after);
  EXPECT_EQ(poll_entry_label(), monitor::kPollMenuStart);
  EXPECT_NE(out.find("[轮询画面] 已停止，恢复显示座位号/姓名"), std::string::npos) << out;
  // Stopping again changes nothing.
  const auto seq = m()._sb_poll_seq;
  m().stop_student_screen_poll();
  EXPECT_EQ(m()._sb_poll_seq, seq);
}

TEST_F(MonitorTest, APictureGoesOnlyAfterTheMissLimitAndComesBack) {
  start(3);
  start_polling_from_menu();
  ASSERT_TRUE(wait_pictures({"01", "02", "03"}));
  std::string out;
  ::testing::internal::CaptureStdout();
  student(2).set_shot_mode(peers::FakeStudent::ShotMode::CloseSilently);
  ASSERT_TRUE(wait_until([&] { return !picture("02"); }, 30000));
  EXPECT_EQ(m()._sb_poll_miss["02"], 3);
  // The others stay; the seat goes on failing, and the removal was reported once.
  ASSERT_TRUE(wait_until([&] { return m()._sb_poll_miss["02"] >= 5; }, 30000));
  captured(out);
  EXPECT_TRUE(picture("01") && picture("03"));
  EXPECT_EQ(count_of(out, "[轮询画面] 学生机 02 连续"), 1u) << out;
  EXPECT_NE(out.find("[轮询画面] 学生机 02 连续 3 次取不到画面，清掉它的旧画面"), std::string::npos) << out;
  student(2).set_shot_mode(peers::FakeStudent::ShotMode::Frames);
  ASSERT_TRUE(wait_pictures({"02"}));
  EXPECT_FALSE(m()._sb_poll_miss.count("02"));
  ::testing::internal::GetCapturedStdout();
}

TEST_F(MonitorTest, ResultsAreAppliedByTheirRules) {
  shell::constants().SB_POLL_INTERVAL_SEC = 1000;  // one tick only: the results below are made here
  start(3);
  start_polling_from_menu();
  ASSERT_TRUE(wait_pictures({"01", "02", "03"}));
  const std::string jpeg = peers::test_jpeg(480, 270);
  auto hit = [&](const std::string& seat) { return monitor::SeatShot{seat, jpeg, std::nullopt, 0, 0}; };
  auto miss = [](const std::string& seat) { return monitor::SeatShot{seat, std::nullopt, std::nullopt, 0, 0}; };
  auto apply = [&](std::vector<monitor::SeatShot> r) { m()._sb_poll_apply(m()._sb_poll_seq, r); };

  // A success between failures starts the count again.
  apply({miss("01"), miss("01")});
  apply({hit("01"), miss("01"), miss("01")});
  EXPECT_TRUE(picture("01"));
  EXPECT_EQ(m()._sb_poll_miss["01"], 2);
  apply({miss("01")});
  EXPECT_FALSE(picture("01"));
  // Garbage as a frame keeps the previous picture and resets the count.
  const int before = *picture("02");
  apply({miss("02"), miss("02"), monitor::SeatShot{"02", std::string("garbage"), std::nullopt, 0, 0}, miss("02"),
         miss("02")});
  EXPECT_EQ(picture("02"), before);
  EXPECT_EQ(m()._sb_poll_miss["02"], 2);
  // A picture fitted off the UI thread for another box size is fitted again.
  monitor::SeatShot odd = hit("02");
  odd.picture = monitor::RgbImage{2, 2, std::vector<std::uint8_t>(12, 0)};
  odd.box_w = odd.box_h = 2;
  apply({odd});
  const auto b = box("02");
  EXPECT_EQ(photo_size(*m()._sb_poll_photos.get("02")), monitor::fit_size(480, 270, b.width(), b.height()));

  // Results of an older generation, or after stop, change nothing.
  m()._sb_poll_apply(m()._sb_poll_seq - 1, {miss("03"), miss("03"), miss("03")});
  EXPECT_TRUE(picture("03"));
  EXPECT_FALSE(m()._sb_poll_miss.count("03"));

  // A seat that left the map loses its picture with the next result, whatever it holds.
  a().seatmap->computer_rects.erase("03");
  apply({});
  EXPECT_FALSE(picture("03"));

  const auto seq = m()._sb_poll_seq;
  m().stop_student_screen_poll();
  m()._sb_poll_apply(seq, {hit("01")});
  m()._sb_poll_apply(m()._sb_poll_seq, {hit("01")});
  EXPECT_FALSE(picture("01"));
}

TEST_F(MonitorTest, ABatchSlowerThanTheIntervalIsDroppedWhole) {
  shell::constants().SB_POLL_INTERVAL_SEC = 0.5;
  shell::constants().SB_POLL_SHOT_TIMEOUT = 1.5;
  start(2);
  start_polling_from_menu();
  ASSERT_TRUE(wait_pictures({"01", "02"}));
  student(1).set_shot_mode(peers::FakeStudent::ShotMode::Stall);
  const auto asked = student(1).shot_requests().size();
  ASSERT_TRUE(wait_until([&] { return student(1).shot_requests().size() >= asked + 4; }, 30000));
  pump(200);
  // Each batch waited for seat 01 past the next tick: neither a miss nor a new picture counted.
  EXPECT_TRUE(picture("01"));
  EXPECT_FALSE(m()._sb_poll_miss.count("01"));
  EXPECT_TRUE(m()._sb_poll_on);
}

TEST_F(MonitorTest, AMapWithoutSeatsStopsPollingAtOnce) {
  start(1);
  a().seatmap->computer_rects.clear();
  ::testing::internal::CaptureStdout();
  m().toggle_student_screen_poll();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_FALSE(m()._sb_poll_on);
  EXPECT_NE(out.find("[轮询画面] 界面上没有可显示的座位，停止轮询"), std::string::npos) << out;
  EXPECT_EQ(poll_entry_label(), monitor::kPollMenuStart);
}

TEST_F(MonitorTest, SeatsWithoutAddressesAreNotAskedAndPollingGoesOn) {
  shell::constants().SB_POLL_INTERVAL_SEC = 0.3;
  start(2);
  roster::StudentInfo rows;
  for (int i = 1; i <= 2; ++i)
    rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
        {"姓名", monitortest::student_name(i)}, {"座位号", std::to_string(i)}, {"学生机IP", "  "}}));
  set_roster(rows);
  start_polling_from_menu();
  ASSERT_TRUE(wait_until([&] { return m()._sb_poll_batch_no >= 4; }, 20000));
  EXPECT_TRUE(m()._sb_poll_on);
  EXPECT_TRUE(m()._sb_poll_miss.empty());
  EXPECT_TRUE(m()._sb_poll_imgs.empty());
  EXPECT_TRUE(student(1).shot_requests().empty());
}

TEST_F(MonitorTest, BatchesFollowTheSeatNumbersOfTheMap) {
  shell::constants().SB_POLL_BATCH = 10;
  start(1);
  // The default room: 60 seats, drawn in room order, polled in number order.
  auto order = m()._sb_poll_seat_list();
  ASSERT_EQ(order.size(), 60u);
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_EQ(m()._sb_poll_seats_for(0).front(), "01");
  EXPECT_EQ(m()._sb_poll_seats_for(1).front(), "11");
  EXPECT_EQ(m()._sb_poll_seats_for(6).front(), "01");
  a().seatmap->computer_rects.set("X", 0);
  EXPECT_EQ(m()._sb_poll_seat_list().size(), 60u);
}
