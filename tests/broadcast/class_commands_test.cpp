// The whole-class exit, restart and shutdown against fake students on 127.0.0.x: what goes on
// the wire, in which order, how replies are judged, the shutdown's rounds, and the console lines.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "broadcast/class_commands.h"
#include "broadcast/clock.h"
#include "peers/fake_student.h"
#include "text/pytext.h"

using broadcast::ClassCommandTimings;
using peers::FakeStudent;

namespace {

using Mode = FakeStudent::CommandMode;

// Short waits: a silent machine costs 0.3 s, a pause between shutdown rounds 0.4 s.
ClassCommandTimings quick() {
  ClassCommandTimings t;
  t.reply_s = 0.3;
  t.shutdown_s = 0.3;
  t.round_pause_s = 0.4;
  return t;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (auto& l : text::split(out, "\n"))
    if (!l.empty()) lines.push_back(l);
  return lines;
}

double seconds(std::chrono::steady_clock::time_point a, std::chrono::steady_clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

TEST(ClassCommands, RestartTextAndAddressLists) {
  EXPECT_EQ(broadcast::restart_student_command(), "{\"command\": \"exit_student\", \"restart\": true, \"restart_delay\": 5}");
  EXPECT_EQ(broadcast::restart_student_command().size(), 64u);
  EXPECT_EQ(broadcast::distinct_addresses({" 10.0.0.5 ", "", "10.0.0.6", "10.0.0.5", "  "}),
            (std::vector<std::string>{"10.0.0.5", "10.0.0.6"}));
  ClassCommandTimings t;  // the console's waits
  EXPECT_EQ(t.exit_connect_s, 0.2);
  EXPECT_EQ(t.restart_connect_s, 0.5);
  EXPECT_EQ(t.reply_s, 2.0);
  EXPECT_EQ(t.shutdown_s, 2.0);
  EXPECT_EQ(t.shutdown_rounds, 3);
  EXPECT_EQ(t.round_pause_s, 3.0);
}

TEST(ClassCommands, ExitAndRestartReachEachMachineOnceInOrder) {
  // Replying, closing without a word, silent, replying bytes that are no UTF-8, gone.
  peers::FakeClass cls(5, 40);
  ASSERT_NE(cls.command_port(), 0);
  cls[1].set_command_mode(Mode::CloseSilently);
  cls[2].set_command_mode(Mode::Stall);
  cls[3].set_command_mode(Mode::Reply, "\xff\xfe");
  cls[4].stop();
  const auto ips = cls.ips();
  std::vector<std::string> roster = {ips[0], ips[1], " " + ips[0] + " ", ips[2], ips[3], ips[4]};

  testing::internal::CaptureStdout();
  auto r = broadcast::send_exit_student_command(roster, cls.command_port(), quick());
  auto lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_EQ(r.targets, ips);
  EXPECT_EQ(r.missed, std::vector<std::string>{ips[4]});
  EXPECT_EQ(r.reached(), 4u);
  const std::string sent = "的学生机发送\"exit_student\"，回应消息为";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "已向IP为" + ips[0] + sent + "接收", "已向IP为" + ips[1] + sent + "没有接收",
                       "已向IP为" + ips[2] + sent + "没有接收", "已向IP为" + ips[3] + sent + "没有接收",
                       "已向IP为" + ips[4] + sent + "没有接收（连接被拒绝）"}));
  auto first_at = [&](int i) {
    auto c = cls[i].commands();
    EXPECT_EQ(c.size(), 1u) << i;
    return c.empty() ? std::chrono::steady_clock::time_point{} : c[0].at;
  };
  for (int i = 0; i < 4; ++i) EXPECT_EQ(cls[i].commands()[0].bytes, "exit_student") << i;
  for (int i = 1; i < 4; ++i) EXPECT_LE(first_at(i - 1), first_at(i)) << "one after another, in roster order";

  // The restart: the JSON text, and the reply judged with bad bytes dropped.
  testing::internal::CaptureStdout();
  r = broadcast::send_restart_student_command(roster, cls.command_port(), quick());
  lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_EQ(r.missed, std::vector<std::string>{ips[4]});
  for (int i = 0; i < 4; ++i) {
    ASSERT_EQ(cls[i].commands().size(), 2u);
    EXPECT_EQ(cls[i].commands()[1].bytes, broadcast::restart_student_command());
  }
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "[重启学生端] 已向 " + ips[0] + " 发送重启指令，回应: 接收",
                       "[重启学生端] 已向 " + ips[1] + " 发送重启指令，回应: 没有接收",
                       "[重启学生端] 已向 " + ips[2] + " 发送重启指令，回应: 没有接收",
                       "[重启学生端] 已向 " + ips[3] + " 发送重启指令，回应: 没有接收",
                       "[重启学生端] 向 " + ips[4] + " 发送重启指令失败: 连接被拒绝"}));

  EXPECT_EQ(broadcast::exit_result_text(r),
            "退出命令已送达 4 台学生机（共 5 台）。\n\n未能连接的 1 台：\n" + ips[4]);
  r.missed.clear();
  EXPECT_EQ(broadcast::restart_result_text(r), "重启命令（5秒后自动重启）已送达全部 5 台学生机。");
}

TEST(ClassCommands, ShutdownRoundsUntilEachMachineAcknowledges) {
  // Acknowledging (with text around it), refusing in words, silent, gone.
  peers::FakeClass cls(4, 50);
  ASSERT_NE(cls.command_port(), 0);
  cls[0].set_command_mode(Mode::Reply, "OK 收到关机指令 bye");
  cls[1].set_command_mode(Mode::Reply, "拒绝关机");
  cls[2].set_command_mode(Mode::Stall);
  cls[3].stop();
  const auto ips = cls.ips();
  std::vector<std::string> acked;
  testing::internal::CaptureStdout();
  auto r = broadcast::send_shutdown_student_command({ips[0], ips[1], ips[0], ips[2], ips[3]}, cls.command_port(),
                                                    quick(), [&](const std::string& ip) { acked.push_back(ip); });
  auto lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_EQ(acked, std::vector<std::string>{ips[0]});
  EXPECT_EQ(r.missed, (std::vector<std::string>{ips[1], ips[2], ips[3]}));
  EXPECT_EQ(cls[0].commands().size(), 1u);
  for (int i = 1; i < 3; ++i) {
    auto c = cls[i].commands();
    ASSERT_EQ(c.size(), 3u) << i;
    for (auto& one : c) EXPECT_EQ(one.bytes, "shutdown_computer");
    // The pause after rounds 1 and 2.
    EXPECT_GE(seconds(c[0].at, c[1].at), 0.4);
    EXPECT_GE(seconds(c[1].at, c[2].at), 0.4);
  }
  ASSERT_EQ(lines.size(), 14u);
  EXPECT_EQ(lines[0], "[关闭所有学生机] 开始第1轮关机指令发送，目标数量: 4");
  EXPECT_EQ(lines[1], "[关闭所有学生机] 学生机 " + ips[0] + " 已返回“收到关机指令”，从关机列表中移除");
  EXPECT_EQ(lines[2], "[关闭所有学生机] 学生机 " + ips[1] + " 未确认关机指令，将在后续轮次重试");
  EXPECT_EQ(lines[3], "[关闭所有学生机] 学生机 " + ips[2] + " 未确认关机指令，将在后续轮次重试");
  EXPECT_EQ(lines[4].rfind("[关闭所有学生机] 向学生机 " + ips[3] + " 发送关机指令失败: ", 0), 0u) << lines[4];
  EXPECT_EQ(lines[5], "[关闭所有学生机] 开始第2轮关机指令发送，目标数量: 3");
  EXPECT_EQ(lines[9], "[关闭所有学生机] 开始第3轮关机指令发送，目标数量: 3");
  EXPECT_EQ(lines[13], "[关闭所有学生机] 以下学生机在3轮尝试后仍未确认关机指令: ['" + ips[1] + "', '" + ips[2] + "', '" +
                           ips[3] + "']");
  EXPECT_EQ(broadcast::shutdown_result_text(r, 3),
            "已确认关机指令的学生机 1 台（共 4 台）。\n\n3轮尝试后仍未确认的 3 台：\n" + ips[1] + "、" + ips[2] + "、" +
                ips[3] + "\n\n它们仍在关机列表中，下次关机时会再次尝试。");
}

TEST(ClassCommands, ShutdownAcknowledgedInTheFirstRoundEndsWithoutAPause) {
  peers::FakeClass cls(2, 60);
  ASSERT_NE(cls.command_port(), 0);
  for (int i = 0; i < 2; ++i) cls[i].set_command_mode(Mode::Reply, "收到关机指令");
  auto t = quick();
  t.round_pause_s = 5;
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = broadcast::send_shutdown_student_command(cls.ips(), cls.command_port(), t, nullptr);
  const double took = seconds(t0, std::chrono::steady_clock::now());
  auto lines = lines_of(testing::internal::GetCapturedStdout());
  EXPECT_LT(took, 3.0);
  EXPECT_TRUE(r.missed.empty());
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "[关闭所有学生机] 在第1轮后所有学生机均已确认关机指令");
  EXPECT_EQ(broadcast::shutdown_result_text(r, 3), "全部 2 台学生机已确认关机指令。");
}

TEST(ClassCommands, AStopEndsARunBetweenMachinesAndInItsPause) {
  peers::FakeClass cls(2, 70);
  ASSERT_NE(cls.command_port(), 0);
  cls[0].set_command_mode(Mode::Stall);
  cls[1].set_command_mode(Mode::Stall);
  auto t = quick();
  t.round_pause_s = 30;
  broadcast::StopSignal stop;
  std::thread stopper([&] {
    cls[1].wait_commands(1, 5);  // the first round is over
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    stop.stop();
  });
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  auto r = broadcast::send_shutdown_student_command(cls.ips(), cls.command_port(), t, nullptr, &stop);
  testing::internal::GetCapturedStdout();
  stopper.join();
  EXPECT_LT(seconds(t0, std::chrono::steady_clock::now()), 5.0);
  EXPECT_TRUE(r.cancelled);
  EXPECT_EQ(cls[0].commands().size(), 1u);
  auto e = broadcast::send_exit_student_command(cls.ips(), cls.command_port(), t, &stop);
  EXPECT_TRUE(e.cancelled);
  EXPECT_EQ(e.missed, cls.ips());
  EXPECT_EQ(cls[0].commands().size(), 1u);
}
