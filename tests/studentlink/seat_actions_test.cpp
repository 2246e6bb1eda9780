// The seat map's per-seat actions reach the fake student machines byte for byte: the restart
// message, the per-seat sign-in command, and a teacher's seat change by dragging.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>

#include "homework/upload_fixture.h"
#include "link_fixture.h"
#include "shell/print.h"
#include "support/eventually.h"

using linktest::LinkTest;

namespace {

class SeatActionsTest : public LinkTest {
 protected:
  auto& tcl() { return a().interp(); }
  std::pair<double, double> centre(const std::string& seat) {
    auto c = tcl().call_list({a().seatmap->canvas, "coords", *a().seatmap->computer_rects.get(seat)});
    return {(std::stod(c[0]) + std::stod(c[2])) / 2, (std::stod(c[1]) + std::stod(c[3])) / 2};
  }
  void right_click(const std::string& seat) {
    auto [x, y] = centre(seat);
    const auto& canvas = a().seatmap->canvas;
    tcl()("event", "generate", canvas, "<ButtonPress-3>", "-x", x, "-y", y, "-rootx", x + 5, "-rooty", y + 50);
    tcl()("event", "generate", canvas, "<ButtonRelease-3>", "-x", x, "-y", y);
  }
  void choose(const std::string& menu, const std::string& label) {
    const int last = std::stoi(tcl()(menu, "index", "end"));
    for (int i = 0; i <= last; ++i)
      if (tcl()(menu, "entrycget", i, "-label") == label) {
        tcl()(menu, "invoke", i);
        return;
      }
    ADD_FAILURE() << "no entry " << label;
  }
  void drag(const std::string& from, const std::string& to) {
    auto [x0, y0] = centre(from);
    auto [x1, y1] = centre(to);
    const auto& canvas = a().seatmap->canvas;
    // On the name text of the seat (the middle of the box).
    tcl()("event", "generate", canvas, "<ButtonPress-1>", "-x", x0, "-y", y0, "-rootx", x0, "-rooty", y0);
    tcl()("event", "generate", canvas, "<Motion>", "-x", (x0 + x1) / 2, "-y", (y0 + y1) / 2, "-state", 256);
    tcl()("event", "generate", canvas, "<Motion>", "-x", x1, "-y", y1, "-state", 256);
    tcl()("event", "generate", canvas, "<ButtonRelease-1>", "-x", x1, "-y", y1, "-state", 256);
  }
};

}  // namespace

TEST_F(SeatActionsTest, RestartMessageOnTheCommandPortWithItsResultLinePastTheFilter) {
  start(3);
  shell::install_print_filter();
  ::testing::internal::CaptureStdout();
  right_click("02");
  choose(a().seatmap->normal_mode_context_menu, "重启学生端程序");
  const bool got = wait_until([&] { return !student(2).commands().empty(); }, 10000);
  pump(300);  // the result line follows the reply
  std::string out = ::testing::internal::GetCapturedStdout();
  shell::uninstall_print_filter();
  ASSERT_TRUE(got);
  const std::string msg = student(2).commands()[0].bytes;
  EXPECT_EQ(msg, "{\"command\": \"exit_student\", \"restart\": true, \"restart_delay\": 5}");
  EXPECT_EQ(msg.size(), 64u);
  EXPECT_TRUE(student(1).commands().empty());
  EXPECT_NE(out.find("[重启学生端] 已向 127.0.0.3 发送重启指令，回应: 接收"), std::string::npos) << out;
  ASSERT_FALSE(dialog_texts("确认操作").empty());
  EXPECT_EQ(dialog_texts("操作成功").back(), "已向IP地址为127.0.0.3的学生机发送重启命令（5秒后自动重启）");
}

TEST_F(SeatActionsTest, PerSeatSignInCommand) {
  start(3);
  a().studentlink->signin_timings.response_timeout_s = 0.5;
  // A seat that shows its student gets the plain word.
  right_click("01");
  choose(a().seatmap->normal_mode_context_menu, "启动学生端签到界面");
  ASSERT_TRUE(student(1).wait_commands(1));
  EXPECT_EQ(student(1).commands()[0].bytes, "open_window");
  EXPECT_EQ(dialog_texts("操作成功").back(), "已向学生机01（学生1，IP: 127.0.0.2）发送签到命令");
  ASSERT_TRUE(wait_until([&] { return dialog_texts("签到命令下发结果").size() == 1; }));
  EXPECT_EQ(dialog_texts("签到命令下发结果")[0], "已向 1 台学生机下发签到命令，成功 1 台。");
  // A seat whose row shows no name gets the temporary form.
  a().roster->student_info[2]->set("未签到", "");
  a().seatmap->update_student_display(a().roster->student_info);
  right_click("03");
  choose(a().seatmap->no_name_context_menu, "启动学生端签到界面");
  ASSERT_TRUE(student(3).wait_commands(1));
  EXPECT_EQ(student(3).commands()[0].bytes, "{\"command\": \"open_window\", \"temp_sign_in\": true}");
  EXPECT_EQ(dialog_texts("操作成功").back(), "已向学生机03（IP: 127.0.0.4）发送签到命令");
}

TEST_F(SeatActionsTest, TeacherSeatChangeWritesTheRowAndRestartsTheTargetMachine) {
  start(3);
  // Seat 03's student has gone elsewhere: the seat shows no name but has its machine.
  a().roster->student_info[2]->set("未签到", "");
  a().roster->save_updated_info();
  a().seatmap->update_student_display(a().roster->student_info);
  ASSERT_EQ(seat_name("03"), "");
  drag("01", "03");
  ASSERT_TRUE(student(3).wait_controls(2, 15));
  auto got = student(3).controls();
  EXPECT_EQ(got[0].bytes, "关闭窗口");
  EXPECT_EQ(got[1].bytes, "重启学生端");
  EXPECT_TRUE(student(1).controls().empty());
  auto rows = file_rows();
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0]->get("未签到"), "");
  EXPECT_EQ(rows[2]->get("换座签到"), "学生1");
  EXPECT_EQ(rows[2]->get("换座原因"), "01-->03,教师手动调整");
  EXPECT_EQ(rows[2]->get("签到时间").size(), 19u);
  EXPECT_EQ(seat_name("03"), "学生1");
}

TEST_F(SeatActionsTest, TheApplicationGoesWhileASubmissionASeatCommandAndADeliveryAreUnderWay) {
  int threads_before = 0;
  start(3, [&](shell::AppOptions&) { threads_before = homeworktest::threads(); });
  const std::filesystem::path storage = dir / "作业";
  testsupport::write_text(dir / "program" / "config" / "homework_submit.ini",
                          "[HomeworkSubmitSettings]\nstorage_path = " + storage.string() + "\n");
  // Seat 01's machine takes the sign-in command and never answers; the delivery would wait a minute.
  student(1).set_command_mode(peers::FakeStudent::CommandMode::Stall);
  a().studentlink->signin_timings.response_timeout_s = 60;
  // A submission half received.
  homeworktest::Submitter upload("127.0.0.3", status_port);
  upload.send("SUBMIT_HOMEWORK");
  EXPECT_EQ(upload.places(), std::vector<int>{0});
  upload.send(homeworktest::file_header("作业.docx", 100000));
  EXPECT_EQ(upload.expect("READY"), "READY");
  upload.send(std::string(1000, 'x'));
  // The seat menu's sign-in command, waiting for the machine's answer.
  right_click("01");
  choose(a().seatmap->normal_mode_context_menu, "启动学生端签到界面");
  ASSERT_TRUE(student(1).wait_commands(1));
  // A teacher's seat change: the target machine is told to close, its restart comes later.
  a().roster->student_info[2]->set("未签到", "");
  a().roster->save_updated_info();
  a().seatmap->update_student_display(a().roster->student_info);
  drag("02", "03");
  ASSERT_TRUE(student(3).wait_controls(1));
  // Reports and new submissions keep coming while the application goes: each is answered
  // (a submission with its place in the queue) until the server has gone.
  std::atomic<int> answered{0};
  std::jthread others([&](std::stop_token stop) {
    for (int i = 0; !stop.stop_requested(); ++i) {
      auto s = net::connect_tcp("127.0.0.1", status_port, 5, nullptr, "127.0.0.4");
      if (!s) return;
      s->send_all(i % 2 ? "SUBMIT_HOMEWORK" : "STATUS:127.0.0.4:CONNECTED", 5);
      std::string reply;
      s->recv_some(reply, 64, 10);
      if (!reply.empty()) ++answered;
    }
  });
  ASSERT_TRUE(testsupport::eventually([&] { return answered >= 4; }));

  app.reset();
  others.join();
  EXPECT_EQ(upload.rest(), "");  // cut off, never "SUCCESS"
  EXPECT_FALSE(std::filesystem::exists(storage / "02_学生2.docx"));
  EXPECT_EQ(student(1).commands().size(), 1u);
  EXPECT_TRUE(dialog_texts("签到命令下发结果").empty());
  // Nothing the application started outlives it: its servers, worker, delivery and commands
  // have ended (the fake machines' own threads end once their connections close).
  EXPECT_TRUE(testsupport::eventually([&] { return homeworktest::threads() <= threads_before; }))
      << homeworktest::threads() << " threads, " << threads_before << " before";
}
