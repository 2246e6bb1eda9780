/*
 * Checks the capture of a sign-in round without a window or a screen: counting the roster, naming
 * folders and files, writing picture, log workbook and ledger block, and fitting the texts over
 * the podium. The Capture helper supplies a temporary folder, a fixed clock, a fake picture and a
 * list for log lines; a RosterSnapshot supplies the students. capture_sign_in_snapshot() takes
 * both and returns what it wrote and counted, and signin_log_tip_text() turns that result into the
 * teacher's tip. The podium test is plain arithmetic with a made-up line height.
 */
#include <gtest/gtest.h>

#include "records/ledger.h"
#include "records/podium_text.h"
#include "records/signin_log.h"
#include "sheets/workbook.h"
#include "support/records_support.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using recordstest::student;
using records::RosterSnapshot;
using testsupport::TempDir;

namespace {

// Builds a local time. std::tm counts years from 1900 and months from 0, and tm_isdst = -1 leaves
// it to mktime to find out whether summer time applies.
std::tm tm_of(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900, t.tm_mon = mo - 1, t.tm_mday = d, t.tm_hour = h, t.tm_min = mi, t.tm_isdst = -1;
  std::mktime(&t);  // fills in the weekday
  return t;
}

// Seconds since the epoch for a local time. The capture turns them back into local time, so the
// expected names do not depend on the machine's time zone.
double epoch_of(int y, int mo, int d, int h, int mi, int s = 0) {
  std::tm t = tm_of(y, mo, d, h, mi);
  t.tm_sec = s;
  return static_cast<double>(std::mktime(&t));
}

// n students of whom `normal` signed in normally and `transfer` by seat change.
roster::StudentInfo roster_of(int n, int normal, int transfer) {
  // The rows come in three runs. For (30, 5, 1), rows 0 to 4 are normal, row 5 is a seat change
  // and the other 24 are absent. Names count from 0 and seats from 1, so 生5 sits at seat 6.
  roster::StudentInfo rows;
  for (int i = 0; i < n; ++i) {
    std::string name = "生" + std::to_string(i), seat = std::to_string(i + 1);
    if (i < normal) rows.push_back(student("初二（5）班", name, seat, name));
    else if (i < normal + transfer) rows.push_back(student("初二（5）班", name, seat, "", name, "01-->" + seat + ",换机"));
    else rows.push_back(student("初二（5）班", name, seat, "", "", "", "", name));
  }
  return rows;
}

// The functions made by setup() keep a pointer to this object, so it must outlive the capture and
// stay where it is. The clock is read at each call, and captures made without changing it fall
// into the same minute.
struct Capture {
  TempDir dir;
  std::vector<std::string> logs;
  double clock = epoch_of(2025, 3, 4, 9, 30, 7);
  records::CaptureSetup setup() {
    records::CaptureSetup s;
    s.log_root = dir / "签到日志";
    s.ledger_path = records::ledger_path(dir / "work");
    // The length is given explicitly: one byte for \x89, three for PNG and 13 for the rest make
    // 17.
    s.screenshot_png = [] { return std::string("\x89PNG fake picture", 17); };
    s.clock = [this] { return clock; };
    s.log = [this](const std::string& l) { logs.push_back(l); };
    return s;
  }
};

}  // namespace

TEST(SigninLog, CountsEachRowOnce) {
  // Each row shows one rule. A normal sign-in wins over a seat change. Blanks around a name are
  // ignored, and placeholders such as "nan", 未知 and UNKNOWN stand for nobody. So e, with a blank
  // and UNKNOWN in the first two columns, is absent, and together with d makes the 2.
  roster::StudentInfo rows = {
      student("c", "a", "1", "a", "b"),        // both columns: normal
      student("c", "b", "2", "nan", "b"),      // "nan" is nobody: seat change
      student("c", "c", "3", "", "", "", "", "未知"),  // counted nowhere
      student("c", "d", "4", "", "", "", "", "d"),
      student("c", "e", "5", " ", "UNKNOWN", "", "", " e "),
  };
  auto s = records::collect_signin_stats(rows);
  EXPECT_EQ(s.normal, 1);
  EXPECT_EQ(s.transfer, 1);
  EXPECT_EQ(s.absent, 2);
  EXPECT_EQ(records::collect_signin_stats({}).signed_in(), 0);
}

// The name is sought in order: the class database, the seat file's name without folder and
// extension, the first class in the rows that is not blank, and finally 未命名班级. A name that cannot
// serve as a folder, like "..", is passed over, and a slash becomes an underscore.
TEST(SigninLog, ClassFolderNames) {
  roster::StudentInfo rows = {student("  ", "a", "1"), student("高一/3班", "b", "2")};
  struct Case {
    std::string db;
    std::optional<std::string> seat_file;
    roster::StudentInfo rows;
    std::string want;
  } cases[] = {
      {"初二（5）班", std::string("/x/其他.xlsx"), rows, "初二（5）班"},
      {"", std::string("/home/t/高一3班名单.csv"), rows, "高一3班名单"},
      {"", std::string("/home/t/.xlsx"), rows, "高一_3班"},
      {"", std::nullopt, rows, "高一_3班"},
      {" .. ", std::string(""), {student("", "a", "1")}, "未命名班级"},
      {"", std::string("C:\\班级\\初一.xls"), {}, "初一"},
  };
  for (auto& c : cases) EXPECT_EQ(records::sign_in_class_name(c.db, c.seat_file, c.rows), c.want) << c.want;
  EXPECT_EQ(records::class_name_from_path(" /a/b/初二（5）班.xlsx "), "初二（5）班");
  EXPECT_EQ(records::class_name_from_path("/a/b/名单"), "名单");
  // A path ending in a slash names no file and gives an empty text, which lets the caller go on to
  // the next source.
  EXPECT_EQ(records::class_name_from_path("/a/b/"), "");
}

TEST(SigninLog, FolderAndFileNames) {
  EXPECT_EQ(records::capture_folder_name(tm_of(2025, 3, 4, 9, 30)), "2025-03-04-0930（周二）");
  EXPECT_EQ(records::capture_folder_name(tm_of(2025, 3, 9, 9, 5)), "2025-03-09-0905（周日）");
  EXPECT_EQ(records::capture_folder_name(tm_of(2025, 3, 10, 14, 0)), "2025-03-10-1400（周一）");
  TempDir dir;
  // unique_path() only proposes a name and creates nothing, so the write after it still gets the
  // name without a number.
  EXPECT_EQ(records::unique_path(dir.path(), "到课情况", ".png"), dir / "到课情况.png");
  EXPECT_EQ(records::write_new_numbered(dir.path(), "到课情况", ".png", "1"), dir / "到课情况.png");
  EXPECT_EQ(records::write_new_numbered(dir.path(), "到课情况", ".png", "2"), dir / "到课情况(2).png");
  EXPECT_EQ(records::write_new_numbered(dir.path(), "到课情况", ".png", "3"), dir / "到课情况(3).png");
  // The first file must keep its content: later writes take a new number instead of overwriting.
  EXPECT_EQ(testsupport::read_text(dir / "到课情况.png"), "1");
  // Numbers are counted per extension; the three pictures do not affect the workbook's name.
  EXPECT_EQ(records::unique_path(dir.path(), "到课情况", ".xlsx"), dir / "到课情况.xlsx");
}

// Goes through one complete capture and then a second one on the same clock, to show what is
// numbered (the files) and what grows (the ledger sheet).
TEST(SigninLog, CaptureWritesPictureWorkbookAndLedgerBlock) {
  Capture c;
  RosterSnapshot r;
  r.rows = roster_of(30, 5, 1);
  r.class_db_main_name = "初二（5）班";
  r.from_class_db = true;
  r.file_path = (c.dir / "work" / "_internal" / "stu_info" / "初二（5）班.xlsx").string();
  auto info = records::capture_sign_in_snapshot(r, c.setup(), true);

  const auto folder = c.dir / "签到日志" / "初二（5）班" / "2025-03-04-0930（周二）";
  EXPECT_EQ(info.dir, folder);
  EXPECT_EQ(info.png, folder / "到课情况.png");
  EXPECT_EQ(info.xlsx, folder / "到课情况.xlsx");
  EXPECT_EQ(testsupport::read_text(info.png), std::string("\x89PNG fake picture", 17));
  EXPECT_EQ(info.stamp, "2025-03-04-0930");
  EXPECT_EQ(info.class_name, "初二（5）班");
  EXPECT_EQ(info.normal, 5);
  EXPECT_EQ(info.transfer, 1);
  EXPECT_EQ(info.absent, 24);
  EXPECT_TRUE(info.workbook_appended);  // 5 + 1 reach the six
  EXPECT_TRUE(info.auto_);
  // The end time comes from the supplied clock, so it can be compared exactly.
  EXPECT_EQ(info.finished_at, c.clock);

  // The log workbook: the nine columns, then the roster in order.
  auto dump = testsupport::openpyxl_dump(info.xlsx);
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0]["name"], "Sheet1");
  ASSERT_EQ(dump[0]["rows"].size(), 31u);
  EXPECT_EQ(dump[0]["rows"][0][0][1], "班级");
  // Row 0 is the header, so row 6 is the sixth student, 生5, the one who changed seats; the name
  // stands in the seat-change column.
  EXPECT_EQ(dump[0]["rows"][6][5][1], "生5");
  // The ledger block carries the time of the append, to the second.
  auto wb = sheets::read_xlsx(records::ledger_path(c.dir / "work"));
  ASSERT_EQ(wb.sheets.size(), 1u);
  EXPECT_EQ(wb.sheets[0].name, "初二（5）班");
  EXPECT_EQ(wb.sheets[0].rows[0].cells[0].str(), "2025-03-04 09:30:07");
  // A stamp row, a header row and 30 students.
  EXPECT_EQ(wb.sheets[0].last_used_row(), 32u);

  EXPECT_EQ(records::signin_log_tip_text(info),
            "初二（5）班2025-03-04-0930到课情况已截屏保存至签到日志/目录，正常签到5人，未到24人，换座1人");

  // A second capture in the same minute numbers its files.
  auto again = records::capture_sign_in_snapshot(r, c.setup(), false);
  // The clock has not moved, so the folder is the same and only the file names get a number.
  EXPECT_EQ(again.png, folder / "到课情况(2).png");
  EXPECT_EQ(again.xlsx, folder / "到课情况(2).xlsx");
  // The second block follows directly on the first, 2 x 32 = 64 rows, with no blank row between
  // them.
  EXPECT_EQ(sheets::read_xlsx(records::ledger_path(c.dir / "work")).sheets[0].last_used_row(), 64u);
}

// A block goes into the ledger only when the roster comes from the class database and at least six
// have signed in, seat changes included. Hence 5 + 1 and 0 + 6 pass, 5 + 0 does not, and 30
// without the database does not either.
TEST(SigninLog, LedgerEligibility) {
  struct Case {
    bool from_db;
    int normal, transfer;
    bool appended;
  } cases[] = {{true, 5, 1, true}, {true, 5, 0, false}, {false, 30, 0, false}, {true, 0, 6, true}};
  for (auto& k : cases) {
    Capture c;
    RosterSnapshot r;
    r.rows = roster_of(30, k.normal, k.transfer);
    r.class_db_main_name = k.from_db ? "初二（5）班" : "";
    r.seat_file_path = "/x/直接导入.csv";
    r.from_class_db = k.from_db;
    auto info = records::capture_sign_in_snapshot(r, c.setup(), true);
    EXPECT_EQ(info.workbook_appended, k.appended) << k.normal << "+" << k.transfer;
    // When nothing is to be appended, the ledger is not even created.
    EXPECT_EQ(std::filesystem::exists(records::ledger_path(c.dir / "work")), k.appended);
    EXPECT_EQ(info.class_name, k.from_db ? "初二（5）班" : "直接导入");
    // Being left out of the ledger is a normal outcome and must not be reported as an error.
    EXPECT_TRUE(info.ledger_error.empty());
  }
}

TEST(SigninLog, FailuresOfTheCapture) {
  // No roster: nothing is made.
  {
    Capture c;
    RosterSnapshot r;
    try {
      records::capture_sign_in_snapshot(r, c.setup(), true);
      // Reached only if nothing was thrown; without it a missing exception would pass unnoticed.
      ADD_FAILURE();
    } catch (const records::SnapshotError& e) {
      EXPECT_STREQ(e.what(), "学生信息未导入，不能截屏保存学生签到情况");
    }
    EXPECT_FALSE(std::filesystem::exists(c.dir / "签到日志"));
  }
  // The screen cannot be captured: the empty folder stays, no file, no ledger.
  {
    Capture c;
    RosterSnapshot r;
    r.rows = roster_of(10, 10, 0);
    r.from_class_db = true;
    r.class_db_main_name = "班";
    auto s = c.setup();
    // The return type has to be written out: a body that only throws would be deduced as void and
    // would not fit the function type.
    s.screenshot_png = []() -> std::string { throw std::runtime_error("cannot open the display :99"); };
    // The plain runtime_error of the screenshot must arrive as a SnapshotError, the type the
    // callers of a capture handle.
    EXPECT_THROW(records::capture_sign_in_snapshot(r, s, true), records::SnapshotError);
    EXPECT_TRUE(std::filesystem::is_empty(c.dir / "签到日志" / "班" / "2025-03-04-0930（周二）"));
    EXPECT_FALSE(std::filesystem::exists(records::ledger_path(c.dir / "work")));
  }
  // A ledger that cannot be appended to: the capture succeeds, and the tip tells the teacher.
  {
    Capture c;
    RosterSnapshot r;
    r.rows = roster_of(10, 10, 0);
    r.from_class_db = true;
    r.class_db_main_name = "初一[2]班";
    auto s = c.setup();
    std::filesystem::create_directories(s.ledger_path.parent_path());
    // Plain text in place of a workbook makes the append fail, while ten students from the class
    // database would otherwise qualify.
    testsupport::write_text(s.ledger_path, "held by another program");
    auto info = records::capture_sign_in_snapshot(r, s, true);
    EXPECT_FALSE(info.workbook_appended);
    EXPECT_FALSE(info.ledger_error.empty());
    EXPECT_EQ(info.class_name, "初一[2]班");
    // The picture and the log workbook do not depend on the ledger and must be there in spite of
    // its failure.
    EXPECT_TRUE(std::filesystem::exists(info.png));
    EXPECT_TRUE(std::filesystem::exists(info.xlsx));
    ASSERT_EQ(c.logs.size(), 1u);
    EXPECT_EQ(c.logs[0].rfind("[签到日志] 追加累计台账失败: ", 0), 0u);
    std::string tip = records::signin_log_tip_text(info);
    // Nobody changed seats, so the tip has no part for that and the ledger's failure follows
    // directly on the absent count.
    EXPECT_NE(tip.find("正常签到10人，未到0人；累计台账未能写入："), std::string::npos) << tip;
  }
}

TEST(PodiumText, GeometryAndFontFit) {
  // The strip of a 1920 x 1080 screen whose canvas shows 1020 px; lines 1.5 times their size.
  const auto g = records::podium_geometry(96, 920.7, 1824, 993);
  // The width budget is the strip less 24 pixels: 1824 - 96 - 24 = 1704.
  EXPECT_DOUBLE_EQ(g.avail_w, 1704);
  const auto lines = [](int size) { return 1.5 * size; };
  // Alone, the label and the countdown stand on the strip's middle line.
  auto alone = records::podium_texts(g, "", "自动截屏倒计时：900秒", lines);
  EXPECT_DOUBLE_EQ(alone.label.x, 960);
  // The middle of the strip is (920.7 + 993) / 2 = 956.85.
  EXPECT_NEAR(alone.label.y, 956.85, 1e-9);
  EXPECT_EQ(alone.label.font_size, 16);
  EXPECT_DOUBLE_EQ(alone.countdown.x, 988);
  EXPECT_NEAR(alone.countdown.y, 956.85, 1e-9);
  EXPECT_EQ(alone.countdown.font_size, 16);
  // With a tip: its line above the label's, both together in the middle.
  auto both = records::podium_texts(g, "短", "自动截屏倒计时：900秒", lines);
  EXPECT_DOUBLE_EQ(both.tip.x, 960);
  // Two lines of 1.5 x 16 = 24 pixels make 48, centred on 956.85. The tip's middle is therefore 12
  // above it, 944.85, and the label's 12 below, 968.85.
  EXPECT_NEAR(both.tip.y, 944.85, 1e-9);
  EXPECT_EQ(both.tip.font_size, 16);
  EXPECT_NEAR(both.label.y, 968.85, 1e-9);
  EXPECT_NEAR(both.countdown.y, 968.85, 1e-9);
  // A strip 34.08 px high (1366 x 768): the tip and the label shrink by turns until both lines
  // fit, and the countdown is never larger than the label.
  const auto small = records::podium_geometry(68.3, 654.72, 1297.7, 688.8);
  auto tight = records::podium_texts(small, "短", "自动截屏倒计时：900秒", lines);
  // Sizes 12 and 11 would need 18 + 16.5 = 34.5 pixels, just over the 34.08 there are; 11 and 11
  // need 33 and fit.
  EXPECT_EQ(tight.tip.font_size, 11);
  EXPECT_EQ(tight.label.font_size, 11);
  EXPECT_EQ(tight.countdown.font_size, 11);
  // y is the middle of a line, so half a line height is taken off or added to reach its outer
  // edge. The small allowance covers rounding in the sum.
  EXPECT_GE(tight.tip.y - lines(11) / 2, 654.72);
  EXPECT_LE(tight.label.y + lines(11) / 2, 688.8 + 1e-9);
  // Without a tip the label keeps its size there.
  EXPECT_EQ(records::podium_texts(small, "", "", lines).label.font_size, 16);
  // No strip is so low that a size goes below 9.
  auto none = records::podium_texts(records::podium_geometry(0, 100, 800, 101), "短", "倒计时", lines);
  // On a strip one pixel high the texts cannot fit; the shrinking stops at 9 so that they stay
  // readable.
  EXPECT_EQ(none.tip.font_size, 9);
  EXPECT_EQ(none.label.font_size, 9);

  // On a strip 720 pixels wide the width budget is 696.
  const auto narrow = records::podium_geometry(40, 500, 760, 580);
  EXPECT_DOUBLE_EQ(narrow.avail_w, 696);
  // The first argument is the number of characters: 40 of them share 696 pixels, 17.4 each, which
  // allows size 12. At 500 the width would call for far less than 9, and the lower limit holds.
  EXPECT_EQ(records::fit_font_size(40, 16, 9, narrow.avail_w), 12);
  EXPECT_EQ(records::fit_font_size(50, 16, 9, narrow.avail_w), 10);
  EXPECT_EQ(records::fit_font_size(60, 16, 9, narrow.avail_w), 9);
  EXPECT_EQ(records::fit_font_size(500, 16, 9, narrow.avail_w), 9);
  // 47.5 - 2.5 - 24 would be 21; the budget never drops below 80.
  EXPECT_DOUBLE_EQ(records::podium_geometry(2.5, 40, 47.5, 50).avail_w, 80);
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "字";
  // The text is 40 characters but 120 bytes in UTF-8. Size 12 shows that characters are counted;
  // 120 would have led to 9.
  EXPECT_EQ(records::podium_texts(narrow, forty, "", lines).tip.font_size, 12);
}
