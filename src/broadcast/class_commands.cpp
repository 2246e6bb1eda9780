#include "broadcast/class_commands.h"

#include <cerrno>

#include "broadcast/clock.h"
#include "broadcast/protocol.h"
#include "net/socket.h"
#include "seatmap/restart_command.h"
#include "shell/print.h"
#include "text/pytext.h"

namespace broadcast {

namespace {

// One command on a connection of its own: connect and send within `send_s`, then one read of
// at most 1024 bytes within `reply_s`.
struct Exchange {
  net::IoError fail;      // the connect or the send failed
  net::IoError read_err;  // the read's outcome
  std::string reply;
};

Exchange exchange(const std::string& ip, int port, const std::string& command, double send_s, double reply_s,
                  StopSignal* stop) {
  Exchange x;
  std::function<bool()> cancelled;
  if (stop) cancelled = [stop] { return !stop->running(); };
  auto s = net::connect_tcp(ip, port, send_s, &x.fail, "", cancelled);
  if (!s) {
    if (!x.fail) x.fail = {net::Status::Error, 0, "connect failed"};
    return x;
  }
  s->set_nodelay(true);
  x.fail = s->send_all(command, send_s);
  if (x.fail) return x;
  x.read_err = s->recv_some(x.reply, 1024, reply_s);
  // What else came is read away, so that the close does not reset the connection.
  s->drain();
  return x;
}

bool timed_out(const net::IoError& e) { return e.status == net::Status::Timeout || e.code == ETIMEDOUT; }
bool refused(const net::IoError& e) { return e.code == ECONNREFUSED; }

bool stopping(StopSignal* stop) { return stop && !stop->running(); }

// The exit and the restart: every machine once, in order.
template <class Attempt>
ClassCommandResult each_once(const std::vector<std::string>& ips, StopSignal* stop, Attempt attempt) {
  ClassCommandResult r;
  r.targets = distinct_addresses(ips);
  for (std::size_t i = 0; i < r.targets.size(); ++i) {
    if (stopping(stop)) {
      r.cancelled = true;
      r.missed.insert(r.missed.end(), r.targets.begin() + static_cast<std::ptrdiff_t>(i), r.targets.end());
      break;
    }
    if (!attempt(r.targets[i])) r.missed.push_back(r.targets[i]);
  }
  return r;
}

std::string result_text(const ClassCommandResult& r, const std::string& what, const std::string& missed_label) {
  const std::string n = std::to_string(r.targets.size());
  if (r.missed.empty()) return what + "已送达全部 " + n + " 台学生机。";
  return what + "已送达 " + std::to_string(r.reached()) + " 台学生机（共 " + n + " 台）。\n\n" + missed_label + " " +
         std::to_string(r.missed.size()) + " 台：\n" + text::join(r.missed, "、");
}

}  // namespace

std::string restart_student_command() { return seatmap::restart_message(); }

std::vector<std::string> distinct_addresses(const std::vector<std::string>& ips) {
  return _get_broadcast_target_ips(ips);
}

ClassCommandResult send_exit_student_command(const std::vector<std::string>& ips, int port,
                                             const ClassCommandTimings& t, StopSignal* stop) {
  return each_once(ips, stop, [&](const std::string& ip) {
    const std::string line = "已向IP为" + ip + "的学生机发送\"" + kExitStudentCommand + "\"，回应消息为";
    Exchange x = exchange(ip, port, kExitStudentCommand, t.exit_connect_s, t.reply_s, stop);
    if (x.fail) {
      if (timed_out(x.fail))
        shell::print(line + "没有接收（连接超时）");
      else if (refused(x.fail))
        shell::print(line + "没有接收（连接被拒绝）");
      else
        shell::print(line + "没有接收（错误：" + x.fail.message + "）");
      return false;
    }
    const bool received = !x.read_err && !x.reply.empty() && text::utf8_valid(x.reply);
    shell::print(line + (received ? "接收" : "没有接收"));
    return true;
  });
}

ClassCommandResult send_restart_student_command(const std::vector<std::string>& ips, int port,
                                                const ClassCommandTimings& t, StopSignal* stop) {
  const std::string command = restart_student_command();
  return each_once(ips, stop, [&](const std::string& ip) {
    Exchange x = exchange(ip, port, command, t.restart_connect_s, t.reply_s, stop);
    if (x.fail) {
      shell::print("[重启学生端] 向 " + ip + " 发送重启指令失败: " + seatmap::failure_reason(x.fail));
      return false;
    }
    const bool received = !x.read_err && !text::utf8_drop_invalid(x.reply).empty();
    shell::print("[重启学生端] 已向 " + ip + " 发送重启指令，回应: " + (received ? "接收" : "没有接收"));
    return true;
  });
}

ClassCommandResult send_shutdown_student_command(const std::vector<std::string>& ips, int port,
                                                 const ClassCommandTimings& t,
                                                 const std::function<void(const std::string&)>& on_ack,
                                                 StopSignal* stop) {
  StopSignal own;  // pauses need a signal to wait on
  if (!stop) stop = &own;
  ClassCommandResult r;
  r.targets = distinct_addresses(ips);
  std::vector<std::string> remaining = r.targets;
  const int max_rounds = t.shutdown_rounds;
  for (int round = 1; round <= max_rounds; ++round) {
    if (remaining.empty()) {
      shell::print("[关闭所有学生机] 在第" + std::to_string(round - 1) + "轮后所有学生机均已确认关机指令");
      break;
    }
    shell::print("[关闭所有学生机] 开始第" + std::to_string(round) + "轮关机指令发送，目标数量: " +
                 std::to_string(remaining.size()));
    std::vector<std::string> next_round;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      const std::string& ip = remaining[i];
      if (stopping(stop)) {
        r.cancelled = true;
        next_round.insert(next_round.end(), remaining.begin() + static_cast<std::ptrdiff_t>(i), remaining.end());
        break;
      }
      Exchange x = exchange(ip, port, kShutdownCommand, t.shutdown_s, t.shutdown_s, stop);
      // A read that times out, or a close without a word, is an empty reply; a reset is a failure.
      net::IoError failure = x.fail;
      if (!failure && x.read_err && !timed_out(x.read_err) &&
          !(x.read_err.status == net::Status::Closed && x.read_err.code == 0))
        failure = x.read_err;
      if (failure) {
        shell::print("[关闭所有学生机] 向学生机 " + ip + " 发送关机指令失败: " + failure.message);
        next_round.push_back(ip);
        continue;
      }
      const std::string reply = x.read_err ? std::string() : text::utf8_drop_invalid(x.reply);
      if (reply.find(kShutdownAck) != std::string::npos) {
        shell::print("[关闭所有学生机] 学生机 " + ip + " 已返回“收到关机指令”，从关机列表中移除");
        try {
          if (on_ack) on_ack(ip);
        } catch (...) {
        }
      } else {
        shell::print("[关闭所有学生机] 学生机 " + ip + " 未确认关机指令，将在后续轮次重试");
        next_round.push_back(ip);
      }
    }
    remaining = std::move(next_round);
    if (r.cancelled) break;
    if (round < max_rounds && !remaining.empty() && !stop->wait_for(t.round_pause_s)) {
      r.cancelled = true;
      break;
    }
  }
  if (!remaining.empty() && !r.cancelled)
    shell::print("[关闭所有学生机] 以下学生机在" + std::to_string(max_rounds) + "轮尝试后仍未确认关机指令: " +
                 address_list_text(remaining));
  r.missed = remaining;
  return r;
}

std::string exit_result_text(const ClassCommandResult& r) { return result_text(r, "退出命令", "未能连接的"); }

std::string restart_result_text(const ClassCommandResult& r) {
  return result_text(r, "重启命令（5秒后自动重启）", "未能连接的");
}

std::string shutdown_result_text(const ClassCommandResult& r, int rounds) {
  const std::string n = std::to_string(r.targets.size());
  if (r.missed.empty()) return "全部 " + n + " 台学生机已确认关机指令。";
  return "已确认关机指令的学生机 " + std::to_string(r.reached()) + " 台（共 " + n + " 台）。\n\n" +
         std::to_string(rounds) + "轮尝试后仍未确认的 " + std::to_string(r.missed.size()) + " 台：\n" +
         text::join(r.missed, "、") + "\n\n它们仍在关机列表中，下次关机时会再次尝试。";
}

}  // namespace broadcast
