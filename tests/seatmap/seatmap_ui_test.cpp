// The seat map on the test display (1920 x 1080): the mouse is pressed, moved and released
// through Tk events, and the canvas items, the roster and the files are checked.
#include <gtest/gtest.h>

#include <cmath>
#include <regex>

#include "filesend/filesend.h"
#include "homework/homework.h"
#include "marking/marking.h"
#include "platform/files.h"
#include "records/records.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "seatmap/layout.h"
#include "seatmap/restart_command.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/fake_server.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using testsupport::read_text;
using testsupport::write_text;

namespace {

const std::string kBom = "\xEF\xBB\xBF";
const std::string kHeader = "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到\r\n";

class SeatMapTest : public testsupport::AppTest {
 protected:
  seatmap::SeatMap& sm() { return *a().seatmap; }
  fs::path positions_path() { return dir / "work" / "computer_positions.json"; }

  std::vector<double> coords(int item) {
    std::vector<double> out;
    for (auto& v : tcl().call_list({sm().canvas, "coords", item})) out.push_back(std::stod(v));
    return out;
  }
  std::string cget(int item, const std::string& option) { return tcl()(sm().canvas, "itemcget", item, option); }
  int rect(const std::string& seat) { return sm().computer_rects.at(seat); }
  const seatmap::SeatItems& items(const std::string& seat) { return sm().computer_texts.at(seat); }
  std::string name_of(const std::string& seat) { return cget(items(seat).name_text, "-text"); }
  std::string time_of(const std::string& seat) { return cget(items(seat).time_text, "-text"); }
  std::string fill_of(const std::string& seat) { return cget(rect(seat), "-fill"); }
  std::string outline_of(const std::string& seat) { return cget(rect(seat), "-outline"); }
  bool exists(int item) { return !tcl().call_list({sm().canvas, "find", "withtag", item}).empty(); }

  // The mouse, as Tk delivers it to the canvas.
  void press(double x, double y, int button = 1) {
    tcl()("event", "generate", sm().canvas, "<ButtonPress-" + std::to_string(button) + ">", "-x", x, "-y", y, "-rootx",
          x + 5, "-rooty", y + 50);
  }
  void move(double x, double y) { tcl()("event", "generate", sm().canvas, "<Motion>", "-x", x, "-y", y, "-state", 256); }
  void release(double x, double y) {
    tcl()("event", "generate", sm().canvas, "<ButtonRelease-1>", "-x", x, "-y", y, "-state", 256);
  }
  void drag(double x0, double y0, double x1, double y1) {
    press(x0, y0);
    move((x0 + x1) / 2, (y0 + y1) / 2);
    move(x1, y1);
    release(x1, y1);
  }
  void right_click(double x, double y) {
    press(x, y, 3);
    tcl()("event", "generate", sm().canvas, "<ButtonRelease-3>", "-x", x, "-y", y);
  }
  bool posted(const std::string& menu) { return tcl()("winfo", "ismapped", menu) == "1"; }
  std::vector<std::string> labels(const std::string& menu) {
    std::vector<std::string> out;
    for (int i = 0; i <= std::stoi(tcl()(menu, "index", "end")); ++i) out.push_back(tcl()(menu, "entrycget", i, "-label"));
    return out;
  }
  void choose(const std::string& menu, const std::string& label) {
    auto l = labels(menu);
    auto it = std::find(l.begin(), l.end(), label);
    ASSERT_NE(it, l.end()) << label;
    tcl()(menu, "invoke", static_cast<int>(it - l.begin()));
  }
  void toggle_adjust() { tcl()(a().adjust_pos_btn, "invoke"); }

  // A roster file as the import leaves it: rows keyed by the file's headers, shown on the seats.
  void load_roster(const fs::path& path, const std::string& csv_rows) {
    write_text(path, kBom + kHeader + csv_rows);
    auto [table, err] = roster::_read_seat_file_to_df(path.string());
    ASSERT_TRUE(table) << err.value_or("");
    auto& r = *a().roster;
    r.file_path = path.string();
    r.csv_headers = table->columns;
    r.student_info = roster::table_to_student_info(*table);
    sm().update_student_display(r.student_info);
  }
  std::vector<std::string> titles() {
    std::vector<std::string> t;
    for (auto& d : dialogs) t.push_back(d.title);
    return t;
  }
  // The positions file's seat list for these ids.
  static std::string active_list(const std::vector<std::string>& ids) {
    std::string out = "  \"active_computers\": [";
    for (std::size_t i = 0; i < ids.size(); ++i) out += std::string(i ? "," : "") + "\n    \"" + ids[i] + "\"";
    return out + "\n  ]\n}";
  }
  static std::vector<std::string> default_ids() {
    std::vector<std::string> ids;
    for (auto& s : seatmap::default_layout()) ids.push_back(seatmap::seat_id(s.id));
    return ids;
  }
};

void expect_near(const std::vector<double>& got, const std::vector<double>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 1e-9) << "coordinate " << i;
}

// Corner of a default seat's box on 1920 x 1080 (cell 108, grid at 474, 54).
std::pair<double, double> slot_corner(int seat) {
  for (auto& s : seatmap::default_layout())
    if (s.id == seat) return {474.0 + s.col * 108, 54.0 + s.row * 108};
  return {-1, -1};
}

}  // namespace

TEST_F(SeatMapTest, DefaultMapOnTheScreen) {
  make_app();
  ASSERT_EQ(tcl()("winfo", "screenwidth", "."), "1920");
  ASSERT_EQ(sm()._layout_basis, std::make_pair(1920, 1080));
  EXPECT_DOUBLE_EQ(sm().cell_size, 108);
  auto all = tcl().call_list({sm().canvas, "find", "all"});
  ASSERT_EQ(all.size(), 2u + 60 * 5);
  int podium = std::stoi(all[0]), label = std::stoi(all[1]);
  // The podium runs from just below the lowest row (its boxes end at 907.2) to what the canvas
  // shows: the main window as large as the screen, less its top bar.
  tcl()("wm", "geometry", ".", "1920x1080+0+0");
  tcl().update();
  const double shown = std::stod(tcl()("winfo", "height", sm().canvas));
  ASSERT_GT(shown, 1000);
  ASSERT_LT(shown, 1080);
  expect_near(coords(podium), {96, 920.7, 1824, shown - 27});
  EXPECT_EQ(cget(podium, "-fill"), "#8B4513");
  expect_near(coords(label), {960, (920.7 + shown - 27) / 2});
  EXPECT_EQ(cget(label, "-text"), "讲台");
  EXPECT_EQ(cget(label, "-fill"), "white");
  EXPECT_EQ(cget(label, "-font"), "TkDefaultFont 16 bold");
  // A lower window takes the podium up with it; the seats stay.
  tcl()("wm", "geometry", ".", "1920x1050+0+0");
  tcl().update();
  const double lower = std::stod(tcl()("winfo", "height", sm().canvas));
  ASSERT_LT(lower, shown);
  expect_near(coords(podium), {96, 920.7, 1824, lower - 27});

  EXPECT_EQ(sm().computer_texts.keys(), default_ids());
  EXPECT_EQ(sm().computer_rects.keys(), default_ids());
  EXPECT_EQ(sm().computer_texts.keys().front(), "49");
  const auto& s01 = items("01");
  std::vector<double> box01 = coords(rect("01"));
  ASSERT_EQ(box01.size(), 4u);
  EXPECT_DOUBLE_EQ(box01[0], 474);
  EXPECT_DOUBLE_EQ(box01[1], 810);
  EXPECT_NEAR(box01[2], 571.2, 1e-9);
  EXPECT_NEAR(box01[3], 907.2, 1e-9);
  EXPECT_EQ(fill_of("01"), "white");
  EXPECT_EQ(outline_of("01"), "black");
  EXPECT_EQ(cget(rect("01"), "-width"), "2.0");
  EXPECT_NEAR(coords(s01.id_text)[0], 522.6, 1e-9);
  EXPECT_NEAR(coords(s01.id_text)[1], 831.6, 1e-9);
  EXPECT_EQ(cget(s01.id_text, "-text"), "01");
  EXPECT_EQ(cget(s01.id_text, "-font"), "TkDefaultFont 10 bold");
  EXPECT_NEAR(coords(s01.name_text)[1], 853.2, 1e-9);
  EXPECT_NEAR(coords(s01.time_text)[1], 874.8, 1e-9);
  EXPECT_EQ(cget(s01.time_text, "-fill"), "gray");
  EXPECT_EQ(cget(s01.time_text, "-font"), "TkDefaultFont 8");
  ASSERT_TRUE(s01.homework_text);
  EXPECT_NEAR(coords(*s01.homework_text)[1], 894, 1e-9);
  EXPECT_DOUBLE_EQ(s01.cell_size, 108);
  auto box60 = coords(rect("60"));
  EXPECT_DOUBLE_EQ(box60[0], 1338);
  EXPECT_DOUBLE_EQ(box60[1], 54);
  EXPECT_NEAR(box60[2], 1435.2, 1e-9);
  EXPECT_TRUE(sm().grid_items.empty());
  EXPECT_FALSE(sm().active_computers);
  EXPECT_FALSE(fs::exists(positions_path()));  // nothing is written at start-up
}

TEST_F(SeatMapTest, OldFormatFileAndTheGridOfAdjustMode) {
  write_text(positions_path(), R"({"05": {"x": 10, "y": 20.5}, "61": {"x": 1, "y": 2}})");
  make_app();
  EXPECT_TRUE(dialogs.empty());
  EXPECT_EQ(sm().computer_texts.size(), 60u);
  EXPECT_FALSE(sm().computer_texts.contains("61"));  // positions of other seats are not used
  expect_near(coords(rect("05")), {10, 20.5, 107.2, 117.7});
  auto [x06, y06] = slot_corner(6);
  EXPECT_EQ(coords(rect("06"))[0], x06);
  EXPECT_EQ(coords(rect("06"))[1], y06);

  toggle_adjust();
  EXPECT_TRUE(sm().adjust_mode);
  EXPECT_EQ(tcl()(a().adjust_pos_btn, "cget", "-text"), "退出调整模式");
  ASSERT_EQ(sm().grid_items.size(), 10u + 18u);
  EXPECT_EQ(coords(sm().grid_items.front()), (std::vector<double>{0, 54, 1920, 54}));
  EXPECT_EQ(coords(sm().grid_items[9]), (std::vector<double>{0, 1026, 1920, 1026}));
  EXPECT_EQ(coords(sm().grid_items[10]), (std::vector<double>{42, 0, 42, 1080}));
  EXPECT_EQ(coords(sm().grid_items.back()), (std::vector<double>{1878, 0, 1878, 1080}));
  EXPECT_EQ(cget(sm().grid_items.front(), "-dash"), "2 2");
  EXPECT_EQ(cget(sm().grid_items.front(), "-fill"), "#cccccc");
  EXPECT_FALSE(fs::exists(positions_path().string() + ".tmp"));

  // Leaving without a change writes the current format with the explicit seat list.
  int first_line = sm().grid_items.front();
  toggle_adjust();
  EXPECT_EQ(tcl()(a().adjust_pos_btn, "cget", "-text"), "学生机位置调整");
  EXPECT_TRUE(sm().grid_items.empty());
  EXPECT_FALSE(exists(first_line));
  EXPECT_EQ(read_text(positions_path()),
            "{\n  \"positions\": {\n    \"05\": {\n      \"x\": 10,\n      \"y\": 20.5\n    },\n"
            "    \"61\": {\n      \"x\": 1,\n      \"y\": 2\n    }\n  },\n" +
                active_list(default_ids()));
  EXPECT_FALSE(fs::exists(positions_path().string() + ".tmp"));
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(SeatMapTest, InvalidPositionsFileGivesTheDefaultLayoutAndAMessageLater) {
  for (const std::string& bad : {
           std::string(R"({"positions": [{"x": 1, "y": 2}], "active_computers": ["01"]})"),
           std::string(R"({"positions": {"05": {"x": "10", "y": "20"}}})"),
           std::string(R"({"positions": {"座位": {"x": 1, "y": 2}}, "active_computers": ["01"]})"),
           std::string(R"({"positions": {}, "active_computers": ["01", "第二排"]})"),
           std::string("{\"positions\": "),
       }) {
    SCOPED_TRACE(bad);
    app.reset();
    dialogs.clear();
    fs::remove(dir / "work" / "computer_positions.json.orig");
    write_text(positions_path(), bad);
    app = std::make_unique<shell::ComputerLabLayout>(tcl(), test_options());
    EXPECT_TRUE(dialogs.empty());  // nothing modal while the window is built
    tcl().update();
    ASSERT_EQ(dialogs.size(), 1u);
    EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Warning);
    EXPECT_NE(dialogs[0].message.find(positions_path().string()), std::string::npos);
    EXPECT_NE(dialogs[0].message.find("默认布局"), std::string::npos);
    EXPECT_EQ(sm().computer_texts.keys(), default_ids());
    EXPECT_TRUE(sm().computer_positions.empty());
    EXPECT_FALSE(sm().active_computers);
    // Saving keeps the refused file beside the new one.
    toggle_adjust();
    toggle_adjust();
    EXPECT_EQ(read_text(dir / "work" / "computer_positions.json.orig"), bad);
    EXPECT_EQ(read_text(positions_path()), "{\n  \"positions\": {},\n" + active_list(default_ids()));
    EXPECT_EQ(dialogs.size(), 1u);
  }
}

TEST_F(SeatMapTest, AddingSeatsOnTheGrid) {
  make_app();
  toggle_adjust();
  // (96 - 42) / 108 = 0.5 goes to 0 and (216 - 54) / 108 = 1.5 to 2: ties to the even cell.
  right_click(96, 216);
  EXPECT_TRUE(posted(sm().empty_context_menu));
  EXPECT_FALSE(sm().clicked_computer_id);
  EXPECT_EQ(sm().empty_click_x, 96);
  EXPECT_EQ(sm().empty_click_y, 216);
  EXPECT_EQ(labels(sm().empty_context_menu), (std::vector<std::string>{"增加学生机"}));
  choose(sm().empty_context_menu, "增加学生机");
  EXPECT_FALSE(posted(sm().empty_context_menu));
  ASSERT_TRUE(sm().computer_texts.contains("61"));
  auto box = coords(rect("61"));
  EXPECT_DOUBLE_EQ(box[0], 42);
  EXPECT_DOUBLE_EQ(box[1], 270);
  EXPECT_NEAR(box[2], 139.2, 1e-9);
  const auto& s61 = items("61");
  EXPECT_FALSE(s61.homework_text);
  EXPECT_NEAR(coords(s61.id_text)[0], 90.6, 1e-9);
  EXPECT_NEAR(coords(s61.id_text)[1], 291.6, 1e-9);
  EXPECT_NEAR(coords(s61.name_text)[1], 324, 1e-9);
  EXPECT_NEAR(coords(s61.time_text)[1], 356.4, 1e-9);
  EXPECT_EQ(cget(s61.id_text, "-text"), "61");
  auto ids = default_ids();
  ids.push_back("61");
  ASSERT_TRUE(sm().active_computers);
  EXPECT_EQ(*sm().active_computers, ids);

  // Twice at the same point: two boxes on top of each other.
  right_click(96, 216);
  choose(sm().empty_context_menu, "增加学生机");
  ASSERT_TRUE(sm().computer_texts.contains("62"));
  EXPECT_EQ(coords(rect("62")), coords(rect("61")));
  toggle_adjust();
  ids.push_back("62");
  EXPECT_EQ(read_text(positions_path()),
            "{\n  \"positions\": {\n    \"61\": {\n      \"x\": 42.0,\n      \"y\": 270.0\n    },\n"
            "    \"62\": {\n      \"x\": 42.0,\n      \"y\": 270.0\n    }\n  },\n" +
                active_list(ids));

  // Outside adjust mode the command does nothing.
  sm().add_computer();
  EXPECT_FALSE(sm().computer_texts.contains("63"));
}

TEST_F(SeatMapTest, DeletingSeat30RenumbersTheRest) {
  make_app();
  toggle_adjust();
  // Seat 30 carries homework text and marks: nothing of it may stay on the canvas.
  auto& s30 = sm().computer_texts.at("30");
  tcl()(sm().canvas, "itemconfigure", *s30.homework_text, "-text", "作业已提交");
  s30.absent_mark = {std::stoi(tcl()(sm().canvas, "create", "rectangle", 1130, 500, 1140, 510)),
                     std::stoi(tcl()(sm().canvas, "create", "text", 1135, 505, "-text", "缺"))};
  s30.send_mark = std::stoi(tcl()(sm().canvas, "create", "oval", 1150, 520, 1155, 525));
  std::vector<int> gone = {rect("30"), s30.id_text, s30.name_text, s30.time_text, *s30.homework_text,
                           s30.absent_mark[0], s30.absent_mark[1], *s30.send_mark};
  int rect31 = rect("31"), rect60 = rect("60");
  auto [x30, y30] = slot_corner(30);

  right_click(x30 + 80, y30 + 80);
  EXPECT_EQ(sm().clicked_computer_id, std::optional<std::string>("30"));
  EXPECT_TRUE(posted(sm().context_menu));
  EXPECT_EQ(labels(sm().context_menu), (std::vector<std::string>{"删除本机"}));
  choose(sm().context_menu, "删除本机");
  EXPECT_FALSE(posted(sm().context_menu));
  for (int item : gone) EXPECT_FALSE(exists(item)) << item;

  // 31..60 now show 30..59 where they stood; the map order has them at its end.
  EXPECT_EQ(sm().computer_texts.size(), 59u);
  EXPECT_EQ(rect("30"), rect31);
  EXPECT_EQ(rect("59"), rect60);
  EXPECT_EQ(cget(items("30").id_text, "-text"), "30");
  EXPECT_EQ(cget(items("59").id_text, "-text"), "59");
  auto [x31, y31] = slot_corner(31);
  EXPECT_EQ(coords(rect("30"))[0], x31);
  EXPECT_EQ(coords(rect("30"))[1], y31);
  std::vector<std::string> order;
  for (auto& id : default_ids())
    if (std::stoi(id) < 30) order.push_back(id);
  for (int n = 30; n <= 59; ++n) order.push_back(seatmap::seat_id(n));
  EXPECT_EQ(sm().computer_texts.keys(), order);
  EXPECT_EQ(sm().computer_rects.keys(), order);
  EXPECT_EQ(*sm().active_computers, order);
  toggle_adjust();
  EXPECT_EQ(read_text(positions_path()), "{\n  \"positions\": {},\n" + active_list(order));

  // After a restart each seat without a saved position stands in its own number's slot.
  app.reset();
  make_app();
  EXPECT_EQ(sm().computer_texts.keys(), order);
  EXPECT_EQ(coords(rect("30"))[0], x30);
  EXPECT_EQ(coords(rect("30"))[1], y30);
  auto [x59, y59] = slot_corner(59);
  EXPECT_EQ(coords(rect("59"))[0], x59);
  auto [x60, y60] = slot_corner(60);
  EXPECT_EQ(sm().seat_at(x60 + 10, y60 + 10), std::nullopt);

  // The highest seat renumbers nothing.
  toggle_adjust();
  right_click(x59 + 80, y59 + 80);
  choose(sm().context_menu, "删除本机");
  EXPECT_EQ(sm().computer_texts.size(), 58u);
  EXPECT_EQ(cget(items("58").id_text, "-text"), "58");
}

TEST_F(SeatMapTest, DraggedBoxesSnapToTheGrid) {
  make_app();
  toggle_adjust();
  auto [x, y] = slot_corner(1);  // (474, 810)
  // A press on the seat's number text lifts nothing.
  const auto& s01 = items("01");
  press(coords(s01.id_text)[0], coords(s01.id_text)[1]);
  EXPECT_FALSE(sm().is_dragging);
  release(coords(s01.id_text)[0], coords(s01.id_text)[1]);

  // Marks and texts drawn for the seat travel with it: "作业已提交", a red grade, the "未到" box
  // and the green send dot.
  a().homework->update_homework_submit_status("01");
  tcl().update();
  a().marking->_display_mark("01", "58", "<", "60");
  a().filesend->_draw_green_circle_at_name("01");
  {
    auto& it = sm().computer_texts.at("01");  // where the absent pass draws it
    const double mx = it.x + 0.1 * it.cell_size, my = it.y + 0.15 * it.cell_size - 5;
    it.absent_mark = {std::stoi(tcl()(sm().canvas, "create", "rectangle", mx, my, mx + 27, my + 21.6)),
                      std::stoi(tcl()(sm().canvas, "create", "text", mx + 13.5, my + 10.8, "-text", "未到"))};
  }
  ASSERT_EQ(cget(*items("01").homework_text, "-text"), "作业已提交");
  ASSERT_EQ(items("01").unqualified_mark.size(), 1u);
  ASSERT_TRUE(items("01").send_mark);
  // Each mark's place relative to the seat's corner.
  auto marks = [&] {
    const auto& it = items("01");
    std::vector<int> out = {*it.homework_text, it.unqualified_mark[0], *it.send_mark};
    out.insert(out.end(), it.absent_mark.begin(), it.absent_mark.end());
    return out;
  };
  auto offsets = [&] {
    std::vector<double> out;
    for (int m : marks()) {
      const auto c = coords(m);
      for (std::size_t i = 0; i < c.size(); ++i) out.push_back(c[i] - (i % 2 ? items("01").y : items("01").x));
    }
    return out;
  };
  const std::vector<double> drawn = offsets();

  struct Case {
    double to_x, to_y;  // where the motion leaves the corner
    double snapped_x, snapped_y;
  };
  for (auto c : std::vector<Case>{{500, 300, 474, 270},
                                  {312, 810, 258, 810},   // 2.5 cells from 42: to 2 cells
                                  {420, 864, 474, 918},   // 3.5 cells from 42 and from 54: to 4 and 8
                                  {1000, 163, 1014, 162}}) {
    SCOPED_TRACE(c.to_x);
    const auto& it = items("01");
    double cx = it.x, cy = it.y;
    double px = cx + 6, py = cy + 5;
    press(px, py);
    EXPECT_TRUE(sm().is_dragging);
    EXPECT_EQ(outline_of("01"), "red");
    move(std::round(px + (c.to_x - cx) / 2), std::round(py + (c.to_y - cy) / 2));
    move(px + c.to_x - cx, py + c.to_y - cy);
    EXPECT_DOUBLE_EQ(sm().computer_positions.at("01").x, c.to_x);
    EXPECT_DOUBLE_EQ(sm().computer_positions.at("01").y, c.to_y);
    EXPECT_DOUBLE_EQ(coords(rect("01"))[0], c.to_x);
    release(px + c.to_x - cx, py + c.to_y - cy);
    EXPECT_FALSE(sm().is_dragging);
    EXPECT_FALSE(sm().drag_data.computer_id);
    EXPECT_EQ(outline_of("01"), "black");
    auto box = coords(rect("01"));
    EXPECT_DOUBLE_EQ(box[0], c.snapped_x);
    EXPECT_DOUBLE_EQ(box[1], c.snapped_y);
    EXPECT_DOUBLE_EQ(items("01").x, c.snapped_x);
    EXPECT_DOUBLE_EQ(sm().computer_positions.at("01").y, c.snapped_y);
    EXPECT_NEAR(coords(items("01").id_text)[0], c.snapped_x + 48.6, 1e-9);
    EXPECT_NEAR(coords(items("01").name_text)[1], c.snapped_y + 43.2, 1e-9);
    expect_near(offsets(), drawn);
  }
  EXPECT_NEAR(coords(*items("01").homework_text)[1], items("01").y + 84, 1e-9);
  (void)x;
  (void)y;

  // Outside adjust mode a box does not move.
  toggle_adjust();
  auto before = coords(rect("02"));
  auto [x2, y2] = slot_corner(2);
  drag(x2 + 6, y2 + 5, x2 + 200, y2 - 300);
  EXPECT_EQ(coords(rect("02")), before);
}

TEST_F(SeatMapTest, RosterOnTheSeats) {
  make_app();
  auto row = [](std::vector<std::pair<std::string, std::string>> f) {
    return std::make_shared<roster::StudentInfoRecord>(std::move(f));
  };
  auto& s05 = sm().computer_texts.at("05");
  tcl()(sm().canvas, "itemconfigure", rect("05"), "-outline", "green");
  tcl()(sm().canvas, "itemconfigure", *s05.homework_text, "-text", "作业已提交");
  tcl()(sm().canvas, "itemconfigure", items("09").name_text, "-text", "旧名字");
  roster::StudentInfo rows = {
      row({{"座位号", " +5 "}, {"正常签到", "张三"}, {"签到时间", "2024-05-06 08:15:30"}}),
      row({{"座位号", "005"}, {"未签到", "李四"}}),
      row({{"座位号", "61"}, {"未签到", "不在图上"}}),
      row({{"座位号", ""}, {"未签到", "没有座位"}}),
      row({{"座位号", "A1"}, {"未签到", "某人"}}),
      row({{"座位号", "7"}, {"换座签到", "王五"}, {"签到时间", "08:15:30"}}),
      row({{"座位号", "8"}, {"未签到", ""}}),
  };
  EXPECT_EQ(sm().update_student_display(rows), 3);
  EXPECT_EQ(name_of("05"), "李四\n未签到");  // the last row of a seat wins
  EXPECT_EQ(fill_of("05"), "white");
  EXPECT_EQ(name_of("07"), "王五");
  EXPECT_EQ(time_of("07"), "08:15:30");
  EXPECT_EQ(fill_of("07"), "lightyellow");
  EXPECT_EQ(name_of("08"), "");
  EXPECT_EQ(name_of("09"), "");
  // Outline and homework text are not the display's.
  EXPECT_EQ(outline_of("05"), "green");
  EXPECT_EQ(cget(*s05.homework_text, "-text"), "作业已提交");

  a().roster->student_info = rows;
  sm().refresh_display();
  EXPECT_EQ(name_of("05"), "张三");  // the first row of a seat wins
  EXPECT_EQ(time_of("05"), "08:15:30");
  EXPECT_EQ(fill_of("05"), "lightgreen");
  EXPECT_EQ(name_of("07"), "王五");
  EXPECT_EQ(outline_of("05"), "green");

  EXPECT_EQ(sm().update_student_display({}), 0);
  EXPECT_EQ(name_of("07"), "");
  EXPECT_EQ(fill_of("07"), "white");
}

TEST_F(SeatMapTest, TeacherDragsAnUnsignedNameOntoAnEmptySeat) {
  make_app();
  const fs::path csv = dir / "work" / "class.csv";
  load_roster(csv,
              "一班,张三,9,127.0.0.9,,,,,张三\r\n"
              "一班,张三,3,127.0.0.3,,,,,张三\r\n"
              "一班,李四,8,127.0.0.8,,,,,李四\r\n"
              "一班,,17,127.0.0.17,,,,,\r\n");
  EXPECT_EQ(name_of("03"), "张三\n未签到");
  auto [x3, y3] = slot_corner(3);
  auto [x17, y17] = slot_corner(17);
  auto [x8, y8] = slot_corner(8);

  // The press on the name text picks the name up.
  press(coords(items("03").name_text)[0], coords(items("03").name_text)[1]);
  ASSERT_TRUE(sm().is_dragging);
  ASSERT_TRUE(sm().temp_text);
  auto labels_now = tcl().call_list({sm().canvas, "find", "withtag", "drag_text"});
  ASSERT_EQ(labels_now.size(), 1u);
  EXPECT_EQ(cget(*sm().temp_text, "-text"), "张三");
  EXPECT_EQ(cget(*sm().temp_text, "-fill"), "blue");
  move(x17 + 10, y17 + 10);
  EXPECT_EQ(outline_of("17"), "yellow");
  EXPECT_EQ(coords(*sm().temp_text), (std::vector<double>{x17 + 10, y17 + 10}));
  move(x8 + 10, y8 + 10);  // a seat with a name is no target
  EXPECT_EQ(outline_of("17"), "black");
  EXPECT_EQ(outline_of("08"), "black");
  EXPECT_FALSE(sm().highlighted_computer);
  move(x3 + 10, y3 + 10);  // nor is the source seat
  EXPECT_FALSE(sm().highlighted_computer);
  move(x17 + 20, y17 + 20);
  release(x17 + 20, y17 + 20);

  EXPECT_FALSE(sm().is_dragging);
  EXPECT_FALSE(sm().temp_text);
  EXPECT_TRUE(tcl().call_list({sm().canvas, "find", "withtag", "drag_text"}).empty());
  EXPECT_EQ(outline_of("17"), "black");
  EXPECT_TRUE(dialogs.empty());
  // The roster was written and read back: rows under the file's headers, the namesake untouched.
  auto& rows = a().roster->student_info;
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0]->get("未签到"), "张三");
  EXPECT_EQ(rows[1]->get("未签到"), "");
  EXPECT_EQ(rows[3]->get("换座签到"), "张三");
  EXPECT_EQ(rows[3]->get("换座原因"), "03-->17,教师手动调整");
  std::string stamp = rows[3]->get("签到时间");
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << stamp;
  EXPECT_EQ(read_text(csv), kBom + kHeader +
                                "一班,张三,9,127.0.0.9,,,,,张三\r\n"
                                "一班,张三,3,127.0.0.3,,,,,\r\n"
                                "一班,李四,8,127.0.0.8,,,,,李四\r\n"
                                "一班,,17,127.0.0.17,,张三,\"03-->17,教师手动调整\"," +
                                stamp + ",\r\n");
  EXPECT_EQ(name_of("17"), "张三");
  EXPECT_EQ(time_of("17"), stamp.substr(11));
  EXPECT_EQ(fill_of("17"), "lightyellow");
  EXPECT_EQ(name_of("03"), "");
  EXPECT_EQ(fill_of("03"), "white");
  EXPECT_EQ(name_of("09"), "张三\n未签到");

  // A seat without a roster row is refused with a message; nothing changes.
  const std::string before = read_text(csv);
  auto [x20, y20] = slot_corner(20);
  drag(x8 + 6, y8 + 5, x20 + 10, y20 + 10);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Warning);
  EXPECT_NE(dialogs[0].message.find("座位20"), std::string::npos);
  EXPECT_EQ(read_text(csv), before);
  EXPECT_EQ(a().roster->student_info[2]->get("未签到"), "李四");
  EXPECT_EQ(name_of("08"), "李四\n未签到");
  EXPECT_EQ(name_of("20"), "");

  // Drops outside every seat, on a seat with a name, or of a signed-in student do nothing.
  drag(x8 + 6, y8 + 5, 20, 20);
  drag(x8 + 6, y8 + 5, x17 + 10, y17 + 10);
  drag(x17 + 6, y17 + 5, x20 + 10, y20 + 10);
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(read_text(csv), before);
  EXPECT_FALSE(sm().is_dragging);
}

TEST_F(SeatMapTest, AFailedSaveIsNotUndoneByAReadBack) {
  make_app();
  const fs::path csv = dir / "work" / "class.csv";
  load_roster(csv, "一班,张三,3,,,,,,张三\r\n一班,,17,,,,,,\r\n");
  // A roster file the writer cannot write (and the reader cannot read).
  a().roster->file_path = (dir / "work" / "class.txt").string();
  auto [x3, y3] = slot_corner(3);
  auto [x17, y17] = slot_corner(17);
  drag(x3 + 6, y3 + 5, x17 + 10, y17 + 10);
  EXPECT_EQ(titles(), (std::vector<std::string>{"保存失败"}));
  EXPECT_EQ(a().roster->student_info[1]->get("换座签到"), "张三");
  EXPECT_EQ(name_of("17"), "张三");
  EXPECT_EQ(fill_of("17"), "lightyellow");
}

TEST_F(SeatMapTest, RightClickChoosesTheMenu) {
  make_app();
  auto [x5, y5] = slot_corner(5);
  auto [x6, y6] = slot_corner(6);
  // Normal mode, empty roster, empty space: no menu.
  right_click(100, 100);
  for (auto* m : {&sm().context_menu, &sm().empty_context_menu, &sm().normal_mode_context_menu,
                  &sm().no_name_context_menu, &sm().reset_context_menu})
    EXPECT_FALSE(posted(*m));
  EXPECT_FALSE(sm().clicked_computer_id);

  load_roster(dir / "work" / "class.csv", "一班,张三,5,127.0.0.2,,,,,张三\r\n");
  right_click(100, 100);
  EXPECT_TRUE(posted(sm().reset_context_menu));
  EXPECT_EQ(labels(sm().reset_context_menu),
            (std::vector<std::string>{"一键重置为未登录状态", "一键清除所有标记", "轮询显示学生端画面"}));
  // A seat with a name, found through its name text.
  right_click(coords(items("05").name_text)[0], coords(items("05").name_text)[1]);
  EXPECT_FALSE(posted(sm().reset_context_menu));
  EXPECT_TRUE(posted(sm().normal_mode_context_menu));
  EXPECT_EQ(sm().clicked_computer_id, std::optional<std::string>("05"));
  EXPECT_EQ(labels(sm().normal_mode_context_menu),
            (std::vector<std::string>{"标记为正常签到", "启动学生端签到界面", "发送文件", "重启学生端程序"}));
  // A seat without one, hit on its box edge; a point on the homework text finds its seat too.
  right_click(x6, y6);
  EXPECT_TRUE(posted(sm().no_name_context_menu));
  EXPECT_EQ(sm().clicked_computer_id, std::optional<std::string>("06"));
  EXPECT_EQ(labels(sm().no_name_context_menu), (std::vector<std::string>{"启动学生端签到界面"}));
  right_click(coords(*items("05").homework_text)[0], coords(*items("05").homework_text)[1]);
  EXPECT_EQ(sm().clicked_computer_id, std::optional<std::string>("05"));
  tcl()(sm().normal_mode_context_menu, "unpost");
  (void)x5;
  (void)y5;
}

TEST_F(SeatMapTest, SeatMenuActions) {
  testsupport::FakeTcpServer machine([](const std::string&) { return std::string("ok"); }, "127.0.0.2");
  make_app([&](shell::AppOptions& o) { o.student_command_port = machine.port(); });
  a().studentlink->signin_timings.round_gap_s = 0;
  const fs::path csv = dir / "work" / "class.csv";
  load_roster(csv,
              "一班,张三,9,127.0.0.9,,,,,张三\r\n"
              "一班,张三,5,127.0.0.2,,,,,张三\r\n"
              "一班,,6,127.0.0.3,,,,,\r\n");
  auto [x6, y6] = slot_corner(6);
  auto [x7, y7] = slot_corner(7);

  // Marking seat 05 signs in the 张三 of seat 5, not the one of seat 9 before him.
  right_click(coords(items("05").name_text)[0], coords(items("05").name_text)[1]);
  choose(sm().normal_mode_context_menu, "标记为正常签到");
  EXPECT_FALSE(posted(sm().normal_mode_context_menu));
  auto& rows = a().roster->student_info;
  EXPECT_EQ(rows[0]->get("未签到"), "张三");
  EXPECT_EQ(rows[1]->get("未签到"), "");
  EXPECT_EQ(rows[1]->get("正常签到"), "张三");
  std::string stamp = rows[1]->get("签到时间");
  EXPECT_EQ(name_of("05"), "张三");
  EXPECT_EQ(time_of("05"), stamp.substr(11));
  EXPECT_EQ(fill_of("05"), "lightgreen");
  EXPECT_NE(read_text(csv).find("一班,张三,5,127.0.0.2,张三,,," + stamp + ",\r\n"), std::string::npos);
  // Again on a signed-in seat: nothing, no message.
  std::string saved = read_text(csv);
  right_click(coords(items("05").name_text)[0], coords(items("05").name_text)[1]);
  choose(sm().normal_mode_context_menu, "标记为正常签到");
  EXPECT_EQ(read_text(csv), saved);
  EXPECT_TRUE(dialogs.empty());

  // The sign-in command: named and temporary forms; a seat without an address is warned about.
  right_click(coords(items("05").name_text)[0], coords(items("05").name_text)[1]);
  choose(sm().normal_mode_context_menu, "启动学生端签到界面");
  right_click(x6 + 5, y6 + 5);
  choose(sm().no_name_context_menu, "启动学生端签到界面");
  EXPECT_FALSE(posted(sm().no_name_context_menu));
  right_click(x7 + 5, y7 + 5);
  choose(sm().no_name_context_menu, "启动学生端签到界面");
  // Each delivery ends in its summary box, which comes in later from the delivery thread.
  ASSERT_TRUE(wait_until([&] {
    return std::count_if(dialogs.begin(), dialogs.end(), [](auto& d) { return d.title == "签到命令下发结果"; }) == 2;
  }, 15000));
  std::erase_if(dialogs, [](auto& d) { return d.title == "签到命令下发结果"; });
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[0].title, "操作成功");
  EXPECT_EQ(dialogs[0].message, "已向学生机05（张三，IP: 127.0.0.2）发送签到命令");
  EXPECT_EQ(dialogs[1].message, "已向学生机06（IP: 127.0.0.3）发送签到命令");
  EXPECT_EQ(dialogs[2].kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs[2].message, "未找到学生机07对应的IP地址，请检查学生信息是否正确导入");
  dialogs.clear();

  // Send file: the single target is set before the window opens.
  right_click(coords(items("05").name_text)[0], coords(items("05").name_text)[1]);
  choose(sm().normal_mode_context_menu, "发送文件");
  EXPECT_TRUE(a().filesend->single_send_mode);
  EXPECT_EQ(a().filesend->single_send_target_ip, std::optional<std::string>("127.0.0.2"));
  EXPECT_EQ(a().filesend->single_send_target_computer_id, std::optional<std::string>("05"));
  dialogs.clear();

  // Restart: declined sends nothing; accepted sends the message to the machine.
  scripted_answers = {std::string("no")};
  right_click(coords(items("05").name_text)[0], coords(items("05").name_text)[1]);
  choose(sm().normal_mode_context_menu, "重启学生端程序");
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "确认操作");
  EXPECT_EQ(dialogs[0].message, "确定要重启IP地址为127.0.0.2的学生端程序吗？\n\n将先发送退出学生端程序命令，5秒后自动重启。");
  choose(sm().normal_mode_context_menu, "重启学生端程序");
  ASSERT_EQ(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[2].title, "操作成功");
  EXPECT_EQ(dialogs[2].message, "已向IP地址为127.0.0.2的学生机发送重启命令（5秒后自动重启）");
  // The machine got the sign-in command of seat 05 first, then the restart message.
  ASSERT_TRUE(wait_until([&] { return machine.requests().size() == 2; }));
  EXPECT_EQ(machine.requests()[0], "open_window");
  EXPECT_EQ(machine.requests()[1], seatmap::restart_message());
  pump(100);
  EXPECT_EQ(dialogs.size(), 3u);  // a reply, so nothing more to say

  // Towards a machine where nothing listens, the failure is told when it happens.
  right_click(x6 + 5, y6 + 5);
  sm().restart_single_student();
  ASSERT_TRUE(wait_until([&] { return dialogs.size() == 6; }));
  EXPECT_EQ(dialogs[4].title, "操作成功");
  EXPECT_EQ(dialogs[5].kind, tk::DialogKind::Error);
  EXPECT_EQ(dialogs[5].message, "向IP地址为127.0.0.3的学生机发送重启命令失败: 连接被拒绝");
  EXPECT_EQ(machine.connections(), 2);
}

TEST_F(SeatMapTest, ResettingTheClass) {
  make_app();
  const fs::path csv = dir / "work" / "class.csv";
  const std::string rows =
      "一班,张三,5,,,,,,\r\n"
      "一班,,12,,,张三,\"05-->12,教师手动调整\",2025-03-04 09:30:00,\r\n"
      "一班,李四,7,,李四,,,2025-03-04 09:31:00,\r\n"
      "一班,王五,8,,,,,,王五\r\n";
  load_roster(csv, rows);
  EXPECT_EQ(fill_of("12"), "lightyellow");

  // Declined: nothing changes.
  scripted_answers = {std::string("no")};
  right_click(100, 100);
  choose(sm().reset_context_menu, "一键重置为未登录状态");
  EXPECT_EQ(read_text(csv), kBom + kHeader + rows);
  EXPECT_EQ(titles(), (std::vector<std::string>{"确认重置"}));
  dialogs.clear();

  right_click(100, 100);
  choose(sm().reset_context_menu, "一键重置为未登录状态");
  EXPECT_EQ(titles(), (std::vector<std::string>{"确认重置", "操作成功"}));
  EXPECT_EQ(dialogs[0].message, "确定要将所有学生状态重置为未登录吗？");
  EXPECT_EQ(dialogs[1].message, "所有学生状态已重置为未登录");
  EXPECT_FALSE(posted(sm().reset_context_menu));
  EXPECT_EQ(read_text(csv), kBom + kHeader +
                                "一班,张三,5,,,,,,张三\r\n"
                                "一班,,12,,,,,,\r\n"
                                "一班,李四,7,,,,,,李四\r\n"
                                "一班,王五,8,,,,,,王五\r\n");
  EXPECT_EQ(name_of("05"), "张三\n未签到");
  EXPECT_EQ(name_of("12"), "");
  EXPECT_EQ(fill_of("12"), "white");
  EXPECT_EQ(time_of("12"), "");
  EXPECT_EQ(name_of("07"), "李四\n未签到");
  EXPECT_EQ(fill_of("07"), "white");

  // A reset that could not be saved is not called a success, and the seats show the reset.
  load_roster(csv, rows);
  a().roster->file_path = (dir / "work" / "class.txt").string();
  dialogs.clear();
  sm().reset_all_students_to_unsigned();
  EXPECT_EQ(titles(), (std::vector<std::string>{"确认重置", "保存失败"}));
  EXPECT_EQ(name_of("05"), "张三\n未签到");
  EXPECT_EQ(fill_of("12"), "white");

  // Without a roster file the reset stays in memory, and the teacher is told so.
  load_roster(csv, rows);
  a().roster->file_path.reset();
  dialogs.clear();
  sm().reset_all_students_to_unsigned();
  EXPECT_EQ(titles(), (std::vector<std::string>{"确认重置", "提示"}));
  EXPECT_EQ(a().roster->student_info[0]->get("未签到"), "张三");
  EXPECT_EQ(name_of("05"), "张三\n未签到");
}

TEST_F(SeatMapTest, ClearingAllMarks) {
  make_app();
  load_roster(dir / "work" / "class.csv", "一班,李四,7,127.0.0.7,,,,,李四\r\n");
  auto& canvas = sm().canvas;
  auto& s07 = sm().computer_texts.at("07");
  auto& s08 = sm().computer_texts.at("08");
  s07.absent_mark = {std::stoi(tcl()(canvas, "create", "rectangle", 1, 1, 5, 5)),
                     std::stoi(tcl()(canvas, "create", "text", 3, 3, "-text", "缺"))};
  s08.unqualified_mark = {std::stoi(tcl()(canvas, "create", "text", 9, 9, "-text", "未交"))};
  a().filesend->_mark_send_success_by_ip("127.0.0.7");
  ASSERT_TRUE(s07.send_mark);
  std::vector<int> marks = {s07.absent_mark[0], s07.absent_mark[1], s08.unqualified_mark[0], *s07.send_mark};
  tcl()(canvas, "itemconfigure", *s07.homework_text, "-text", "作业已提交");
  int countdown = std::stoi(tcl()(canvas, "create", "text", 960, 1000, "-text", "10:00", "-tags", "signin_countdown"));
  a().records->signin_log_tip_text = "已保存签到记录";

  right_click(100, 100);
  choose(sm().reset_context_menu, "一键清除所有标记");
  for (int m : marks) EXPECT_FALSE(exists(m)) << m;
  EXPECT_TRUE(items("07").absent_mark.empty());
  EXPECT_TRUE(items("08").unqualified_mark.empty());
  EXPECT_FALSE(items("07").send_mark);
  EXPECT_EQ(a().records->signin_log_tip_text, "");
  EXPECT_TRUE(exists(countdown));
  EXPECT_EQ(cget(*items("07").homework_text, "-text"), "作业已提交");
  EXPECT_EQ(name_of("07"), "李四\n未签到");
  EXPECT_FALSE(posted(sm().reset_context_menu));
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "操作成功");
  EXPECT_EQ(dialogs[0].message, "所有标记已清除");

  // Without any mark it still says so.
  sm().clear_all_marks();
  EXPECT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].message, "所有标记已清除");
}
