// The marking window on the test display: opened from the toolbar, driven through its own
// widgets, with homework folders and workbooks made here; the marks are checked on the seat
// canvas and the settings files on disk.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "homework/sender_index.h"
#include "marking/marking.h"
#include "roster/roster.h"
#include "roster/student_record.h"
#include "seatmap/seatmap.h"
#include "sheets/xlsx_writer.h"
#include "shell/app.h"
#include "support/app_fixture.h"
#include "support/records_support.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;
using recordstest::student;
using testsupport::read_text;
using testsupport::write_text;
using Strings = std::vector<std::string>;

namespace {

const std::string kEmptyLeft =
    "[MarkLeftSettings]\r\nchar_from = \r\nchar_to = \r\nlogic = =\r\ntext = \r\nseat_from = \r\nseat_to = \r\n"
    "missing_homework = 1\r\n\r\n";
const std::string kEmptyRight =
    "[MarkRightSettings]\r\nchar_start = \r\nchar_end = \r\nlogic = =\r\ntext = \r\nseat_from = \r\n\r\n";

class MarkingWindow : public testsupport::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    make_app();
    m = a().marking.get();
  }

  seatmap::SeatMap& sm() { return *a().seatmap; }
  fs::path config() { return dir / "program" / "config"; }

  // A class as an import leaves it: the roster rows, shown on the seats.
  void load_class(const roster::StudentInfo& rows) {
    a().roster->student_info = rows;
    a().roster->csv_headers = roster::roster_columns();
    sm().update_student_display(rows);
  }
  // Absent from the last lesson: the name stands in "未签到".
  static roster::StudentInfoRow unsigned_student(const std::string& name, const std::string& seat) {
    return student("初一(2)班", name, seat, "", "", "", "", name);
  }
  static roster::StudentInfoRow signed_student(const std::string& name, const std::string& seat) {
    return student("初一(2)班", name, seat, name, "", "", "2025-03-04 09:30:00", "");
  }

  void open() {
    tcl()(a().mark_student_btn, "invoke");
    tcl().update();
    ASSERT_TRUE(tcl().exists(m->mark_window));
  }
  void close_by_title_bar() {
    tcl()(tcl()("wm", "protocol", m->mark_window, "WM_DELETE_WINDOW"));
    tcl().update();
  }
  void invoke(const std::string& w) {
    tcl()(w, "invoke");
    tcl().update();
  }
  std::string tab1() { return m->mark_window + ".notebook.tab1"; }
  std::string tab2() { return m->mark_window + ".notebook.tab2"; }
  std::string state(const std::string& w) { return tcl()(w, "cget", "-state"); }
  std::string get(const std::string& entry) { return tcl()(entry, "get"); }
  void set(const std::string& entry, const std::string& value) {
    tcl()(entry, "delete", 0, "end");
    tcl()(entry, "insert", 0, value);
  }
  bool packed_in(const std::string& parent, const std::string& w) {
    auto slaves = tcl().call_list({"pack", "slaves", parent});
    return std::find(slaves.begin(), slaves.end(), w) != slaves.end();
  }
  std::string list_frame() { return tab2() + ".list"; }
  Strings rows_of(const std::string& tree) { return tcl().call_list({tree, "children", ""}); }
  Strings values(const std::string& tree, const std::string& item) { return tcl().call_list({tree, "item", item, "-values"}); }
  std::string cget(int item, const std::string& option) { return tcl()(sm().canvas, "itemcget", item, option); }
  bool on_canvas(int item) { return !tcl().call_list({sm().canvas, "find", "withtag", item}).empty(); }
  std::vector<double> coords(int item, const char* what = "coords") {
    std::vector<double> out;
    for (auto& v : tcl().call_list({sm().canvas, what, item})) out.push_back(std::stod(v));
    return out;
  }
  const seatmap::SeatItems& seat(const std::string& id) { return sm().computer_texts.at(id); }
  // The red text beside a seat, or "" when it has none.
  std::string grade_mark(const std::string& id) {
    const auto& items = seat(id);
    if (items.unqualified_mark.empty()) return "";
    EXPECT_EQ(items.unqualified_mark.size(), 1u);
    EXPECT_EQ(cget(items.unqualified_mark[0], "-fill"), "red");
    return cget(items.unqualified_mark[0], "-text");
  }
  Strings marked_seats() {
    Strings out;
    for (const auto& [id, items] : sm().computer_texts)
      if (!items.unqualified_mark.empty()) out.push_back(id + "=" + cget(items.unqualified_mark[0], "-text"));
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings absent_seats() {
    Strings out;
    for (const auto& [id, items] : sm().computer_texts)
      if (!items.absent_mark.empty()) out.push_back(id);
    std::sort(out.begin(), out.end());
    return out;
  }
  Strings titles() {
    Strings out;
    for (auto& d : dialogs) out.push_back(d.title + ":" + d.message);
    return out;
  }
  // Answers the next dialog (the window's file or folder dialog) with `answer`.
  void choose(const std::string& button, const std::optional<std::string>& answer) {
    scripted_answers.push_back(answer);
    invoke(button);
  }

  marking::Marking* m = nullptr;
};

}  // namespace

TEST_F(MarkingWindow, OneModalWindowOnTab2InFolderModeThatSavesItsFieldsWhenClosed) {
  fs::remove_all(config());
  open();
  const std::string w = m->mark_window;
  EXPECT_TRUE(fs::is_directory(config()));  // made by the first opening, with nothing in it
  EXPECT_TRUE(fs::is_empty(config()));
  EXPECT_EQ(tcl()("wm", "title", w), "标记学生");
  EXPECT_EQ(tcl()("wm", "transient", w), ".");
  EXPECT_EQ(tcl()("wm", "resizable", w), "0 0");
  const int sw = std::stoi(tcl()("winfo", "screenwidth", w)), sh = std::stoi(tcl()("winfo", "screenheight", w));
  EXPECT_EQ(tcl()("wm", "geometry", w),
            "1020x841+" + std::to_string(sw / 2 - 510) + "+" + std::to_string(sh / 2 - 420));
  ASSERT_TRUE(wait_until([&] { return tcl()("grab", "current") == w; }));
  EXPECT_EQ(state(a().mark_student_btn), "disabled");
  EXPECT_EQ(tcl()(w + ".notebook", "select"), tab2());
  EXPECT_EQ(tcl().get_var("mark_var"), "dir");
  EXPECT_EQ(tcl().get_var("missing_homework_var"), "1");

  // No class loaded: the file choices are off, the marking buttons on.
  EXPECT_EQ(state(tab1() + ".import"), "disabled");
  EXPECT_EQ(state(m->select_dir_button), "disabled");
  EXPECT_EQ(state(m->select_file_button), "disabled");
  EXPECT_EQ(state(tab1() + ".mark"), "normal");
  EXPECT_EQ(state(m->mark_unqualified_btn), "normal");
  EXPECT_EQ(tcl()(m->selected_dir_label, "cget", "-text"), "未选择目录");
  EXPECT_EQ(tcl()(m->selected_file_label, "cget", "-text"), "未选择文件");
  EXPECT_EQ(get(m->left_mark_logic_combo), "=");
  EXPECT_EQ(get(m->right_mark_logic_combo), "=");
  EXPECT_EQ(a().roster->file_path_label, m->file_path_label);
  EXPECT_TRUE(packed_in(list_frame(), m->directory_list));
  EXPECT_FALSE(packed_in(m->tree_container, m->attendance_file_tree));

  // The toolbar button again: the same window comes forward.
  a().marking->mark_student_window();
  EXPECT_EQ(m->mark_window, w);
  EXPECT_EQ(state(a().mark_student_btn), "disabled");

  close_by_title_bar();
  EXPECT_FALSE(tcl().exists(w));
  EXPECT_TRUE(m->mark_window.empty());
  EXPECT_EQ(state(a().mark_student_btn), "normal");
  EXPECT_EQ(read_text(config() / "mark_left.ini"), kEmptyLeft);
  EXPECT_EQ(read_text(config() / "mark_right.ini"), kEmptyRight);
  EXPECT_TRUE(dialogs.empty()) << ::testing::PrintToString(titles());
}

TEST_F(MarkingWindow, SourceSwitchAndGradePositionValidation) {
  load_class({signed_student("张三", "01")});
  open();
  EXPECT_EQ(state(tab1() + ".import"), "normal");
  EXPECT_EQ(state(m->select_dir_button), "normal");
  EXPECT_EQ(state(m->select_file_button), "disabled");

  invoke(tab2() + ".by_file");
  EXPECT_EQ(tcl().get_var("mark_var"), "file");
  EXPECT_EQ(state(m->select_dir_button), "disabled");
  EXPECT_EQ(state(m->select_file_button), "normal");
  EXPECT_FALSE(packed_in(list_frame(), m->directory_list));
  EXPECT_TRUE(packed_in(list_frame(), m->tree_container));
  EXPECT_TRUE(packed_in(m->tree_container, m->attendance_file_tree));
  EXPECT_EQ(tcl()(m->scrollbar, "cget", "-command"), m->attendance_file_tree + " yview");
  invoke(tab2() + ".by_dir");
  EXPECT_TRUE(packed_in(list_frame(), m->directory_list));
  EXPECT_FALSE(packed_in(m->tree_container, m->attendance_file_tree));
  EXPECT_EQ(tcl()(m->scrollbar, "cget", "-command"), m->directory_list + " yview");

  // Keystrokes into a grade position: a number from -30 to -1, typed sign first.
  auto type = [&](const std::string& entry, const std::string& key) { tcl()(entry, "insert", "end", key); };
  const std::string from = m->char_from_entry;
  for (const char* key : {"-", "3", "0"}) type(from, key);
  EXPECT_EQ(get(from), "-30");
  type(from, "1");
  EXPECT_EQ(get(from), "-30");
  tcl()(from, "delete", 0, "end");
  EXPECT_EQ(get(from), "");
  for (const char* text : {"-31", "0", "7", "a"}) {
    type(from, text);
    EXPECT_EQ(get(from), "") << text;
  }
  type(from, "-");
  type(from, "-");
  type(from, "a");
  EXPECT_EQ(get(from), "-");
  type(m->char_to_entry, "-2");
  EXPECT_EQ(get(m->char_to_entry), "-2");
  // The other fields take any text; the logic boxes keep what was typed.
  for (const std::string* e : {&m->seat_from_entry, &m->seat_to_entry, &m->sheet_entry, &m->column_entry,
                               &m->right_seat_from_entry, &m->left_mark_text_entry, &m->right_mark_text_entry}) {
    set(*e, " x1-% ");
    EXPECT_EQ(get(*e), " x1-% ");
  }
  set(m->left_mark_logic_combo, ">=");
  EXPECT_EQ(get(m->left_mark_logic_combo), ">=");
  // One "缺交作业" switch behind both check buttons.
  invoke(m->left_missing_homework_check);
  EXPECT_EQ(tcl().get_var("missing_homework_var"), "0");
  EXPECT_EQ(tcl()(m->right_missing_homework_check, "cget", "-variable"), "missing_homework_var");

  close_by_title_bar();
  EXPECT_EQ(read_text(config() / "mark_left.ini"),
            "[MarkLeftSettings]\r\nchar_from = -\r\nchar_to = -2\r\nlogic = >=\r\ntext = x1-%\r\nseat_from = x1-%\r\n"
            "seat_to = x1-%\r\nmissing_homework = 0\r\n\r\n");
  EXPECT_EQ(read_text(config() / "mark_right.ini"),
            "[MarkRightSettings]\r\nchar_start = x1-%\r\nchar_end = x1-%\r\nlogic = =\r\ntext = x1-%\r\n"
            "seat_from = x1-%\r\n\r\n");

  // Every opening starts in folder mode with the fields as saved; ">=" is no choice of the list.
  open();
  EXPECT_EQ(tcl().get_var("mark_var"), "dir");
  EXPECT_EQ(get(m->char_from_entry), "-");
  EXPECT_EQ(get(m->seat_to_entry), "x1-%");
  EXPECT_EQ(get(m->left_mark_logic_combo), "=");
  EXPECT_EQ(tcl().get_var("missing_homework_var"), "0");
}

TEST_F(MarkingWindow, SettingsFilesFillTheFieldsWhenTheWindowOpens) {
  write_text(config() / "mark_left.ini",
             "[MarkLeftSettings]\nchar_from = -31\nCHAR_TO =  -5 \nlogic = <\ntext = B\nseat_from = 3\nseat_to = 4\n");
  write_text(config() / "mark_right.ini",
             "[MarkRightSettings]\r\nchar_start = 成绩表\r\nchar_end = d\r\nlogic = >\r\ntext = 60\r\nseat_from = b\r\n"
             "seat_to = x\r\n");
  open();
  EXPECT_EQ(get(m->char_from_entry), "");  // refused by the entry's validation
  EXPECT_EQ(get(m->char_to_entry), "-5");
  EXPECT_EQ(get(m->left_mark_logic_combo), "<");
  EXPECT_EQ(get(m->left_mark_text_entry), "B");
  EXPECT_EQ(get(m->seat_from_entry), "3");
  EXPECT_EQ(get(m->seat_to_entry), "4");
  EXPECT_EQ(tcl().get_var("missing_homework_var"), "1");  // no key: on
  EXPECT_EQ(get(m->sheet_entry), "成绩表");
  EXPECT_EQ(get(m->column_entry), "d");
  EXPECT_EQ(get(m->right_mark_logic_combo), ">");
  EXPECT_EQ(get(m->right_mark_text_entry), "60");
  EXPECT_EQ(get(m->right_seat_from_entry), "b");
  close_by_title_bar();
  EXPECT_EQ(read_text(config() / "mark_right.ini"),
            "[MarkRightSettings]\r\nchar_start = 成绩表\r\nchar_end = d\r\nlogic = >\r\ntext = 60\r\nseat_from = b\r\n\r\n");

  for (auto [stored, on] : std::vector<std::pair<std::string, std::string>>{{" No ", "0"}, {"t", "1"}, {"off", "0"}}) {
    write_text(config() / "mark_left.ini", "[MarkLeftSettings]\nmissing_homework = " + stored + "\n");
    open();
    EXPECT_EQ(tcl().get_var("missing_homework_var"), on) << stored;
    close_by_title_bar();
  }

  // A broken left file stops the loading there: the right file's fields stay empty too.
  write_text(config() / "mark_left.ini", "[MarkLeftSettings]\ntext = Z\nno equals sign here\n");
  open();
  EXPECT_EQ(get(m->left_mark_text_entry), "");
  EXPECT_EQ(get(m->sheet_entry), "");
  EXPECT_TRUE(dialogs.empty());
}

TEST_F(MarkingWindow, AbsentStudentsOfLastLessonGetARedBoxOnTheirSeat) {
  load_class({signed_student("张三", "01"), unsigned_student("李四", "5"), signed_student("王五", "07"),
              unsigned_student("赵六", ""), unsigned_student("钱七", "61"), signed_student("孙九", "08"),
              signed_student("孙九", "09")});
  const fs::path book = dir / "到课情况.xlsx";
  std::vector<std::vector<std::string>> rows = {roster::roster_columns()};
  for (const char* absent : {"李四", " 王五 ", "李四", "赵六", "钱七", "孙九", "已转学", ""})
    rows.push_back({"初一(2)班", "x", "01", "", "", "", "", "", absent});
  sheets::write_xlsx_text(book, rows);

  open();
  choose(tab1() + ".import", book.string());
  ASSERT_FALSE(dialogs.empty());
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::OpenFile);
  EXPECT_EQ(dialogs[0].title, "选择上节课的学生签到信息Excel文件");
  ASSERT_EQ(dialogs[0].file_types.size(), 1u);
  EXPECT_EQ(dialogs[0].file_types[0].label, "Excel文件");
  EXPECT_EQ(dialogs[0].file_types[0].patterns, (Strings{".xlsx", ".xls"}));
  EXPECT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(tcl()(m->file_path_label, "cget", "-text"), book.string());
  EXPECT_EQ(m->last_attendance_headers, roster::roster_columns());
  const Strings items = rows_of(m->attendance_tree);
  ASSERT_EQ(items.size(), 8u);
  EXPECT_EQ(values(m->attendance_tree, items[1]).back(), " 王五 ");
  EXPECT_EQ(tcl()(m->attendance_tree, "heading", "c8", "-text"), "未签到");

  invoke(tab1() + ".mark");
  EXPECT_FALSE(tcl().exists(".mark_window"));
  EXPECT_EQ(state(a().mark_student_btn), "normal");
  EXPECT_TRUE(fs::exists(config() / "mark_left.ini"));
  EXPECT_EQ(absent_seats(), (Strings{"05", "07", "08", "09"}));
  const auto& s05 = seat("05");
  ASSERT_EQ(s05.absent_mark.size(), 2u);
  const double c = s05.cell_size;
  // The red box: at least a quarter of the cell wide and a fifth high, grown to hold its label.
  const std::vector<double> box = coords(s05.absent_mark[0]);
  const std::vector<double> least = {s05.x + 0.1 * c, s05.y + 0.15 * c - 5, s05.x + 0.35 * c, s05.y + 0.35 * c - 5};
  const std::vector<double> label = coords(s05.absent_mark[1], "bbox");
  ASSERT_EQ(box.size(), 4u);
  ASSERT_EQ(label.size(), 4u);
  for (int i = 0; i < 2; ++i) {
    EXPECT_LE(box[i], std::min(least[i], label[i])) << i;
    EXPECT_GE(box[i + 2], std::max(least[i + 2], label[i + 2])) << i;
  }
  EXPECT_EQ(cget(s05.absent_mark[0], "-fill"), "red");
  EXPECT_EQ(cget(s05.absent_mark[0], "-outline"), "red");
  EXPECT_EQ(cget(s05.absent_mark[1], "-text"), "未到");
  EXPECT_EQ(cget(s05.absent_mark[1], "-fill"), "white");
  EXPECT_EQ(cget(s05.absent_mark[1], "-font"), "Arial 10 bold");
  // On top of the seat box.
  const Strings stack = tcl().call_list({sm().canvas, "find", "all"});
  EXPECT_EQ(stack.back(), std::to_string(seat("09").absent_mark[1]));
  const int old_box = s05.absent_mark[0];

  // The next run starts afresh: only the newly loaded absentees are marked.
  sheets::write_xlsx_text(book, {{"姓名", "未签到"}, {"x", "张三"}});
  open();
  EXPECT_TRUE(rows_of(m->attendance_tree).empty());  // a new window starts empty
  choose(tab1() + ".import", book.string());
  invoke(tab1() + ".mark");
  EXPECT_EQ(absent_seats(), (Strings{"01"}));
  EXPECT_FALSE(on_canvas(old_box));

  // A workbook without "未签到" loads, but marking leaves the marks as they are.
  sheets::write_xlsx_text(book, {{"姓名", "备注"}, {"李四", "x"}});
  open();
  choose(tab1() + ".import", book.string());
  EXPECT_EQ(m->last_attendance_headers, (Strings{"姓名", "备注"}));
  invoke(tab1() + ".mark");
  EXPECT_FALSE(tcl().exists(".mark_window"));
  EXPECT_EQ(absent_seats(), (Strings{"01"}));

  // Another file type: the table empties, the headings of the last load stay.
  open();
  choose(tab1() + ".import", (dir / "名单.csv").string());
  EXPECT_EQ(dialogs.back().title, "错误");
  EXPECT_EQ(dialogs.back().message, "仅支持导入 .xlsx 或 .xls 文件");
  EXPECT_EQ(tcl()(m->file_path_label, "cget", "-text"), (dir / "名单.csv").string());
  EXPECT_EQ(m->last_attendance_headers, (Strings{"姓名", "备注"}));
  // Cancelling the dialog changes nothing.
  choose(tab1() + ".import", std::nullopt);
  EXPECT_EQ(tcl()(m->file_path_label, "cget", "-text"), (dir / "名单.csv").string());
  // An unreadable workbook is told.
  write_text(dir / "坏.xlsx", "not a workbook");
  choose(tab1() + ".import", (dir / "坏.xlsx").string());
  EXPECT_EQ(dialogs.back().message.rfind("文件读取失败：", 0), 0u) << dialogs.back().message;
  close_by_title_bar();

  // Without a loaded workbook the roster's own columns are used: nobody in the (empty) table,
  // so every absent mark goes.
  m->last_attendance_headers.clear();
  open();
  invoke(tab1() + ".mark");
  EXPECT_TRUE(absent_seats().empty());

  // The seat map's "clear all marks" takes them too.
  open();
  sheets::write_xlsx_text(book, {{"未签到"}, {"李四"}});
  choose(tab1() + ".import", book.string());
  invoke(tab1() + ".mark");
  ASSERT_EQ(absent_seats(), (Strings{"05"}));
  const int box05 = seat("05").absent_mark[0];
  sm().clear_all_marks();
  EXPECT_TRUE(absent_seats().empty());
  EXPECT_FALSE(on_canvas(box05));
}

TEST_F(MarkingWindow, FolderModeMarksGradesCutFromNamesAndMissingHomework) {
  load_class({unsigned_student("王五", "03"), signed_student("赵六", "04"), signed_student("张三", "05"),
              signed_student("李四", "07"), student("初一(2)班", "周八", "09", "", "", "", "", "")});
  const fs::path hw = dir / "作业";
  fs::create_directories(hw / "07_李四_B");
  write_text(hw / "05_张三(A).docx", "x");
  write_text(hw / "03_王五(A).docx", "x");
  write_text(hw / "06_孙七(A).doc", "x");
  write_text(hw / "99_无座(A).doc", "x");

  open();
  choose(m->select_dir_button, hw.string());
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::ChooseDir);
  EXPECT_EQ(tcl()(m->selected_dir_label, "cget", "-text"), hw.string());
  EXPECT_EQ(m->selected_dir_path, hw.string());
  Strings listed = tcl().call_list({m->directory_list, "get", 0, "end"});
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (Strings{"[文件] 03_王五(A).docx (1 B)", "[文件] 05_张三(A).docx (1 B)", "[文件] 06_孙七(A).doc (1 B)",
                             "[文件] 99_无座(A).doc (1 B)", "[文件夹] 07_李四_B"}));
  EXPECT_FALSE(packed_in(list_frame(), m->tree_container));

  // Empty fields: grade at -2..-2, seat at 6..7, rule "= A".
  invoke(m->mark_unqualified_btn);
  EXPECT_FALSE(tcl().exists(".mark_window"));
  // Nothing was drawn for 99 and it holds no student's name: the box says so.
  EXPECT_EQ(dialogs.back().title + dialogs.back().message,
            "提示未达标学生标记完成\n以下条目未能对应到唯一的学生，未标记:\n99_无座(A)（没有对应的座位或学生）");
  // 07 handed in (no "A"), 09's student is looked up in the roster and has nothing: "缺交".
  EXPECT_EQ(marked_seats(), (Strings{"03=A", "04=缺交", "05=A", "06=A", "09=缺交"}));
  const auto& s05 = seat("05");
  const std::vector<double> at = coords(s05.unqualified_mark[0]);
  EXPECT_NEAR(at[0], s05.x + s05.cell_size * 0.7, 1e-6);
  EXPECT_NEAR(at[1], s05.y + s05.cell_size * 0.3 - 10, 1e-6);
  EXPECT_EQ(cget(s05.unqualified_mark[0], "-font"), "Arial 14 bold");
  EXPECT_EQ(cget(s05.unqualified_mark[0], "-anchor"), "center");
  const int old_mark = s05.unqualified_mark[0];

  // A rule on numbers and letters: "> B" over B+, with a cut of three characters.
  write_text(hw / "05_张三(B+).docx", "x");
  fs::remove(hw / "05_张三(A).docx");
  open();
  EXPECT_EQ(tcl()(m->directory_list, "size"), "0");  // each window starts with an empty listing
  choose(m->select_dir_button, hw.string());
  set(m->char_from_entry, "-3");
  set(m->left_mark_text_entry, "B");
  tcl()(m->left_mark_logic_combo, "current", 0);  // ">"
  invoke(m->left_missing_homework_check);          // off
  invoke(m->mark_unqualified_btn);
  EXPECT_FALSE(on_canvas(old_mark));
  // "(A" still ranks as A; "四_" sorts after "B" as text.
  EXPECT_EQ(marked_seats(), (Strings{"03=(A", "05=B+", "06=(A", "07=四_"}));
  EXPECT_EQ(read_text(config() / "mark_left.ini"),
            "[MarkLeftSettings]\r\nchar_from = -3\r\nchar_to = \r\nlogic = >\r\ntext = B\r\nseat_from = \r\nseat_to = \r\n"
            "missing_homework = 0\r\n\r\n");

  // An empty listing draws no grade; the missing pass still looks at the chosen folder.
  open();
  invoke(m->left_missing_homework_check);  // on again
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(marked_seats(), (Strings{"04=缺交", "09=缺交"}));

  // A position that is no whole number stops the run before anything changes.
  open();
  set(m->char_from_entry, "-");
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(dialogs.back().title, "错误");
  EXPECT_EQ(dialogs.back().message.rfind("标记未达标学生失败: ", 0), 0u) << dialogs.back().message;
  EXPECT_TRUE(tcl().exists(".mark_window"));
  EXPECT_EQ(marked_seats(), (Strings{"04=缺交", "09=缺交"}));
  close_by_title_bar();

  sm().clear_all_marks();
  EXPECT_TRUE(marked_seats().empty());
}

TEST_F(MarkingWindow, WorkbookModeMarksScoresByNameAndSeatsWithoutAScore) {
  load_class({signed_student("张三", "5"), signed_student("王五", "07"), signed_student("李四", "08"),
              signed_student("赵六", "09"), signed_student("", "10")});
  const fs::path grades = dir / "成绩.csv";
  write_text(grades,
             "序号,姓名,班级,成绩\r\n1,张三,初一(2)班,58\r\n2,王五丰,,45\r\n3,李四,,85\r\n4,赵六,,\r\n5,陌生人,,10\r\n6,短\r\n");

  open();
  invoke(tab2() + ".by_file");
  choose(m->select_file_button, grades.string());
  const tk::DialogRequest& ask = dialogs[dialogs.size() - 2];
  EXPECT_EQ(ask.title, "选择成绩登记文件");
  ASSERT_EQ(ask.file_types.size(), 2u);
  EXPECT_EQ(ask.file_types[0].patterns, (Strings{".xlsx", ".xls"}));
  EXPECT_EQ(ask.file_types[1].patterns, (Strings{"*"}));
  EXPECT_EQ(dialogs.back().title + ":" + dialogs.back().message, "成功:成功读取文件,共 6 行数据");
  EXPECT_EQ(get(m->sheet_entry), "Sheet1");
  EXPECT_EQ(get(m->sheet_selector), "Sheet1");
  EXPECT_TRUE(packed_in(m->tree_container, m->sheet_selector));
  EXPECT_EQ(tcl().call_list({m->attendance_file_tree, "cget", "-columns"}), (Strings{"A", "B", "C", "D"}));
  EXPECT_EQ(rows_of(m->attendance_file_tree).size(), 6u);

  set(m->column_entry, "d");
  set(m->right_seat_from_entry, "b");
  tcl()(m->right_mark_logic_combo, "current", 2);  // "<"
  set(m->right_mark_text_entry, "60");
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(dialogs.back().message, "未达标学生标记完成\n以下条目未能对应到唯一的学生，未标记:\n陌生人（名单中没有这名学生）");
  // 张三 58 on seat 05; 王五丰 is found by 王五's seat, but by the exact name 王五 has no score:
  // "缺交" over it; 赵六's score is empty.
  EXPECT_EQ(marked_seats(), (Strings{"05=58", "07=缺交", "09=缺交"}));

  // Without "缺交作业" the loose match keeps its score.
  open();
  invoke(tab2() + ".by_file");
  invoke(m->right_missing_homework_check);
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(marked_seats(), (Strings{"05=58", "07=45"}));

  // The checks: each stops the run with its message, after the window closed and the marks went.
  struct Check {
    std::string sheet, column, name_column;
    std::string message;
  };
  const Check checks[] = {
      {"Nope", "D", "B", "指定的工作表 'Nope' 不存在"},
      {"Sheet1", "", "B", "列名无效"},
      {"Sheet1", "D", "1", "列名格式错误,请输入正确的字母列名（如A, B, C等）"},
      {"Sheet1", "D1", "B", "列名格式错误,请输入正确的字母列名（如A, B, C等）"},
      {"Sheet1", std::string(20, 'Z'), "B", "列名格式错误,请输入正确的字母列名（如A, B, C等）"},
  };
  for (const auto& c : checks) {
    open();
    invoke(tab2() + ".by_file");
    set(m->sheet_entry, c.sheet);
    set(m->column_entry, c.column);
    set(m->right_seat_from_entry, c.name_column);
    invoke(m->mark_unqualified_btn);
    EXPECT_EQ(dialogs.back().message, c.message);
    EXPECT_FALSE(tcl().exists(".mark_window"));
    EXPECT_TRUE(marked_seats().empty()) << c.message;
  }
  m->worksheets_data.reset();
  open();
  invoke(tab2() + ".by_file");
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(dialogs.back().message, "请先选择并加载成绩登记文件");
  a().roster->student_info.clear();
  open();
  invoke(tab2() + ".by_file");
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(dialogs.back().message, "请先上传学生座位信息");
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::Warning);
}

TEST_F(MarkingWindow, ALooseNameMatchIsNeverAGuess) {
  // 张 could be 张三 or 张伟, and the file 张三丰 holds two roster names: neither is given to
  // anyone, both are named in the final box.
  load_class({signed_student("张三", "05"), signed_student("张伟", "06"), signed_student("张三丰", "07"),
              signed_student("李四", "08")});
  const fs::path grades = dir / "成绩.csv";
  write_text(grades, "姓名,成绩\r\n张,50\r\n李,40\r\n");
  open();
  invoke(tab2() + ".by_file");
  choose(m->select_file_button, grades.string());
  set(m->column_entry, "B");
  set(m->right_seat_from_entry, "A");
  tcl()(m->right_mark_logic_combo, "current", 2);  // "<"
  set(m->right_mark_text_entry, "60");
  invoke(m->right_missing_homework_check);  // off
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(marked_seats(), (Strings{"08=40"}));
  EXPECT_EQ(dialogs.back().message,
            "未达标学生标记完成\n以下条目未能对应到唯一的学生，未标记:\n张（可能是: 张三、张伟、张三丰）");

  const fs::path hw = dir / "作业";
  fs::create_directories(hw);
  write_text(hw / "07_张三丰(A).docx", "x");
  write_text(hw / "08_李四(A).docx", "x");
  open();
  invoke(tab2() + ".by_dir");
  choose(m->select_dir_button, hw.string());
  set(m->left_mark_text_entry, "B");
  tcl().set_var(marking::Marking::missing_homework_var, 1);
  invoke(m->mark_unqualified_btn);
  // 张三丰's file is his alone: 张三 and 张伟 handed in nothing.
  EXPECT_EQ(marked_seats(), (Strings{"05=缺交", "06=缺交"}));
  EXPECT_EQ(dialogs.back().message, "未达标学生标记完成");

  // An entry that two whole names claim counts for nobody; one that only contains a single
  // name is that student's.
  write_text(hw / "张三_李四.docx", "x");
  write_text(hw / "x张伟y.docx", "x");
  open();
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(marked_seats(), Strings{});
  EXPECT_EQ(dialogs.back().message,
            "未达标学生标记完成\n以下条目未能对应到唯一的学生，未标记:\n张三_李四（可能是: 张三、李四）");
}

TEST_F(MarkingWindow, ANameInsideALongerNameOwnsNothingAndSetAsideFilesAreNamed) {
  load_class({signed_student("张伟", "01"), signed_student("张伟华", "02")});
  const fs::path hw = dir / "作业";
  fs::create_directories(hw / "同名_10.9.0.12");
  write_text(hw / "02_张伟华_72.docx", "x");
  write_text(hw / "同名_10.9.0.12" / "01_张伟_95.docx", "x");  // another machine's, not read
  write_text(hw / std::string(homework::kSenderIndexName), "{\"02_张伟华_72.docx\": \"10.9.0.11\"}");
  open();
  choose(m->select_dir_button, hw.string());
  // The set-aside folder is not listed: marking does not read it.
  EXPECT_EQ(tcl().call_list({m->directory_list, "get", 0, "end"}), (Strings{"[文件] 02_张伟华_72.docx (1 B)"}));
  set(m->char_from_entry, "-2");
  set(m->char_to_entry, "-1");
  tcl()(m->left_mark_logic_combo, "current", 2);  // "<"
  set(m->left_mark_text_entry, "80");
  tcl().set_var(marking::Marking::missing_homework_var, 1);
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(marked_seats(), (Strings{"01=缺交", "02=72"}));
  EXPECT_EQ(dialogs.back().message, "未达标学生标记完成\n以下同名另存的子文件夹未读取: 同名_10.9.0.12");
  // Without the missing-homework pass the box names it all the same.
  open();
  choose(m->select_dir_button, hw.string());
  tcl().set_var(marking::Marking::missing_homework_var, 0);
  invoke(m->mark_unqualified_btn);
  EXPECT_EQ(marked_seats(), (Strings{"02=72"}));
  EXPECT_EQ(dialogs.back().message, "未达标学生标记完成\n以下同名另存的子文件夹未读取: 同名_10.9.0.12");
}

TEST_F(MarkingWindow, GradeFilePreviewSheetsAndFailures) {
  load_class({signed_student("张三", "01")});
  const fs::path book = dir / "成绩.xlsx";
  // A sheet of `cols` headings and `rows` rows of numbers (row r, column c holds 100 r + c).
  auto sheet_of = [](const std::string& name, int rows, int cols) {
    sheets::OutSheet s;
    s.name = name;
    s.rows.resize(static_cast<std::size_t>(rows) + 1);
    for (int c = 0; c < cols; ++c) {
      s.rows[0].emplace_back(std::in_place_type<std::string>, "列" + std::to_string(c + 1));
      for (int r = 1; r <= rows; ++r) s.rows[static_cast<std::size_t>(r)].emplace_back(static_cast<double>(r * 100 + c));
    }
    return s;
  };
  sheets::write_xlsx(book, {sheet_of("空", 0, 2), sheet_of("一班", 101, 3), sheet_of("二班", 250, 28)});

  open();
  invoke(tab2() + ".by_file");
  choose(m->select_file_button, book.string());
  ASSERT_GE(dialogs.size(), 3u);
  EXPECT_EQ(dialogs[dialogs.size() - 2].message, "显示前100行数据,还有 1 行未显示");
  EXPECT_EQ(dialogs.back().message, "成功读取文件,共 101 行数据");
  EXPECT_EQ(tcl().call_list({m->sheet_selector, "cget", "-values"}), (Strings{"一班", "二班"}));
  EXPECT_EQ(get(m->sheet_entry), "一班");
  EXPECT_EQ(rows_of(m->attendance_file_tree).size(), 100u);
  EXPECT_EQ(tcl()(m->attendance_file_tree, "column", "#0", "-width"), "0");
  const Strings first_row = values(m->attendance_file_tree, rows_of(m->attendance_file_tree).front());
  EXPECT_EQ(first_row, (Strings{"100", "101", "102"}));
  ASSERT_TRUE(m->worksheets_data);
  EXPECT_EQ(m->worksheets_data->get("二班")->data.size(), 250u);

  // Another sheet: 200 rows numbered under "序号", column letters past Z.
  tcl()(m->sheet_selector, "set", "二班");
  tcl()("event", "generate", m->sheet_selector, "<<ComboboxSelected>>");
  tcl().update();
  EXPECT_EQ(get(m->sheet_entry), "二班");
  const Strings shown = rows_of(m->attendance_file_tree);
  ASSERT_EQ(shown.size(), 200u);
  EXPECT_EQ(tcl()(m->attendance_file_tree, "item", shown.front(), "-text"), "1");
  EXPECT_EQ(tcl()(m->attendance_file_tree, "heading", "#0", "-text"), "序号");
  const Strings cols = tcl().call_list({m->attendance_file_tree, "cget", "-columns"});
  ASSERT_EQ(cols.size(), 28u);
  EXPECT_EQ(cols[25], "Z");
  EXPECT_EQ(cols[26], "AA");
  EXPECT_EQ(cols[27], "AB");
  const std::size_t boxes = dialogs.size();

  // A CSV file with short rows: selecting its sheet lengthens them in the stored sheet too.
  write_text(dir / "短.CSV", "姓名,成绩,备注\r\n张三,58\r\n李四,90,好,多余\r\n");
  choose(m->select_file_button, (dir / "短.CSV").string());
  EXPECT_EQ(dialogs.size(), boxes + 2);
  EXPECT_EQ(dialogs.back().message, "成功读取文件,共 2 行数据");
  EXPECT_EQ(m->worksheets_data->keys(), (Strings{"Sheet1"}));
  EXPECT_EQ(m->worksheets_data->get("Sheet1")->data[0].size(), 2u);
  tcl()("event", "generate", m->sheet_selector, "<<ComboboxSelected>>");
  tcl().update();
  EXPECT_EQ(m->worksheets_data->get("Sheet1")->data[0].size(), 3u);
  EXPECT_EQ(m->worksheets_data->get("Sheet1")->data[1].size(), 4u);
  EXPECT_EQ(tcl().call_list({m->attendance_file_tree, "cget", "-columns"}), (Strings{"A", "B", "C"}));

  // Failures keep what was loaded (apart from what each one names).
  struct Failure {
    std::string file, content, title, message_start;
  };
  const Failure failures[] = {
      {"成绩.txt", "x", "错误", "不支持的文件格式,请选择.xls,.xlsx或.csv文件"},
      {"表头.csv", "姓名,成绩\r\n", "错误", "无法读取CSV文件,请检查文件编码格式"},
  };
  for (const auto& f : failures) {
    write_text(dir / f.file, f.content);
    choose(m->select_file_button, (dir / f.file).string());
    EXPECT_EQ(dialogs.back().title, f.title) << f.file;
    EXPECT_EQ(dialogs.back().message, f.message_start) << f.file;
    EXPECT_EQ(tcl()(m->selected_file_label, "cget", "-text"), (dir / f.file).string());
    EXPECT_EQ(m->worksheets_data->keys(), (Strings{"Sheet1"})) << f.file;
    EXPECT_EQ(rows_of(m->attendance_file_tree).size(), 2u) << f.file;
  }
  EXPECT_EQ(get(m->sheet_entry), "Sheet1");
  write_text(dir / "坏.xls", "not a workbook at all");
  choose(m->select_file_button, (dir / "坏.xls").string());
  EXPECT_EQ(dialogs.back().title, "提示");
  EXPECT_EQ(dialogs.back().message.rfind("无法读取Excel文件: ", 0), 0u) << dialogs.back().message;
  EXPECT_NE(dialogs.back().message.find("\n请将文件另存为CSV格式后再尝试"), std::string::npos);
  EXPECT_TRUE(m->worksheets_data->empty());

  // A workbook whose sheets hold no data row: its first sheet's columns, no sheets to mark.
  const fs::path heads = dir / "表头.xlsx";
  sheets::write_xlsx(heads, {sheet_of("甲", 0, 2), sheet_of("乙", 0, 3)});
  choose(m->select_file_button, heads.string());
  EXPECT_EQ(dialogs.back().message, "成功读取文件,共 0 行数据");
  EXPECT_EQ(tcl().call_list({m->attendance_file_tree, "cget", "-columns"}), (Strings{"A", "B"}));
  EXPECT_FALSE(packed_in(m->tree_container, m->sheet_selector));
  EXPECT_TRUE(m->worksheets_data->empty());
  EXPECT_EQ(get(m->sheet_entry), "Sheet1");

  // Cancelling changes nothing; a folder afterwards empties the preview and keeps the sheets.
  choose(m->select_file_button, book.string());
  const std::size_t before = dialogs.size();
  choose(m->select_file_button, std::nullopt);
  EXPECT_EQ(dialogs.size(), before + 1);
  EXPECT_EQ(tcl()(m->selected_file_label, "cget", "-text"), book.string());
  invoke(tab2() + ".by_dir");
  fs::create_directories(dir / "空目录");
  choose(m->select_dir_button, (dir / "空目录").string());
  EXPECT_TRUE(rows_of(m->attendance_file_tree).empty());
  EXPECT_EQ(m->worksheets_data->keys(), (Strings{"一班", "二班"}));
  EXPECT_EQ(get(m->sheet_entry), "一班");
  EXPECT_EQ(tcl()(m->directory_list, "size"), "0");
}
