// The student link of the real application end to end: fake students on 127.0.0.x look up
// their seats, sign in, report their state and receive the console's commands.
#include <gtest/gtest.h>

#include "support/ports.h"
#include "link_fixture.h"
#include "text/pyjson.h"

using linktest::LinkTest;
using linktest::student_name;

namespace {

roster::StudentInfoRow row_of_seat(const roster::StudentInfo& rows, const std::string& seat) {
  for (auto& r : rows)
    if (r->get("座位号") == seat) return r;
  return nullptr;
}

}  // namespace

TEST_F(LinkTest, LookupsAndSignInsWithTheirRepliesSeatsAndRosterFile) {
  start(4);
  const int p = signin_port;
  // A machine learns its own seat, and nobody else's.
  EXPECT_EQ(off_ui([&] { return student(1).lookup(p); }), "一班|学生1|1|127.0.0.2");
  EXPECT_EQ(off_ui([&] { return student(1).ask("127.0.0.3", p); }), "未找到匹配信息");
  EXPECT_EQ(off_ui([&] { return student(1).ask("", p); }), "未找到匹配信息");
  EXPECT_EQ(off_ui([&] { return student(1).ask("正常签到|学生1|多余", p); }), "请求格式错误");

  // Normal sign-in at one's own machine.
  EXPECT_EQ(off_ui([&] { return student(1).sign_in(student_name(1), p); }), "学生1正常签到成功");
  EXPECT_EQ(seat_name("01"), "学生1");
  EXPECT_EQ(seat_option("01", "-fill"), "lightgreen");
  EXPECT_EQ(seat_time("01").size(), 8u);
  auto rows = file_rows();
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(row_of_seat(rows, "1")->get("正常签到"), "学生1");
  EXPECT_EQ(row_of_seat(rows, "1")->get("未签到"), "");
  EXPECT_EQ(row_of_seat(rows, "1")->get("签到时间").substr(11), seat_time("01"));
  // Again, or someone else's name from another machine: no waiting row.
  EXPECT_EQ(off_ui([&] { return student(1).sign_in(student_name(1), p); }), "签到失败：未找到该学生的未签到记录");
  EXPECT_EQ(off_ui([&] { return student(2).sign_in(student_name(3), p); }), "签到失败：未找到该学生的未签到记录");
  // After the sign-in the lookup names the signed-in student.
  EXPECT_EQ(off_ui([&] { return student(1).lookup(p); }), "一班|学生1|1|127.0.0.2");

  // Seat change: student 2 signs in at machine 3.
  EXPECT_EQ(off_ui([&] { return student(3).transfer(student_name(2), "电脑坏了", p); }), "学生2换座签到成功");
  EXPECT_EQ(seat_name("02"), "");
  EXPECT_EQ(seat_option("02", "-fill"), "white");
  EXPECT_EQ(seat_name("03"), "学生2");
  EXPECT_EQ(seat_option("03", "-fill"), "lightyellow");
  rows = file_rows();
  EXPECT_EQ(row_of_seat(rows, "2")->get("未签到"), "");
  EXPECT_EQ(row_of_seat(rows, "3")->get("换座签到"), "学生2");
  EXPECT_EQ(row_of_seat(rows, "3")->get("换座原因"), "02-->03,电脑坏了");
  EXPECT_EQ(row_of_seat(rows, "3")->get("未签到"), "学生3");
  EXPECT_EQ(off_ui([&] { return student(4).lookup(p); }), "一班|学生4|4|127.0.0.5");
  // A seat change that names another machine's address finds no seat and changes nothing.
  auto before = file_rows();
  EXPECT_EQ(off_ui([&] { return student(4).ask("换座签到|学生4|x|127.0.0.2", p); }), "换座签到失败：未找到对应IP的座位");
  EXPECT_EQ(off_ui([&] { return student(4).transfer("没有这个人", "x", p); }), "查无此人");
  auto after = file_rows();
  for (std::size_t i = 0; i < after.size(); ++i) EXPECT_EQ(after[i]->fields(), before[i]->fields());
}

TEST_F(LinkTest, AnExpiredSignInIsCancelledAndItsRetryAnswered) {
  start(1);
  a().studentlink->sign_in_wait_s = 0.3;
  // The UI thread is busy (this thread does not run the event loop) while the student waits.
  auto reply = std::async(std::launch::async, [&] { return student(1).sign_in(student_name(1), signin_port); }).get();
  EXPECT_EQ(reply, "处理请求出错: 等待签到处理超时");
  pump(100);
  EXPECT_EQ(a().roster->student_info[0]->get("未签到"), "学生1");
  EXPECT_EQ(file_rows()[0]->get("未签到"), "学生1");
  a().studentlink->sign_in_wait_s = 30;
  EXPECT_EQ(off_ui([&] { return student(1).sign_in(student_name(1), signin_port); }), "学生1正常签到成功");
}

TEST_F(LinkTest, StatusReportsSetTheOutlineTheFlagsAndTheShutdownList) {
  start(3);
  auto& link = *a().studentlink;
  EXPECT_EQ(off_ui([&] { return student(2).report("STATUS:CONNECTED", status_port); }), "ACK");
  EXPECT_TRUE(wait_until([&] { return seat_option("02", "-outline") == "green"; }));
  EXPECT_EQ(seat_option("02", "-width"), "2.0");
  EXPECT_EQ(off_ui([&] { return student(2).report("STATUS:127.0.0.3:connected", status_port); }), "ACK");
  EXPECT_EQ(off_ui([&] { return student(3).report("STATUS:CONNECTED", status_port); }), "ACK");
  EXPECT_EQ(off_ui([&] { return student(2).report("STATUS:IDLE", status_port); }), "ACK");
  EXPECT_TRUE(wait_until([&] { return seat_option("02", "-outline") == "black" && seat_option("03", "-outline") == "green"; }));
  {
    std::lock_guard<std::mutex> lk(link.status_mutex);
    EXPECT_EQ(link.shutdown_ip_list, (std::vector<std::string>{"127.0.0.3", "127.0.0.4"}));
    EXPECT_FALSE(link.computer_connectivity_status.at("127.0.0.3"));
    EXPECT_TRUE(link.computer_connectivity_status.at("127.0.0.4"));
  }
  // A machine of no roster row is recorded and acknowledged.
  peers::FakeStudent stranger("127.0.0.60");
  EXPECT_EQ(off_ui([&] { return stranger.report("STATUS:CONNECTED", status_port); }), "ACK");
  {
    std::lock_guard<std::mutex> lk(link.status_mutex);
    EXPECT_TRUE(link.computer_connectivity_status.at("127.0.0.60"));
  }
  // The outline routine finds a seat by a number written another way.
  link._update_computer_color("1", true);
  EXPECT_EQ(seat_option("01", "-outline"), "green");
  link._update_computer_color("01", false);
  EXPECT_EQ(seat_option("01", "-outline"), "black");
  link._update_computer_color("x", true);
  EXPECT_EQ(seat_option("01", "-outline"), "black");
}

TEST_F(LinkTest, OpenWindowReachesTheClassWithItsSummary) {
  start(4);
  auto& link = *a().studentlink;
  link.signin_timings.response_timeout_s = 0.3;
  link.signin_timings.round_gap_s = 0.1;
  // Machine 2 closes without a word; machine 3 runs no student program (nothing listens).
  klass = nullptr;
  klass = std::make_unique<peers::FakeClass>(4, 2, false);
  for (int i = 1; i <= 2; ++i) ASSERT_TRUE(student(i).listen_command(a().options().student_command_port));
  student(2).set_command_mode(peers::FakeStudent::CommandMode::CloseSilently);
  // Two rows of one address count once.
  a().roster->student_info[3]->set("学生机IP", " 127.0.0.2 ");
  ::testing::internal::CaptureStdout();
  a().interp()(a().start_sign_in_btn, "invoke");
  ASSERT_TRUE(wait_until([&] { return !dialog_texts("签到命令下发结果").empty(); }, 30000));
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(dialog_texts("签到命令下发结果")[0],
            "已向 3 台学生机下发签到命令，成功 1 台。\n\n未响应的 2 台：\n127.0.0.3、127.0.0.4\n\n"
            "这些机器可能是网卡启动较慢或学生端未运行，\n可稍后重新点击\"启动学生端签到\"（学生端会自动补上）。");
  EXPECT_NE(out.find("[签到下发] 开始向 4 台学生机下发\"启动学生端签到\"命令"), std::string::npos) << out;
  EXPECT_NE(out.find("[签到下发] 127.0.0.2 第1次尝试成功（回应=OK）"), std::string::npos) << out;
  EXPECT_NE(out.find("[签到下发] 开始第2轮补发，共2台待补发"), std::string::npos) << out;
  EXPECT_NE(out.find("[签到下发]   127.0.0.3：连接成功但未收到回应"), std::string::npos) << out;
  EXPECT_NE(out.find("[签到下发]   127.0.0.4：连接被拒绝（学生端未在运行或端口未监听）"), std::string::npos) << out;
  ASSERT_EQ(student(1).commands().size(), 1u);
  EXPECT_EQ(student(1).commands()[0].bytes, "open_window");
  EXPECT_EQ(student(2).commands().size(), 2u * 2u);  // two attempts in each of two rounds
  // The seat form for a seat without a student name.
  std::thread([&] { link._send_open_window_command({"127.0.0.2"}, true); }).join();
  ASSERT_EQ(student(1).commands().size(), 2u);
  EXPECT_EQ(student(1).commands()[1].bytes, "{\"command\": \"open_window\", \"temp_sign_in\": true}");
  EXPECT_TRUE(wait_until([&] { return dialog_texts("签到命令下发结果").size() == 2; }));
  EXPECT_EQ(dialog_texts("签到命令下发结果")[1], "已向 1 台学生机下发签到命令，成功 1 台。");
}

TEST_F(LinkTest, OpenWindowWithoutRosterWarns) {
  start(1);
  a().roster->student_info.clear();
  a().studentlink->start_student_sign_in();
  ASSERT_EQ(dialog_texts("无学生信息").size(), 1u);
  EXPECT_EQ(dialog_texts("无学生信息")[0], "请先导入学生信息.xlsx文件");
}

TEST_F(LinkTest, CloseAndRestartTextsOnTheControlPort) {
  start(2);
  ::testing::internal::CaptureStdout();
  std::thread([&] { a().studentlink->_send_close_and_restart("127.0.0.3"); }).join();
  std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(student(2).wait_controls(2));
  auto got = student(2).controls();
  EXPECT_EQ(got[0].bytes, "关闭窗口");
  EXPECT_EQ(got[1].bytes, "重启学生端");
  EXPECT_EQ(got[0].bytes.size(), 12u);
  EXPECT_EQ(got[1].bytes.size(), 15u);
  EXPECT_GE(got[1].at - got[0].at, std::chrono::milliseconds(1900));
  EXPECT_TRUE(student(1).controls().empty());
  EXPECT_NE(out.find("[换座] 已发送关闭窗口命令到 127.0.0.3"), std::string::npos) << out;
  EXPECT_NE(out.find("已发送重启学生端命令到 127.0.0.3"), std::string::npos) << out;
  // A machine that is off: both texts end in their failure lines, and the console goes on.
  ::testing::internal::CaptureStdout();
  std::thread([&] { a().studentlink->_send_close_and_restart("127.0.0.70"); }).join();
  out = ::testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[换座] 发送关闭窗口命令失败: Connection refused"), std::string::npos) << out;
  EXPECT_NE(out.find("发送重启学生端命令失败: Connection refused"), std::string::npos) << out;
}

TEST_F(LinkTest, ProbesRecordWhatTheStudentsAnswer) {
  start(3);
  auto& link = *a().studentlink;
  // The probes ask the students' own status port (the console's server is on another one here).
  const int port = testsupport::held_port();
  link.probe_port = port;
  ASSERT_TRUE(student(1).listen_probe(port, "ready"));
  ASSERT_TRUE(student(2).listen_probe(port, "connected"));
  link._check_all_computers_connectivity();
  ASSERT_TRUE(student(1).wait_probes(1));
  EXPECT_EQ(student(1).probes()[0].bytes, "CHECK_STATUS");
  EXPECT_TRUE(wait_until([&] {
    std::lock_guard<std::mutex> lk(link.status_mutex);
    return link.computer_connectivity_status.size() == 3;
  }));
  EXPECT_TRUE(wait_until([&] { return seat_option("01", "-outline") == "green"; }));
  std::lock_guard<std::mutex> lk(link.status_mutex);
  EXPECT_TRUE(link.computer_connectivity_status.at("127.0.0.2"));
  EXPECT_FALSE(link.computer_connectivity_status.at("127.0.0.3"));  // lower-case "connected" is no answer
  EXPECT_FALSE(link.computer_connectivity_status.at("127.0.0.4"));  // nobody listens
}
