/*
 * Writes workbooks from scratch and reads them back with openpyxl and the project's reader, to
 * check that cell types survive. A second test makes writes fail and checks that the existing file
 * is unchanged.
 */
#include <gtest/gtest.h>

#include "platform/files.h"
#include "sheets/error.h"
#include "sheets/table.h"
#include "sheets/workbook.h"
#include "sheets/xlsx_writer.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using testsupport::TempDir;

TEST(XlsxWrite, OpenpyxlSeesTextAsTextAndNumbersAsNumbers) {
  TempDir dir;
  // Strings that look like a formula, a number or a boolean must stay text; only the doubles
  // become numbers.
  sheets::OutSheet report{"统计报告", {{std::string("姓名"), std::string("次数"), std::string("出勤率")},
                                        {std::string("张三"), 3.0, std::string("66.7%")},
                                        {std::string("=SUM(A1:A2)"), 2.5, std::monostate{}},
                                        {std::string("0012"), std::string(""), std::string("TRUE")}}};
  sheets::OutSheet second{"Sheet2", {{std::string("x")}}};
  sheets::write_xlsx(dir / "r.xlsx", {report, second});
  auto wb = testsupport::openpyxl_dump(dir / "r.xlsx");
  ASSERT_EQ(wb.size(), 2u);
  EXPECT_EQ(wb[0]["name"], "统计报告");
  EXPECT_EQ(wb[1]["name"], "Sheet2");
  auto rows = wb[0]["rows"];
  ASSERT_EQ(rows.size(), 4u);
  using nlohmann::json;
  EXPECT_EQ(rows[1], json::parse(R"j([["s","张三"],["n","3"],["s","66.7%"]])j"));
  // An absent value and an empty string both come back as an empty cell, ["n",null]. The j
  // delimiter is needed because the formula text contains )", which would end a plain raw string.
  EXPECT_EQ(rows[2], json::parse(R"j([["s","=SUM(A1:A2)"],["n","2.5"],["n",null]])j"));
  EXPECT_EQ(rows[3], json::parse(R"j([["s","0012"],["n",null],["s","TRUE"]])j"));

  // Our own reader sees the same.
  auto back = sheets::table_from_sheet(sheets::read_xlsx(dir / "r.xlsx").sheets[0]);
  EXPECT_EQ(back.columns, (std::vector<std::string>{"姓名", "次数", "出勤率"}));
  EXPECT_EQ(back.text(0, 1), "3");
  EXPECT_EQ(back.text(1, 0), "=SUM(A1:A2)");
  EXPECT_EQ(back.text(2, 0), "0012");
}

TEST(XlsxWrite, AFailedWriteLeavesTheOldFileWhole) {
  TempDir dir;
  const auto path = dir / "keep.xlsx";
  sheets::write_xlsx_text(path, {{"a"}, {"b"}});
  const auto before = platform::read_file(path);
  // Without this, two failed reads could compare equal further down and hide a lost file.
  ASSERT_TRUE(before);
  // A cell longer than a worksheet holds, and a sheet name a workbook refuses.
  EXPECT_THROW(sheets::write_xlsx_text(path, {{"a"}, {std::string(40000, 'x')}}), sheets::SheetError);
  EXPECT_THROW(sheets::write_xlsx_text(path, {{"a"}}, "a[1]"), sheets::SheetError);
  EXPECT_EQ(platform::read_file(path), before);
  // Each regular file adds 1, so a leftover temporary would make the count 2.
  std::size_t files = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);  // no temporary left behind
  try {
    sheets::write_xlsx_text(dir / "missing" / "x.xlsx", {{"a"}});
    ADD_FAILURE();
  } catch (const sheets::SheetError& e) {
    // The error must carry the system's own code, here for a directory that does not exist.
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}
