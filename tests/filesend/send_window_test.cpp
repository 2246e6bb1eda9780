// The send-file window, its settings file and the sends it starts, through Tk, against fake
// student machines on 127.0.0.x.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <zip.h>

#include "support/ports.h"
#include "filesend/filesend.h"
#include "filesend/send_settings.h"
#include "peers/fake_student.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"

namespace fs = std::filesystem;
using peers::FakeStudent;

namespace {

// Index i ties everything together: students[i] listens on 127.0.0.(2 + i), sits at seat 05 + i
// and has roster row i. A test calls start() first, because f() and the helpers built on it need
// the application that start() makes. Rows added later with add_student come after these and have
// no fake machine of their own.
class SendWindow : public testsupport::AppTest {
 protected:
  // The application with `n` fake students on 127.0.0.2 ... listening on one file port; the
  // roster gives student i the seat 05 + i at its address.
  void start(int n) {
    std::vector<std::string> ips;
    for (int i = 0; i < n; ++i) ips.push_back(peers::loopback(2 + i));
    // The students share one port number, each at its own address, so the port is chosen before
    // the first of them listens and is handed to the application afterwards. With no students it
    // stays 0.
    port = ips.empty() ? 0 : testsupport::held_port();
    for (auto& ip : ips) {
      students.push_back(std::make_unique<FakeStudent>(ip));
      ASSERT_TRUE(students.back()->listen_file_transfer(port));
    }
    make_app([this](shell::AppOptions& o) { o.file_transfer_port = port; });
    auto& fs_ = *a().filesend;
    // Pauses go to zero and reply waits to 2 s, so a student that refuses or stays silent costs a
    // test seconds at most. They are set before a window is opened, so each send starts with them;
    // a test that needs a longer wait changes it after start().
    fs_.timings.exchange.retry_delay_s = 0;
    fs_.timings.exchange.unreachable_note_s = 0;
    fs_.timings.exchange.first_reply_s = 2;
    fs_.timings.exchange.final_reply_s = 2;
    fs_.timings.final_display_s = 0;
    fs_.timings.complete_delay_ms = 10;
    fs_.timings.close_after_ms = 10;
    filesend::ArchiveLink link = filesend::ArchiveLink::from_constants(port);
    link.retry_pause_s = 0;
    link.ready_first_s = 2;
    link.final_s = 10;
    // The link is built from the port, shortened and then stored as a whole. The archives get a
    // folder inside the test's own directory, which lets a test check afterwards that nothing was
    // left in it.
    fs_.archive_link = link;
    fs::create_directories(dir / "archives");
    fs_.archive_temp_parent = dir / "archives";
    // A fixed answer replaces the measurement, so what a send decides from it does not change with
    // the load of the machine that runs the tests.
    fs_.bandwidth_probe = [] { return 1000; };
    for (int i = 0; i < n; ++i) add_student(ips[static_cast<std::size_t>(i)], seat(i), "学生" + std::to_string(i), true);
  }
  // Two digits with a leading zero, as the roster and the seat map write them: 0 gives "05", 1
  // gives "06" and 5 gives "10".
  static std::string seat(int i) {
    char b[8];
    std::snprintf(b, sizeof b, "%02d", 5 + i);
    return b;
  }
  // The online state is kept by address, not by row: adding a second row with a known address
  // overwrites that machine's state. The map is written under status_mutex, the lock that guards
  // it.
  void add_student(const std::string& ip, const std::string& seat_no, const std::string& name, bool online) {
    auto row = std::make_shared<roster::StudentInfoRecord>();
    row->set("座位号", seat_no);
    row->set("学生机IP", ip);
    row->set("姓名", name);
    a().roster->student_info.push_back(row);
    std::lock_guard<std::mutex> lk(a().studentlink->status_mutex);
    a().studentlink->computer_connectivity_status[ip] = online;
  }
  filesend::FileSend& f() { return *a().filesend; }
  // Goes through the main window's button, so its command and state are tested too. Tk ignores
  // invoke on a disabled button: a test that opens the window again has to see the button back at
  // "normal" first.
  void open_window() {
    tcl()(a().send_file_btn, "invoke");
    tcl().update();
  }
  // The path is queued before the click, because the command asks for it while it runs.
  void choose(const std::string& button, const fs::path& path) {
    scripted_answers.push_back(path.string());
    tcl()(button, "invoke");
  }
  // Two separate edits, each passing through the field's validation. When the inserted text is
  // refused, the field stays empty and does not get its former value back.
  void set_text(const std::string& widget, const std::string& text) {
    tcl()(widget, "delete", 0, "end");
    tcl()(widget, "insert", 0, text);
  }
  // Asks Tk for the command bound to the close box and runs it, as a window manager's close
  // request would. Destroying the window directly would bypass that handler and the saving of the
  // settings.
  void close_window() { tcl().eval_script(("eval [wm protocol " + f().send_window + " WM_DELETE_WINDOW]").c_str()); }
  bool dialog_shown(const std::string& title) {
    for (auto& d : dialogs)
      if (d.title == title) return true;
    return false;
  }
  // Searches from the newest dialog back, since a title such as 错误 can come up several times in
  // one test. The result points into dialogs, so use it before the list changes.
  const tk::DialogRequest* last(const std::string& title) {
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it)
      if (it->title == title) return &*it;
    return nullptr;
  }
  // A missing dialog gives a readable text instead of a null pointer, so a failed comparison
  // prints which title never appeared.
  std::string message_of(const std::string& title) {
    auto* d = last(title);
    return d ? d->message : "<no dialog " + title + ">";
  }
  // A seat without an entry on the map counts as unmarked.
  bool marked(const std::string& seat_id) {
    auto* items = a().seatmap->computer_texts.get(seat_id);
    return items && items->send_mark.has_value();
  }
  std::string button_state() { return tcl()(a().send_file_btn, "cget", "-state"); }
  // Waits for n items but returns all that have come, and does not report a timeout. Callers
  // therefore check the size themselves, which catches both missing and surplus items.
  std::vector<FakeStudent::FileItem> received(std::size_t i, std::size_t n) {
    students[i]->wait_file_items(n, 10);
    return students[i]->file_items();
  }

  int port = 0;
  std::vector<std::unique_ptr<FakeStudent>> students;
};

}  // namespace

// start(0) leaves the roster empty, which is why the folder and file buttons are expected to be
// disabled in both transfer types.
TEST_F(SendWindow, FieldsValidationAndTransferType) {
  start(0);
  open_window();
  ASSERT_TRUE(f().send_window_open());
  EXPECT_EQ(tcl()("wm", "title", f().send_window), "发送文件");
  EXPECT_EQ(button_state(), "disabled");
  EXPECT_EQ(tcl()(f().btn_send, "cget", "-text"), "发送");
  EXPECT_EQ(tcl()(f().folder_btn, "cget", "-state"), "disabled");  // no roster
  std::vector<std::string> values;
  for (auto* w : {&f().student_id_from, &f().student_id_to, &f().seat_id_from, &f().seat_id_to, &f().special_char_from,
                  &f().special_char_to})
    values.push_back(tcl()(*w, "get"));
  EXPECT_EQ(values, (std::vector<std::string>{"0", "0", "0", "0", "-100", "-30"}));

  struct Edit {
    std::string* widget;
    std::string text;
    std::string shown;
  };
  // set_text empties the field first, so a refused text shows as "". The number fields take 100
  // but neither 101 nor a lone minus; the special character fields take the lone minus, needed
  // while typing a negative number, but refuse 0. Blanks around a number are kept as typed.
  const Edit edits[] = {
      {&f().student_id_from, "-", ""},      {&f().student_id_from, "101", ""}, {&f().student_id_from, "100", "100"},
      {&f().student_id_from, "0", "0"},     {&f().special_char_to, "-50", "-50"}, {&f().special_char_from, "0", ""},
      {&f().special_char_from, "-", "-"},   {&f().seat_id_to, "abc", ""},      {&f().seat_id_to, " 7 ", " 7 "},
  };
  for (auto& e : edits) {
    set_text(*e.widget, e.text);
    EXPECT_EQ(tcl()(*e.widget, "get"), e.shown) << e.text;
  }

  // The option is switched on before the change to broadcast, so that the change has something to
  // reset. Going back to end_to_end enables the box again but leaves the option at 0: the earlier
  // choice is not restored.
  tcl().set_var(filesend::FileSend::remove_student_id, 1);
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  EXPECT_EQ(tcl()(f().seat_id_from, "cget", "-state"), "disabled");
  EXPECT_EQ(tcl().get_var(filesend::FileSend::remove_student_id), "0");
  EXPECT_EQ(tcl()(f().btn_select_file, "cget", "-state"), "disabled");  // still no roster
  EXPECT_EQ(tcl()(f().send_window + ".rmid", "cget", "-state"), "disabled");
  tcl().set_var(filesend::FileSend::transfer_type, "end_to_end");
  EXPECT_EQ(tcl()(f().seat_id_from, "cget", "-state"), "normal");
  EXPECT_EQ(tcl()(f().send_window + ".rmid", "cget", "-state"), "normal");
  EXPECT_EQ(tcl().get_var(filesend::FileSend::remove_student_id), "0");

  // A second request raises the open window; the seat menu's single mode stays set.
  const std::string w = f().send_window;
  f().single_send_target_ip = "10.0.0.9";
  f().send_file_window(true);
  EXPECT_EQ(f().send_window, w);
  EXPECT_EQ(tcl()(f().btn_send, "cget", "-text"), "发送");
}

TEST_F(SendWindow, SettingsSurviveTheWindow) {
  start(0);
  const fs::path ini = dir / "program" / "config" / "send_file.ini";
  // The whole folder goes, not just the file, so saving has to create both.
  fs::remove_all(ini.parent_path());
  open_window();
  set_text(f().student_id_from, "1");
  set_text(f().student_id_to, "8");
  // An emptied field is a stored value of its own: it is written as a key with nothing after it
  // and comes back empty, whereas a missing key comes back as "0".
  set_text(f().seat_id_from, "");
  set_text(f().seat_id_to, "2");
  set_text(f().special_char_from, "-3");
  set_text(f().dest_text, "D:\\作业\\50%");
  tcl().set_var(filesend::FileSend::remove_special_chars, 1);
  // Single mode is set by hand to show that closing the window drops both the mode and its target,
  // so the next window does not inherit them.
  f().single_send_target_ip = "10.0.0.9";
  f().single_send_mode = true;
  close_window();
  EXPECT_TRUE(dialog_shown("提示"));
  EXPECT_EQ(message_of("提示"), "设置已保存");
  EXPECT_FALSE(f().send_window_open());
  EXPECT_FALSE(f().single_send_mode);
  EXPECT_FALSE(f().single_send_target_ip);
  EXPECT_EQ(button_state(), "normal");
  EXPECT_EQ(testsupport::read_text(ini),
            "[SendFileSettings]\r\nstudent_id_from = 1\r\nstudent_id_to = 8\r\nseat_id_from = \r\nseat_id_to = 2\r\n"
            "special_char_from = -3\r\nspecial_char_to = -30\r\ndestination_path = D:\\作业\\50%\r\n"
            "remove_student_id = False\r\nremove_special_chars = True\r\n\r\n");

  // What each file gives the next window: the six fields, the destination, the two options.
  using Fields = std::vector<std::string>;
  struct Case {
    std::string file;  // empty: the file just written
    Fields fields;
  };
  // In the second file, 5 is refused by special_char_from and 150 by seat_id_to, so both show
  // empty. special_char_to is missing and takes "0", which its own validation refuses, so it ends
  // up empty as well, while the other missing number fields show "0".
  const Case cases[] = {
      {"", {"1", "8", "", "2", "-3", "-30", "D:\\作业\\50%", "0", "1"}},
      // Stored values pass the fields' validation; missing keys take "0"; keys in any case.
      {"[SendFileSettings]\nSPECIAL_CHAR_FROM = 5\nseat_id_to = 150\nremove_student_id = TRUE\n",
       {"0", "0", "0", "", "", "", "", "1", "0"}},
      // A section name in other letter case is not ours; a file that does not parse changes nothing.
      {"[sendfilesettings]\nstudent_id_from = 7\n", {"0", "0", "0", "0", "-100", "-30", "", "0", "0"}},
      {"stray text\n", {"0", "0", "0", "0", "-100", "-30", "", "0", "0"}},
  };
  for (const auto& c : cases) {
    if (!c.file.empty()) testsupport::write_text(ini, c.file);
    f().send_file_window();
    Fields got;
    for (auto* w : {&f().student_id_from, &f().student_id_to, &f().seat_id_from, &f().seat_id_to,
                    &f().special_char_from, &f().special_char_to, &f().dest_text})
      got.push_back(tcl()(*w, "get"));
    got.push_back(tcl().get_var(filesend::FileSend::remove_student_id));
    got.push_back(tcl().get_var(filesend::FileSend::remove_special_chars));
    EXPECT_EQ(got, c.fields) << c.file;
    EXPECT_EQ(tcl().get_var(filesend::FileSend::transfer_type), "end_to_end");
    tcl()("destroy", f().send_window);  // not the close box: the file stays as written
  }
}

TEST_F(SendWindow, HelpPicture) {
  start(0);
  open_window();
  tcl()("event", "generate", f().help_label, "<Button-1>");
  tcl().update();
  ASSERT_TRUE(tcl().exists(f().help_window));
  EXPECT_EQ(tcl()("wm", "title", f().help_window), "发送文件说明");
  EXPECT_EQ(tcl()("image", "width", f().help_image), "760");
  tcl()("event", "generate", f().help_window + ".img", "<Button-1>");
  tcl().update();
  EXPECT_FALSE(tcl().exists(f().help_window));
  // The picture is removed once the first help window is gone, so the next click has to look for
  // the file again and report it missing.
  fs::remove(dir / "program" / "img" / "fswj.png");
  tcl()("event", "generate", f().help_label, "<Button-1>");
  ASSERT_TRUE(last("提示"));
  EXPECT_TRUE(message_of("提示").starts_with("未找到说明图片文件："));
}

// Each click on send gets one step further: no source, then no destination, then a source of the
// wrong kind. The file is chosen under broadcast, where it is valid, and becomes invalid when the
// type changes to end_to_end, which wants a folder. A refusal leaves the window open and reaches
// no student.
TEST_F(SendWindow, RefusedInputs) {
  start(1);
  open_window();
  tcl()(f().btn_send, "invoke");
  EXPECT_EQ(message_of("错误"), "请选择有效的源路径");
  testsupport::write_text(dir / "a.txt", "a");
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  choose(f().btn_select_file, dir / "a.txt");
  EXPECT_EQ(tcl()(f().folder_label, "cget", "-text"), (dir / "a.txt").string());
  EXPECT_EQ(tcl().call_list({f().send_tree, "children", ""}).size(), 1u);
  tcl()(f().btn_send, "invoke");
  EXPECT_EQ(message_of("错误"), "请选择发送到学生机的位置");
  set_text(f().dest_text, "D:/");
  tcl().set_var(filesend::FileSend::transfer_type, "end_to_end");
  tcl()(f().btn_send, "invoke");
  EXPECT_EQ(message_of("错误"), "请选择有效的源文件夹路径");
  EXPECT_TRUE(f().send_window_open());
  EXPECT_EQ(students[0]->file_connections(), 0);
}

// Seat 20 is offline and is left out of the counts altogether: the summary says 2 succeeded and 0
// failed, although the roster has three rows.
TEST_F(SendWindow, OneFileToEveryOnlineMachine) {
  start(2);
  add_student(peers::loopback(9), "20", "离线", false);
  testsupport::write_text(dir / "讲义.pdf", std::string(9000, 'p'));
  open_window();
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  choose(f().btn_select_file, dir / "讲义.pdf");
  set_text(f().dest_text, "D:/资料");
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(wait_until([&] { return last("传输完成") != nullptr; }, 20000));
  EXPECT_EQ(message_of("传输完成"), "文件传输完成！\n成功: 2 个\n失败: 0 个");
  for (std::size_t i = 0; i < 2; ++i) {
    auto got = received(i, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, std::string(9000, 'p'));
  }
  EXPECT_TRUE(marked("05"));
  EXPECT_TRUE(marked("06"));
  EXPECT_FALSE(marked("20"));
  EXPECT_FALSE(f().send_window_open());
  EXPECT_FALSE(tcl().exists(f().progress.window));
  EXPECT_EQ(button_state(), "normal");
  // The edits of a send are not written back: the window was closed by the send.
  EXPECT_FALSE(fs::exists(dir / "program" / "config" / "send_file.ini"));
}

// The seat range is entered backwards, 2 to 1, and still finds 05 and 06. Positions 3 to 10 of
// 05A1B2C3D4张三(改) are A1B2C3D4; with both options on, the seat digits and the bracketed part go
// too, which leaves 张三.docx. The file for 99 belongs to no roster seat and is not counted as a
// failure.
TEST_F(SendWindow, EndToEndBySeatWithRewrittenNames) {
  start(2);
  const fs::path cls = dir / "班级";
  fs::create_directories(cls / "06A1B2C3D4李四" / "图");
  testsupport::write_text(cls / "05A1B2C3D4张三(改).docx", "zs");
  testsupport::write_text(cls / "06A1B2C3D4李四" / "图" / "x.png", "x");
  testsupport::write_text(cls / "99无人.docx", "n");
  // Student 1's row has this column with an empty value and student 0's row lacks it; both must
  // still be matched by seat.
  a().roster->student_info[1]->set("换座原因", "");
  open_window();
  choose(f().folder_btn, cls);
  set_text(f().seat_id_from, "2");
  set_text(f().seat_id_to, "1");
  set_text(f().student_id_from, "3");
  set_text(f().student_id_to, "10");
  set_text(f().dest_text, "D:/作业");
  tcl().set_var(filesend::FileSend::remove_student_id, 1);
  tcl().set_var(filesend::FileSend::remove_special_chars, 1);
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(wait_until([&] { return last("传输完成") != nullptr; }, 20000));
  EXPECT_EQ(message_of("传输完成"), "文件传输完成！\n成功: 2 个\n失败: 0 个");
  auto first = received(0, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].meta, R"({"file_name": "\u5f20\u4e09.docx", "file_size": 2, "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  auto second = received(1, 4);
  ASSERT_EQ(second.size(), 4u);
  // The folder is announced before its subfolder, and the subfolder's dest_path already holds the
  // rewritten name 李四. The destination typed as D:/作业 travels with backslashes and one at its end.
  EXPECT_EQ(second[1].meta, R"({"dir_name": "\u674e\u56db", "dest_path": "D:\\\u4f5c\u4e1a\\"})");
  EXPECT_EQ(second[2].meta, R"({"dir_name": "\u56fe", "dest_path": "D:\\\u4f5c\u4e1a\\\u674e\u56db"})");
  EXPECT_TRUE(marked("05"));
  EXPECT_TRUE(marked("06"));
  EXPECT_EQ(button_state(), "normal");
}

// The summary counts the files here, not the machines: 05a.txt and 06a.txt arrive, 06b.txt is
// refused, giving 2 and 1. Seat 06 gets no mark although one of its files arrived, because a mark
// stands for a machine whose files all went through.
TEST_F(SendWindow, EndToEndOneMachineFails) {
  start(2);
  FakeStudent::FileScript refuse;
  refuse.refuse_files = {"06b.txt"};
  students[1]->set_file_script(refuse);
  const fs::path cls = dir / "班级";
  for (const char* n : {"05a.txt", "06a.txt", "06b.txt"}) testsupport::write_text(cls / n, n);
  open_window();
  choose(f().folder_btn, cls);
  set_text(f().seat_id_from, "1");
  set_text(f().seat_id_to, "2");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(wait_until([&] { return last("传输完成") != nullptr; }, 20000));
  EXPECT_EQ(message_of("传输完成"), "文件传输完成！\n成功: 2 个\n失败: 1 个");
  EXPECT_TRUE(marked("05"));
  EXPECT_FALSE(marked("06"));
  // The summary can show before the button is enabled again, and a click on a disabled button
  // would open nothing.
  ASSERT_TRUE(wait_until([&] { return button_state() == "normal"; }, 5000));

  open_window();  // the window's starting range 0..0 matches nothing
  choose(f().folder_btn, cls);
  set_text(f().seat_id_from, "0");
  set_text(f().seat_id_to, "0");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");
  EXPECT_EQ(message_of("提示"), "未找到符合端对端发送条件的设备,请检查座位号字符范围设置和源目录内容");
  EXPECT_EQ(button_state(), "normal");
}

// The same folder goes to one machine in both types: end_to_end picks the file whose name carries
// seat 06, broadcast packs the folder into an archive. Student 0 must receive nothing, even though
// a file for seat 05 lies in the folder.
TEST_F(SendWindow, FolderToOneMachineBothWays) {
  start(2);
  const fs::path cls = dir / "班级";
  testsupport::write_text(cls / "06作业.txt", "six");
  testsupport::write_text(cls / "05作业.txt", "five");
  for (const char* type : {"end_to_end", "broadcast"}) {
    // Without this the second pass would find the first pass's success dialog and stop waiting at
    // once.
    dialogs.clear();
    // The target and the mode are set before the window opens, and again in each pass, because a
    // finished send ends single mode.
    f().single_send_target_ip = students[1]->ip();
    f().single_send_target_computer_id = "06";
    f().single_send_mode = true;
    f().send_file_window(true);
    EXPECT_EQ(tcl()(f().btn_send, "cget", "-text"), "单独发送");
    choose(f().folder_btn, cls);
    set_text(f().seat_id_from, "1");
    set_text(f().seat_id_to, "2");
    set_text(f().dest_text, "D:/收");
    tcl().set_var(filesend::FileSend::transfer_type, type);
    tcl()(f().btn_send, "invoke");
    // The failure titles end the wait too, so a failed send is reported at once and not after 20
    // s.
    ASSERT_TRUE(wait_until([&] { return last("发送成功") || last("发送失败") || last("错误"); }, 20000)) << type;
    ASSERT_TRUE(last("发送成功")) << type;
    EXPECT_EQ(message_of("发送成功"), "对IP地址为" + students[1]->ip() + "的学生学生1发送文件夹成功");
    EXPECT_FALSE(f().single_send_mode);
    EXPECT_EQ(button_state(), "normal");
    EXPECT_TRUE(marked("06"));
    // The first pass's mark is removed so that the second has to draw its own.
    a().filesend->_clear_send_success_marks();
  }
  auto got = received(1, 2);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].command, "SEND_FILE");
  EXPECT_EQ(got[0].data, "six");
  EXPECT_EQ(got[1].command, "SEND_ARCHIVE");
  EXPECT_TRUE(students[0]->file_items().empty());
  f().join_workers();
}

// The folder holds a file for seat 09 only, so nothing fits the target 05. This failure must end
// single mode and free the button just as a success does.
TEST_F(SendWindow, FolderToOneMachineWithoutAMatch) {
  start(1);
  const fs::path cls = dir / "班级";
  testsupport::write_text(cls / "09作业.txt", "x");
  f().single_send_target_ip = students[0]->ip();
  f().single_send_target_computer_id = "05";
  f().single_send_mode = true;
  f().send_file_window(true);
  choose(f().folder_btn, cls);
  set_text(f().seat_id_from, "1");
  set_text(f().seat_id_to, "2");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(wait_until([&] { return last("错误") != nullptr; }, 10000));
  EXPECT_EQ(message_of("错误"), "未找到学生机05（座位号05）匹配的文件");
  EXPECT_FALSE(f().single_send_mode);
  EXPECT_EQ(button_state(), "normal");
}

// Four machines answer in four ways: plainly, with archive version 1, with one failure before
// success, and busy throughout. The result is 3 successes and 2 failures, the second failure being
// the offline seat 30, which a folder sent to the whole class does count.
TEST_F(SendWindow, WholeClassArchiveInParallel) {
  start(4);
  add_student(peers::loopback(9), "30", "离线", false);
  FakeStudent::FileScript v1;
  v1.archive_version = 1;
  students[1]->set_file_script(v1);
  FakeStudent::FileScript once;
  once.archive_failures = 1;  // fails the first pass, takes the retry
  students[2]->set_file_script(once);
  FakeStudent::FileScript busy;
  busy.archive_ready = "BUSY";
  students[3]->set_file_script(busy);
  const fs::path src = dir / "课件";
  testsupport::write_text(src / "第一课.txt", std::string(3000000, 'k'));
  testsupport::write_text(src / "图" / "a.txt", "a");
  open_window();
  choose(f().folder_btn, src);
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  set_text(f().dest_text, "D:\\课件");
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(f().broadcast);
  EXPECT_EQ(tcl()("wm", "title", f().broadcast->window), "群发文件");
  ASSERT_TRUE(wait_until([&] { return last("群发完成") != nullptr; }, 60000));
  const std::string summary = message_of("群发完成");
  EXPECT_TRUE(summary.starts_with("传输完成：成功 3 台，失败 2 台\n归档 ")) << summary;
  EXPECT_NE(summary.find("（deflate）× 3 台"), std::string::npos) << summary;
  EXPECT_EQ(tcl().get_var(f().broadcast->percent_var), "总体进度：100.00%");
  EXPECT_TRUE(marked("05"));
  EXPECT_TRUE(marked("06"));
  EXPECT_TRUE(marked("07"));
  EXPECT_FALSE(marked("08"));
  EXPECT_EQ(button_state(), "normal");
  // Version 1 and the retried machine must end with the same confirmation as the plain one. The
  // last item is read because student 2 also holds its failed first attempt.
  for (std::size_t i = 0; i < 3; ++i) {
    auto got = students[i]->file_items();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back().answer, "ARCHIVE_OK\n") << i;
  }
  EXPECT_EQ(students[2]->file_items().size(), 2u);  // the retry pass
  EXPECT_EQ(students[3]->file_items().size(), 2u);  // tried in both passes
  // What arrived unpacks to the folder.
  const std::string bytes = students[0]->file_items().back().data;
  zip_error_t err;
  zip_error_init(&err);
  // The archive is read straight from memory. The 0 passed to zip_source_buffer_create leaves the
  // buffer with its owner, so bytes has to outlive za.
  zip_t* za = zip_open_from_source(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err), ZIP_RDONLY, &err);
  ASSERT_TRUE(za);
  EXPECT_GE(zip_name_locate(za, "课件/第一课.txt", 0), 0);
  EXPECT_GE(zip_name_locate(za, "课件/图/a.txt", 0), 0);
  zip_close(za);
  // The workers have to be finished before the folder is inspected, as the archive may still be
  // there while they run.
  f().join_workers();
  EXPECT_TRUE(fs::is_empty(dir / "archives"));  // the archive's folder is gone
  ASSERT_TRUE(wait_until([&] { return !tcl().exists(f().broadcast->window); }, 5000));
}

// The refusal comes from the click itself, so nothing is waited for, and no broadcast may have
// been created. The message counts the offline machines, here 2.
TEST_F(SendWindow, WholeClassRefusedWithoutOnlineMachines) {
  start(0);
  add_student(peers::loopback(9), "30", "离线", false);
  add_student(peers::loopback(10), "31", "离线", false);
  fs::create_directories(dir / "课件");
  open_window();
  choose(f().folder_btn, dir / "课件");
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");
  EXPECT_EQ(message_of("提示"), "没有在线学生机，无法发送文件。\n离线学生机数量: 2");
  EXPECT_EQ(button_state(), "normal");
  EXPECT_FALSE(f().broadcast);
}

TEST_F(SendWindow, NoSendHoldsTheWindow) {
  // The student holds its first reply until the test lets it go: the button's command has
  // returned by then and the console's timers go on meanwhile.
  start(1);
  // Replaces the 2 s from start(), so the held reply cannot time out while the test looks at the
  // timers.
  f().timings.exchange.first_reply_s = 600;
  FakeStudent::FileScript held;
  held.hold_first_reply = true;
  students[0]->set_file_script(held);
  testsupport::write_text(dir / "a.txt", "a");
  f().single_send_target_ip = students[0]->ip();
  f().single_send_target_computer_id = "05";
  f().single_send_mode = true;
  f().send_file_window(true);
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  choose(f().btn_select_file, dir / "a.txt");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");  // a send that waited for the student would never return here
  ASSERT_TRUE(wait_until([&] { return students[0]->first_replies_held() == 1; }, 20000));
  // Five beats of a 20 ms timer show that the event loop runs during the send. The reply is
  // checked to be still held afterwards; otherwise the beats could have come after the exchange
  // had ended.
  auto hb = heartbeat(20);
  ASSERT_TRUE(wait_until([&] { return hb->beats >= 5; }, 20000));
  EXPECT_EQ(students[0]->first_replies_held(), 1);
  EXPECT_EQ(last("发送成功"), nullptr);
  students[0]->release_first_replies();
  ASSERT_TRUE(wait_until([&] { return last("发送成功") != nullptr; }, 20000));
  EXPECT_EQ(message_of("发送成功"), "对IP地址为" + students[0]->ip() + "的学生学生0发送文件成功");
  EXPECT_TRUE(marked("05"));
  ASSERT_TRUE(wait_until([&] { return button_state() == "normal"; }, 5000));
  EXPECT_FALSE(f().single_send_mode);
  // Timers still pending are cancelled one by one, so that none fires while the application is
  // taken down.
  for (auto& id : tcl().call_list({"after", "info"})) tcl().try_call({"after", "cancel", id});
}

TEST_F(SendWindow, OneFileToTheClassOncePerMachineAndOnlyConfirmedMarks) {
  // Student 0 stands on two roster rows; student 1 takes the file and never confirms it.
  start(2);
  add_student(students[0]->ip(), "09", "学生0又一行", true);
  FakeStudent::FileScript silent;
  silent.final_reply = "";
  students[1]->set_file_script(silent);
  testsupport::write_text(dir / "讲义.pdf", "p");
  open_window();
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  choose(f().btn_select_file, dir / "讲义.pdf");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(wait_until([&] { return last("传输完成") != nullptr; }, 20000));
  // Three rows but two addresses give two outcomes. The machine that never confirms is neither a
  // success nor a failure: it has its own line with address and name, and its seat stays unmarked.
  EXPECT_EQ(message_of("传输完成"), "文件传输完成！\n成功: 1 个\n失败: 0 个\n未确认: 1 个（学生端未回复接收结果）: " +
                                       students[1]->ip() + "（学生1）");
  EXPECT_EQ(students[0]->file_items().size(), 1u);
  EXPECT_TRUE(marked("05"));
  EXPECT_FALSE(marked("06"));
}

// Positions 1 to 5 cover all of 05abc, so removing them would leave no name before .txt. The
// original name is then sent unchanged, seat digits included.
TEST_F(SendWindow, EndToEndKeepsANameThatRewritesToNothing) {
  start(1);
  const fs::path cls = dir / "班级";
  testsupport::write_text(cls / "05abc.txt", "x");
  open_window();
  choose(f().folder_btn, cls);
  set_text(f().seat_id_from, "1");
  set_text(f().seat_id_to, "2");
  set_text(f().student_id_from, "1");
  set_text(f().student_id_to, "5");
  set_text(f().dest_text, "D:/");
  tcl().set_var(filesend::FileSend::remove_student_id, 1);
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(wait_until([&] { return last("传输完成") != nullptr; }, 20000));
  auto got = received(0, 1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].meta, R"({"file_name": "05abc.txt", "file_size": 1, "dest_path": "D:\\"})");
}

TEST_F(SendWindow, SettingsSavedIsSaidOnlyAfterTheWrite) {
  start(0);
  fs::remove_all(dir / "program" / "config");
  // A plain file named config makes it impossible to create the folder, so the save fails on any
  // account, root included. The window must close and free the button all the same.
  testsupport::write_text(dir / "program" / "config", "a file where the folder should be");
  open_window();
  close_window();
  EXPECT_FALSE(dialog_shown("提示"));
  ASSERT_TRUE(last("错误"));
  EXPECT_TRUE(message_of("错误").starts_with("保存设置失败: ")) << message_of("错误");
  EXPECT_FALSE(f().send_window_open());
  EXPECT_EQ(button_state(), "normal");
}

TEST_F(SendWindow, WholeClassTransferCancelledByItsWindow) {
  // Three machines take the request and fall silent: closing the window ends every exchange at
  // once and brings the summary; an address on two rows is one machine.
  start(3);
  add_student(students[0]->ip(), "09", "重复", true);
  FakeStudent::FileScript silent;
  silent.stall = true;
  for (auto& s : students) s->set_file_script(silent);
  const fs::path src = dir / "课件";
  testsupport::write_text(src / "a.txt", "a");
  open_window();
  choose(f().folder_btn, src);
  tcl().set_var(filesend::FileSend::transfer_type, "broadcast");
  set_text(f().dest_text, "D:/");
  tcl()(f().btn_send, "invoke");
  ASSERT_TRUE(f().broadcast);
  // The window is closed only once each student has the request, so the cancel meets three
  // exchanges under way and not machines still waiting their turn.
  for (auto& s : students) ASSERT_TRUE(s->wait_file_items(1, 10));
  EXPECT_EQ(students[0]->file_connections(), 1);
  // The clock starts just before the close, so the 2 s cover the cancel and not the connecting or
  // packing before it.
  const auto t0 = std::chrono::steady_clock::now();
  tcl().eval_script(("eval [wm protocol " + f().broadcast->window + " WM_DELETE_WINDOW]").c_str());
  ASSERT_TRUE(wait_until([&] { return last("群发完成") != nullptr; }, 20000));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  // Four online rows give 3 failures, since seats 05 and 09 share one address.
  EXPECT_TRUE(message_of("群发完成").starts_with("传输已取消：成功 0 台，失败 3 台")) << message_of("群发完成");
  EXPECT_EQ(button_state(), "normal");
  for (auto& s : students) EXPECT_EQ(s->file_connections(), 1);  // no retry pass
  f().join_workers();
}
