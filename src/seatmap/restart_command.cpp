#include "seatmap/restart_command.h"

#include <cerrno>
#include <cstdio>

#include "net/socket.h"
#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace seatmap {

std::string restart_message() {
  text::Json msg = text::Json::object();
  msg["command"] = "exit_student";
  msg["restart"] = true;
  msg["restart_delay"] = 5;
  return text::json_dumps(msg);
}

std::string failure_reason(const net::IoError& err) {
  if (err.status == net::Status::Timeout || err.code == ETIMEDOUT) return "连接超时";
  if (err.code == ECONNREFUSED) return "连接被拒绝";
  return err.message;
}

namespace {

void line(const std::string& text) {
  shell::print_unfiltered(text);
  std::fflush(stdout);
}

}  // namespace

std::optional<std::string> send_restart_message(const std::string& ip, int port) {
  const std::string message = restart_message();
  net::IoError err;
  auto sock = net::connect_tcp(ip, port, 0.5, &err);
  if (sock) err = sock->send_all(message, 0.5);
  if (!sock || err) {
    std::string reason = failure_reason(err);
    line("[重启学生端] 向 " + ip + " 发送重启指令失败: " + reason);
    return reason;
  }
  std::string reply;
  bool answered = false;
  if (!sock->recv_some(reply, 1024, 2.0)) answered = !text::utf8_drop_invalid(reply).empty();
  sock->close();
  line("[重启学生端] 已向 " + ip + " 发送重启指令，回应: " + (answered ? "接收" : "没有接收"));
  return std::nullopt;
}

}  // namespace seatmap
