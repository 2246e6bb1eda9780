#include <gtest/gtest.h>

#include "platform/files.h"
#include "records/ledger.h"
#include "sheets/workbook.h"
#include "sheets/xlsx_edit.h"
#include "sheets/xlsx_package.h"
#include "support/records_support.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using recordstest::student;
using testsupport::TempDir;

namespace {

roster::StudentInfo class_of(const std::string& cls, int n) {
  roster::StudentInfo rows;
  for (int i = 1; i <= n; ++i) {
    std::string seat = (i < 10 ? "0" : "") + std::to_string(i);
    std::string name = "学生" + std::to_string(i);
    rows.push_back(i % 3 ? student(cls, name, seat, name, "", "", "2025-03-04 09:3" + std::to_string(i % 10) + ":00")
                         : student(cls, name, seat, "", "", "", "", name));
  }
  return rows;
}

std::vector<std::string> column_a(const sheets::Sheet& s) {
  std::vector<std::string> out;
  for (auto& r : s.rows) out.push_back(r.cells.empty() ? "" : r.cells[0].to_text());
  return out;
}

}  // namespace

TEST(Ledger, FirstCaptureMakesTheFolderAndALedgerWithTheClassSheetOnly) {
  TempDir dir;
  const auto ledger = records::ledger_path(dir.path());
  EXPECT_EQ(ledger, dir.path() / "_internal" / "stu_info" / "stu_attendance.xlsx");
  auto rows = class_of("初二（5）班", 30);
  records::append_attendance_block(ledger, "初二（5）班", roster::roster_columns(), rows, "2025-03-04 09:45:12");
  auto dump = testsupport::openpyxl_dump(ledger);
  ASSERT_EQ(dump.size(), 1u);
  EXPECT_EQ(dump[0]["name"], "初二（5）班");
  ASSERT_EQ(dump[0]["rows"].size(), 32u);
  EXPECT_EQ(dump[0]["rows"][0][0][1], "2025-03-04 09:45:12");
  EXPECT_EQ(dump[0]["rows"][1][8][1], "未签到");
  EXPECT_EQ(dump[0]["rows"][2][2], nlohmann::json::parse(R"(["s","01"])"));  // seat numbers stay text

  // The second capture of the class follows directly, with no blank row.
  records::append_attendance_block(ledger, "初二（5）班", roster::roster_columns(), rows, "2025-03-11 09:40:00");
  auto wb = sheets::read_xlsx(ledger);
  ASSERT_EQ(wb.sheets.size(), 1u);
  const auto& s = wb.sheets[0];
  EXPECT_EQ(s.last_used_row(), 64u);
  EXPECT_EQ(s.rows[32].number, 33u);
  EXPECT_EQ(s.rows[32].cells[0].str(), "2025-03-11 09:40:00");
  EXPECT_EQ(s.rows[33].cells[0].str(), "班级");
  EXPECT_EQ(s.rows[34].cells[1].str(), "学生1");
}

TEST(Ledger, AnotherClassGetsASheetAfterTheOthersWhichStayAsTheyWere) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  // A ledger the console wrote before, plus a sheet the teacher added by hand, an empty
  // sheet and a sheet with a single value.
  recordstest::write_openpyxl_ledger(
      ledger, {{"初二（5）班", recordstest::block("2025-03-04 09:45:12", class_of("初二（5）班", 3))},
               {"老师的说明", {{std::string("本表手工维护")}, {std::string("第二行")}}},
               {"空班", {}},
               {"一行班", {{std::string("只有一行")}}}});
  sheets::xlsx::Package before(ledger);
  const std::string first_sheet = before.read("xl/worksheets/sheet1.xml");
  const std::string hand_sheet = before.read("xl/worksheets/sheet2.xml");

  records::append_attendance_block(ledger, "高一3班", roster::roster_columns(), class_of("2301", 2), "2025-03-05 10:00:00");
  records::append_attendance_block(ledger, "空班", {"班级", "姓名"}, class_of("空班", 1), "2025-03-05 11:00:00");
  records::append_attendance_block(ledger, "一行班", {"班级", "姓名"}, class_of("一行班", 1), "2025-03-05 12:00:00");

  auto wb = sheets::read_xlsx(ledger);
  std::vector<std::string> names;
  for (auto& s : wb.sheets) names.push_back(s.name);
  EXPECT_EQ(names, (std::vector<std::string>{"初二（5）班", "老师的说明", "空班", "一行班", "高一3班"}));
  sheets::xlsx::Package after(ledger);
  EXPECT_EQ(after.read("xl/worksheets/sheet1.xml"), first_sheet);
  EXPECT_EQ(after.read("xl/worksheets/sheet2.xml"), hand_sheet);
  EXPECT_EQ(column_a(*wb.find("高一3班")), (std::vector<std::string>{"2025-03-05 10:00:00", "班级", "2301", "2301"}));
  EXPECT_EQ(wb.find("空班")->rows.front().number, 1u);
  EXPECT_EQ(column_a(*wb.find("一行班")), (std::vector<std::string>{"只有一行", "2025-03-05 12:00:00", "班级", "一行班"}));
  EXPECT_EQ(wb.find("一行班")->rows[1].number, 2u);

  // The class list offers the sheets that hold more than one row.
  EXPECT_EQ(records::attendance_sheet_names(ledger),
            (std::vector<std::string>{"初二（5）班", "老师的说明", "空班", "一行班", "高一3班"}));
  EXPECT_TRUE(records::attendance_sheet_names(dir / "none.xlsx").empty());
}

TEST(Ledger, ClassNamesThatCannotBeSheetNamesStillGetTheirRows) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  const std::string long_name = "二〇二五级信息技术拓展课程计算机应用基础实验班第一小组";  // 28 characters
  const std::string longer = long_name + "（周三下午）";                                        // 34
  struct Case {
    std::string cls;
    std::string want_prefix;
  } cases[] = {
      {"初一[2]班", "初一［2］班~"}, {"a/b:c*d?e\\f", "a／b：c＊d？e＼f~"}, {"History", "History~"},
      {"'引号班'", "＇引号班'~"},     {longer, ""},
  };
  std::vector<std::string> sheets_seen;
  for (auto& c : cases) {
    for (int capture = 0; capture < 2; ++capture)
      records::append_attendance_block(ledger, c.cls, {"班级", "姓名"}, class_of(c.cls, 1), "2025-03-0" + std::to_string(capture + 4) + " 09:00:00");
    auto names = sheets::sheet_names(ledger);
    ASSERT_EQ(names.size(), sheets_seen.size() + 1) << c.cls;  // both captures on one new sheet
    const std::string& sheet = names.back();
    EXPECT_TRUE(sheets::xlsx::is_valid_sheet_name(sheet)) << sheet;
    EXPECT_EQ(sheet.rfind(c.want_prefix, 0), 0u) << sheet;
    EXPECT_EQ(sheet, records::ledger_sheet_name(c.cls, names));  // the same name every time
    EXPECT_EQ(sheets::read_xlsx(ledger).find(sheet)->last_used_row(), 6u);
    sheets_seen.push_back(sheet);
  }
  // A name of 31 characters or fewer that is valid stays as it is.
  EXPECT_EQ(records::ledger_sheet_name(long_name, sheets_seen), long_name);
  // Two classes that differ only in case never share a sheet, whichever came first.
  records::append_attendance_block(ledger, "Class1", {"班级"}, class_of("Class1", 1), "2025-03-04 09:00:00");
  records::append_attendance_block(ledger, "class1", {"班级"}, class_of("class1", 1), "2025-03-04 09:00:00");
  records::append_attendance_block(ledger, "class1", {"班级"}, class_of("class1", 1), "2025-03-05 09:00:00");
  auto names = sheets::sheet_names(ledger);
  ASSERT_EQ(names.size(), sheets_seen.size() + 2);
  EXPECT_EQ(names[names.size() - 2], "Class1");
  EXPECT_EQ(names.back().rfind("class1~", 0), 0u);
  auto wb = sheets::read_xlsx(ledger);
  EXPECT_EQ(wb.find("Class1")->last_used_row(), 3u);
  EXPECT_EQ(wb.find(names.back())->last_used_row(), 6u);
}

TEST(Ledger, AFailedAppendLeavesTheLedgerAndSaysWhy) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  testsupport::write_text(ledger, "this is no workbook");
  EXPECT_THROW(records::append_attendance_block(ledger, "初二（5）班", {"班级"}, class_of("x", 1), "2025-03-04 09:00:00"),
               std::runtime_error);
  EXPECT_EQ(testsupport::read_text(ledger), "this is no workbook");
  std::string err;
  EXPECT_TRUE(records::attendance_sheet_names(ledger, &err).empty());
  EXPECT_FALSE(err.empty());
  // A folder where the class database folder should be.
  testsupport::write_text(dir / "file", "x");
  EXPECT_THROW(records::append_attendance_block(dir / "file" / "stu_attendance.xlsx", "a", {"班级"}, class_of("x", 1), "s"),
               std::runtime_error);
}

TEST(Ledger, LedgerClassName) {
  EXPECT_EQ(records::ledger_class_name("初二（5）班", std::string("/x/y.xlsx")), "初二（5）班");
  EXPECT_EQ(records::ledger_class_name("", std::string("/x/高一3班.csv")), "高一3班");
  EXPECT_EQ(records::ledger_class_name("", std::nullopt), "未命名班级");
}

TEST(Ledger, BlockStampsTakeOnlyTheListedForms) {
  struct Case {
    std::string text;
    std::optional<sheets::DateTime> want;
  } cases[] = {
      {"2025-03-04 09:45:12", sheets::DateTime{2025, 3, 4, 9, 45, 12}},
      {"  2025-03-04 09:45:12 ", sheets::DateTime{2025, 3, 4, 9, 45, 12}},
      {"2025-03-04  09:45:12", sheets::DateTime{2025, 3, 4, 9, 45, 12}},
      {"2025-03-04-0930", sheets::DateTime{2025, 3, 4, 9, 30, 0}},
      {"2025-03-04", sheets::DateTime{2025, 3, 4}},
      {"2025/03/04 09:45:12", sheets::DateTime{2025, 3, 4, 9, 45, 12}},
      {"2025/3/4", sheets::DateTime{2025, 3, 4}},
      {"2025-3-4 9:5:1", sheets::DateTime{2025, 3, 4, 9, 5, 1}},
      {"2024-02-29", sheets::DateTime{2024, 2, 29}},
      {"2301", std::nullopt},
      {"20250304", std::nullopt},
      {"班级", std::nullopt},
      {"初二（5）班", std::nullopt},
      {"nan", std::nullopt},
      {"", std::nullopt},
      {"2025-02-29", std::nullopt},
      {"2025-13-01", std::nullopt},
      {"2025-03-04 24:00:00", std::nullopt},
      {"2025-03-04 09:45", std::nullopt},
      {"2025-03-04T09:45:12", std::nullopt},
      {"2025-03-04 09:45:12.5", std::nullopt},
      {"0000-01-01", std::nullopt},
      {"Mar 4 2025", std::nullopt},
  };
  for (auto& c : cases) EXPECT_EQ(records::parse_block_stamp_text(c.text), c.want) << "'" << c.text << "'";
  using sheets::Cell;
  EXPECT_EQ(records::parse_block_stamp(Cell::date({2025, 3, 4, 9, 0, 0}, sheets::DateStyle::DateTime)),
            (sheets::DateTime{2025, 3, 4, 9, 0, 0}));
  EXPECT_FALSE(records::parse_block_stamp(Cell::date({1900, 1, 1, 9, 0, 0}, sheets::DateStyle::Time)));
  EXPECT_FALSE(records::parse_block_stamp(Cell::number(2301)));
  EXPECT_FALSE(records::parse_block_stamp(Cell::number(45720)));
  EXPECT_FALSE(records::parse_block_stamp(Cell()));
}

TEST(Ledger, ClassListLooksAtTheFirstRowsOfLargeSheets) {
  TempDir dir;
  const auto ledger = dir / "stu_attendance.xlsx";
  // Sheets larger than the part of them that is looked at first: many rows; one long first row
  // alone; one long first row and a second row; empty rows (styled, no values) before the data.
  sheets::OutSheet many{"多行", {}}, lone{"长单行", {{std::string("x")}}}, two{"长两行", {{std::string("x")}}};
  for (int i = 0; i < 5000; ++i) many.rows.push_back({std::string("行") + std::to_string(i), std::string("x")});
  sheets::write_xlsx(ledger, {many, lone, two});
  {
    // Long texts written in place stand in the sheet part itself.
    sheets::xlsx::Editor ed(ledger);
    const std::string long_text(30000, 'x');
    std::vector<sheets::xlsx::CellEdit> first_row;
    for (std::uint32_t c = 1; c <= 3; ++c) {
      sheets::xlsx::CellEdit e;
      e.row = 1;
      e.column = c;
      e.value = long_text;
      first_row.push_back(e);
    }
    ed.set_cells("长单行", first_row);
    sheets::xlsx::CellEdit second;
    second.row = 2;
    second.column = 1;
    second.value = std::string("second");
    first_row.push_back(second);
    ed.set_cells("长两行", first_row);
    ed.save(ledger);
  }
  sheets::xlsx::Package pkg(ledger);
  for (const char* part : {"xl/worksheets/sheet1.xml", "xl/worksheets/sheet2.xml", "xl/worksheets/sheet3.xml"})
    ASSERT_GT(pkg.read(part).size(), 64u * 1024) << part;
  EXPECT_EQ(records::attendance_sheet_names(ledger), (std::vector<std::string>{"多行", "长两行"}));
}
