// What the marking window reads, from fixtures made here: homework folders, CSV grade files in
// several encodings, grade and sign-in workbooks, and the two settings files byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "marking/mark_inputs.h"
#include "marking/mark_settings.h"
#include "sheets/error.h"
#include "sheets/xlsx_writer.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace marking;
using testsupport::write_text;

namespace {

std::vector<std::string> texts(const sheets::TextRow& row) {
  std::vector<std::string> out;
  for (const auto& c : row) out.push_back(c ? *c : "<none>");
  return out;
}

using Strings = std::vector<std::string>;

}  // namespace

TEST(HomeworkFolder, SizeTexts) {
  const std::pair<std::optional<std::uintmax_t>, const char*> cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.00 KB"},
      {1536, "1.50 KB"},    {1048575, "1024.00 KB"},  {1048576, "1.00 MB"},
      {3ull << 30, "3072.00 MB"}, {std::nullopt, "未知大小"}};
  for (auto [n, text] : cases) EXPECT_EQ(size_text(n), text);
}

TEST(HomeworkFolder, ListingNamesEveryEntryOfTheFolderItself) {
  testsupport::TempDir dir;
  const fs::path hw = dir / "作业";
  // The nested folder and the file put in it below show that the listing does not descend: only
  // 07_李四_85 itself may appear.
  fs::create_directories(hw / "07_李四_85" / "inner");
  write_text(hw / "05_张三(A).docx", std::string(1536, 'x'));
  write_text(hw / ".hidden", "");
  write_text(hw / "07_李四_85" / "inner" / "deep.txt", "not listed");
  // The target gone.txt is never created, so the link dangles. It must still be listed, as a file
  // of unknown size, and must not make the whole listing fail.
  fs::create_symlink(hw / "gone.txt", hw / "broken.lnk");
  // A link to a folder is followed when the label is chosen, so it counts as a folder and shows no
  // size.
  fs::create_directory_symlink(hw / "07_李四_85", hw / "link_to_folder");

  // Sorted by name, whatever order the file system lists them in.
  std::vector<std::string> entries;
  list_homework_folder(hw, entries);
  EXPECT_EQ(entries, (Strings{"[文件] .hidden (0 B)", "[文件] 05_张三(A).docx (1.50 KB)", "[文件夹] 07_李四_85",
                              "[文件] broken.lnk (未知大小)", "[文件夹] link_to_folder"}));

  std::vector<std::string> names = handed_in_names(hw);
  // The file ending is cut off, but the leading dot of .hidden does not start an ending, so that
  // name stays whole. The two folder names come through unchanged.
  EXPECT_EQ(names, (Strings{".hidden", "05_张三(A)", "07_李四_85", "broken", "link_to_folder"}));
  // Many names made in shuffled order come back in order.
  const fs::path many = dir / "多";
  fs::create_directories(many);
  Strings made;
  // 17 and 40 share no factor, so the 40 steps give each number from 10 to 49 exactly once, out of
  // order: 10, 27, 44, 21 and so on. With two digits throughout, sorting as text equals sorting by
  // number.
  for (int i = 0; i < 40; ++i) made.push_back(std::to_string(10 + (i * 17) % 40) + "_学生");
  for (auto& n : made) write_text(many / n, "");
  std::vector<std::string> listed;
  list_homework_folder(many, listed);
  std::sort(made.begin(), made.end());
  ASSERT_EQ(listed.size(), made.size());
  for (std::size_t i = 0; i < made.size(); ++i) EXPECT_EQ(listed[i], "[文件] " + made[i] + " (0 B)");
  // The full-width brackets in this name come back as ASCII ones, so （B） and (B) give the same
  // form of name.
  write_text(hw / "08_王五（B）.txt", "");
  names = handed_in_names(hw);
  EXPECT_NE(std::find(names.begin(), names.end(), "08_王五(B)"), names.end());

  std::vector<std::string> none;
  EXPECT_THROW(list_homework_folder(dir / "missing", none), fs::filesystem_error);
  // The failed call must leave the caller's list as it was, with no partial entries.
  EXPECT_TRUE(none.empty());
  EXPECT_THROW(handed_in_names(dir / "missing"), fs::filesystem_error);
}

// Rows keep the length they have in the file: the one with two fields is not padded to the four
// headings, and the one with five is not cut. A file without data rows gives no sheet at all, even
// if it has headings.
TEST(GradeCsv, EncodingsHeaderOnlyAndRaggedRows) {
  testsupport::TempDir dir;
  const std::string csv = "序号,姓名,班级,成绩\r\n1,张三,初一(2)班,58\r\n2,李四\r\n3,王五,初一(2)班,90,备注\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    // Empty means that no sheet is expected from these bytes.
    std::optional<std::string> first_header;
  };
  const Case cases[] = {
      {"utf8.csv", csv, "序号"},
      {"bom.csv", "\xEF\xBB\xBF" + csv, "\xEF\xBB\xBF序号"},  // the mark stays in the first heading
      {"gbk.csv", testsupport::encode_as(csv, "GBK"), "序号"},
      {"header_only.csv", "序号,姓名\r\n", std::nullopt},
      {"empty.csv", "", std::nullopt},
      {"blank.csv", "\r\n\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    write_text(dir / c.name, c.bytes);
    auto sheet = read_grade_csv(dir / c.name);
    ASSERT_EQ(sheet.has_value(), c.first_header.has_value()) << c.name;
    // Cases that expect no sheet end here; the checks below hold for the three encodings of the
    // same table.
    if (!sheet) continue;
    EXPECT_EQ(sheet->headers.front(), *c.first_header) << c.name;
    ASSERT_EQ(sheet->data.size(), 3u) << c.name;
    EXPECT_EQ(texts(sheet->data[0]), (Strings{"1", "张三", "初一(2)班", "58"})) << c.name;
    EXPECT_EQ(texts(sheet->data[1]), (Strings{"2", "李四"})) << c.name;
    EXPECT_EQ(sheet->data[2].size(), 5u) << c.name;
  }
  // A file that is not there gives an empty result here, whereas the workbook readers throw.
  EXPECT_FALSE(read_grade_csv(dir / "missing.csv"));
}

// A sheet with headings and at least one data row qualifies, whatever its headings say: 其他 has
// only "a" over "b" and is kept. The first sheet is filled in separately only when the list of
// qualifying sheets is empty.
TEST(GradeWorkbook, QualifyingSheetsInOrderAndTheFirstSheetWhenNoneQualifies) {
  testsupport::TempDir dir;
  const fs::path book = dir / "成绩.xlsx";
  sheets::OutSheet header_only{"只有表头", {{std::string("姓名"), std::string("成绩")}}};
  sheets::OutSheet grades{"成绩", {{std::string("序号"), std::string("姓名"), std::string("班级"), std::string("成绩")},
                                   {1.0, std::string("张三"), std::string("初一(2)班"), 58.0},
                                   {2.0, std::string(" 李四 "), {}, 58.5},
                                   {3.0, std::string("王五"), {}, std::string("nan")}}};
  sheets::OutSheet other{"其他", {{std::string("a")}, {std::string("b")}}};
  sheets::write_xlsx(book, {header_only, grades, other});

  const GradeWorkbook wb = read_grade_workbook(book);
  EXPECT_EQ(wb.sheets.keys(), (Strings{"成绩", "其他"}));
  EXPECT_FALSE(wb.first_sheet);
  const WorksheetData& g = *wb.sheets.get("成绩");
  EXPECT_EQ(g.headers, (Strings{"序号", "姓名", "班级", "成绩"}));
  ASSERT_EQ(g.data.size(), 3u);
  // Whole numbers lose their decimal part as text, so 58.0 reads as "58", while 58.5 in the next
  // row keeps it.
  EXPECT_EQ(texts(g.data[0]), (Strings{"1", "张三", "初一(2)班", "58"}));
  // Reading keeps the spaces around a name and marks an empty cell as having no value; the
  // trimming is left to cell_text.
  EXPECT_EQ(texts(g.data[1]), (Strings{"2", " 李四 ", "<none>", "58.5"}));
  // What the marking run reads of the cells.
  EXPECT_EQ(cell_text(g.data[1], 1), "李四");
  EXPECT_EQ(cell_text(g.data[1], 2), "");
  // Column 9 lies past the end of the row and gives empty text, just as the empty cell does, so
  // short rows need no length check by the caller.
  EXPECT_EQ(cell_text(g.data[1], 9), "");
  EXPECT_EQ(score_text(g.data[0], 3), "58");
  EXPECT_EQ(score_text(g.data[2], 3), "");  // "nan" reads as no score
  // The same cell through cell_text keeps its text, so it is score_text alone that turns "nan"
  // into no score.
  EXPECT_EQ(cell_text(g.data[2], 3), "nan");

  const fs::path empty = dir / "空.xlsx";
  // Neither sheet has a data row, so the fallback must be the first one, with its headings and no
  // data.
  sheets::write_xlsx(empty, {header_only, sheets::OutSheet{"Sheet2", {}}});
  const GradeWorkbook none = read_grade_workbook(empty);
  EXPECT_TRUE(none.sheets.empty());
  ASSERT_TRUE(none.first_sheet);
  EXPECT_EQ(none.first_sheet->headers, (Strings{"姓名", "成绩"}));
  EXPECT_TRUE(none.first_sheet->data.empty());

  write_text(dir / "broken.xlsx", "not a workbook");
  EXPECT_THROW(read_grade_workbook(dir / "broken.xlsx"), sheets::SheetError);
}

TEST(SignInWorkbook, FirstSheetAsTextAndItsAbsentees) {
  testsupport::TempDir dir;
  const fs::path book = dir / "到课情况.xlsx";
  // Cells are written as text so that seat numbers such as "01" keep their leading zero when read
  // back.
  sheets::write_xlsx_text(book, {{"班级", "姓名", "座位号", "未签到"},
                                 {"初一(2)班", "张三", "01", ""},
                                 {"初一(2)班", "李四", "02", " 李四 "},
                                 {"初一(2)班", "王五", "5", "王五"},
                                 {"初一(2)班", "李四", "07", "李四"}});
  const TextTable t = read_attendance_workbook(book);
  EXPECT_EQ(t.headers, (Strings{"班级", "姓名", "座位号", "未签到"}));
  ASSERT_EQ(t.rows.size(), 4u);
  EXPECT_EQ(t.rows[0], (Strings{"初一(2)班", "张三", "01", ""}));
  // Column 3 holds an empty cell, " 李四 ", 王五 and 李四 again. Blanks are skipped and names are
  // trimmed before repeats are dropped, which leaves two.
  EXPECT_EQ(absentees(t.rows, 3), (Strings{"李四", "王五"}));
  // The first row has no column 1 and is passed over.
  EXPECT_EQ(absentees({{"a"}, {"b", "x"}}, 1), (Strings{"x"}));
  EXPECT_THROW(read_attendance_workbook(dir / "missing.xlsx"), sheets::SheetError);

  // The ending is lower-cased and starts at the last dot of the final path part. A dot that begins
  // the name or stands in a folder name does not count.
  const std::pair<const char*, const char*> exts[] = {
      {"a.CSV", ".csv"}, {"b.tar.XLSX", ".xlsx"}, {".csv", ""}, {"noext", ""}, {"/x.y/z", ""}, {"c.xls", ".xls"}};
  for (auto [p, e] : exts) EXPECT_EQ(extension_of(p), e) << p;
}

// Keys are written in the order given, lines end in CR LF, and a blank line closes the section. An
// empty value still leaves the space after the equals sign, as in "char_start = ".
TEST(MarkSettingsFiles, WrittenByteForByte) {
  EXPECT_EQ(settings_file_text(kLeftSection, {{"char_from", "-2"},
                                              {"char_to", "-2"},
                                              {"logic", "="},
                                              {"text", "A"},
                                              {"seat_from", "6"},
                                              {"seat_to", "7"},
                                              {"missing_homework", "1"}}),
            "[MarkLeftSettings]\r\nchar_from = -2\r\nchar_to = -2\r\nlogic = =\r\ntext = A\r\nseat_from = 6\r\n"
            "seat_to = 7\r\nmissing_homework = 1\r\n\r\n");
  EXPECT_EQ(settings_file_text(kRightSection, {{"char_start", ""},
                                               {"char_end", "D"},
                                               {"logic", ">="},
                                               {"text", "60%"},
                                               {"seat_from", "B"}}),
            "[MarkRightSettings]\r\nchar_start = \r\nchar_end = D\r\nlogic = >=\r\ntext = 60%\r\nseat_from = B\r\n\r\n");
  EXPECT_EQ(left_settings_keys().size(), 7u);
  EXPECT_EQ(right_settings_keys(), (Strings{"char_start", "char_end", "logic", "text", "seat_from"}));
}

// Key names match in any letter case, values are trimmed, and keys outside the wanted list, such
// as extra, are left out of the result.
TEST(MarkSettingsFiles, ReadingSectionsKeysAndTheMissingHomeworkSwitch) {
  const std::string file =
      "[MarkLeftSettings]\r\nCHAR_FROM =  -5 \r\nlogic = >=\r\nextra = x\r\ntext =\r\nmissing_homework = no\r\n";
  auto v = read_settings_section(file, kLeftSection, left_settings_keys());
  ASSERT_TRUE(v);
  EXPECT_EQ(*v, (SettingValues{{"char_from", "-5"}, {"logic", ">="}, {"text", ""}, {"missing_homework", "no"}}));
  EXPECT_EQ(value_of(*v, "text"), "");
  // A key present without a value gives empty text, while a key missing from the file gives no
  // value; callers can tell the two apart.
  EXPECT_EQ(value_of(*v, "seat_to"), std::nullopt);
  // Asking for a section that the file does not have gives an empty result, while malformed text,
  // further down, throws.
  EXPECT_FALSE(read_settings_section(file, "marklefsettings", left_settings_keys()));
  EXPECT_FALSE(read_settings_section(file, kRightSection, right_settings_keys()));
  // A written file reads back to the same values.
  const SettingValues right = {{"char_start", "成绩 表"}, {"char_end", "D"}, {"logic", "<"}, {"text", "60"}, {"seat_from", "B"}};
  // The space inside 成绩 表 must survive the round trip, as trimming touches only the ends.
  EXPECT_EQ(read_settings_section(settings_file_text(kRightSection, right), kRightSection, right_settings_keys()), right);
  // The byte 0xFF can never occur in UTF-8, so the text is refused as a whole.
  EXPECT_THROW(read_settings_section("[MarkLeftSettings]\nlogic = \xff\n", kLeftSection, left_settings_keys()),
               std::runtime_error);
  // A key given twice in one section is an error; neither value wins.
  EXPECT_THROW(read_settings_section("[MarkLeftSettings]\nlogic = <\nlogic = >\n", kLeftSection, left_settings_keys()),
               std::runtime_error);
  // A key line before any section heading is an error too.
  EXPECT_THROW(read_settings_section("logic = <\n", kLeftSection, left_settings_keys()), std::runtime_error);

  for (const char* on : {"1", "true", "YES", " y ", "T"}) EXPECT_TRUE(missing_homework_on(std::string(on))) << on;
  // Any text outside the accepted words means off, including "on", "2" and empty text.
  for (const char* off : {"0", "no", "off", "false", "", "2", "on"}) EXPECT_FALSE(missing_homework_on(std::string(off))) << off;
  // With the setting absent the switch is on, unlike with an empty value, which turns it off.
  EXPECT_TRUE(missing_homework_on(std::nullopt));
}
