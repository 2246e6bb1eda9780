// The control ball's whole-class entries "退出学生端程序", "重启学生端程序" and "关闭所有学生机":
// the targets are gathered and confirmed on the UI thread, the machines are contacted on one
// background thread per use, and the outcome comes back to the UI thread as a box that names
// the machines that were not reached.
#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

#include "broadcast/clock.h"
#include "broadcast/floating_ball.h"
#include "broadcast/screen_broadcast.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace broadcast {

// The sending threads of the whole-class commands. They hold copies of what they send and the
// student link's shutdown list, so the ball waits for them before the application goes.
struct FloatingBall::Senders {
  StopSignal stop;
  std::mutex mu;
  std::vector<std::thread> threads;
};

FloatingBall::FloatingBall(shell::ComputerLabLayout& app, std::string icon_path)
    : app_(app), icon_path_(std::move(icon_path)), senders_(std::make_shared<Senders>()) {}

FloatingBall::~FloatingBall() {
  senders_->stop.stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lk(senders_->mu);
    threads.swap(senders_->threads);
  }
  for (auto& t : threads)
    if (t.joinable()) t.join();
}

std::vector<std::string> FloatingBall::roster_addresses(const std::string& failure_title, bool& ok) {
  auto& tcl = app_.interp();
  ok = false;
  std::size_t rows = 0;
  if (app_.roster) {
    std::lock_guard<std::mutex> lk(app_.roster->mutex);
    rows = app_.roster->student_info.size();
  }
  if (rows == 0) {
    tk::show_warning(tcl, failure_title, "请先导入学生信息.xlsx文件");
    return {};
  }
  // Each machine once: a seat file that lists an address twice still has one machine there.
  std::vector<std::string> ips = app_.broadcast->_get_broadcast_target_ips();
  if (ips.empty()) {
    tk::show_warning(tcl, failure_title, "未找到有效的学生机IP地址");
    return {};
  }
  ok = true;
  return ips;
}

void FloatingBall::start_class_command(const std::string& which, std::function<ClassCommandResult(StopSignal&)> run,
                                       std::function<std::string(const ClassCommandResult&)> result_text) {
  auto senders = senders_;
  shell::UiHandle ui = app_.ui_handle();
  tk::Interp* interp = &app_.interp();
  std::thread t([senders, ui, interp, which, run = std::move(run), result_text = std::move(result_text), this] {
    ClassCommandResult r;
    try {
      r = run(senders->stop);
    } catch (const std::exception& e) {
      if (senders->stop.running())
        ui.post([interp, which, msg = std::string(e.what())] { tk::show_error(*interp, which, "发送过程中出错: " + msg); });
      return;
    }
    if (r.cancelled) return;
    // Runs only while the application (and so this ball) still exists.
    ui.post([this, interp, which, r, text = result_text(r)] {
      if (r.missed.empty())
        tk::show_info(*interp, which, text);
      else
        tk::show_warning(*interp, which, text);
      if (on_class_command_done) on_class_command_done(which, r);
    });
  });
  std::lock_guard<std::mutex> lk(senders_->mu);
  senders_->threads.push_back(std::move(t));
}

void FloatingBall::command_roster(const std::string& which, const std::string& verb, const std::string& question_note,
                                  const std::string& started_note,
                                  ClassCommandResult (*send)(const std::vector<std::string>&, int,
                                                             const ClassCommandTimings&, StopSignal*),
                                  std::string (*result_text)(const ClassCommandResult&)) {
  auto& tcl = app_.interp();
  try {
    bool ok = false;
    auto ips = roster_addresses("无学生信息", ok);
    if (!ok) return;
    const std::string n = std::to_string(ips.size());
    if (!tk::ask_yes_no(tcl, "确认操作", "确定要" + verb + "所有" + n + "台学生端程序吗？" + question_note)) return;
    const int port = app_.options().student_command_port;
    const ClassCommandTimings t = class_command_timings;
    start_class_command(
        which, [ips, port, t, send](StopSignal& stop) { return send(ips, port, t, &stop); }, result_text);
    // The box says what is under way; the thread's own box tells how it went.
    tk::show_info(tcl, "操作已开始", "正在向" + n + "台学生机发送" + verb + "命令" + started_note + "，请稍候...");
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", "发送" + verb + "命令失败: " + e.what());
  }
}

void FloatingBall::exit_all_students() {
  command_roster("退出学生端程序", "退出", "", "", send_exit_student_command, exit_result_text);
}

void FloatingBall::restart_all_students() {
  command_roster("重启学生端程序", "重启", "\n\n将先发送“退出学生端程序”命令，5秒后自动重启。", "（5秒后自动重启）",
                 send_restart_student_command, restart_result_text);
}

void FloatingBall::shutdown_all_students() {
  auto& tcl = app_.interp();
  try {
    studentlink::StudentLink* link = app_.studentlink.get();
    if (!link) {
      tk::show_warning(tcl, "无学生信息", "无法访问学生机状态，请先打开签到界面");
      return;
    }
    std::vector<std::string> ips;
    {
      std::lock_guard<std::mutex> lk(link->status_mutex);
      ips = distinct_addresses(link->shutdown_ip_list);
    }
    if (ips.empty()) {
      tk::show_warning(tcl, "无在线学生机",
                       "当前尚未收到任何学生端的连接信息，无法执行关机操作。\n\n提示：请确认学生端程序已启动，并与教师端建立连接。");
      return;
    }
    const std::string n = std::to_string(ips.size());
    if (!tk::ask_yes_no(tcl, "确认操作",
                        "确定要关闭所有 " + n + " 台学生机吗？\n\n将根据最近的通信状态向这些学生机发送关机指令。"))
      return;
    const int port = app_.options().student_command_port;
    const ClassCommandTimings t = class_command_timings;
    // An acknowledged machine leaves the list; it comes back with its next "CONNECTED".
    auto on_ack = [link](const std::string& ip) {
      std::lock_guard<std::mutex> lk(link->status_mutex);
      auto& list = link->shutdown_ip_list;
      list.erase(std::remove(list.begin(), list.end(), ip), list.end());
    };
    start_class_command(
        "关闭所有学生机",
        [ips, port, t, on_ack](StopSignal& stop) { return send_shutdown_student_command(ips, port, t, on_ack, &stop); },
        [rounds = t.shutdown_rounds](const ClassCommandResult& r) { return shutdown_result_text(r, rounds); });
    tk::show_info(tcl, "操作已开始", "正在向 " + n + " 台学生机发送关机命令，请稍候...");
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("发送关机命令失败: ") + e.what());
  }
}

}  // namespace broadcast
