#include "studentlink/signin_server.h"

#include "shell/print.h"
#include "text/pytext.h"

namespace studentlink {

namespace {
struct RequestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
}  // namespace

SignInServer::SignInServer(Options options, Handler handler)
    : options_(std::move(options)),
      handler_(std::move(handler)),
      server_(server_options(options_), [this](net::Socket& c, net::FirstRequest& r) { serve(c, r); }) {}

net::StudentServer::Options SignInServer::server_options(const Options& o) {
  net::StudentServer::Options s;
  s.bind_ip = o.bind_ip;
  s.port = o.port;
  s.backlog = o.backlog;
  s.bind_retry_s = o.bind_retry_s;
  s.max_workers = o.max_workers;
  s.max_per_address = o.max_per_address;
  s.max_incomplete = o.max_incomplete;
  s.max_queued = o.max_queued;
  // One read of at most 1024 bytes is the whole request.
  s.reading.read_size = 1024;
  s.reading.read_timeout_s = o.io_timeout_s;
  s.reading.max_wait_s = o.io_timeout_s;
  s.worker_name = "stu-info-serve";
  s.bind_error_line = "TCP服务器错误: ";
  s.listening_line = "TCP服务器启动,监听 ";
  s.accept_error_line = "TCP服务器 accept 出错: ";
  s.log = [](const std::string& line) { shell::print(line); };
  return s;
}

void SignInServer::serve(net::Socket& client, const net::FirstRequest& request) {
  const std::string peer = client.peer_ip() + ":" + std::to_string(client.peer_port());
  try {
    handle_client(client, request);
  } catch (const std::exception& e) {
    shell::print("处理客户端 " + peer + " 时出错: " + e.what());
  }
  // The server layer ends the connection, once the address's slot is free again.
}

void SignInServer::handle_client(net::Socket& client, const net::FirstRequest& first) {
  const double t = options_.io_timeout_s;
  try {
    const std::string& raw = first.bytes;
    const net::IoError& e = first.end;
    if (e && !(e.status == net::Status::Closed && e.code == 0)) throw RequestError(e.message);
    if (!text::utf8_valid(raw)) throw RequestError("请求不是有效的UTF-8文本");
    const std::string request = text::strip(raw);
    shell::print("收到客户端请求: " + request);
    const std::string reply = handler_(request, client.peer_ip());
    if (net::IoError sent = client.send_all(reply, t)) throw RequestError(sent.message);
    shell::print("发送响应: " + reply);
  } catch (const std::exception& ex) {
    shell::print(std::string("处理客户端时出错: ") + ex.what());
    client.send_all(std::string("处理请求出错: ") + ex.what(), t);
  }
}

}  // namespace studentlink
