/*
 * Checks the marks that successful sends leave on the seat map. The pure helpers that shape a seat
 * id and size the mark come first; then a real canvas shows that repeated successes for one
 * address leave one item, and that clearing takes it away.
 */
#include <gtest/gtest.h>

#include "filesend/filesend.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "support/app_fixture.h"

TEST(SendMarks, SeatIdsAndRadius) {
  EXPECT_EQ(filesend::send_mark_seat_id("5"), "05");
  EXPECT_EQ(filesend::send_mark_seat_id(" 07 "), "07");
  EXPECT_EQ(filesend::send_mark_seat_id("123"), "123");
  EXPECT_EQ(filesend::send_mark_seat_id("A07"), "07");
  EXPECT_EQ(filesend::send_mark_seat_id("A7"), "A7");
  EXPECT_EQ(filesend::send_mark_radius(100), 5);
  EXPECT_EQ(filesend::send_mark_radius(50), 3);
  EXPECT_EQ(filesend::send_mark_radius(79), 3);
  EXPECT_EQ(filesend::send_mark_radius(120), 6);
}

using testsupport::AppTest;

TEST_F(AppTest, SendMarkOncePerSeatAndCleared) {
  make_app();
  auto& sm = *a().seatmap;
  const std::size_t drawn = tcl().call_list({sm.canvas, "find", "all"}).size();  // the room itself
  seatmap::SeatItems items;
  items.x = 100;
  items.y = 200;
  items.cell_size = 100;
  sm.computer_texts.set("05", items);
  auto row = std::make_shared<roster::StudentInfoRecord>();
  row->set("座位号", "5");
  row->set("学生机IP", "10.0.0.5");
  a().roster->student_info = {row, row};
  a().filesend->_mark_send_success_by_ip("10.0.0.5");
  a().filesend->_mark_send_success_by_ip("10.0.0.5");
  a().filesend->_mark_send_success_by_ip("10.0.0.9");
  auto mark = sm.computer_texts.at("05").send_mark;
  ASSERT_TRUE(mark);
  auto coords = tcl().call_list({sm.canvas, "coords", *mark});
  // The box is centred on (180, 250), which is 80 right and 50 below the seat's (100, 200), and
  // reaches 5 each way, the radius for a cell of 100.
  EXPECT_EQ(coords, (std::vector<std::string>{"175.0", "245.0", "185.0", "255.0"}));
  EXPECT_EQ(tcl()(sm.canvas, "itemcget", *mark, "-fill"), "lightgreen");
  EXPECT_EQ(tcl().call_list({sm.canvas, "find", "all"}).size(), drawn + 1);
  a().filesend->_clear_send_success_marks();
  EXPECT_FALSE(sm.computer_texts.at("05").send_mark);
  EXPECT_EQ(tcl().call_list({sm.canvas, "find", "all"}).size(), drawn);
}
