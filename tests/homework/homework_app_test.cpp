// The homework feature in the running console: a fake student's upload through the real status
// server marks its seat, the marking window reads the stored names, and the settings and grade
// registration windows are driven through their own widgets under Xvfb.
#include <gtest/gtest.h>

#include <xlsxwriter.h>

#include <filesystem>

#include "homework/homework.h"
#include "homework/leftovers.h"
#include "homework/upload_fixture.h"
#include "marking/marking.h"
#include "platform/files.h"
#include "studentlink/link_fixture.h"

namespace fs = std::filesystem;
using homeworktest::file_header;
using homeworktest::Submitter;
using testsupport::read_text;
using testsupport::write_text;

namespace {

class HomeworkApp : public linktest::LinkTest {
 protected:
  homework::Homework& hw() { return *a().homework; }
  fs::path config() { return dir / "program" / "config"; }
  // The update afterwards lets Tk work off pending events, so an expectation on the next line sees
  // the widgets as the button's command left them.
  void invoke(const std::string& w) {
    tcl()(w, "invoke");
    tcl().update();
  }
  // The answer has to be queued before the press, because the file dialog asks for it while the
  // button's command is still running.
  void choose(const std::string& button, const std::string& answer) {
    scripted_answers.push_back(answer);
    invoke(button);
  }
  // Deleting first matters: an entry may hold a default or an earlier value, and inserting alone
  // would join the two texts.
  void set(const std::string& entry, const std::string& value) {
    tcl()(entry, "delete", 0, "end");
    tcl()(entry, "insert", 0, value);
  }
  std::string last_box() { return dialogs.empty() ? "" : dialogs.back().title + ":" + dialogs.back().message; }
  // One single file from the fake student machine at `ip`, through the real status server.
  void submit(const std::string& ip, const std::string& name, const std::string& data) {
    // The exchange runs in lockstep: ask, wait for the turn, send the header, wait for READY, send
    // the bytes. Since SUCCESS is awaited as well, callers can read the stored file at once,
    // without polling.
    Submitter s(ip, status_port);
    s.send("SUBMIT_HOMEWORK");
    // Place 0 means that nobody was ahead. Any other list would show that an earlier upload still
    // held the queue.
    EXPECT_EQ(s.places(), std::vector<int>{0});
    s.send(file_header(name, data.size()));
    EXPECT_EQ(s.expect("READY"), "READY");
    s.send(data);
    EXPECT_EQ(s.rest(), "SUCCESS");
  }
  // A folder-mode run of the marking window over `folder` with these fields (entries of the
  // window, which has them only once it is open): the seats' red texts.
  using Field = std::pair<std::string marking::Marking::*, std::string>;
  // Goes through the whole marking run and returns "seat=text" for marked seats, leaving the
  // others out. The list follows the iteration order of computer_texts, and callers compare it
  // with lists in seat order, so that order is part of the result.
  std::vector<std::string> mark_folder(const fs::path& folder, const std::vector<Field>& fields) {
    marking::Marking& m = *a().marking;
    invoke(a().mark_student_btn);
    choose(m.select_dir_button, folder.string());
    // The member pointers are resolved only here, after the button above has opened the window, so
    // each one yields the path of a widget that exists.
    for (const auto& [entry, value] : fields) set(m.*entry, value);
    invoke(m.mark_unqualified_btn);
    std::vector<std::string> marked;
    for (const auto& [id, items] : a().seatmap->computer_texts)
      if (!items.unqualified_mark.empty())
        marked.push_back(id + "=" + tcl()(a().seatmap->canvas, "itemcget", items.unqualified_mark[0], "-text"));
    return marked;
  }
};

}  // namespace

TEST_F(HomeworkApp, AnUploadMarksTheSeatAndTheMarkingWindowReadsTheStoredNames) {
  start(3);
  const fs::path storage = dir / "作业";
  fs::create_directories(config());
  // Written after start(3) and still obeyed by the upload below, so the settings need not be in
  // place when the console starts. Only the folder is given. Renaming is on by default, which
  // turns 作业.docx from seat 2 into 02_学生2.docx.
  write_text(config() / "homework_submit.ini", "[HomeworkSubmitSettings]\nstorage_path = " + storage.string() + "\n");
  submit("127.0.0.3", "作业.docx", "abc");
  EXPECT_EQ(read_text(storage / "02_学生2.docx"), "abc");
  const int text_item = *a().seatmap->computer_texts.at("02").homework_text;
  // The student can read SUCCESS before the seat's text has changed on the window's side, so this
  // polls instead of checking once.
  ASSERT_TRUE(wait_until([&] { return tcl()(a().seatmap->canvas, "itemcget", text_item, "-text") == "作业已提交"; }));
  // Checked after seat 2's text has arrived: an empty text here then shows that the upload was
  // credited to the sender's seat and not to its neighbour.
  EXPECT_EQ(tcl()(a().seatmap->canvas, "itemcget", *a().seatmap->computer_texts.at("01").homework_text, "-text"), "");

  // The marking window's folder mode: seats 1 and 3 handed in nothing.
  using M = marking::Marking;
  // Characters 1 to 2 of "02_学生2" are "02", so the stored file counts for seat 2, and the two
  // other seats are marked 缺交.
  EXPECT_EQ(mark_folder(storage, {{&M::seat_from_entry, "1"}, {&M::seat_to_entry, "2"}, {&M::left_mark_text_entry, "A"}}),
            (std::vector<std::string>{"01=缺交", "03=缺交"}));
}

TEST_F(HomeworkApp, TwoMachinesSendingOneNameKeepBothFilesAndTheFinalBoxesSaySo) {
  start(3);
  const fs::path storage = dir / "作业";
  fs::create_directories(config());
  // With force_rename off the name a student sends is kept, which is what lets two machines
  // collide on one name.
  write_text(config() / "homework_submit.ini",
             "[HomeworkSubmitSettings]\nstorage_path = " + storage.string() + "\nforce_rename = False\n");
  // Each machine sends its own address as the file's content, so the two reads below tell whose
  // bytes ended up where. The first to arrive keeps the plain name, the second goes into a
  // subfolder named after its address.
  for (const char* ip : {"127.0.0.2", "127.0.0.3"}) submit(ip, "01_学生1_95.xlsx", ip);
  EXPECT_EQ(read_text(storage / "01_学生1_95.xlsx"), "127.0.0.2");
  EXPECT_EQ(read_text(storage / "同名_127.0.0.3" / "01_学生1_95.xlsx"), "127.0.0.3");

  // Marking reads the sent grade and leaves the other machine's copy to the teacher.
  using M = marking::Marking;
  EXPECT_EQ(mark_folder(storage,
                        {{&M::char_from_entry, "-2"}, {&M::char_to_entry, "-1"}, {&M::left_mark_text_entry, "95"}}),
            (std::vector<std::string>{"01=95", "02=缺交", "03=缺交"}));
  EXPECT_EQ(last_box(), "提示:未达标学生标记完成\n以下同名另存的子文件夹未读取: 同名_127.0.0.3");

  // Grade registration writes the sent grade, not the address, and names the subfolder too.
  const fs::path book = dir / "登记.xlsx";
  {
    lxw_workbook* wb = workbook_new(book.c_str());
    lxw_worksheet* ws = workbook_add_worksheet(wb, "成绩");
    const char* rows[] = {"姓名", "学生1", "学生2", "学生3"};
    for (int r = 0; r < 4; ++r) worksheet_write_string(ws, r, 0, rows[r], nullptr);
    // libxlsxwriter writes the file when the workbook is closed, so this must succeed before the
    // grade window is given the path.
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  homework::Homework& h = hw();
  invoke(a().grade_registration_btn);
  choose(h.btn_select_dir, storage.string());
  // The list shows what registration reads: neither the index nor the set-aside folder.
  std::vector<std::string> listed;
  for (auto& id : tcl().call_list({h.left_tree, "children", ""})) listed.push_back(tcl()(h.left_tree, "item", id, "-text"));
  EXPECT_EQ(listed, std::vector<std::string>{"01_学生1_95.xlsx"});
  choose(h.btn_select_excel, book.string());
  set(h.entry_from, "-1");
  set(h.entry_to, "-2");
  set(h.entry_student_name_col, "A");
  set(h.entry_col, "B");
  // Positions -1 to -2 select the same "95" that marking took with -2 to -1, as either order is
  // accepted. Only 学生1 has an entry to read, hence one row written out of three.
  invoke(h.btn_write);
  EXPECT_EQ(last_box(), "完成:共写入1条数据到Excel表格的B列。\n\n以下同名另存的子文件夹未读取: 同名_127.0.0.3");
  // The tree is read again after the write. The sheet has four rows and the tree three, because
  // the heading row is not listed as a student.
  const auto sheet_rows = tcl().call_list({h.right_tree, "children", ""});
  ASSERT_EQ(sheet_rows.size(), 3u);
  EXPECT_EQ(tcl().call_list({h.right_tree, "item", sheet_rows[0], "-values"}), (std::vector<std::string>{"学生1", "95"}));
}

TEST_F(HomeworkApp, TheSettingsWindowChecksSavesAndShowsWhatIsStored) {
  make_app();
  homework::Homework& h = hw();
  invoke(a().set_homework_dir_btn);
  const std::string w = h.homework_settings_window;
  ASSERT_TRUE(tcl().exists(w));
  EXPECT_EQ(tcl()("wm", "title", w), "作业提交设置");
  EXPECT_EQ(tcl()("wm", "resizable", w), "0 0");
  // No settings file exists yet, so the values from here on are the window's defaults. Gray text
  // marks a default that has not been typed or stored.
  EXPECT_EQ(tcl().get_var(h.submit_mode_var), "single_file");
  EXPECT_EQ(tcl()(h.storage_path_label, "cget", "-text"), "");
  EXPECT_EQ(tcl()(h.classroom_name_entry, "get"), "J2");
  EXPECT_EQ(tcl()(h.classroom_name_entry, "cget", "-fg"), "gray");
  EXPECT_EQ(tcl()(h.size_limit_entry, "get"), "10");
  EXPECT_EQ(tcl().get_var(h.force_rename_check), "1");
  EXPECT_EQ(tcl()(h.settings_frame + ".force_rename", "cget", "-state"), "disabled");
  invoke(a().set_homework_dir_btn);  // the same window comes forward
  EXPECT_EQ(h.homework_settings_window, w);

  // Nothing is saved without a folder, or with a size that is no positive number.
  invoke(h.save_button);
  EXPECT_EQ(last_box(), "提示:请先选择存储目录");
  invoke(h.settings_frame + ".open");
  EXPECT_EQ(last_box(), "提示:请先选择存储目录");
  // The folder name contains a space, so the path has to pass through Tcl as a single word to come
  // back unchanged in the label, the file and the opener.
  const fs::path storage = dir / "作业 目录";
  fs::create_directories(storage);
  choose(h.settings_frame + ".select", storage.string());
  EXPECT_EQ(tcl()(h.storage_path_label, "cget", "-text"), storage.string());
  // Calls the focus handler directly, without needing real keyboard focus. It empties the entry
  // that still shows the default 10, so typing does not continue that text.
  h.on_size_limit_focus_in();
  EXPECT_EQ(tcl()(h.size_limit_entry, "get"), "");
  set(h.size_limit_entry, "abc");
  invoke(h.save_button);
  EXPECT_EQ(last_box(), "提示:限制大小须为大于0的数字（单位MB）");
  // The refusal comes before any writing: a rejected size must not leave a partly filled settings
  // file behind.
  EXPECT_FALSE(fs::exists(config() / "homework_submit.ini"));
  set(h.size_limit_entry, "7.5");
  tcl().set_var(h.voice_enabled_var, 1);
  tcl().set_var(h.submit_mode_var, "folder");
  invoke(h.save_button);
  EXPECT_EQ(last_box(), "成功:设置已保存");
  // Compared byte for byte, so the key order, the CRLF line ends, the True/False spelling and the
  // closing blank line are all fixed. The untouched default J2 is written too. The reply to
  // students carries the same values as JSON, with lower-case booleans and 7.5 as a number.
  EXPECT_EQ(read_text(config() / "homework_submit.ini"),
            "[HomeworkSubmitSettings]\r\nsubmit_mode = folder\r\nstorage_path = " + storage.string() +
                "\r\nclassroom_name_enabled = False\r\nclassroom_name = J2\r\ntime_enabled = False\r\nip_enabled = False\r\n"
                "force_rename = True\r\nsize_limit_enabled = False\r\nsize_limit = 7.5\r\nvoice_enabled = True\r\n\r\n");
  // The students' reply is the file's.
  EXPECT_EQ(homework::homework_settings_reply(a().program_folder()),
            "{\"submit_mode\": \"folder\", \"storage_path\": \"" + storage.string() +
                "\", \"classroom_name_enabled\": false, \"classroom_name\": \"J2\", \"time_enabled\": false, "
                "\"ip_enabled\": false, \"force_rename\": true, \"size_limit_enabled\": false, \"size_limit\": 7.5, "
                "\"voice_enabled\": true}");
  // Replacing the opener records the path it is given and keeps the test from starting a file
  // manager. Returning true reports success.
  std::string opened;
  h.folder_opener = [&](const std::string& p, std::string*) {
    opened = p;
    return true;
  };
  invoke(h.settings_frame + ".open");
  EXPECT_EQ(opened, storage.string());

  // Closed and opened again: what is stored, "7.5" included.
  tcl()(tcl()("wm", "protocol", w, "WM_DELETE_WINDOW"));
  // An empty path is how the object says that no settings window is open. The next press therefore
  // has to build a new window and fill it from the file.
  EXPECT_TRUE(h.homework_settings_window.empty());
  invoke(a().set_homework_dir_btn);
  EXPECT_EQ(tcl().get_var(h.submit_mode_var), "folder");
  EXPECT_EQ(tcl()(h.size_limit_entry, "get"), "7.5");
  // Black where the default was gray: a stored size is shown as the teacher's own value.
  EXPECT_EQ(tcl()(h.size_limit_entry, "cget", "-fg"), "black");
  EXPECT_EQ(tcl().get_var(h.voice_enabled_var), "1");
  // The path stays in the settings when its folder disappears, so the open button has to look at
  // the disk and report the missing folder.
  fs::remove_all(storage);
  invoke(h.settings_frame + ".open");
  EXPECT_EQ(last_box(), "错误:存储目录不存在：" + storage.string());
}

TEST_F(HomeworkApp, TheGradeWindowFromFileChoiceToTheFinalBox) {
  make_app();
  homework::Homework& h = hw();
  const fs::path folder = dir / "作业";
  fs::create_directories(folder / "其他");
  // 张三丰 is not in the workbook, but his name contains 张三. If his file were matched by containment,
  // 张三 could be given C or be reported as ambiguous instead of getting A.
  for (const char* f : {"01_张三(A).docx", "02_李四(B).docx", "04_张三丰(C).docx"}) write_text(folder / f, "x");
  const fs::path book = dir / "登记.xlsx";
  {
    lxw_workbook* wb = workbook_new(book.c_str());
    // This sheet has a heading and no student rows. The sheet list below must leave it out and
    // select 成绩 by itself.
    lxw_worksheet* empty = workbook_add_worksheet(wb, "空表");
    worksheet_write_string(empty, 0, 0, "只有表头", nullptr);
    lxw_worksheet* ws = workbook_add_worksheet(wb, "成绩");
    const char* rows[][2] = {{"姓名", "成绩"}, {"张三", ""}, {"李四", "旧"}, {"王五", ""}};
    // Empty strings are skipped, so those cells are absent from the sheet. The write later has to
    // create the grade cell for 张三, while the one for 李四 already holds 旧.
    for (int r = 0; r < 4; ++r)
      for (int c = 0; c < 2; ++c)
        if (*rows[r][c]) worksheet_write_string(ws, r, c, rows[r][c], nullptr);
    ASSERT_EQ(workbook_close(wb), LXW_NO_ERROR);
  }
  invoke(a().grade_registration_btn);
  const std::string w = h.grade_registration_window;
  ASSERT_TRUE(tcl().exists(w));
  EXPECT_EQ(tcl()("wm", "title", w), "成绩登记");
  EXPECT_EQ(tcl()(h.entry_from, "get"), "-1");
  EXPECT_EQ(tcl()(h.entry_to, "cget", "-fg"), "gray");
  h.show_grade_help();  // the help picture, at its own size
  ASSERT_TRUE(tcl().exists(h.help_win));
  EXPECT_EQ(tcl()("image", "width", h.help_image) + "x" + tcl()("image", "height", h.help_image), "760x440");
  EXPECT_EQ(tcl()("bind", h.help_win + ".img", "<Button-1>").empty(), false);
  h.close_help();
  EXPECT_FALSE(tcl().exists(h.help_win));
  // The two column fields are what is missing here. The position fields keep their gray defaults
  // to the end of the test, and the later write succeeds with them.
  invoke(h.btn_write);
  EXPECT_EQ(last_box(), "提示:请先填写“成绩倒数从第”、“字符到”、“学生姓名在”、“Excel表第”四个输入框的内容！");

  choose(h.btn_select_dir, folder.string());
  EXPECT_EQ(tcl()(h.label_left, "cget", "-text"), folder.string());
  std::vector<std::string> rows;
  for (auto& id : tcl().call_list({h.left_tree, "children", ""})) rows.push_back(tcl()(h.left_tree, "item", id, "-text"));
  EXPECT_EQ(rows, (std::vector<std::string>{"01_张三(A).docx", "02_李四(B).docx", "04_张三丰(C).docx", "[文件夹] 其他"}));
  choose(h.btn_select_excel, book.string());
  EXPECT_EQ(tcl().call_list({h.combo, "cget", "-values"}), std::vector<std::string>{"成绩"});
  EXPECT_EQ(tcl().get_var(h.combo_var), "成绩");
  auto sheet_rows = tcl().call_list({h.right_tree, "children", ""});
  ASSERT_EQ(sheet_rows.size(), 3u);
  EXPECT_EQ(tcl().call_list({h.right_tree, "item", sheet_rows[1], "-values"}), (std::vector<std::string>{"李四", "旧"}));

  // The column fields take at most two letters; the positions stay as typed.
  EXPECT_FALSE(h.validate_column_char("ABC"));
  EXPECT_FALSE(h.validate_column_char("1"));
  tcl()(h.entry_student_name_col, "insert", "end", "a");
  tcl()(h.entry_col, "insert", "end", "b");
  // Inserting from a script goes through the entry's validation as well: "b7" is refused as a
  // whole and "b" remains.
  tcl()(h.entry_col, "insert", "end", "7");
  EXPECT_EQ(tcl()(h.entry_col, "get"), "b");
  invoke(h.btn_write);
  // The columns were entered as small letters and the box names column B, so case does not matter.
  // Two rows are written, 张三 and 李四; 王五 has no file and keeps an empty grade.
  EXPECT_EQ(last_box(), "完成:共写入2条数据到Excel表格的B列。");
  EXPECT_EQ(homework::grade_folders(dir / "program"), std::vector<fs::path>{dir.path()});  // swept at the next start
  EXPECT_EQ(tcl()(h.btn_write, "cget", "-text"), "完成");
  // Row ids are fetched again because the write refreshes the table, and ids taken before it may
  // no longer be valid.
  sheet_rows = tcl().call_list({h.right_tree, "children", ""});
  EXPECT_EQ(tcl().call_list({h.right_tree, "item", sheet_rows[0], "-values"}), (std::vector<std::string>{"张三", "A"}));
  EXPECT_EQ(tcl().call_list({h.right_tree, "item", sheet_rows[1], "-values"}), (std::vector<std::string>{"李四", "B"}));
  invoke(h.btn_write);  // "完成" closes the window
  EXPECT_FALSE(tcl().exists(w));
  EXPECT_TRUE(h.grade_registration_window.empty());
}

TEST_F(HomeworkApp, WhatAKilledUploadAndAKilledGradeWriteLeftIsGoneAtTheNextStart) {
  const fs::path storage = dir / "作业";
  fs::create_directories(config());
  write_text(config() / "homework_submit.ini", "[HomeworkSubmitSettings]\nstorage_path = " + storage.string() + "\n");
  const fs::path same_name = storage / "同名_127.0.0.2";
  fs::create_directories(same_name / "作业夹");
  // The storage folder as an upload marks it: its temporaries are named as the console's own.
  platform::keep_foreign_names(storage);
  // In each folder the young one first: a killed write's own sweep would take an old one.
  const auto young = testsupport::leave_killed_write(storage / "03_学生3.docx", 30);
  // Left with the default age, old enough to be removed, unlike the young one before it, which
  // might still belong to a write in progress.
  const auto partial = testsupport::leave_killed_write(storage / "02_学生2.docx");
  const auto in_subfolder = testsupport::leave_killed_write(same_name / "02_学生2.docx");
  // Two levels below the storage folder. The clean-up covers the folder itself and its 同名_
  // subfolders but goes no deeper, so this one has to survive.
  const auto two_down = testsupport::leave_killed_write(same_name / "作业夹" / "a.txt");
  // Files a student sent under names that look like temporaries are homework.
  for (const fs::path& p : {storage / ".报告.docx.tmp.abc123", same_name / ".x.tmp.Zz9x8Q"}) {
    write_text(p, "sent");
    // Aged like a real leftover, so that only the form of the name, and not a recent date, can be
    // what keeps these files.
    testsupport::age_file(p, 600);
  }
  // A grade write-back killed inside the zip library: its temporary and the library's own.
  const fs::path books = dir / "成绩";
  fs::create_directories(books);
  write_text(books / "登记表.xlsx", "the workbook");
  // The homework settings do not mention the workbook's folder. This record is what leads the next
  // start to it; without it the two temporaries there would stay.
  homework::remember_grade_folder(dir / "program", books);
  const auto outer = testsupport::leave_killed_write(books / "登记表.xlsx");
  fs::path nested = outer;
  // Appends to the file name without a separator, so the second temporary lies beside the first
  // and carries its full name plus another suffix.
  nested += ".Zz9x8Q";
  write_text(nested, "half a package");
  testsupport::age_file(nested, 600);

  // Everything above had to be on disk first, because the clean-up runs as the console starts.
  make_app();
  EXPECT_FALSE(fs::exists(partial));
  EXPECT_FALSE(fs::exists(in_subfolder));
  EXPECT_FALSE(fs::exists(outer));
  EXPECT_FALSE(fs::exists(nested));
  EXPECT_TRUE(fs::exists(young));
  EXPECT_TRUE(fs::exists(two_down));
  EXPECT_EQ(read_text(storage / ".报告.docx.tmp.abc123"), "sent");
  EXPECT_EQ(read_text(same_name / ".x.tmp.Zz9x8Q"), "sent");
  // Only the name is examined, so this also works for files already removed. It shows that the
  // leftovers carried the console's mark, which the two student files kept above lack.
  for (const fs::path& p : {partial, in_subfolder, young}) EXPECT_TRUE(platform::is_marked_temp_name(p.filename().string())) << p;
  EXPECT_EQ(read_text(books / "登记表.xlsx"), "the workbook");
}
