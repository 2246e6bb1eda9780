#include <gtest/gtest.h>

#include "records/ledger.h"
#include "records/reports.h"
#include "support/records_support.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using records::Date;
using recordstest::block;
using recordstest::Row;
using recordstest::student;
using testsupport::TempDir;

namespace {

const std::string kClass = "初二（5）班";

// The fixture ledger. 初二（5）班 has five blocks: one before the range, two in it, one on
// the last day late at night with a header row only, one just after midnight of the day
// after. 高一3班 (class code 2301 in its class column) has one block stamped exactly like
// the first in-range block of 初二（5）班. A hand-kept sheet holds text only.
void write_fixture(const std::filesystem::path& ledger) {
  auto b0 = block("2025-02-28 10:00:00", {student(kClass, "张三", "01", "张三")});
  auto b1 = block("2025-03-04 09:45:12",
                  {student(kClass, "张三", "01", "张三", "", "", "2025-03-04 09:31:00"),
                   student(kClass, "李四", "02", "", "", "", "", "李四"),
                   student(kClass, "王五", "03"),  // signed in at seat 15: his own row emptied
                   student(kClass, "赵六", "15", "", "王五", "03-->15,教师手动调整", "2025-03-04 09:35:00", "赵六"),
                   student(kClass, "钱七", "08", "", "孙八", "08-->21,教师手动调整", "2025-03-04 09:36:00", "")});
  auto b2 = block("2025-03-11 09:40:00",
                  {student(kClass, "张三", "01", "张三"), student(kClass, "李四", "02", "李四"),
                   student(kClass, "王五", "03", "王五"), student(kClass, "赵六", "15", "", "", "", "", "赵六"),
                   student(kClass, "钱七", "08", "nan", "", " nan ", "", "未知")});
  auto b3 = block("2025-06-30 23:59:59", {});
  auto b4 = block("2025-07-01 00:00:01", {student(kClass, "张三", "01", "张三")});
  std::vector<Row> sheet1;
  for (auto* b : {&b0, &b1, &b2, &b3, &b4}) sheet1.insert(sheet1.end(), b->begin(), b->end());
  // A blank row inside a block is no student.
  sheet1.insert(sheet1.begin() + static_cast<long>(b0.size() + 4), Row{std::nullopt, std::nullopt});

  auto g = block("2025-03-04 09:45:12", {student("2301", "周一", "01", "周一"), student("2301", "吴二", "02", "nan"),
                                         student("2301", "郑三", "03", "", "郑三", "", "", "")});
  recordstest::write_openpyxl_ledger(
      ledger, {{kClass, sheet1}, {"高一3班", g}, {"说明", {{std::string("2025-03-05 手工记录")}, {std::string("x")}}}});
}

}  // namespace

TEST(ClassReport, MatchesTheHandComputedTable) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  write_fixture(ledger);
  auto book = records::read_ledger(ledger, kClass);
  ASSERT_EQ(book.sheets.size(), 1u);
  auto report = records::compute_class_report(book.sheets[0], {2025, 3, 1}, {2025, 6, 30});
  // Three lessons: 03-04, 03-11 and the empty one on 06-30.
  EXPECT_EQ(report.sessions, 3);
  struct Want {
    const char* name;
    int normal, transfer;
    const char* rate;
  } want[] = {
      {"孙八", 0, 1, "33.3%"}, {"张三", 2, 0, "66.7%"}, {"李四", 1, 0, "33.3%"},
      {"王五", 1, 1, "66.7%"}, {"赵六", 0, 0, "0.0%"},  {"钱七", 0, 0, "0.0%"},
  };
  ASSERT_EQ(report.rows.size(), std::size(want));
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    EXPECT_EQ(report.rows[i].name, want[i].name);
    EXPECT_EQ(report.rows[i].normal, want[i].normal) << want[i].name;
    EXPECT_EQ(report.rows[i].transfer, want[i].transfer) << want[i].name;
    EXPECT_EQ(report.rows[i].rate, want[i].rate) << want[i].name;
  }

  // Written as the teacher gets it.
  records::write_class_report(dir / "r.xlsx", kClass, report);
  auto dump = testsupport::openpyxl_dump(dir / "r.xlsx");
  EXPECT_EQ(dump[0]["name"], "统计报告");
  EXPECT_EQ(dump[0]["rows"][0], nlohmann::json::parse(
                                    R"([["s","班级"],["s","姓名"],["s","正常签到次数"],["s","换座签到次数"],["s","时间段内班级上课次数"],["s","出勤率"]])"));
  EXPECT_EQ(dump[0]["rows"][2], nlohmann::json::parse(R"([["s","初二（5）班"],["s","张三"],["n","2"],["n","0"],["n","3"],["s","66.7%"]])"));
  EXPECT_EQ(records::class_report_file_name(kClass, {2025, 3, 1}, {2025, 6, 30}), "初二（5）班_20250301到20250630统计表.xlsx");
}

TEST(ClassReport, RangeEdgesAndEmptyRanges) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  write_fixture(ledger);
  const auto sheet = records::read_ledger(ledger, kClass).sheets.at(0);
  // The block of 07-01 00:00:01 counts only from 07-01 on.
  EXPECT_EQ(records::compute_class_report(sheet, {2025, 3, 1}, {2025, 7, 1}).sessions, 4);
  EXPECT_EQ(records::compute_class_report(sheet, {2025, 7, 1}, {2025, 7, 2}).rows.size(), 1u);
  // Only the empty block in range: a lesson, but no student.
  auto empty = records::compute_class_report(sheet, {2025, 6, 30}, {2025, 6, 30});
  EXPECT_EQ(empty.sessions, 1);
  EXPECT_TRUE(empty.rows.empty());
  EXPECT_TRUE(records::compute_class_report(sheet, {2024, 1, 1}, {2024, 12, 31}).rows.empty());
  // A sheet that is missing is a failure.
  EXPECT_THROW(records::read_ledger(ledger, std::string("不存在")), std::exception);
}

TEST(ClassReport, RatesRoundHalfToEven) {
  struct Case {
    int present, sessions;
    const char* want;
  } cases[] = {{2, 3, "66.7%"}, {3, 3, "100.0%"}, {1, 16, "6.2%"}, {3, 16, "18.8%"}, {0, 5, "0.0%"}, {4, 3, "133.3%"}};
  for (auto& c : cases) EXPECT_EQ(records::attendance_rate_text(c.present, c.sessions), c.want);
}

TEST(UsageReport, MatchesTheHandComputedTable) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  write_fixture(ledger);
  auto book = records::read_ledger(ledger);
  ASSERT_EQ(book.sheets.size(), 3u);
  auto report = records::compute_usage_report(book, {2025, 3, 1}, {2025, 6, 30});
  EXPECT_EQ(report.stamps_in_range, 4);  // three of 初二（5）班, one of 高一3班
  struct Want {
    const char* date;
    const char* sheet;
    int count;
    const char* remarks;
  } want[] = {
      {"2025-03-04", "初二（5）班", 3, "03-->15,教师手动调整; 08-->21,教师手动调整"},
      {"2025-03-04", "高一3班", 2, ""},  // same stamp: the earlier sheet first; "nan" is nobody
      // " nan " is no name, but as a remark only an exact "nan" is left out.
      {"2025-03-11", "初二（5）班", 3, "nan"},
      // 06-30 23:59:59 has a header row only: no row.
  };
  ASSERT_EQ(report.rows.size(), std::size(want));
  for (std::size_t i = 0; i < report.rows.size(); ++i) {
    EXPECT_EQ(report.rows[i].date.iso(), want[i].date);
    EXPECT_EQ(report.rows[i].sheet_name, want[i].sheet);
    EXPECT_EQ(report.rows[i].attendance, want[i].count) << i;
    EXPECT_EQ(report.rows[i].remarks, want[i].remarks) << i;
  }
  records::write_usage_report(dir / "u.xlsx", report);
  auto dump = testsupport::openpyxl_dump(dir / "u.xlsx");
  EXPECT_EQ(dump[0]["name"], "使用情况统计");
  EXPECT_EQ(dump[0]["rows"][0], nlohmann::json::parse(
                                    R"([["s","使用时间"],["s","授课班级"],["s","到课人数"],["s","是否正常"],["s","备注"],["s","教师签名"]])"));
  EXPECT_EQ(dump[0]["rows"][2], nlohmann::json::parse(R"([["s","2025-03-04"],["s","高一3班"],["n","2"],["s","正常"],["n",null],["n",null]])"));
  EXPECT_EQ(records::usage_report_file_name("2025-03-01", "2025-06-30"), "20250301-20250630计算机教室使用情况统计.xlsx");

  // One day; and a day with lessons that hold nobody signed in still gives its row.
  EXPECT_EQ(records::compute_usage_report(book, {2025, 3, 11}, {2025, 3, 11}).rows.size(), 1u);
  EXPECT_EQ(records::compute_usage_report(book, {2025, 7, 2}, {2025, 8, 1}).stamps_in_range, 0);
}

TEST(UsageReport, ALedgerWrittenByTheConsoleReadsTheSame) {
  // Blocks appended by the console to a ledger openpyxl started give the same report.
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  write_fixture(ledger);
  records::append_attendance_block(ledger, "高一3班", roster::roster_columns(),
                                   {student("2301", "周一", "01", "周一"), student("2301", "吴二", "02", "吴二")},
                                   "2025-03-18 08:00:00");
  records::append_attendance_block(ledger, "初一[2]班", roster::roster_columns(), {student("初一[2]班", "甲", "01", "甲")},
                                   "2025-03-19 08:00:00");
  auto report = records::compute_usage_report(records::read_ledger(ledger), {2025, 3, 1}, {2025, 6, 30});
  ASSERT_EQ(report.rows.size(), 5u);
  EXPECT_EQ(report.rows[3].sheet_name, "高一3班");
  EXPECT_EQ(report.rows[3].attendance, 2);
  EXPECT_EQ(report.rows[4].sheet_name.rfind("初一［2］班~", 0), 0u);
  EXPECT_EQ(report.rows[4].attendance, 1);
  auto cls = records::compute_class_report(*records::read_ledger(ledger, std::string("高一3班")).sheets.data(),
                                           {2025, 3, 1}, {2025, 6, 30});
  EXPECT_EQ(cls.sessions, 2);
  ASSERT_EQ(cls.rows.size(), 3u);
  EXPECT_EQ(cls.rows[0].name, "吴二");
  EXPECT_EQ(cls.rows[0].rate, "50.0%");
  EXPECT_EQ(cls.rows[1].name, "周一");
  EXPECT_EQ(cls.rows[1].rate, "100.0%");
}

TEST(ReportDates, SchoolYearAndDateTexts) {
  struct Case {
    Date today, start, end;
  } cases[] = {
      {{2026, 12, 22}, {2026, 9, 1}, {2027, 8, 31}},
      {{2027, 3, 5}, {2026, 9, 1}, {2027, 8, 31}},
      {{2027, 8, 31}, {2026, 9, 1}, {2027, 8, 31}},
      {{2027, 9, 1}, {2027, 9, 1}, {2028, 8, 31}},
  };
  for (auto& c : cases) {
    auto r = records::school_year_around(c.today);
    EXPECT_EQ(r.start, c.start) << c.today.iso();
    EXPECT_EQ(r.end, c.end) << c.today.iso();
  }
  EXPECT_EQ(records::parse_ymd("2025-03-01"), (Date{2025, 3, 1}));
  EXPECT_EQ(records::parse_ymd("2025-3-1"), (Date{2025, 3, 1}));
  EXPECT_FALSE(records::parse_ymd(" 2025-03-01"));
  EXPECT_FALSE(records::parse_ymd("2025/03/01"));
  EXPECT_FALSE(records::parse_ymd("2025-02-30"));
  EXPECT_FALSE(records::parse_ymd("2301"));
}
