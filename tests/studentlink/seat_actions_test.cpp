// The seat map's per-seat actions reach the fake student machines byte for byte: the restart
// message, the per-seat sign-in command, and a teacher's seat change by dragging.
#include <gtest/gtest.h>

#include "link_fixture.h"
#include "shell/print.h"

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
