/*
 * Drives the records part of the app through real Tk windows and canvas items, then checks what
 * the teacher would see and which files result. Each test builds the app with make_app(); a test
 * that needs a ledger writes it first with write_ledger(). Dialogs do not block here: the fixture
 * takes the next answer from scripted_answers and records every dialog in dialogs, so their order
 * and number are part of what is checked. The last test runs on an X server of its own and follows
 * one automatic capture from sign-in to picture, workbook and ledger block.
 */
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>

#include "platform/screen_capture.h"
#include "records/ledger.h"
#include "records/records.h"
#include "records/reports.h"
#include "roster/class_db.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "sheets/workbook.h"
#include "support/app_fixture.h"
#include "support/private_display.h"
#include "support/records_support.h"
#include "support/sheets_support.h"

using recordstest::student;
using testsupport::AppTest;

namespace {

// Returns the ids of the canvas items with this tag, or an empty list when there are none. Callers
// that take [0] rely on an item being there, so check the size first where that is in doubt.
std::vector<std::string> items(tk::Interp& tcl, const std::string& canvas, const char* tag) {
  return tcl.call_list({canvas, "find", "withtag", tag});
}

// Tk answers with texts; each is turned into a double, because podium edges can fall between
// pixels (511.5 below).
std::vector<double> coords(tk::Interp& tcl, const std::string& canvas, const std::string& item) {
  std::vector<double> out;
  for (auto& v : tcl.call_list({canvas, "coords", item})) out.push_back(std::stod(v));
  return out;
}

// A ledger with two classes and a one-row sheet, in the class database folder.
void write_ledger(const std::filesystem::path& work) {
  auto ledger = records::ledger_path(work);
  std::filesystem::create_directories(ledger.parent_path());
  // 张三 signs in in both blocks, 李四 only in the second. Over both lessons that gives 2/2 = 100.0%
  // and 1/2 = 50.0%, the rates the class report test expects.
  auto b1 = recordstest::block("2025-03-04 09:45:12", {student("初二（5）班", "张三", "01", "张三"),
                                                       student("初二（5）班", "李四", "02", "", "", "", "", "李四")});
  auto b2 = recordstest::block("2025-03-11 09:45:12", {student("初二（5）班", "张三", "01", "张三"),
                                                       student("初二（5）班", "李四", "02", "李四")});
  // Both blocks belong to one class, so they stand one under the other in the same sheet.
  b1.insert(b1.end(), b2.begin(), b2.end());
  recordstest::write_openpyxl_ledger(
      ledger, {{"初二（5）班", b1},
               {"单行", {{std::string("x")}}},
               {"高一3班", recordstest::block("2025-04-01 08:00:00", {student("2301", "周一", "01", "周一")})}});
}

}  // namespace

// Follows the tip and the countdown through showing, replacing, redrawing and clearing. The steps
// build on each other: the countdown started halfway is still on the canvas when the room is
// redrawn and when the marks are cleared.
TEST_F(AppTest, TipAndCountdownStandOverThePodium) {
  make_app();
  auto& rec = *a().records;
  auto& tcl = this->tcl();
  const std::string canvas = a().seatmap->canvas;
  tcl("wm", "geometry", ".", "1920x1080+0+0");
  tcl.update();
  // Fixing the layout size makes the expected places independent of the size the window really
  // got: the centre is 1920 / 2 = 960.
  a().seatmap->_layout_basis = std::make_pair(1920, 1080);
  // Everything over the podium lies inside its rectangle.
  auto bbox = [&](const std::string& item) {
    // The check uses EXPECT because ASSERT cannot leave a lambda that returns a value. The resize
    // to four then pads a missing box with zeros, so the callers can index it without running past
    // its end.
    std::vector<double> out;
    for (auto& v : tcl.call_list({canvas, "bbox", item})) out.push_back(std::stod(v));
    EXPECT_EQ(out.size(), 4u) << item << " is not drawn";
    out.resize(4);
    return out;
  };
  // True when the item's box lies wholly within the podium rectangle, edges included. An item that
  // was not drawn has the box 0, 0, 0, 0 and fails on the podium's left edge.
  auto on_podium = [&](const std::string& item) {
    const auto p = coords(tcl, canvas, items(tcl, canvas, "podium")[0]);
    const auto b = bbox(item);
    return b.size() == 4 && b[0] >= p[0] && b[1] >= p[1] && b[2] <= p[2] && b[3] <= p[3];
  };
  // These two must hold before the helpers and the next line take the first id of each list.
  ASSERT_EQ(items(tcl, canvas, "podium").size(), 1u);
  ASSERT_EQ(items(tcl, canvas, "podium_label").size(), 1u);
  std::string label = items(tcl, canvas, "podium_label")[0];

  rec._show_signin_log_tip("正在自动截屏保存到 \\签到日志\\ 目录...");
  auto tip = items(tcl, canvas, "signin_tip");
  ASSERT_EQ(tip.size(), 1u);
  EXPECT_EQ(tcl(canvas, "itemcget", tip[0], "-text"), "正在自动截屏保存到 \\签到日志\\ 目录...");
  EXPECT_EQ(tcl(canvas, "itemcget", tip[0], "-fill"), "#FFFFFF");
  EXPECT_EQ(tcl(canvas, "itemcget", tip[0], "-font"), "TkDefaultFont 16 bold");
  // Centred, on a line of its own above the label's.
  EXPECT_EQ(coords(tcl, canvas, tip[0])[0], 960);
  EXPECT_TRUE(on_podium(tip[0]));
  EXPECT_TRUE(on_podium(label));
  // Canvas y grows downwards, so the tip's bottom edge must not lie below the label's top edge.
  EXPECT_LE(bbox(tip[0])[3], bbox(label)[1]);

  // The second argument false marks a failure and selects the reddish colour. There must still be
  // exactly one tip item afterwards: a new tip replaces the old one instead of being drawn over
  // it.
  rec._show_signin_log_tip("截屏保存失败：x", false);
  tip = items(tcl, canvas, "signin_tip");
  ASSERT_EQ(tip.size(), 1u);
  EXPECT_EQ(tcl(canvas, "itemcget", tip[0], "-fill"), "#FFD0D0");
  // Left out, the argument means success, so the colour must go back to white and not stay as the
  // failure left it.
  rec._show_signin_log_tip("好了");
  EXPECT_EQ(tcl(canvas, "itemcget", items(tcl, canvas, "signin_tip")[0], "-fill"), "#FFFFFF");

  // A sign-in starts the countdown, left-anchored right of the centre on the label's line.
  rec.note_sign_in_activity();
  auto cd = items(tcl, canvas, "signin_countdown");
  ASSERT_EQ(cd.size(), 1u);
  EXPECT_EQ(tcl(canvas, "itemcget", cd[0], "-text"), "自动截屏倒计时：900秒");
  EXPECT_EQ(tcl(canvas, "itemcget", cd[0], "-anchor"), "w");
  EXPECT_EQ(tcl(canvas, "itemcget", cd[0], "-fill"), "#FFE082");
  // The countdown starts 28 pixels right of the centre, 960 + 28 = 988. Its height is compared
  // with the label's current one, since the tip has pushed both down from the middle.
  EXPECT_EQ(coords(tcl, canvas, cd[0]), (std::vector<double>{988, coords(tcl, canvas, label)[1]}));
  EXPECT_TRUE(on_podium(cd[0]));
  // The countdown is anchored at its left end, so the gap to the label depends on the label's
  // width; their boxes may touch but not overlap.
  EXPECT_LE(bbox(label)[2], bbox(cd[0])[0]);
  EXPECT_TRUE(rec.auto_snapshot()._auto_snapshot_timer);

  // A redraw of the room for another size puts both back at their new places.
  a().seatmap->_draw_layout(800, 600);
  // For a room 800 wide the centre is 400 and the countdown starts at 400 + 28 = 428. Both texts
  // have to survive the redraw, which takes them from the stored state.
  EXPECT_EQ(coords(tcl, canvas, items(tcl, canvas, "signin_tip")[0])[0], 400);
  EXPECT_EQ(coords(tcl, canvas, items(tcl, canvas, "signin_countdown")[0])[0], 428);
  EXPECT_TRUE(on_podium(items(tcl, canvas, "signin_tip")[0]));
  EXPECT_TRUE(on_podium(items(tcl, canvas, "signin_countdown")[0]));
  // The podium scales with the room: 40 and 760 are 5% and 95% of 800, 511.5 and 585 are 85.25%
  // and 97.5% of 600.
  EXPECT_EQ(coords(tcl, canvas, items(tcl, canvas, "podium")[0]),
            (std::vector<double>{40, 511.5, 760, 585}));

  // Clearing the marks takes the tip and leaves the countdown; an empty tip shows nothing.
  label = items(tcl, canvas, "podium_label")[0];  // drawn anew
  // The stored tip text has to be emptied along with the item; otherwise the next redraw would
  // bring the tip back.
  a().seatmap->clear_all_marks();
  EXPECT_TRUE(items(tcl, canvas, "signin_tip").empty());
  EXPECT_EQ(rec.signin_log_tip_text, "");
  EXPECT_EQ(items(tcl, canvas, "signin_countdown").size(), 1u);
  // The label and the countdown go back to the middle of the podium.
  const auto podium = coords(tcl, canvas, items(tcl, canvas, "podium")[0]);
  // The middle is worked out from the podium's current coordinates. With the tip gone the label
  // and the countdown no longer share the height with a second line.
  EXPECT_NEAR(coords(tcl, canvas, label)[1], (podium[1] + podium[3]) / 2, 1e-9);
  EXPECT_NEAR(coords(tcl, canvas, items(tcl, canvas, "signin_countdown")[0])[1], (podium[1] + podium[3]) / 2, 1e-9);
  rec._show_signin_log_tip("");
  EXPECT_TRUE(items(tcl, canvas, "signin_tip").empty());

  // Without a layout the size comes from the canvas.
  a().seatmap->_layout_basis.reset();
  // Geometry changes take effect only when events are handled, so update() has to run before the
  // canvas size is read and compared.
  tcl("wm", "geometry", ".", "900x700");
  tcl.update();
  auto [w, h] = rec._signin_log_layout_basis();
  EXPECT_EQ(w, std::stoi(tcl("winfo", "width", canvas)));
  EXPECT_EQ(h, std::stoi(tcl("winfo", "height", canvas)));
}

TEST_F(AppTest, StatisticsWindowOffersTheLedgersClassesAndTheSchoolYear) {
  write_ledger(dir / "work");
  make_app();
  auto& rec = *a().records;
  auto& tcl = this->tcl();
  rec.open_statistics_window();
  tcl.update();
  const std::string win = rec.statistics_window;
  ASSERT_TRUE(tcl.exists(win));
  EXPECT_EQ(tcl("wm", "title", win), "历史统计");
  // The sheet 单行 with its single row is not offered as a class; the two sheets holding attendance
  // blocks are, in ledger order, and the first is preselected.
  EXPECT_EQ(tcl.call_list({rec.combo_box_2, "cget", "-values"}), (std::vector<std::string>{"初二（5）班", "高一3班"}));
  EXPECT_EQ(tcl(rec.combo_box_2, "get"), "初二（5）班");
  // The expected range is computed from today's date, so the test holds in any school year. Fields
  // 1 and 3 are the start dates, 2 and 4 the end dates of the two reports.
  auto year = records::school_year_around(records::today_local());
  for (auto* w : {&rec.date_edit_1, &rec.date_edit_3}) EXPECT_EQ(tcl(*w, "get"), year.start.iso());
  for (auto* w : {&rec.date_edit_2, &rec.date_edit_4}) EXPECT_EQ(tcl(*w, "get"), year.end.iso());
  EXPECT_TRUE(rec.date_picker);  // tklib is installed
  EXPECT_EQ(tcl("winfo", "class", rec.date_edit_1), "TEntry");

  // Pressing the toolbar button again brings back the same window (transient for the main
  // window, it cannot be iconified on its own; it can be withdrawn).
  EXPECT_EQ(tcl("wm", "transient", win), ".");
  tcl("wm", "withdraw", win);
  // The window path must stay the same and the state must change from withdrawn to normal: the
  // existing window is shown again, not built a second time.
  rec.open_statistics_window();
  EXPECT_EQ(rec.statistics_window, win);
  EXPECT_EQ(tcl("wm", "state", win), "normal");
  // After a destroy the remembered path names a window that no longer exists. Opening must notice
  // this and build a new one.
  tcl("destroy", win);
  rec.open_statistics_window();
  EXPECT_TRUE(tcl.exists(rec.statistics_window));
}

TEST_F(AppTest, ClassReportFromTheWindow) {
  write_ledger(dir / "work");
  make_app();
  auto& rec = *a().records;
  auto& tcl = this->tcl();
  // Has to be set before the window is opened, as that is when the entries are made. Plain entries
  // accept the delete and insert below; a read-only entry would ignore both.
  rec.use_date_picker = false;
  rec.open_statistics_window();
  auto set = [&](const std::string& w, const std::string& v) {
    tcl(w, "delete", 0, "end");
    tcl(w, "insert", 0, v);
  };
  set(rec.date_edit_1, " 2025-03-01 ");  // blanks pass the class report
  set(rec.date_edit_2, "2025-06-30");
  const auto out = dir / "班级报告.xlsx";
  // The path the save dialog will return. An answer is used up by one dialog; with none left, a
  // save dialog counts as cancelled.
  scripted_answers = {out.string()};
  tcl(rec.push_button_1, "invoke");
  // The order matters: the target is asked for first, and success is reported only after the
  // report is made.
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::SaveFile);
  EXPECT_EQ(dialogs[0].title, "保存班级报告");
  EXPECT_EQ(dialogs[0].initial, "初二（5）班_20250301到20250630统计表.xlsx");
  EXPECT_EQ(dialogs[0].default_ext, ".xlsx");
  ASSERT_EQ(dialogs[0].file_types.size(), 2u);
  EXPECT_EQ(dialogs[0].file_types[0].label, "Excel文件");
  EXPECT_EQ(dialogs[1].kind, tk::DialogKind::Info);
  EXPECT_EQ(dialogs[1].title, "成功");
  EXPECT_EQ(dialogs[1].message, "班级报告已生成:\n" + out.string());
  auto dump = testsupport::openpyxl_dump(out);
  ASSERT_EQ(dump[0]["rows"].size(), 3u);
  // 张三 has 2 normal sign-ins, 0 seat changes and 2 lessons, so (2 + 0) / 2 = 100.0%. The lesson of
  // 高一3班 on 2025-04-01 lies in the range too but is in another sheet and does not count here.
  EXPECT_EQ(dump[0]["rows"][1], nlohmann::json::parse(R"([["s","初二（5）班"],["s","张三"],["n","2"],["n","0"],["n","2"],["s","100.0%"]])"));
  EXPECT_EQ(dump[0]["rows"][2][5][1], "50.0%");

  // Refusals: one day, a bad date, no students in range, no class chosen.
  struct Case {
    std::string start, end;
    tk::DialogKind kind;
    std::string message;
  } cases[] = {
      {"2025-03-04", "2025-03-04", tk::DialogKind::Warning, "结束日期必须大于开始日期，请重新选择日期"},
      {"2025/03/01", "2025-06-30", tk::DialogKind::Error, "日期格式不正确，请使用YYYY-MM-DD格式"},
      {"2301", "2025-06-30", tk::DialogKind::Error, "日期格式不正确，请使用YYYY-MM-DD格式"},
  };
  // Each case must end with exactly one dialog, the refusal itself. The dates are therefore
  // checked before any file name is asked for.
  for (auto& c : cases) {
    dialogs.clear();
    set(rec.date_edit_1, c.start);
    set(rec.date_edit_2, c.end);
    tcl(rec.push_button_1, "invoke");
    ASSERT_EQ(dialogs.size(), 1u) << c.start;
    EXPECT_EQ(dialogs[0].kind, c.kind);
    EXPECT_EQ(dialogs[0].message, c.message);
  }
  dialogs.clear();
  set(rec.date_edit_1, "2024-01-01");
  set(rec.date_edit_2, "2024-12-31");
  scripted_answers = {(dir / "x.xlsx").string()};
  // An empty range shows only once the ledger has been read, which happens after the save dialog:
  // hence two dialogs, and no file at the chosen path.
  tcl(rec.push_button_1, "invoke");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].message, "在指定时间段内（2024-01-01 到 2024-12-31）没有找到学生数据。");
  EXPECT_FALSE(std::filesystem::exists(dir / "x.xlsx"));
  // Cancelling the save dialog does nothing at all.
  dialogs.clear();
  // The one scripted answer went to the previous click, so this save dialog is cancelled. Neither
  // a report nor a message may follow.
  tcl(rec.push_button_1, "invoke");
  EXPECT_EQ(dialogs.size(), 1u);
  dialogs.clear();
  tcl(rec.combo_box_2, "set", "");
  // The class is checked first: the dates are still those of the empty range, yet the only message
  // is about the class.
  tcl(rec.push_button_1, "invoke");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, "请先选择班级");
}

TEST_F(AppTest, UsageReportFromTheWindow) {
  write_ledger(dir / "work");
  make_app();
  auto& rec = *a().records;
  auto& tcl = this->tcl();
  rec.open_statistics_window();
  // The set helper below switches the entries back to readonly, which fits only the date picker's
  // entries.
  ASSERT_TRUE(rec.date_picker);
  // The picker's entry is read-only for the teacher; a test sets its text as the picker does.
  auto set = [&](const std::string& w, const std::string& v) {
    // Tk drops edits to a read-only entry without an error, so the state must be normal before the
    // text is changed and is put back afterwards.
    tcl(w, "configure", "-state", "normal");
    tcl(w, "delete", 0, "end");
    tcl(w, "insert", 0, v);
    tcl(w, "configure", "-state", "readonly");
  };
  set(rec.date_edit_3, "2025-03-04");
  set(rec.date_edit_4, "2025-04-01");
  const auto out = dir / "使用.xlsx";
  scripted_answers = {out.string()};
  tcl(rec.push_button_2, "invoke");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].title, "保存使用情况报告");
  EXPECT_EQ(dialogs[0].initial, "20250304-20250401计算机教室使用情况统计.xlsx");
  ASSERT_EQ(dialogs[0].file_types.size(), 1u);
  EXPECT_EQ(dialogs[0].file_types[0].label, "Excel 文件");
  EXPECT_EQ(dialogs[1].message, "使用情况报告已生成:\n" + out.string());
  auto rows = testsupport::openpyxl_dump(out)[0]["rows"];
  // The header and three lessons: 03-04, 03-11 and 04-01. The first and the last are the very days
  // typed in, so both ends of the range count.
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[1][0][1], "2025-03-04");
  EXPECT_EQ(rows[2][1][1], "初二（5）班");
  EXPECT_EQ(rows[3][1][1], "高一3班");
  EXPECT_EQ(rows[3][2], nlohmann::json::parse(R"(["n","1"])"));

  // Plain entries hand their texts over as typed: blanks fail the usage report.
  dialogs.clear();
  // Called directly, past the window. The message goes on after the line break with more text, so
  // only its beginning is compared.
  rec._generate_usage_report(" 2025-03-01", "2025-06-30");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Error);
  EXPECT_EQ(dialogs[0].message.rfind("生成使用情况报告失败: time data ' 2025-03-01' does not match format '%Y-%m-%d'\n", 0), 0u);
  dialogs.clear();
  rec._generate_usage_report("2025-06-30", "2025-03-01");
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "日期错误");
  dialogs.clear();
  scripted_answers = {(dir / "y.xlsx").string()};
  // As with the class report, the save dialog comes before the ledger is read, so the empty range
  // is reported second.
  rec._generate_usage_report("2024-01-01", "2024-12-31");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].message, "在指定时间段内（2024-01-01 到 2024-12-31）没有找到使用记录");

  // No ledger: the save dialog first, then the missing file.
  std::filesystem::remove(records::ledger_path(dir / "work"));
  dialogs.clear();
  scripted_answers = {(dir / "z.xlsx").string()};
  rec._generate_usage_report("2025-03-01", "2025-06-30");
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].message, "找不到文件: " + records::ledger_path(dir / "work").string());
  // A missing ledger gives an empty list of class sheets, not an exception, so the statistics
  // window can still ask for them.
  EXPECT_TRUE(rec._get_attendance_sheet_names().empty());
}

// The same missing roster is reported in two ways: a capture the teacher asks for answers with a
// dialog, an automatic one only with the tip, so that it does not interrupt the lesson.
TEST_F(AppTest, ManualCaptureWithoutARosterWarns) {
  make_app();
  a().records->take_screenshot();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "提示");
  EXPECT_EQ(dialogs[0].message, "学生信息未导入，不能截屏保存学生签到情况");
  // An automatic job with no roster fails with the same text in the tip.
  a().records->_run_snapshot_job(true);
  // The job reports its result later, so the test keeps handling events until the tip text is set,
  // for 10 seconds at most.
  ASSERT_TRUE(wait_until([&] { return !a().records->signin_log_tip_text.empty(); }, 10000));
  EXPECT_EQ(a().records->signin_log_tip_text, "截屏保存失败：学生信息未导入，不能截屏保存学生签到情况");
  EXPECT_EQ(a().records->signin_log_tip_color, "#FFD0D0");
  // The refusal comes before any folder is created.
  EXPECT_FALSE(std::filesystem::exists(dir / "program" / "签到日志"));
  // (The window manager confirms the topmost state a moment later.)
  EXPECT_TRUE(wait_until([&] { return tcl()("wm", "attributes", ".", "-topmost") == "0"; }, 5000));
}

namespace {

// The console on an X server of the test's own, so that its screenshot shows only the console.
class RecordsCaptureTest : public AppTest {
 protected:
  // Order matters: members are built in the order of declaration, and display needs the server's
  // name from x. At the end display goes first, while the server is still there. The app must be
  // made in the test body, after both, or it would connect to the wrong display.
  testsupport::PrivateDisplay x{true};
  testsupport::ScopedEnv display{"DISPLAY", x.name().c_str()};
};

// Decodes the picture into tightly packed RGB, three bytes per pixel and rows from top to bottom,
// so that a single pixel can be checked.
platform::ScreenImage read_png(const std::filesystem::path& p) {
  std::string bytes = testsupport::read_text(p);
  png_image pi;
  // libpng's simplified interface requires a zeroed structure with the version set before the
  // first call.
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size()));
  // The begin call stores the file's own format here, so the wanted one must be set after it. It
  // also has to precede PNG_IMAGE_SIZE, which computes the buffer size from width, height and
  // format.
  pi.format = PNG_FORMAT_RGB;
  platform::ScreenImage img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.pixels.resize(PNG_IMAGE_SIZE(pi));
  EXPECT_TRUE(png_image_finish_read(&pi, nullptr, img.pixels.data(), 0, nullptr));
  return img;
}

}  // namespace

// Runs the whole automatic path with a real screen. The roster is filled by hand instead of being
// loaded, and everything after the sign-in must happen by itself.
TEST_F(RecordsCaptureTest, QuietPeriodEndsInPictureWorkbookAndLedgerBlock) {
  make_app();
  auto& tcl = this->tcl();
  auto& ro = *a().roster;
  const auto class_file = roster::class_db_folder(dir / "work") / "初二（5）班.xlsx";
  {
    // The inner block ends the lock before any app code runs. A std::mutex cannot be locked twice
    // by one thread, so holding it longer could block the test.
    std::lock_guard<std::mutex> lock(ro.mutex);
    // Students 1 to 8 are signed in, at 09:31 to 09:38; 9 to 30 are absent. That gives the 8 and
    // 22 expected in the tip.
    for (int i = 1; i <= 30; ++i) {
      std::string name = "学生" + std::to_string(i), seat = (i < 10 ? "0" : "") + std::to_string(i);
      ro.student_info.push_back(i <= 8 ? student("初二（5）班", name, seat, name, "", "", "2025-03-04 09:3" + std::to_string(i) + ":00")
                                       : student("初二（5）班", name, seat, "", "", "", "", name));
    }
    ro.csv_headers = roster::roster_columns();
    ro.class_db_main_name = "初二（5）班";
    ro.student_info_from_class_db = true;
    ro.file_path = class_file.string();
  }
  // Something to recognise on the screen.
  const std::string canvas = a().seatmap->canvas;
  // The middle of this rectangle is at (200, 150) on the canvas, the point looked up in the
  // picture later.
  tcl(canvas, "create", "rectangle", 100, 100, 300, 200, "-fill", "#8B4513", "-outline", "");
  // Minimised on purpose: the capture has to bring the window back, or the picture would show no
  // console.
  tcl("wm", "iconify", ".");
  tcl.update();

  auto& rec = *a().records;
  // Must be set before the sign-in, which starts the countdown.
  rec.auto_snapshot().settings.idle_sec = 1;  // the test's quiet period
  rec.note_sign_in_activity();
  // Only the success tip begins with the class name. If the wait runs out, the current tip is
  // printed, which may hold the reason for a failure.
  ASSERT_TRUE(wait_until([&] { return rec.signin_log_tip_text.rfind("初二（5）班", 0) == 0; }, 20000)) << rec.signin_log_tip_text;
  EXPECT_NE(rec.signin_log_tip_text.find("到课情况已截屏保存至签到日志/目录，正常签到8人，未到22人"), std::string::npos);
  EXPECT_EQ(rec.signin_log_tip_color, "#FFFFFF");
  EXPECT_EQ(rec.signin_countdown_text, "");
  EXPECT_TRUE(rec.auto_snapshot()._auto_snapshot_done_for_round);
  EXPECT_GT(rec.last_capture_time(), 0);
  EXPECT_NE(tcl("wm", "state", "."), "iconic");  // brought back for the picture

  // The log folder: 签到日志 / class / stamp（weekday） with the picture and the workbook.
  const auto class_dir = dir / "program" / "签到日志" / "初二（5）班";
  ASSERT_TRUE(std::filesystem::is_directory(class_dir));
  std::vector<std::filesystem::path> folders(std::filesystem::directory_iterator(class_dir), {});
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0].filename().string();
  // The stamp before the bracket, such as 2025-03-04-0930, has 15 characters, so the weekday
  // begins at index 15.
  EXPECT_EQ(folder.find("（周"), 15u) << folder;
  platform::ScreenImage img = read_png(folders[0] / "到课情况.png");
  EXPECT_EQ(img.width, 1920);
  EXPECT_EQ(img.height, 1080);
  // The picture covers the whole screen, so the canvas's position on the screen is added to the
  // rectangle's middle.
  int cx = std::stoi(tcl("winfo", "rootx", canvas)) + 200, cy = std::stoi(tcl("winfo", "rooty", canvas)) + 150;
  // Pixels are stored row by row: skip cy full rows and cx pixels, three bytes each.
  const std::uint8_t* px = img.pixels.data() + (static_cast<std::size_t>(cy) * img.width + cx) * 3;
  EXPECT_EQ((std::array<int, 3>{px[0], px[1], px[2]}), (std::array<int, 3>{0x8B, 0x45, 0x13}));
  auto log = sheets::read_xlsx(folders[0] / "到课情况.xlsx");
  ASSERT_EQ(log.sheets.at(0).rows.size(), 31u);
  EXPECT_EQ(log.sheets[0].rows[1].cells.at(4).str(), "学生1");

  // The ledger holds the block.
  auto ledger = sheets::read_xlsx(records::ledger_path(dir / "work"));
  ASSERT_EQ(ledger.sheets.size(), 1u);
  EXPECT_EQ(ledger.sheets[0].name, "初二（5）班");
  // One stamp row, one header row and 30 students make 32.
  EXPECT_EQ(ledger.sheets[0].last_used_row(), 32u);
  EXPECT_TRUE(records::parse_block_stamp(ledger.sheets[0].rows[0].cells.at(0)));

  // No second capture without a further sign-in.
  pump(1500);
  EXPECT_EQ(std::vector<std::filesystem::path>(std::filesystem::directory_iterator(folders[0]), {}).size(), 2u);
  EXPECT_TRUE(wait_until([&] { return tcl("wm", "attributes", ".", "-topmost") == "0"; }, 5000));
}

