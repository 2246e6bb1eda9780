/*
 * Checks how a seat file becomes roster rows, in two stages. The reader picks a format by
 * extension and returns a table of text cells or an error message; the normaliser then matches the
 * table's columns to the nine roster fields and fills in defaults. Tests of the first stage write
 * small files to a temporary folder, while tests of the second mostly build tables in memory. A
 * plain conversion that keeps the file's own columns is compared with the normaliser at the end.
 */
#include <gtest/gtest.h>

#include "roster/seat_file.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using roster::_normalize_seat_df_to_student_info;
using roster::_read_seat_file_to_df;
using roster::SeatTable;
using testsupport::TempDir;
using testsupport::write_text;

namespace {

// An empty string stands for a missing cell here, so tables built this way never hold a cell with
// empty text.
SeatTable table(std::vector<std::string> columns, std::vector<std::vector<std::string>> rows) {
  SeatTable t;
  t.columns = std::move(columns);
  for (auto& r : rows) {
    sheets::TextRow row;
    for (auto& c : r) row.push_back(c.empty() ? std::nullopt : std::optional<std::string>(c));
    t.rows.push_back(row);
  }
  return t;
}

std::vector<std::pair<std::string, std::string>> fields(const roster::StudentInfoRow& r) { return r->fields(); }

}  // namespace

TEST(SeatFile, ExtensionDecidesTheReader) {
  TempDir dir;
  write_text(dir / "A.CSV", "座位号,姓名\n01,张三\n");
  auto [t, err] = _read_seat_file_to_df((dir / "A.CSV").string());
  ASSERT_TRUE(t) << *err;
  // The seat stays text; read as a number it would lose its leading zero.
  EXPECT_EQ(t->text(0, 0), "01");

  write_text(dir / "r.txt", "x");
  write_text(dir / "noext", "x");
  EXPECT_EQ(_read_seat_file_to_df((dir / "r.txt").string()).second, "不支持的文件类型：.txt");
  // Without an extension the message ends right after the colon.
  EXPECT_EQ(_read_seat_file_to_df((dir / "noext").string()).second, "不支持的文件类型：");
}

TEST(SeatFile, FailuresComeBackAsMessages) {
  TempDir dir;
  write_text(dir / "bad.csv", "a,b\n1,2,3\n");
  EXPECT_EQ(_read_seat_file_to_df((dir / "bad.csv").string()).second,
            "CSV 编码识别失败（已尝试 utf-8/gbk/gb2312/ansi）：Expected 2 fields in line 2, saw 3");
  write_text(dir / "bad.xlsx", "not a zip");
  EXPECT_EQ(_read_seat_file_to_df((dir / "bad.xlsx").string()).second, "读取 Excel 失败：BadZipFile: File is not a zip file");
  auto missing = _read_seat_file_to_df((dir / "gone.xls").string()).second;
  ASSERT_TRUE(missing);
  // Only the start is compared, as the system's error text comes after it.
  EXPECT_EQ(missing->rfind("读取 Excel 失败：OSError: [Errno 2] ", 0), 0u) << *missing;
}

TEST(SeatFile, GbkCsvAndTheFirstSheetOfWorkbooks) {
  TempDir dir;
  // These bytes are not valid UTF-8, so the file can be read only if the reader moves on to a
  // Chinese encoding.
  write_text(dir / "gbk.csv", testsupport::encode_as("班级,姓名,座位号,学生机IP\r\n初一(2)班,张三,01,10.0.0.11\r\n", "GBK"));
  auto [csv, e1] = _read_seat_file_to_df((dir / "gbk.csv").string());
  ASSERT_TRUE(csv);
  EXPECT_EQ(csv->columns.front(), "班级");
  EXPECT_EQ(csv->text(0, 2), "01");

  testsupport::write_simple_xlsx(dir / "two.xlsx", {"A", "B"},
                                 {"<row><c t=\"inlineStr\"><is><t>座位号</t></is></c></row><row><c><v>7</v></c></row>",
                                  "<row><c t=\"inlineStr\"><is><t>other</t></is></c></row>"});
  auto [x, e2] = _read_seat_file_to_df((dir / "two.xlsx").string());
  ASSERT_TRUE(x);
  EXPECT_EQ(x->columns, (std::vector<std::string>{"座位号"}));
  // The cell is stored as a number and must come out as "7", the way a seat is written, not as
  // "7.0".
  EXPECT_EQ(x->text(0, 0), "7");

  auto [xls, e3] = _read_seat_file_to_df(std::string(TAVREL_SOURCE_DIR) + "/tests/sheets/fixtures/class.xls");
  ASSERT_TRUE(xls) << *e3;
  auto rows = _normalize_seat_df_to_student_info(*xls);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->get("座位号"), "01");
  EXPECT_EQ(rows[0]->get("未签到"), "张三");
  EXPECT_EQ(rows[2]->get("班级"), "未知");
}

TEST(SeatFile, ColumnMatching) {
  struct Case {
    std::vector<std::string> columns;
    const char* field;
    std::optional<std::string> column;  // the column the field is taken from
  } cases[] = {
      {{" 学生机IP ", "姓名"}, "学生机IP", " 学生机IP "},
      {{"Seat", "Name"}, "座位号", "Seat"},
      {{"Seat", "Name"}, "姓名", "Name"},
      {{"学号", "姓名"}, "座位号", "学号"},          // fallback: the name contains 号
      {{"座位", "机器号", "座位号"}, "座位号", "座位号"},  // an earlier candidate wins over a column further left
      {{"姓名", "正常签到"}, "签到时间", "正常签到"},  // leftmost column containing 签
      {{"换座签到", "x"}, "换座原因", "换座签到"},
      {{"学生机IP", "学生姓名"}, "姓名", "学生机IP"},  // leftmost column containing 生
      {{"学生机IP", "学生姓名", "姓名"}, "姓名", "姓名"},
      {{"　班级　"}, "班级", "　班级　"},              // ideographic spaces are white space
      {{"a", "b"}, "班级", std::nullopt},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.field);
    // Each cell holds the name of its own column, so the value that arrives in a field tells which
    // column it was taken from.
    SeatTable t = table(c.columns, {std::vector<std::string>(c.columns.begin(), c.columns.end())});
    auto rows = _normalize_seat_df_to_student_info(t);
    ASSERT_EQ(rows.size(), 1u);
    // A field with no matching column gets its default: 未知 for the class and empty text for the
    // others.
    std::string expect = c.column ? *c.column : (std::string(c.field) == "班级" ? "未知" : "");
    EXPECT_EQ(rows[0]->get(c.field), expect);
  }
}

TEST(SeatFile, NormalisedRowsCarryTheNineFieldsAndTheirState) {
  SeatTable t = table({"班级", "姓名", "座位号", "学生机IP", "正常签到", "未签到"},
                      {{"", "张三", "01", "10.0.0.11", "", ""},
                       {" 一班 ", "李四", "02", "", "李四", ""},
                       {"  ", "", "", "", "", ""},
                       {"一班", "王五", "03", "", "", "赵六"}});
  auto rows = _normalize_seat_df_to_student_info(t);
  ASSERT_EQ(rows.size(), 4u);
  using F = std::vector<std::pair<std::string, std::string>>;
  // Field order is part of the comparison, since both sides are lists of pairs. The last field is
  // filled from the name because 张三 has no sign-in.
  EXPECT_EQ(fields(rows[0]), (F{{"班级", "未知"}, {"姓名", "张三"}, {"座位号", "01"}, {"学生机IP", "10.0.0.11"},
                                {"正常签到", ""}, {"换座签到", ""}, {"换座原因", ""}, {"签到时间", ""}, {"未签到", "张三"}}));
  // The spaces around a class name are kept as read; a class made up of spaces alone counts as
  // blank and becomes 未知 in the next row.
  EXPECT_EQ(rows[1]->get("班级"), " 一班 ");
  EXPECT_EQ(rows[1]->get("未签到"), "");  // signed in: stays as read
  EXPECT_EQ(rows[2]->get("班级"), "未知");
  // A value already in the file is not replaced by the student's own name.
  EXPECT_EQ(rows[3]->get("未签到"), "赵六");

  // Only the four basic columns: everyone is not signed in.
  auto basic = _normalize_seat_df_to_student_info(table({"班级", "姓名", "座位号", "学生机IP"}, {{"一班", "张三", "05", "1.2.3.4"}}));
  EXPECT_EQ(basic[0]->get("未签到"), "张三");
  EXPECT_EQ(basic[0]->get("签到时间"), "");
  EXPECT_EQ(basic[0]->get("换座原因"), "");

  auto raw = roster::table_to_student_info(t);
  // The plain conversion adds no fields and no defaults: six columns give six fields, and the
  // blank class stays blank.
  EXPECT_EQ(raw[0]->fields().size(), 6u);
  EXPECT_EQ(raw[0]->get("班级"), "");
}
