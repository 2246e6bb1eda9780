// The marking rules as tables: the comparison of a value with the teacher's rule, the grade and
// seat cuts of homework entry names, and the small conversions around them.
#include <gtest/gtest.h>

#include <cmath>

#include "marking/mark_rules.h"

using namespace marking;

TEST(MarkComparison, ValueOperatorAndRuleText) {
  struct Case {
    const char* value;
    const char* logic;
    const char* rule;
    bool marks;
  };
  const Case cases[] = {
      {"A", "=", "A", true},
      {"a", "=", "A", true},  // compared upper-cased
      {"(B+)", ">", "B", true},  // B+ ranks 11, B 10
      {"A+", ">", "A", true},
      {"B", "<", "C", false},  // B ranks above C
      {"D", "<", "C", true},
      {"58", "<", "60", true},
      {"85", "<", "60", false},
      {"12", "<", "9", false},  // numbers, not text
      {"85.0", "=", "85", true},
      {"1e2", "=", "100", true},
      {"100", ">", "A", false},  // text order: 1 before A
      {"C", "<", "良", true},    // text order
      {"缺交", "=", "", true},   // an empty rule takes every value
      {"", "=", "", false},
      {"", "<", "B", true},   // the empty value sorts first
      {"", "<", "60", true},
      {"A", "≥", "A", false},  // no such operator
      {"A", "", "A", false},
      {"（A-）", "=", "A-", true},
      {"A(B)C", "=", "B", true},
      {"(A)(B)", "=", "(A)", false},  // the value keeps "A)(B", the rule gives "A"
      {"A )", "=", "A", false},  // the blank before the bracket stays
      {"A +", "=", "A+", false},  // "A +" is no grade: text
      {"nan", "=", "nan", false},  // numbers, and every comparison with not-a-number fails
      {"nan", "<", "60", false},
      {"NaN", ">", "60", false},
      {"١٢", "<", "60", true},  // digits of any script
      {"１２", ">", "9", true},
      {"1_000", ">", "999", true},
      {"1__000", ">", "999", false},  // no number: text order, '1' before '9'
      {"1e400", ">", "1e300", true},  // past the double range: infinity
      {"-inf", "<", "-1e300", true},
      {" 7 ", "=", "7.0", true},
      {"(7)", "=", "（7）", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(should_mark(c.value, c.logic, c.rule), c.marks) << c.value << " " << c.logic << " " << c.rule;
}

TEST(MarkComparison, CleaningAndGrades) {
  EXPECT_EQ(clean_value("(A)(B)"), "A)(B");
  EXPECT_EQ(clean_mark_text("(A)(B)"), "A");
  EXPECT_EQ(clean_value(" （b+） "), "B+");
  EXPECT_EQ(clean_value("x)y(z"), "X)Y(Z");  // a closing bracket first: unchanged
  EXPECT_EQ(clean_value("((A"), "A");
  EXPECT_EQ(grade_rank("A+"), 14);
  EXPECT_EQ(grade_rank("C"), 7);
  EXPECT_EQ(grade_rank("F"), 1);
  EXPECT_EQ(grade_rank("G"), std::nullopt);
  EXPECT_EQ(grade_scale().size(), 14u);

  struct Num {
    const char* text;
    std::optional<double> value;
  };
  const Num nums[] = {{"58", 58},     {" -2.5 ", -2.5}, {"+1e2", 100}, {".5", 0.5},     {"5.", 5},
                      {"1_0", 10},    {"_1", {}},       {"1_", {}},    {"1._5", {}},    {"Infinity", INFINITY},
                      {"-INF", -INFINITY}, {"", {}},    {"e5", {}},    {"1e", {}},      {"0x10", {}},
                      {"１２", 12},   {"1e-400", 0},    {"12a", {}},   {"--1", {}}};
  for (const auto& n : nums) EXPECT_EQ(real_value(n.text), n.value) << n.text;
  EXPECT_TRUE(std::isnan(*real_value("nAn")));
}

TEST(HomeworkEntryCut, GradeSeatAndSeatId) {
  struct Case {
    const char* entry;
    std::int64_t char_from, char_to, seat_from, seat_to;
    const char* name;
    const char* grade;
    const char* computer_id;
  };
  const Case cases[] = {
      {"[文件] 05_张三(A).docx (12.50 KB)", -2, -2, 6, 7, "05_张三(A)", "A", "05"},
      {"[文件] 05_张三(B+).docx (12.50 KB)", -3, -2, 6, 7, "05_张三(B+)", "B+", "05"},
      {"[文件] 05_张三(B+).docx (12.50 KB)", -1, -1, 6, 7, "05_张三(B+)", "(B+)", "05"},  // empty cut: the bracket group
      {"[文件夹] 07_李四_85", -2, -1, 6, 7, "07_李四_85", "85", "07"},
      {"[文件] 08_李四_100.txt (1.00 MB)", -2, -1, 6, 7, "08_李四_100", "100", "08"},  // "00" taken one further
      {"[文件] 05_张三_A00.doc (3 B)", -2, -1, 6, 7, "05_张三_A00", "A00", "05"},
      {"[文件] 张三12(C).docx (3 B)", -2, -2, 6, 7, "张三12(C)", "C", "12"},  // no digit at 6..7: the name's digits
      {"[文件] 1班3号赵六（A-）.doc (2.00 KB)", -3, -2, 3, 4, "1班3号赵六（A-）", "A-", "03"},
      {"[文件夹] 12_钱七", 2, 2, 6, 7, "12_钱七", "钱", "12"},  // positive positions count from the end
      {"[文件] 11_孙九(C).docx (20.00 KB)", -2, -2, 6, 7, "11_孙九(C)", "C", "11"},
      {"[文件] 王五.docx (未知大小)", -2, -2, 6, 7, "王五", "王", ""},
      {"[文件] 王五.docx (1023 B)", -2, -2, 6, 7, "王五", "王", ""},
      {"[文件] .bashrc (10 B)", -2, -2, 6, 7, ".bashrc", "r", ""},
      {"[文件夹] 3班_05.v2", -2, -2, 6, 7, "3班_05.v2", "v", "52"},  // a folder keeps its dots; one digit before "_"
      {"[文件] 20_ab.txt (1 B)", -5, -2, 6, 7, "20_ab", "20_a", "20"},
      {"[文件] x.doc (5 B)", -5, -4, 6, 7, "x", "x", ""},  // name shorter than the cut: last character
      {"[文件] 9(88KB).doc (5 B)", -6, -1, 6, 7, "9(88KB)", "", "88"},
      {"[文件] 9(7)(88KB).doc (5 B)", -6, -1, 6, 7, "9(7)(88KB)", "(7)", "88"},
      {"other text", -2, -2, 1, 2, "other text", "x", ""},
      // A part before "_" made of digits alone is the seat number whole; otherwise two digits.
      {"[文件] 105_张三(A).docx (1 B)", -2, -2, 6, 7, "105_张三(A)", "A", "105"},
      {"[文件] 5_张三(A).docx (1 B)", -2, -2, 6, 7, "5_张三(A)", "A", "05"},
      {"[文件] ０５_张三(A).docx (1 B)", -2, -2, 6, 7, "０５_张三(A)", "A", "05"},
      {"[文件] J2_05_张三(A).docx (1 B)", -2, -2, 6, 7, "J2_05_张三(A)", "A", "05"},
      {"[文件] J205_张三(A).docx (1 B)", -2, -2, 6, 7, "J205_张三(A)", "A", "05"},
  };
  for (const auto& c : cases) {
    CutPositions pos{c.char_from, c.char_to, c.seat_from, c.seat_to};
    const EntryCut cut = cut_entry(c.entry, pos);
    EXPECT_EQ(cut.name, c.name) << c.entry;
    EXPECT_EQ(cut.grade, c.grade) << c.entry;
    EXPECT_EQ(cut.computer_id, c.computer_id) << c.entry;
  }
}

TEST(HomeworkEntryCut, PositionsTurnedOnceHoldForLaterEntries) {
  CutPositions pos{3, 1, -1, -2};
  cut_entry("[文件夹] 12_钱七", pos);
  EXPECT_EQ(pos.char_from, -3);
  EXPECT_EQ(pos.char_to, -1);
  // The seat positions turn only where the seat is cut by position.
  EXPECT_EQ(pos.seat_from, -1);
  cut_entry("[文件夹] 钱七34", pos);
  EXPECT_EQ(pos.seat_from, 1);
  EXPECT_EQ(pos.seat_to, 2);
  // Equal positions -1 give nothing; from after to gives nothing: the last character stands in.
  CutPositions ends{-1, -1, 6, 7};
  EXPECT_EQ(cut_grade("abc", ends), "c");
  CutPositions first{0, 0, 6, 7};
  EXPECT_EQ(cut_grade("abc", first), "a");
  CutPositions backwards{-2, -3, 6, 7};
  EXPECT_EQ(cut_grade("ab(x)", backwards), "(x)");
  // A seat slice that holds more than two digits keeps the last two.
  CutPositions wide{-2, -2, 1, 5};
  EXPECT_EQ(cut_seat("12345x", wide), (std::pair<std::string, std::string>{"12345", "45"}));
}

TEST(HomeworkEntryCut, NamesAndExtensions) {
  bool is_file = false;
  EXPECT_EQ(entry_name("[文件] 王五.docx (未知大小)", &is_file), "王五.docx (未知大小)");
  EXPECT_TRUE(is_file);
  EXPECT_EQ(entry_name("[文件] a(1).doc (2.00 MB)", &is_file), "a(1).doc");
  EXPECT_EQ(entry_name("[文件] a (5 bytes)"), "a");
  EXPECT_EQ(entry_name("[文件夹] b", &is_file), "b");
  EXPECT_FALSE(is_file);
  const std::pair<const char*, const char*> names[] = {{"a.docx", "a"},  {".bashrc", ".bashrc"}, {"a.b.c", "a.b"},
                                                       {"..a", "..a"},   {"noext", "noext"},     {"a.", "a"},
                                                       {"...", "..."},   {"..a.b", "..a"}};
  for (auto [in, out] : names) EXPECT_EQ(without_extension(in), out) << in;
}

TEST(MarkConversions, SeatFormsColumnsAndPositions) {
  const std::pair<const char*, const char*> forms[] = {{"5", "05"}, {"05", "05"}, {"105", "05"}, {"", ""},
                                                       {"J205", "05"}, {"五", "0五"}, {"ab", "ab"}};
  for (auto [in, out] : forms) EXPECT_EQ(two_digit_form(in), out) << in;

  const std::pair<const char*, std::int64_t> cols[] = {{"", -1},   {"A", 0},  {"Z", 25},
                                                       {"AA", 26}, {"AB", 27}, {"aa", 26}, {"ZZ", 701}};
  for (auto [in, out] : cols) EXPECT_EQ(col_to_index(in), out) << in;
  // Letters only: anything else is no column at all.
  for (const char* bad : {"1", "A1", "[", "Ａ", " B"}) EXPECT_THROW(col_to_index(bad), std::invalid_argument) << bad;
  EXPECT_THROW(col_to_index(std::string(20, 'Z')), std::overflow_error);

  // A loose name match counts only when it is the only one.
  const std::vector<std::string> names = {"张三", "张伟", "王五", ""};
  std::vector<std::string> candidates;
  EXPECT_FALSE(only_match_by_containment(names, "张", &candidates));
  EXPECT_EQ(candidates, (std::vector<std::string>{"张三", "张伟"}));
  EXPECT_EQ(only_match_by_containment(names, "王五丰"), std::optional<std::size_t>(2));
  EXPECT_EQ(only_match_by_containment(names, "三"), std::optional<std::size_t>(0));
  EXPECT_FALSE(only_match_by_containment(names, "赵六"));

  for (const char* ok : {"", "-", "-3", "-30", "-1", " -5 "}) EXPECT_TRUE(validate_char_input(ok)) << ok;
  for (const char* bad : {"-31", "0", "7", "--", "-a", "5", "-3.0"}) EXPECT_FALSE(validate_char_input(bad)) << bad;

  EXPECT_EQ(name_from_seat_text("王五\n未签到"), "王五");
  EXPECT_EQ(name_from_seat_text(" 张三（1） \n"), "张三(1)");
  EXPECT_EQ(name_from_seat_text("李四 未签到"), "李四");
  EXPECT_EQ(name_from_seat_text(""), "");
}
