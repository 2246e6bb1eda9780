/*
 * Checks, mostly with tables of inputs and expected results, how names are rewritten and split,
 * how seat numbers are read from them and how the way of sending is chosen. The rewriting table
 * goes through a helper that turns each row into the options the rewriting takes. Positions in
 * names count characters from 1, not bytes, which matters because the names mix ASCII, Chinese and
 * full-width characters. The last test joins the seat rules: it creates real files, reads their
 * seats, applies the roster's seat changes and groups them by the address a callback returns.
 */
#include <gtest/gtest.h>

#include "filesend/name_rules.h"
#include "filesend/send_plan.h"
#include "support/temp_dir.h"

using filesend::NameOptions;

namespace {

// One row of the rewriting table. rule1 cuts the range id_from to id_to at the front of the name;
// rule2 cuts at the end, where special_from is negative and counts from the last character.
struct RewriteCase {
  const char* given;
  bool rule1, rule2;
  std::int64_t id_from, id_to;
  std::optional<std::int64_t> special_from;
  const char* expected;
};

NameOptions options(const RewriteCase& c) {
  NameOptions o;
  o.remove_student_id = c.rule1;
  o.remove_special_chars = c.rule2;
  o.student_id_from = c.id_from;
  o.student_id_to = c.id_to;
  o.special_from = c.special_from;
  return o;
}

}  // namespace

TEST(NameRewriting, WorkedExamples) {
  const std::optional<std::int64_t> none;
  // With range 1 to 8, rule 1 cuts A1B2C3D4 and also the underscore after it. Rule 2 drops one
  // closing bracket note of up to ten characters; failing that, it cuts from special_from to the
  // end. A note of eleven characters thus only loses its last three, and abc becomes empty while
  // ab, being shorter than three, stays. No special_from acts like -3, and 0 cuts nothing. With
  // both rules on, the ID goes first, then the note.
  const RewriteCase cases[] = {
      {"A1B2C3D4张三作业", true, false, 1, 8, none, "张三作业"},
      {"A1B2C3D4_李四_第一次作业", true, false, 1, 8, none, "李四_第一次作业"},
      {"A1B2C3D4", true, false, 1, 8, none, ""},
      {"AB赵六", true, false, 3, 8, none, "赵六"},
      {"赵六", true, false, 3, 8, none, "赵六"},
      {"AB__赵六", true, false, 1, 2, none, "赵六"},
      {"05_王五", true, false, 0, 0, none, "王五"},
      {"_05_王五", true, false, 0, 0, none, "05_王五"},
      {"S2A4B6C8赵六", true, false, 0, 0, none, "赵六"},
      {"abc", true, false, 0, 0, none, "bc"},
      {"xy", true, false, 5, 2, none, "y"},
      {"李四作业（修改版）", false, true, 1, 8, -3, "李四作业"},
      {"张三 （注）", false, true, 1, 8, -3, "张三"},
      {"作业(一)(二)", false, true, 1, 8, -3, "作业(一)"},
      {"作业(1）", false, true, 1, 8, -3, "作业"},
      {"报告(第 2 版)", false, true, 1, 8, -3, "报告(第 2"},
      {"作业()", false, true, 1, 8, -2, "作业"},
      {"报告（第一版）\u3000", false, true, 1, 8, -3, "报告（第一"},
      {"报告123", false, true, 1, 8, -3, "报告"},
      {"报告abc", false, true, 1, 8, none, "报告"},
      {"报告abc", false, true, 1, 8, 0, "报告abc"},
      {"ab", false, true, 1, 8, -3, "ab"},
      {"abc", false, true, 1, 8, -3, ""},
      {"A1B2C3D4_李四作业(1)", true, true, 1, 8, -3, "李四作业"},
      // Further edges: empty names, a rule-1 result that leaves nothing, an over-long note.
      {"", true, true, 1, 8, -3, ""},
      {"A1B2C3D4", true, true, 1, 8, -3, ""},
      {"作业(一二三四五六七八九十十)", false, true, 1, 8, -3, "作业(一二三四五六七八九"},
      {"作业(一二三四五六七八九十)", false, true, 1, 8, -3, "作业"},
      {"原样", false, false, 1, 8, -3, "原样"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(filesend::_transform_name_for_send(c.given, options(c)), c.expected) << c.given;
}

TEST(NameRewriting, SpecialToNeverMatters) {
  NameOptions o;
  o.remove_special_chars = true;
  o.special_from = -3;
  // An end before, at or beyond the start gives the same result: the cut runs from special_from to
  // the end of the name.
  for (std::int64_t to : {-1, -30, 5}) {
    o.special_to = to;
    EXPECT_EQ(filesend::_transform_name_for_send("报告123", o), "报告");
  }
}

TEST(NameRewriting, ExtensionsAndFileNames) {
  // The extension starts at the last dot, but leading dots belong to the stem, so .bashrc and ..x
  // have none. A closing dot is an extension of its own.
  const std::pair<const char*, std::pair<const char*, const char*>> split[] = {
      {"作业.docx", {"作业", ".docx"}}, {"a.b.c", {"a.b", ".c"}}, {".bashrc", {".bashrc", ""}},
      {"..x", {"..x", ""}},             {"无扩展名", {"无扩展名", ""}}, {"a.", {"a", "."}}};
  for (auto& [name, parts] : split)
    EXPECT_EQ(filesend::split_extension(name), (std::pair<std::string, std::string>{parts.first, parts.second})) << name;
  NameOptions o;
  EXPECT_EQ(filesend::name_for_send("A1B2C3D4张三.docx", o), "A1B2C3D4张三.docx");  // both options off
  o.remove_student_id = true;
  // Only the stem is rewritten; the extension is put back afterwards.
  EXPECT_EQ(filesend::name_for_send("A1B2C3D4张三.docx", o), "张三.docx");
  // A stem that rewrites to nothing keeps the file's own name, never the extension alone.
  EXPECT_EQ(filesend::name_for_send("A1B2C3D4.docx", o), "A1B2C3D4.docx");
  o.student_id_to = 5;
  // The stem 05abc has exactly five characters, so the range 1 to 5 would empty it and the name
  // stays as it was.
  EXPECT_EQ(filesend::name_for_send("05abc.txt", o), "05abc.txt");
}

TEST(SeatNumbers, FormattingAndSelection) {
  // Blanks around the seat are dropped, full-width digits become ASCII, and a single digit gets a
  // leading zero. Other text passes unchanged.
  const std::pair<const char*, const char*> fmt[] = {{"5", "05"}, {" 05 ", "05"}, {"12", "12"}, {"123", "123"},
                                                     {"０５", "05"}, {"A7", "A7"}, {" x ", "x"}};
  for (auto& [in, out] : fmt) EXPECT_EQ(filesend::_fmt_seat(in), out) << in;

  struct Seat {
    const char* name;
    std::int64_t from, to;
    std::optional<std::string> seat;
  };
  // The characters in the range must all be digits and the name must reach its end: 5张 is no
  // number, and ab7 has no fourth character. The two rows with from 0 fit a start at the last
  // character: it lies inside the range in abc7, but past position 4 in abcd7.
  const Seat seats[] = {
      {"05张三.docx", 1, 2, "05"}, {"5张三.docx", 1, 2, std::nullopt}, {"5张三", 1, 1, "05"},
      {"ab07", 3, 4, "07"},         {"ab7", 3, 4, std::nullopt},         {"０５张三", 1, 2, "05"},
      {"A5张三", 1, 2, std::nullopt}, {"abc7", 0, 4, "07"},              {"abcd7", 0, 4, std::nullopt},
  };
  for (auto& s : seats) EXPECT_EQ(filesend::entry_seat(s.name, s.from, s.to), s.seat) << s.name;

  // Blanks around both seats are ignored, and the text after the comma is not part of the new
  // seat. Without the arrow there is no change to read.
  auto change = filesend::parse_seat_change(" 05 --> 07 ,电脑坏了");
  ASSERT_TRUE(change);
  EXPECT_EQ(change->first, "05");
  EXPECT_EQ(change->second, "07");
  EXPECT_FALSE(filesend::parse_seat_change("05,07"));
}

TEST(SendPlan, WayByKindModeAndType) {
  using filesend::SendWay;
  EXPECT_EQ(filesend::choose_send_way(true, false, "broadcast"), SendWay::FileToAll);
  EXPECT_EQ(filesend::choose_send_way(true, false, "end_to_end"), SendWay::Refused);
  EXPECT_EQ(filesend::choose_send_way(true, true, "end_to_end"), SendWay::FileToOne);
  EXPECT_EQ(filesend::choose_send_way(false, true, "broadcast"), SendWay::FolderToOne);
  EXPECT_EQ(filesend::choose_send_way(false, false, "broadcast"), SendWay::FolderToAll);
  // For a folder without a single target, a mode other than broadcast falls to sending by seat,
  // while a file in end_to_end mode is refused above.
  EXPECT_EQ(filesend::choose_send_way(false, false, "anything"), SendWay::FolderBySeat);
}

TEST(SendPlan, SpinBoxPairsAndStudentNames) {
  using P = std::pair<std::int64_t, std::int64_t>;
  EXPECT_EQ(filesend::read_int_pair("2", "5", {1, 8}), (P{2, 5}));
  // An empty first field gives both defaults, even though the second holds 5. An absent first
  // field, below, takes only its own default and the 5 is still read.
  EXPECT_EQ(filesend::read_int_pair("", "5", {1, 8}), (P{1, 8}));
  EXPECT_EQ(filesend::read_int_pair("3", "", {1, 8}), (P{3, 8}));
  EXPECT_EQ(filesend::read_int_pair(std::nullopt, "5", {1, 8}), (P{1, 5}));

  // The rows try each fallback in turn: the third field, then the fourth, then the seat with a
  // prefix, and last the word for unknown. Blanks around an address don't prevent a match.
  std::vector<filesend::RosterEntry> roster = {
      {"10.0.0.1", "01", "张三", "", ""}, {" 10.0.0.2 ", "02", "", "李四", ""}, {"10.0.0.3", "03", "", "", ""},
      {"10.0.0.4", "", "", "", ""}};
  EXPECT_EQ(filesend::student_name_for(roster, "10.0.0.1"), "张三");
  EXPECT_EQ(filesend::student_name_for(roster, "10.0.0.2"), "李四");
  EXPECT_EQ(filesend::student_name_for(roster, "10.0.0.3"), "座位号03");
  EXPECT_EQ(filesend::student_name_for(roster, "10.0.0.4"), "未知");
  EXPECT_EQ(filesend::student_name_for(roster, "10.0.0.9"), "未知");
}

TEST(SendPlan, EntriesGroupedByMachineWithSeatChanges) {
  testsupport::TempDir d;
  for (const char* name : {"05张三.docx", "05张三补交.docx", "5王五.docx", "09没人.docx", "12赵六.txt"})
    testsupport::write_text(d / name, "x");
  std::filesystem::create_directories(d / "07李四");
  std::vector<filesend::RosterEntry> roster = {{"", "05", "", "", "05-->07,电脑坏了"}, {"", "12", "", "", "5-->09"}};
  // Three kinds of answer: an address, an empty one, and none at all. An entry with either of the
  // last two joins no group.
  auto ip_of = [](const std::string& seat) -> std::optional<std::string> {
    if (seat == "07") return "10.0.0.7";
    if (seat == "12") return "10.0.0.12";
    if (seat == "09") return "";
    return std::nullopt;
  };
  // Seat 05 moved to 07; the old seat "5" of the second row is not "05"; seat 09 has no address.
  auto groups = filesend::group_entries_by_machine(d.path(), 1, 2, roster, ip_of);
  ASSERT_EQ(groups.size(), 2u);
  // Files are gathered into sets because the order within a group may follow the directory
  // listing.
  std::map<std::string, std::set<std::string>> got;
  for (auto& [ip, items] : groups)
    for (auto& p : items) got[ip].insert(p.filename().string());
  // Both files of seat 05 join the folder of seat 07 on one machine, so folders are grouped by the
  // same rule as files.
  EXPECT_EQ(got["10.0.0.7"], (std::set<std::string>{"05张三.docx", "05张三补交.docx", "07李四"}));
  EXPECT_EQ(got["10.0.0.12"], (std::set<std::string>{"12赵六.txt"}));
}
