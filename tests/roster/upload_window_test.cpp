/*
 * Drives the upload window through its real Tk widgets: picking a file, previewing and staging it,
 * and managing the files of the class database. Button presses are sent with "invoke", file
 * choices and questions are answered from scripted answers, and every dialog request is recorded
 * for checking. The left tree previews the current file and the right tree lists the class
 * database; the staged rows and their path live in the roster object and not in the window, so
 * they survive when it is closed. The tests are long sequences in which each step starts from the
 * state the one before it left behind.
 */
#include <gtest/gtest.h>


#include "file_times.h"
#include "roster/class_db.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "support/app_fixture.h"
#include "support/sheets_support.h"
#include "support/temp_dir.h"

using testsupport::read_text;
using testsupport::write_text;
namespace fs = std::filesystem;
using rostertest::mtime_of;
using rostertest::set_mtime;

namespace {

// One student is signed in and two are not, so a restore has exactly one line to change. The last
// student has no address.
const char* kClass =
    "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到\r\n"
    "初一(2)班,张三,01,127.0.0.2,张三,,,2025-03-04 09:30:00,\r\n"
    "初一(2)班,李四,02,127.0.0.3,,,,,李四\r\n"
    "初一(2)班,王五,03,,,,,,王五\r\n";

class UploadWindow : public testsupport::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    make_app();
    r = a().roster.get();
    // The pause during a restore is replaced by a function that returns at once, so tests do not
    // wait for it.
    r->restore_options.pause = [](int) {};
    // The folder is only named here, not created, because one test checks that opening the window
    // does not create it.
    db = dir / "work" / "_internal" / "stu_info";
  }

  void open() {
    tcl()(a().upload_btn, "invoke");
    // Handles the pending Tk events, so the window is built before the check below.
    tcl().update();
    ASSERT_TRUE(tcl().exists(r->upload_window));
  }
  // Picks `path` in the upload dialog, through the window's own button.
  void pick(const fs::path& path) {
    // The answer has to be queued before the button is invoked, because the dialog opens and is
    // answered inside that call.
    scripted_answers.push_back(path.string());
    tcl()(r->upload_window + ".left.pick.upload", "invoke");
    tcl().update();
  }
  std::vector<std::string> items(const std::string& tree) { return tcl().call_list({tree, "children", ""}); }
  std::vector<std::string> values(const std::string& tree, const std::string& item) {
    return tcl().call_list({tree, "item", item, "-values"});
  }
  // Returns the heading texts in the order of the tree's columns, which is the order of the
  // columns in the file.
  std::vector<std::string> headings(const std::string& tree) {
    std::vector<std::string> out;
    for (auto& c : tcl().call_list({tree, "cget", "-columns"})) out.push_back(tcl()(tree, "heading", c, "-text"));
    return out;
  }
  std::string state(const std::string& button) { return tcl()(button, "cget", "-state"); }
  // Selects the class database row of `name`; the selection event previews it.
  void select(const std::string& name) {
    // Works on the rows listed at the moment; a test that writes straight into the folder has to
    // refresh the list first.
    for (auto& item : items(r->upload_tree_right))
      if (values(r->upload_tree_right, item).front() == name) {
        tcl()(r->upload_tree_right, "selection", "set", item);
        // Tk queues the selection event, and this update delivers it; without it the preview and
        // the button states would still be those of the earlier selection.
        tcl().update();
        return;
      }
    ADD_FAILURE() << "no row " << name;
  }
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    for (auto& item : items(r->upload_tree_right)) out.push_back(values(r->upload_tree_right, item).front());
    // Sorted by bytes, so that comparisons do not depend on the order of the view; Latin names
    // come before Chinese ones.
    std::sort(out.begin(), out.end());
    return out;
  }
  const tk::DialogRequest& last_dialog() { return dialogs.back(); }

  roster::Roster* r = nullptr;
  fs::path db;
};

}  // namespace

TEST_F(UploadWindow, OneModalWindowThatGivesTheButtonBackWhenClosed) {
  open();
  // A copy, because the roster clears its own window name on closing and the test still needs the
  // path afterwards.
  const std::string w = r->upload_window;
  EXPECT_EQ(tcl()("wm", "title", w), "上传学生座位信息");
  EXPECT_EQ(tcl()("wm", "transient", w), ".");
  EXPECT_EQ(tcl()("wm", "resizable", w), "0 0");
  // Equal minimum and maximum sizes keep the window at a fixed size.
  EXPECT_EQ(tcl()("wm", "minsize", w), tcl()("wm", "maxsize", w));
  EXPECT_EQ(tcl()("wm", "geometry", w).rfind("975x607", 0), 0u) << tcl()("wm", "geometry", w);
  // Waits for the grab instead of checking at once, as it may not be in place as soon as the
  // window exists.
  ASSERT_TRUE(wait_until([&] { return tcl()("grab", "current") == w; }));
  EXPECT_EQ(state(a().upload_btn), "disabled");
  EXPECT_EQ(tcl()(r->upload_file_label, "cget", "-text"), "未选择文件");
  EXPECT_EQ(state(r->add_to_db_btn), "disabled");
  EXPECT_EQ(state(r->direct_import_btn), "normal");
  // These three act on a selected class file, and at this point there is none.
  for (auto* b : {&r->remove_file_btn, &r->rename_file_btn, &r->restore_unsigned_btn}) EXPECT_EQ(state(*b), "disabled");
  EXPECT_EQ(headings(r->upload_tree_right), (std::vector<std::string>{"文件名", "修改时间", "大小"}));
  EXPECT_FALSE(fs::exists(db));  // listing makes no folder

  // Asking again brings the same window forward.
  auto toplevels = [&] {
    int n = 0;
    for (auto& c : tcl().call_list({"winfo", "children", "."})) n += tcl()("winfo", "class", c) == "Toplevel";
    return n;
  };
  const int before = toplevels();
  // Called directly, because the button that normally leads here is disabled while the window is
  // open.
  r->upload_student_info();
  EXPECT_EQ(r->upload_window, w);
  EXPECT_EQ(toplevels(), before);
  EXPECT_EQ(state(a().upload_btn), "disabled");

  // A staged file outlives the window; a new window starts with an empty preview.
  write_text(dir / "class.csv", kClass);
  pick(dir / "class.csv");
  ASSERT_EQ(items(r->upload_tree_left).size(), 3u);
  // The inner call fetches the script registered for the window's close button and the outer one
  // runs it, just as if the user had closed the window.
  tcl()(tcl()("wm", "protocol", w, "WM_DELETE_WINDOW"));
  tcl().update();
  EXPECT_FALSE(tcl().exists(w));
  EXPECT_TRUE(r->upload_window.empty());
  EXPECT_EQ(state(a().upload_btn), "normal");
  open();
  EXPECT_TRUE(items(r->upload_tree_left).empty());
  EXPECT_EQ(tcl()(r->upload_file_label, "cget", "-text"), "未选择文件");
  // The staging is kept in the roster, so a new window with an empty preview can still have a file
  // ready to import.
  ASSERT_TRUE(r->student_info_from_seat_file);
  EXPECT_EQ(r->student_info_from_seat_file->size(), 3u);
  EXPECT_EQ(r->seat_file_path, (dir / "class.csv").string());
}

TEST_F(UploadWindow, AThousandRowGbkFilePreviewsItsFirstRowsAndStagesEveryRow) {
  std::string csv = "班级,姓名,座位号,学生机IP,备注\r\n";
  // Seats below 10 get a leading zero, and only the first student has a remark, so a filled and a
  // blank cell can both be checked.
  for (int i = 1; i <= 1000; ++i)
    csv += "初一(2)班,学生" + std::to_string(i) + "," + (i < 10 ? "0" : "") + std::to_string(i) + ",," + (i == 1 ? "班长" : "") + "\r\n";
  write_text(dir / "大班.csv", testsupport::encode_as(csv, "GBK"));
  open();
  pick(dir / "大班.csv");
  ASSERT_TRUE(dialogs.size() >= 1);
  const tk::DialogRequest& ask = dialogs.front();
  EXPECT_EQ(ask.kind, tk::DialogKind::OpenFile);
  EXPECT_EQ(ask.title, "选择学生座位信息文件");
  ASSERT_EQ(ask.file_types.size(), 2u);
  EXPECT_EQ(ask.file_types[0].label, "Excel 文件 (*.xlsx;*.xls)");
  EXPECT_EQ(ask.file_types[0].patterns, (std::vector<std::string>{".xlsx", ".xls"}));
  EXPECT_EQ(ask.file_types[1].label, "CSV 文件 (*.csv)");
  EXPECT_EQ(ask.file_types[1].patterns, (std::vector<std::string>{".csv"}));
  // The single request is the file dialog itself.
  EXPECT_EQ(dialogs.size(), 1u);  // no message: the file was read

  auto rows = items(r->upload_tree_left);
  // The preview stops at 300 rows, while the staging further down holds all 1000.
  ASSERT_EQ(rows.size(), 300u);
  EXPECT_EQ(headings(r->upload_tree_left), (std::vector<std::string>{"班级", "姓名", "座位号", "学生机IP", "备注"}));
  EXPECT_EQ(values(r->upload_tree_left, rows[0]), (std::vector<std::string>{"初一(2)班", "学生1", "01", "", "班长"}));
  EXPECT_EQ(values(r->upload_tree_left, rows[299])[1], "学生300");
  EXPECT_EQ(values(r->upload_tree_left, rows[1])[4], "");  // a blank cell shows blank
  ASSERT_TRUE(r->student_info_from_seat_file);
  ASSERT_EQ(r->student_info_from_seat_file->size(), 1000u);
  // The file has no such column; the value was derived from the name while staging.
  EXPECT_EQ(r->student_info_from_seat_file->back()->get("未签到"), "学生1000");
  EXPECT_EQ(tcl()(r->upload_file_label, "cget", "-text"), "大班.csv");
  EXPECT_EQ(state(r->add_to_db_btn), "normal");
  EXPECT_EQ(state(r->direct_import_btn), "normal");
  // Nothing is written by picking.
  EXPECT_EQ(read_text(dir / "大班.csv"), testsupport::encode_as(csv, "GBK"));
  // Staging alone does not set the roster's file path; that happens at the import.
  EXPECT_FALSE(r->file_path);

  // Imported: every row is the roster, the seats of the room show theirs, the file is rewritten.
  tcl()(r->direct_import_btn, "invoke");
  EXPECT_EQ(last_dialog().title, "成功");
  ASSERT_EQ(r->student_info.size(), 1000u);
  // The same object and not an equal copy, so a later sign-in shows up in both lists.
  EXPECT_EQ(r->student_info.back().get(), r->student_info_from_seat_file->back().get());
  const auto* seat = a().seatmap->computer_texts.get("07");
  ASSERT_TRUE(seat);
  // The name, a line break and the not signed in mark; seat 7 of the file is found on the map as
  // "07".
  EXPECT_EQ(tcl()(a().seatmap->canvas, "itemcget", seat->name_text, "-text"), "学生7\n未签到");
  auto [back, err] = roster::_read_seat_file_to_df((dir / "大班.csv").string());
  ASSERT_TRUE(back) << *err;
  // The rewrite keeps the nine roster columns, so the remark column is no longer in the file.
  EXPECT_EQ(back->columns, roster::roster_columns());
  EXPECT_EQ(back->rows.size(), 1000u);
}

TEST_F(UploadWindow, AFileThatCannotBeTakenLeavesThePreviewAndTheStaging) {
  write_text(dir / "class.csv", kClass);
  write_text(dir / "notes.txt", "x");
  write_text(dir / "broken.csv", "name,seat\r\nx,01,extra\r\n");
  open();
  pick(dir / "class.csv");
  ASSERT_EQ(items(r->upload_tree_left).size(), 3u);

  struct Case {
    const char* file;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"notes.txt", "不支持的文件格式，请选择 .xlsx、.xls 或 .csv"},
      {"broken.csv", "无法读取文件内容\n\nCSV 编码识别失败（已尝试 utf-8/gbk/gb2312/ansi）：Expected 2 fields in line 2, saw 3"},
  };
  // After each refusal the preview, the staged path and the label must all still belong to
  // class.csv; if one of them changed, the window would show one file and import another.
  for (auto& c : cases) {
    pick(dir / c.file);
    EXPECT_EQ(last_dialog().kind, tk::DialogKind::Error);
    EXPECT_EQ(last_dialog().title, "错误");
    EXPECT_EQ(last_dialog().message, c.message);
    // The message belongs to the upload window, which holds the grab, and not to the main window.
    EXPECT_EQ(last_dialog().parent, r->upload_window);
    EXPECT_EQ(items(r->upload_tree_left).size(), 3u);
    EXPECT_EQ(r->seat_file_path, (dir / "class.csv").string());
    EXPECT_EQ(tcl()(r->upload_file_label, "cget", "-text"), "class.csv");
  }
  // A cancelled dialog changes nothing and says nothing.
  const std::size_t asked = dialogs.size();
  // An empty answer stands for a cancelled file dialog.
  scripted_answers.push_back(std::nullopt);
  tcl()(r->upload_window + ".left.pick.upload", "invoke");
  EXPECT_EQ(dialogs.size(), asked + 1);
  EXPECT_EQ(r->seat_file_path, (dir / "class.csv").string());
}

TEST_F(UploadWindow, ClassDatabaseAddPreviewRenameRestoreRemove) {
  write_text(dir / "初一(2)班.csv", kClass);
  // A fixed time in the past; a copy that took the current time instead would fail the check
  // below.
  set_mtime(dir / "初一(2)班.csv", 1700000000);
  open();
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(state(r->remove_file_btn), "disabled");

  // Add: the folder is made, the file keeps its time, the list shows it.
  pick(dir / "初一(2)班.csv");
  tcl()(r->add_to_db_btn, "invoke");
  const fs::path stored = db / "初一(2)班.csv";
  EXPECT_EQ(last_dialog().title, "成功");
  EXPECT_EQ(last_dialog().message, "文件已成功添加到班级库:\n" + stored.string());
  // The copy is compared as bytes: adding a file does not normalise it.
  EXPECT_EQ(read_text(stored), kClass);
  EXPECT_EQ(mtime_of(stored), 1700000000);
  auto rows = items(r->upload_tree_right);
  ASSERT_EQ(rows.size(), 1u);
  // Time and size are expected in the program's own formatting; the size counts bytes, not
  // characters.
  EXPECT_EQ(values(r->upload_tree_right, rows[0]),
            (std::vector<std::string>{"初一(2)班.csv", roster::local_time_text(1700000000), roster::size_text(std::strlen(kClass))}));
  // Each row carries the full path of its file as its tag, while the visible column shows just the
  // name.
  EXPECT_EQ(tcl().call_list({r->upload_tree_right, "item", rows[0], "-tags"}), std::vector<std::string>{stored.string()});
  // After an add the remove button is already enabled, while rename is still disabled.
  EXPECT_EQ(state(r->remove_file_btn), "normal");
  EXPECT_EQ(state(r->rename_file_btn), "disabled");

  // Again: the question; "no" leaves the stored file as it is.
  write_text(dir / "初一(2)班.csv", "班级,姓名\r\n改过,x\r\n");
  // Replacing needs a clear yes. The picked file was changed just before, so an overwrite would
  // show in the stored content.
  scripted_answers.push_back("no");
  tcl()(r->add_to_db_btn, "invoke");
  EXPECT_EQ(last_dialog().title, "确认替换");
  EXPECT_EQ(last_dialog().message, "信息库中已存在同名文件,是否替换？");
  EXPECT_EQ(read_text(stored), kClass);
  // Puts the source back to its first content, so later steps do not depend on the refused change.
  write_text(dir / "初一(2)班.csv", kClass);

  // A file picked from the class database itself is not copied onto itself.
  pick(stored);
  tcl()(r->add_to_db_btn, "invoke");
  EXPECT_EQ(last_dialog().title, "错误");
  EXPECT_EQ(last_dialog().message.rfind("添加文件到班级库失败: ", 0), 0u) << last_dialog().message;
  // The stored file must survive being both source and target; opening it for writing first would
  // have emptied it.
  EXPECT_EQ(read_text(stored), kClass);

  // Selecting previews and stages the class file; a class file is imported with "导入数据".
  write_text(db / "other.xlsx", "not really a workbook");
  r->_show_class_db_files();
  select("初一(2)班.csv");
  EXPECT_EQ(items(r->upload_tree_left).size(), 3u);
  EXPECT_EQ(r->seat_file_path, stored.string());
  // The selected file is already in the class database, so neither adding it nor importing it
  // directly applies.
  EXPECT_EQ(state(r->add_to_db_btn), "disabled");
  EXPECT_EQ(state(r->direct_import_btn), "disabled");
  for (auto* b : {&r->remove_file_btn, &r->rename_file_btn, &r->restore_unsigned_btn}) EXPECT_EQ(state(*b), "normal");
  // An unreadable xlsx: the preview and the staging stay; restore is for CSV files only.
  select("other.xlsx");
  EXPECT_EQ(items(r->upload_tree_left).size(), 3u);
  EXPECT_EQ(r->seat_file_path, stored.string());
  EXPECT_EQ(state(r->rename_file_btn), "normal");
  EXPECT_EQ(state(r->restore_unsigned_btn), "disabled");

  // Rename: names the rule refuses, a new name, a clash, another new name.
  select("初一(2)班.csv");
  // Runs one rename and expects exactly two boxes, the prompt and the result message. It returns
  // the text the prompt was filled with, so the caller can check the suggested name.
  auto rename = [&](const std::string& input) {
    const std::size_t before = dialogs.size();
    scripted_answers.push_back(input);
    tcl()(r->rename_file_btn, "invoke");
    EXPECT_EQ(dialogs.size(), before + 2);
    EXPECT_EQ(dialogs[before].kind, tk::DialogKind::AskString);
    EXPECT_EQ(dialogs[before].title, "重命名");
    EXPECT_EQ(dialogs[before].message, "请输入新文件名（无需添加.csv后缀）:");
    return dialogs[before].initial;
  };
  // A space, a path out of the folder and a dot in the name; all of them must be refused before
  // any file is touched.
  for (const char* bad : {"初三 1班", "../初三", "初三.1"}) {
    rename(bad);
    EXPECT_EQ(last_dialog().title, "错误");
    EXPECT_EQ(last_dialog().message, "文件名只能包含中文、英文、数字、下划线、连字符和括号");
  }
  // The prompt suggests the present name without its extension, and the extension is added again
  // after the input.
  EXPECT_EQ(rename("other"), "初一(2)班");  // other.xlsx is no clash for other.csv
  EXPECT_EQ(last_dialog().title, "成功");
  EXPECT_EQ(last_dialog().message, "文件已重命名为: other.csv");
  // The list is rebuilt after a rename and the selection is gone, so the button is disabled until
  // a row is selected again.
  EXPECT_EQ(state(r->rename_file_btn), "disabled");
  write_text(db / "初一(2)班.csv", "another class");
  r->_show_class_db_files();
  select("other.csv");
  rename("初一(2)班");
  EXPECT_EQ(last_dialog().message, "文件名已存在");
  // After a clash both files keep their content, so the refusal came before anything was moved.
  EXPECT_EQ(read_text(db / "other.csv"), kClass);
  EXPECT_EQ(read_text(db / "初一(2)班.csv"), "another class");
  rename("初三(1)班");
  EXPECT_EQ(last_dialog().message, "文件已重命名为: 初三(1)班.csv");
  EXPECT_EQ(listed(), (std::vector<std::string>{"other.xlsx", "初一(2)班.csv", "初三(1)班.csv"}));

  // Restore: the sign-ins go, the preview shows the file again.
  select("初三(1)班.csv");
  tcl()(r->restore_unsigned_btn, "invoke");
  // The last two boxes are the question and the result.
  EXPECT_EQ(dialogs[dialogs.size() - 2].title, "确认操作");
  EXPECT_EQ(dialogs[dialogs.size() - 2].message, "确定要将初三(1)班.csv恢复至未签到状态吗？");
  EXPECT_EQ(last_dialog().message, "文件已成功恢复至未签到状态");
  // 张三 moves from the normal sign-in column to the last one and his time is cleared; the other two
  // lines stay as they were.
  EXPECT_EQ(read_text(db / "初三(1)班.csv"),
            "班级,姓名,座位号,学生机IP,正常签到,换座签到,换座原因,签到时间,未签到\r\n"
            "初一(2)班,张三,01,127.0.0.2,,,,,张三\r\n"
            "初一(2)班,李四,02,127.0.0.3,,,,,李四\r\n"
            "初一(2)班,王五,03,,,,,,王五\r\n");
  auto preview = items(r->upload_tree_left);
  ASSERT_EQ(preview.size(), 3u);
  // Column 8, counted from 0, is the not signed in column, so the preview was loaded again from
  // the restored file.
  EXPECT_EQ(values(r->upload_tree_left, preview[0])[8], "张三");
  // The backup made during the restore is removed once it has succeeded.
  EXPECT_FALSE(fs::exists(db / "初三(1)班.csv.bak"));

  // Remove: asked, gone from the folder and the list.
  tcl()(r->remove_file_btn, "invoke");
  EXPECT_EQ(dialogs[dialogs.size() - 2].title, "确认删除");
  EXPECT_EQ(dialogs[dialogs.size() - 2].message, "确定要把初三(1)班.csv文件从库中删除？");
  EXPECT_EQ(last_dialog().message, "文件 '初三(1)班.csv' 已成功删除");
  EXPECT_FALSE(fs::exists(db / "初三(1)班.csv"));
  EXPECT_EQ(listed(), (std::vector<std::string>{"other.xlsx", "初一(2)班.csv"}));
  // Nothing selected: remove does nothing.
  const std::size_t asked = dialogs.size();
  tcl()(r->remove_file_btn, "invoke");
  EXPECT_EQ(dialogs.size(), asked);
}

TEST_F(UploadWindow, ARestoreThatCannotReplaceTheFileKeepsItAndItsBackup) {
  // The fixture only names the folder, so a test that puts a file there before any add has to
  // create it.
  fs::create_directories(db);
  write_text(db / "c.csv", kClass);
  open();
  select("c.csv");
  // "No" to the question: nothing happens.
  scripted_answers.push_back("no");
  tcl()(r->restore_unsigned_btn, "invoke");
  EXPECT_EQ(last_dialog().title, "确认操作");
  EXPECT_EQ(items(r->upload_tree_left).size(), 3u);

  auto locked = [](const fs::path&, const fs::path&) { throw std::runtime_error("locked"); };
  // Both ways of putting the new file in place are made to fail, as they would if another program
  // held the file; with one of them working the restore could still succeed.
  r->restore_options.replace_by_copy = locked;
  r->restore_options.move_into_place = locked;
  const std::size_t before = dialogs.size();
  tcl()(r->restore_unsigned_btn, "invoke");
  // Three boxes: the question, the error and the warning that the backup could not be put back.
  ASSERT_EQ(dialogs.size(), before + 3);
  EXPECT_EQ(dialogs[before + 1].title, "错误");
  EXPECT_EQ(dialogs[before + 1].message, "处理文件失败: 无法替换原文件,请检查文件是否被其他程序锁定");
  EXPECT_EQ(dialogs[before + 2].kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs[before + 2].title, "警告");
  EXPECT_EQ(dialogs[before + 2].message, "文件处理失败且无法恢复备份,请手动检查文件");
  EXPECT_EQ(read_text(db / "c.csv"), kClass);
  // The backup stays after a failure, because the program could not confirm that the original was
  // restored.
  EXPECT_EQ(read_text(db / "c.csv.bak"), kClass);
  EXPECT_EQ(items(r->upload_tree_left).size(), 3u);  // shown again

  // Unlocked: the next restore works and leaves the earlier backup alone.
  r->restore_options.replace_by_copy = nullptr;
  // Clearing both replacements returns the restore to its built-in way of replacing the file.
  r->restore_options.move_into_place = nullptr;
  tcl()(r->restore_unsigned_btn, "invoke");
  EXPECT_EQ(last_dialog().message, "文件已成功恢复至未签到状态");
  EXPECT_NE(read_text(db / "c.csv"), kClass);
  // The older backup keeps its content, and no second, numbered backup is left beside it after the
  // success.
  EXPECT_EQ(read_text(db / "c.csv.bak"), kClass);
  EXPECT_FALSE(fs::exists(db / "c.csv.bak.2"));
}
