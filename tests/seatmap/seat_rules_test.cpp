// The seat map's rules without a display: seat ids, geometry, the positions file, what a row
// shows, the teacher's seat change, the class reset and the restart message.
#include <gtest/gtest.h>

#include <thread>

#include "seatmap/layout.h"
#include "seatmap/positions_file.h"
#include "seatmap/restart_command.h"
#include "seatmap/seat_rules.h"
#include "seatmap/seat_text.h"
#include "seatmap/seatmap.h"
#include "support/fake_server.h"
#include "text/pytext.h"

using namespace seatmap;

namespace {

roster::StudentInfoRow row(std::vector<std::pair<std::string, std::string>> f) {
  return std::make_shared<roster::StudentInfoRecord>(std::move(f));
}

}  // namespace

TEST(SeatTexts, ShrinkToTheBoxThenCutWithAnEllipsis) {
  // Every character (the ellipsis too) as wide as the size in points.
  const LineWidth width = [](int size, const std::string& line) {
    return static_cast<double>(text::utf8_length(line) * size);
  };
  const struct {
    std::string text;
    int size;
    double room;
    int fitted_size;
    std::string shown;
  } cases[] = {
      {"作业已提交", 10, 69, 10, "作业已提交"},        // 50 px at 10
      {"作业已提交", 10, 46, 9, "作业已提交"},         // 45 px at 9
      {"作业已提交", 14, 63, 12, "作业已提交"},        // the largest size that fits
      {"作业已提交", 10, 44, 9, "作业已…"},            // 36 px at 9: three characters and "…"
      {"张三\n未签到", 10, 27, 9, "张三\n未签到"},     // lines apart: the widest decides
      {"张三\n未签到", 10, 26, 9, "张三\n未…"},        // and only a line too wide is cut
      {"Alexander", 10, 9, 9, "…"},                    // not one character
      {"08:15:30", 8, 64, 8, "08:15:30"},              // a smaller design stays as it is
      {"08:15:30", 8, 50, 8, "08:15…"},
      {"", 10, 0, 10, ""},
  };
  for (const auto& c : cases) {
    const FittedText f = fit_seat_text(c.text, c.size, 9, c.room, width);
    EXPECT_EQ(f.size, c.fitted_size) << c.text << " in " << c.room;
    EXPECT_EQ(f.text, c.shown) << c.text << " in " << c.room;
    EXPECT_EQ(f.cut, c.shown != c.text) << c.text << " in " << c.room;
  }
  // A text kept between a box's top and bottom: moved in where it would cross them.
  EXPECT_EQ(centre_between(68.4, 17, 2, 67), 58.5);
  EXPECT_EQ(centre_between(30, 17, 2, 67), 30);
  EXPECT_EQ(centre_between(5, 17, 2, 67), 10.5);
  EXPECT_EQ(centre_between(30, 80, 2, 67), 34.5);
}

TEST(SeatTexts, StackOneUnderTheOtherInTheBox) {
  // Every character as wide as the size in points; lines 2 x size - 3 pixels apart (17 at 10).
  const LineWidth width = [](int size, const std::string& line) {
    return static_cast<double>(text::utf8_length(line) * size);
  };
  auto text = [&](const std::string& t, int size, double centre, double weight = 1) {
    return StackedText{t, size, centre, weight, width, [](int size) { return 2.0 * size - 3; }};
  };
  const struct {
    const char* what;
    std::vector<StackedText> texts;
    double top, bottom;
    std::vector<double> centres;
    std::vector<int> sizes;
  } cases[] = {
      {"clear of each other: as designed",
       {text("49", 10, 21.6, 100), text("李四", 10, 43.2), text("08:15", 8, 64.8), text("作业已提交", 10, 84)},
       2, 95.2, {21.6, 43.2, 64.8, 84}, {10, 10, 8, 10}},
      {"a name of two lines moves below the number, which keeps its place",
       {text("49", 10, 21.6, 100), text("李四\n未签到", 10, 43.2), text("", 8, 64.8), text("作业已提交", 10, 84)},
       2, 95.2, {21.6, 48, 64.8, 84}, {10, 10, 8, 10}},
      {"too high together: the tallest a point smaller, the last moved in, the rest up after it",
       {text("57", 10, 15.36, 100), text("李四\n未签到", 10, 30.72), text("作业已提交", 10, 68.4)},
       2, 67.12, {11, 35, 58}, {10, 9, 10}},
      {"too high even at the smallest: closer alike, inside the box",
       {text("1", 10, 10, 100), text("a\nb", 10, 20), text("t", 8, 30)}, 0, 40, {7, 24, 33}, {9, 9, 8}},
  };
  for (const auto& c : cases) {
    const std::vector<StackedPlace> placed = stack_seat_texts(c.texts, 9, 65, c.top, c.bottom);
    ASSERT_EQ(placed.size(), c.texts.size()) << c.what;
    for (std::size_t i = 0; i < placed.size(); ++i) {
      EXPECT_EQ(placed[i].centre, c.centres[i]) << c.what << ": " << c.texts[i].text;
      EXPECT_EQ(placed[i].fitted.size, c.sizes[i]) << c.what << ": " << c.texts[i].text;
      EXPECT_EQ(placed[i].fitted.text, c.texts[i].text) << c.what;
    }
  }
}

TEST(SeatIds, NormalisedFromRosterSeatNumbers) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"5", "05"},   {" +5 ", "05"}, {"05", "05"}, {"005", "05"}, {"\t7 ", "07"}, {"12", "12"},
      {"100", "100"}, {"５", "05"},  {"5.0", "5.0"}, {"A1", "A1"}, {" A1 ", " A1 "}, {"", ""},
  };
  for (auto& [in, out] : cases) EXPECT_EQ(seat_id_of(in), out) << '"' << in << '"';
  EXPECT_EQ(seat_id(1), "01");
  EXPECT_EQ(seat_id(61), "61");
  EXPECT_EQ(seat_id(123), "123");
}

TEST(SeatIds, SeatMatching) {
  struct Case {
    const char *a, *b;
    bool same;
  };
  for (auto c : std::vector<Case>{{"05", "5", true},
                                  {"05", "005", true},
                                  {" 5 ", "05", true},
                                  {"05", "5.0", false},
                                  {"5.0", "5.0", true},
                                  {" A1", "A1 ", true},
                                  {"A1", "a1", false},
                                  {"", "", true},
                                  {"12", "21", false}})
    EXPECT_EQ(seat_matches(c.a, c.b), c.same) << c.a << " / " << c.b;
}

TEST(Layout, DefaultSeatsInDrawingOrder) {
  auto slots = default_layout();
  ASSERT_EQ(slots.size(), 60u);
  // Row 1 left to right (49..56, the aisle skipped), rows 2..7, then 57..60 in row 0.
  EXPECT_EQ(slots[0].id, 49);
  EXPECT_EQ(slots[4].id, 53);
  EXPECT_EQ(slots[4].col, 5);
  EXPECT_EQ(slots[48].id, 1);
  EXPECT_EQ(slots[48].row, 7);
  EXPECT_EQ(slots[55].id, 8);
  EXPECT_EQ(slots[55].col, 8);
  EXPECT_EQ(slots[56].id, 57);
  EXPECT_EQ(slots[56].row, 0);
  EXPECT_EQ(slots[56].col, 5);
  EXPECT_EQ(slots[59].id, 60);
  for (auto& s : slots) EXPECT_NE(s.col, 4) << s.id;
}

TEST(Layout, GeometryFromTheScreen) {
  auto g = room_geometry(1920, 1080);
  EXPECT_DOUBLE_EQ(g.margin_x, 96);
  EXPECT_DOUBLE_EQ(g.margin_y, 54);
  EXPECT_DOUBLE_EQ(g.cell_size, 108);
  EXPECT_DOUBLE_EQ(g.start_x, 474);
  EXPECT_DOUBLE_EQ(g.start_y, 54);
  // The podium: from just below the lowest row (its boxes end at 907.2, plus 13.5) to the
  // bottom of what the canvas shows (the screen less a 60 px top bar) less 27.
  auto full_hd = podium_strip(1920, 1080, 1020);
  EXPECT_DOUBLE_EQ(full_hd.left, 96);
  EXPECT_NEAR(full_hd.top, 920.7, 1e-9);
  EXPECT_DOUBLE_EQ(full_hd.right, 1824);
  EXPECT_DOUBLE_EQ(full_hd.bottom, 993);
  // 1366 x 768 with a 708 px canvas: cell 76.8, lowest boxes end at 645.12.
  auto small = podium_strip(1366, 768, 708);
  EXPECT_NEAR(small.left, 68.3, 1e-9);
  EXPECT_NEAR(small.top, 654.72, 1e-9);
  EXPECT_NEAR(small.right, 1297.7, 1e-9);
  EXPECT_NEAR(small.bottom, 688.8, 1e-9);
  // A canvas not shown yet, or higher than the room, counts as the screen; one too low to
  // show the strip leaves it no height, never above the seats.
  EXPECT_DOUBLE_EQ(podium_strip(1920, 1080, 1).bottom, 1053);
  EXPECT_DOUBLE_EQ(podium_strip(1920, 1080, 2000).bottom, 1053);
  auto low = podium_strip(1920, 1080, 900);
  EXPECT_NEAR(low.top, 920.7, 1e-9);
  EXPECT_NEAR(low.bottom, 920.7, 1e-9);
  // A strip lower than its texts need takes room from the margin below it, then from the one
  // above it: a framed 1366 x 768 window shows 686 px, the strip would be 12.08 px high.
  auto framed = podium_strip(1366, 768, 686, 30);
  EXPECT_NEAR(framed.top, 654.72, 1e-9);
  EXPECT_NEAR(framed.bottom, 684.72, 1e-9);
  auto lower = podium_strip(1366, 768, 676, 30);
  EXPECT_DOUBLE_EQ(lower.bottom, 675);
  EXPECT_DOUBLE_EQ(lower.top, 646.12);  // one pixel below the seats
  EXPECT_NEAR(podium_strip(1366, 768, 708, 30).bottom, 688.8, 1e-9);  // room enough: as it was
  // Portrait: the width decides, still nine columns centred.
  auto p = room_geometry(1080, 1920);
  EXPECT_DOUBLE_EQ(p.cell_size, 108);
  EXPECT_DOUBLE_EQ(p.start_x, 54);
}

TEST(Layout, LatticeAndSnappingHalfToEven) {
  EXPECT_DOUBLE_EQ(lattice_first(474, 108), 42);
  EXPECT_DOUBLE_EQ(lattice_first(54, 108), 54);
  struct Case {
    double v, first, expect;
  };
  for (auto c : std::vector<Case>{{500, 42, 474},
                                  {300, 54, 270},
                                  {312, 42, 258},  // 2.5 cells: to 2
                                  {420, 42, 474},  // 3.5 cells: to 4
                                  {700, 42, 690},
                                  {-20, 42, 42 - 108},
                                  {42, 42, 42}})
    EXPECT_DOUBLE_EQ(snap_to_lattice(c.v, c.first, 108), c.expect) << c.v;
  auto ys = lattice_lines(54, 108, 1080);
  ASSERT_EQ(ys.size(), 10u);
  EXPECT_DOUBLE_EQ(ys.back(), 1026);
  auto xs = lattice_lines(42, 108, 1920);
  ASSERT_EQ(xs.size(), 18u);
  EXPECT_DOUBLE_EQ(xs.back(), 1878);
}

TEST(PositionsFile, CurrentAndOldFormat) {
  auto doc = parse_positions_file(
      R"({"positions": {"5": {"x": 500, "y": 300.5}, "61": {"x": 474.0, "y": 54}}, "active_computers": ["61", "05", "5"]})");
  EXPECT_FALSE(doc.old_format);
  EXPECT_EQ(doc.positions.keys(), (std::vector<std::string>{"05", "61"}));
  EXPECT_DOUBLE_EQ(doc.positions.at("05").y, 300.5);
  ASSERT_TRUE(doc.active_computers);
  EXPECT_EQ(*doc.active_computers, (std::vector<std::string>{"61", "05"}));
  // Whole numbers stay whole, decimals keep their point.
  EXPECT_EQ(positions_file_text(doc.positions, *doc.active_computers),
            "{\n  \"positions\": {\n    \"05\": {\n      \"x\": 500,\n      \"y\": 300.5\n    },\n"
            "    \"61\": {\n      \"x\": 474.0,\n      \"y\": 54\n    }\n  },\n"
            "  \"active_computers\": [\n    \"61\",\n    \"05\"\n  ]\n}");

  auto old = parse_positions_file(R"({"03": {"x": 1, "y": 2}})");
  EXPECT_TRUE(old.old_format);
  EXPECT_FALSE(old.active_computers);
  EXPECT_EQ(old.positions.keys(), (std::vector<std::string>{"03"}));
  auto no_list = parse_positions_file(R"({"positions": {}})");
  EXPECT_FALSE(no_list.old_format);
  EXPECT_FALSE(no_list.active_computers);
  EXPECT_EQ(positions_file_text({}, {}), "{\n  \"positions\": {},\n  \"active_computers\": []\n}");
}

TEST(PositionsFile, WrongTypesAreRefusedAsAWhole) {
  for (const char* bad : {
           "[1, 2]",
           "42",
           "{not json",
           R"({"positions": []})",
           R"({"positions": {"05": [1, 2]}})",
           R"({"positions": {"05": {"x": "10", "y": 2}}})",
           R"({"positions": {"05": {"x": true, "y": 2}}})",
           R"({"positions": {"05": {"x": 1}}})",
           R"({"positions": {"A1": {"x": 1, "y": 2}}})",
           R"({"positions": {}, "active_computers": {"05": 1}})",
           R"({"positions": {}, "active_computers": ["05", 6]})",
           R"({"positions": {}, "active_computers": ["5.0"]})",
           R"({"05": {"x": 1, "y": 2}, "xx": {"x": 1, "y": 2}})",
       })
    EXPECT_THROW(parse_positions_file(bad), InvalidPositionsFile) << bad;
}

TEST(SeatViews, TheTwoRepaintsDiffer) {
  auto both = row({{"座位号", "5"}, {"未签到", "张三"}, {"换座签到", "张三"}, {"签到时间", "2024-05-06 08:15:30"}});
  EXPECT_EQ(update_view(*both).fill, "lightyellow");
  EXPECT_EQ(update_view(*both).time, "08:15:30");
  EXPECT_EQ(refresh_view(*both).fill, "white");
  EXPECT_EQ(refresh_view(*both).name, "张三\n未签到");
  EXPECT_EQ(refresh_view(*both).time, "");

  auto padded = row({{"正常签到", " 李四 "}, {"签到时间", "08:15:30"}});
  EXPECT_EQ(update_view(*padded).name, " 李四 ");
  EXPECT_EQ(refresh_view(*padded).name, "李四");
  EXPECT_EQ(update_view(*padded).time, "08:15:30");
  EXPECT_EQ(update_view(*padded).fill, "lightgreen");

  auto empty_unsigned = row({{"座位号", "5"}, {"未签到", ""}});
  EXPECT_EQ(update_view(*empty_unsigned).name, "");
  EXPECT_EQ(update_view(*empty_unsigned).fill, "white");

  // Only a time: a refresh keeps its time of day, an update shows nothing.
  auto only_time = row({{"签到时间", " 2024-05-06 08:15:30 "}});
  EXPECT_EQ(refresh_view(*only_time).time, "08:15:30");
  EXPECT_EQ(update_view(*only_time).time, "");

  EXPECT_EQ(update_time_of_day("08:15:30"), "08:15:30");
  EXPECT_EQ(update_time_of_day(" 08:15:30"), "08:15:30");
  EXPECT_EQ(update_time_of_day("2024-05-06  08:15:30"), "08:15:30");
  EXPECT_EQ(refresh_time_of_day("  "), "");
}

TEST(TeacherSeatChange, RowsChosenBySeatAndName) {
  roster::StudentInfo rows = {
      row({{"姓名", "张三"}, {"座位号", "8"}, {"未签到", "张三"}}),
      row({{"姓名", "张三"}, {"座位号", "3"}, {"未签到", "张三"}}),
      row({{"姓名", ""}, {"座位号", "17"}, {"未签到", ""}}),
  };
  EXPECT_EQ(apply_teacher_seat_change(rows, "张三", "03", "17", "2025-03-04 09:30:00"), SeatChange::Done);
  EXPECT_EQ(rows[0]->get("未签到"), "张三");  // the namesake on seat 8 stays
  EXPECT_EQ(rows[1]->get("未签到"), "");
  EXPECT_EQ(rows[2]->get("换座签到"), "张三");
  EXPECT_EQ(rows[2]->get("换座原因"), "03-->17,教师手动调整");
  EXPECT_EQ(rows[2]->get("签到时间"), "2025-03-04 09:30:00");

  roster::StudentInfo other = {row({{"座位号", "5.0"}}), row({{"座位号", "3"}, {"未签到", "李四"}})};
  auto before = other[1]->fields();
  EXPECT_EQ(apply_teacher_seat_change(other, "李四", "03", "05", "t"), SeatChange::NoTargetRow);
  EXPECT_EQ(other[1]->fields(), before);
  EXPECT_EQ(apply_teacher_seat_change(other, "王五", "03", "5.0", "t"), SeatChange::NoSourceRow);
  EXPECT_EQ(other[0]->get("换座签到"), "");
}

TEST(ClassReset, StudentsGoBackToTheirSeats) {
  roster::StudentInfo rows = {
      row({{"姓名", "张三"}, {"座位号", "5"}, {"未签到", ""}}),
      row({{"姓名", ""}, {"座位号", "12"}, {"换座签到", "张三"}, {"换座原因", "05-->12,教师手动调整"},
           {"签到时间", "2025-03-04 09:30:00"}}),
      row({{"姓名", "李四"}, {"座位号", "7"}, {"正常签到", "李四"}, {"签到时间", "2025-03-04 09:31:00"}}),
      row({{"姓名", "王五"}, {"座位号", "8"}, {"未签到", "王五"}}),
      row({{"姓名", "赵六"}, {"座位号", "9"}, {"换座签到", "赵六"}, {"换座原因", "08-->09,机器坏了"}}),
      row({{"姓名", ""}, {"座位号", "10"}, {"正常签到", "某人"}, {"换座原因", "没有箭头"}}),
  };
  reset_rows_to_unsigned(rows);
  // Seat 05 written "5" in the roster still takes its student back.
  EXPECT_EQ(rows[0]->get("未签到"), "张三");
  for (const char* f : {"正常签到", "换座签到", "换座原因", "签到时间"})
    for (auto& r : rows) EXPECT_EQ(r->get(f), "") << f;
  EXPECT_EQ(rows[1]->get("未签到"), "");
  EXPECT_EQ(rows[2]->get("未签到"), "李四");
  // Seat 08 holds 王五, who is unsigned: 赵六 does not take his place, his own row gets his name.
  EXPECT_EQ(rows[3]->get("未签到"), "王五");
  EXPECT_EQ(rows[4]->get("未签到"), "赵六");
  EXPECT_EQ(rows[5]->get("未签到"), "");
  EXPECT_TRUE(rows[5]->has("签到时间"));

  EXPECT_EQ(seat_change_records({row({{"换座原因", " 05 , x-->12,y"}, {"换座签到", " 张三 "}})}),
            (std::vector<std::pair<std::string, std::string>>{{"05", "张三"}}));
}

TEST(RestartCommand, MessageAndResultsAgainstFakeMachines) {
  const std::string msg = restart_message();
  EXPECT_EQ(msg, R"({"command": "exit_student", "restart": true, "restart_delay": 5})");
  EXPECT_EQ(msg.size(), 64u);

  testing::internal::CaptureStdout();
  testsupport::FakeTcpServer answers([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  EXPECT_EQ(send_restart_message("127.0.0.2", answers.port()), std::nullopt);
  ASSERT_EQ(answers.requests().size(), 1u);
  EXPECT_EQ(answers.requests()[0], msg);

  testsupport::FakeTcpServer closes([](const std::string&) { return std::string(); }, "127.0.0.3");
  EXPECT_EQ(send_restart_message("127.0.0.3", closes.port()), std::nullopt);
  EXPECT_EQ(closes.requests().size(), 1u);

  // Nobody listens on this port of 127.0.0.4.
  int unused = 0;
  {
    testsupport::FakeTcpServer gone([](const std::string&) { return std::string(); }, "127.0.0.4");
    unused = gone.port();
  }
  EXPECT_EQ(send_restart_message("127.0.0.4", unused), std::optional<std::string>("连接被拒绝"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[重启学生端] 已向 127.0.0.2 发送重启指令，回应: 接收\n"
            "[重启学生端] 已向 127.0.0.3 发送重启指令，回应: 没有接收\n"
            "[重启学生端] 向 127.0.0.4 发送重启指令失败: 连接被拒绝\n");
}
