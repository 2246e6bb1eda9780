// Grades cut from homework names, matched to students and written into a workbook that keeps
// everything else it holds.
#include <gtest/gtest.h>

#include <xlsxwriter.h>

#include <filesystem>

#include "homework/grades.h"
#include "support/sheets_support.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

using namespace homework;
namespace fs = std::filesystem;

TEST(GradeCut, TheCutRule) {
  struct Case {
    std::string name;
    int from, to;
    std::string grade;
  } cases[] = {
      {"05_张三(A)", -1, -3, "A"},     {"05_张三(A)", -3, -1, "A"},     {"05_张三(A)", -2, -2, "A"},
      {"05_张三(A)", -1, -1, ""},      {"05_张三(95)", -1, -4, "95"},   {"05_张三(100)", -1, -4, "100"},
      {"05_张三(100)", -2, -3, "100"}, {"05_张三100", -1, -2, "100"},   {"05_张三_1090", -1, -2, "090"},
      {"05_张三-90", -1, -2, "90"},    {"05_张三(0)", -1, -3, "0"},     {"05_张三（优）", -1, -3, "优"},
      {"05_张三[B+]", -1, -4, "B+"},   {"05_张三(9 0)", -1, -4, "9 0"}, {"ab", -5, -9, "a"},
      {"05_张三(A)", 1, 2, "5_"},      {"", -1, -3, ""},                {"05_张三(　A　)", -1, -5, "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_grade_from_name(c.name, c.from, c.to), c.grade) << c.name;
  EXPECT_EQ(base_name_of("05_张三(A).docx"), "05_张三(A)");
  EXPECT_EQ(base_name_of(".hidden"), ".hidden");
  EXPECT_EQ(name_tokens("05张三_(A) x"), (std::vector<std::string>{"05", "张三", "A", "x"}));
}

TEST(GradeMatching, WholeNamesFirstAndNoGuesses) {
  const std::vector<std::string> students = {"张三", "张三丰", "李四", "王五", "赵六", "Li Lei"};
  const std::vector<std::string> entries = {"06_张三丰(B).docx", "05_张三(A).docx", "07_李四()", "07_李四(C).pdf",
                                            "08王五.doc",       "09_赵六(A).doc",  "09_赵六(B).doc", "10_Li Lei(D).txt"};
  GradeFinder f(entries, students, -2, -2);
  auto grade = [&](const std::string& s) {
    auto m = f.find(s);
    return m.kind == GradeMatch::Kind::Grade ? m.grade : m.kind == GradeMatch::Kind::Ambiguous ? "?" : "-";
  };
  EXPECT_EQ(grade("张三"), "A");    // not 张三丰's B, whichever comes first
  EXPECT_EQ(grade("张三丰"), "B");
  EXPECT_EQ(grade("李四"), "C");    // the folder gives no grade, the file does
  EXPECT_EQ(grade("王五"), "王");   // whatever the positions cut
  EXPECT_EQ(grade("赵六"), "?");    // two grades that disagree
  EXPECT_EQ(grade("Li Lei"), "D");
  EXPECT_EQ(grade("孙七"), "-");
  // Without 张三's own file, 张三丰's file is never taken for him.
  GradeFinder g({"06_张三丰(B).docx"}, students, -2, -2);
  EXPECT_EQ(g.find("张三").kind, GradeMatch::Kind::OnlyInOthers);
  // A name without separators around it: the one entry that holds it.
  GradeFinder one({"08王五A.doc"}, {"王五"}, -1, -1);
  EXPECT_EQ(one.find("王五").grade, "A");
  // Two files that merely hold the name: ambiguous, not the first one listed.
  GradeFinder h({"x张三yA.doc", "z张三wB.doc"}, {"张三"}, -1, -1);
  EXPECT_EQ(h.find("张三").kind, GradeMatch::Kind::Ambiguous);
}

TEST(GradeMatching, AnEntryIsTheWholeNamesOwnersOnly) {
  // The one rule marking shares: whole names own an entry; containment only where none does.
  const std::vector<std::string> names = {"张伟", "张伟华", "张", "李四", "王五"};
  const StudentNames students(names);
  using Owners = std::vector<std::size_t>;
  EXPECT_EQ(students.owners("02_张伟华_72"), Owners{1});
  EXPECT_EQ(students.owners("01_张伟_95"), Owners{0});
  EXPECT_EQ(students.owners("03李四A"), Owners{3});          // contained, and only 李四's
  EXPECT_EQ(students.owners("李四_王五"), (Owners{3, 4}));   // two whole names: for the teacher
  EXPECT_EQ(students.owners("x张伟华y"), (Owners{0, 1, 2}));  // no whole name: every one contained
  EXPECT_EQ(students.owners("作业"), Owners{});

  // A row whose name stands only in entries other rows' whole names claim is said, not skipped.
  GradeFinder f({"01_张伟_95.xlsx", "02_张丽_88.xlsx"}, {"张伟", "张丽", "张"}, -1, -2);
  EXPECT_EQ(f.find("张伟").grade, "95");
  const GradeMatch m = f.find("张");
  EXPECT_EQ(m.kind, GradeMatch::Kind::OnlyInOthers);
  EXPECT_EQ(m.entries, (std::vector<std::string>{"01_张伟_95.xlsx", "02_张丽_88.xlsx"}));
}

using testsupport::parts_of;

namespace {

// A grade book as a teacher keeps it: styles, a formula column, a picture, a second sheet.
void make_grade_book(const fs::path& path) {
  lxw_workbook* wb = workbook_new(path.c_str());
  lxw_worksheet* ws = workbook_add_worksheet(wb, "成绩");
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_format* fill = workbook_add_format(wb);
  format_set_bg_color(fill, 0xFFFF00);
  worksheet_write_string(ws, 0, 0, "姓名", bold);
  worksheet_write_string(ws, 0, 1, "作业", bold);
  worksheet_write_string(ws, 0, 2, "长度", bold);
  const char* names[] = {"张三", "李四", "王五", "赵六"};
  for (int r = 0; r < 4; ++r) {
    worksheet_write_string(ws, r + 1, 0, names[r], nullptr);
    if (r < 2) worksheet_write_blank(ws, r + 1, 1, fill);
    if (r == 3) worksheet_write_string(ws, r + 1, 1, "旧", fill);
    worksheet_write_formula(ws, r + 1, 2, ("=LEN(A" + std::to_string(r + 2) + ")").c_str(), nullptr);
  }
  worksheet_insert_image(ws, 1, 4, TAVREL_SOURCE_DIR "/assets/img/dl.png");
  lxw_worksheet* other = workbook_add_worksheet(wb, "备注");
  worksheet_write_string(other, 0, 0, "第二张表", nullptr);
  ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
}

}  // namespace

TEST(GradeWriteBack, TheGradeColumnChangesAndNothingElse) {
  testsupport::TempDir dir;
  const fs::path book = dir / "成绩.xlsx";
  make_grade_book(book);
  const auto before = parts_of(book);
  const std::vector<std::string> entries = {"01_张三(A).docx", "02_李四(95).docx", "04_赵六(B).doc",
                                            "04_赵六(C).doc"};
  GradeWriteResult r = write_grades(book, "成绩", entries, -2, -3, "A", "B");
  ASSERT_EQ(r.written.size(), 2u);
  ASSERT_EQ(r.ambiguous.size(), 1u);
  EXPECT_EQ(r.ambiguous[0].row, 5u);
  EXPECT_EQ(grade_summary(r, "B"),
            "共写入2条数据到Excel表格的B列。\n\n以下学生匹配到多个作业，未写入：\n第5行 赵六：04_赵六(B).doc、04_赵六(C).doc");
  const auto after = parts_of(book);
  ASSERT_EQ(before.size(), after.size());
  for (const auto& [name, bytes] : before) {
    ASSERT_TRUE(after.count(name)) << name;
    if (name != "xl/worksheets/sheet1.xml") { EXPECT_TRUE(after.at(name) == bytes) << name; }
  }
  EXPECT_NE(after.at("xl/worksheets/sheet1.xml").find("<drawing"), std::string::npos);

  const char* check = R"py(
import sys, json, openpyxl
wb = openpyxl.load_workbook(sys.argv[1])
ws = wb["成绩"]
print(json.dumps({"sheets": wb.sheetnames, "b2": ws["B2"].value, "t2": ws["B2"].data_type, "b3": ws["B3"].value,
  "t3": ws["B3"].data_type, "b4": ws["B4"].value, "b5": ws["B5"].value, "fill": ws["B2"].fill.fgColor.rgb,
  "bold": ws["A1"].font.b, "c3": ws["C3"].value, "other": wb["备注"]["A1"].value}, ensure_ascii=False))
)py";
  auto out = testsupport::run_process({"/usr/bin/python3", "-c", check, book.string()});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out,
            "{\"sheets\": [\"成绩\", \"备注\"], \"b2\": \"A\", \"t2\": \"s\", \"b3\": \"95\", \"t3\": \"s\", \"b4\": null, "
            "\"b5\": \"旧\", \"fill\": \"FFFFFF00\", \"bold\": true, \"c3\": \"=LEN(A3)\", \"other\": \"第二张表\"}\n");

  // The box names the rows whose name only other rows' files hold, and the subfolders not read.
  {
    testsupport::TempDir d2;
    const fs::path book2 = d2 / "登记.xlsx";
    lxw_workbook* wb = workbook_new(book2.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "成绩");
    const char* rows[] = {"姓名", "张伟", "张丽", "李四", "张"};
    for (int r = 0; r < 5; ++r) worksheet_write_string(ws, r, 0, rows[r], nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
    GradeWriteResult g = write_grades(book2, "成绩", {"01_张伟_95.xlsx", "02_张丽_88.xlsx"}, -1, -2, "A", "B");
    g.same_name_folders = {"同名_10.9.0.12", "同名_10.9.0.13"};
    EXPECT_EQ(grade_summary(g, "B"),
              "共写入2条数据到Excel表格的B列。\n\n以下学生的姓名只出现在其他学生的作业中，未写入：第5行 张"
              "\n\n以下同名另存的子文件夹未读取: 同名_10.9.0.12、同名_10.9.0.13");
  }

  // Wrong inputs stop with the box's text and leave the file alone.
  const auto now = parts_of(book);
  auto message = [&](const std::string& sheet, const std::string& a, const std::string& b) {
    try {
      write_grades(book, sheet, entries, -2, -3, a, b);
    } catch (const GradeWriteError& e) {
      return std::string(e.what());
    }
    return std::string("written");
  };
  EXPECT_EQ(message("无此表", "A", "B"), "Excel中未找到工作表：无此表");
  EXPECT_EQ(message("成绩", "A1", "B"), "列标识无效，请输入1-2个字母（例如：A、B、AA）。");
  EXPECT_EQ(message("成绩", "ABC", "B"), "列标识无效，请输入1-2个字母（例如：A、B、AA）。");
  EXPECT_EQ(parts_of(book), now);
  testsupport::write_text(dir / "坏.xlsx", "not a workbook");
  try {
    write_grades(dir / "坏.xlsx", "成绩", entries, -2, -3, "A", "B");
    ADD_FAILURE();
  } catch (const GradeWriteError& e) {
    EXPECT_EQ(std::string(e.what()).rfind("打开Excel失败：", 0), 0u) << e.what();
  }
}
