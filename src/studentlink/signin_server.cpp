#include "studentlink/signin_server.h"

#include <sys/socket.h>

#include <chrono>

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
      serving_(std::make_unique<net::ConnectionServing>(
          net::ConnectionServing::Limits{options_.max_workers, options_.max_per_address},
          [this](net::Socket& c) { serve(c); })) {}

SignInServer::~SignInServer() {
  stop_ = true;
  cv_.notify_all();
  // Connections waiting on their peer end now rather than at their time-out.
  serving_->stop();
  if (thread_.joinable()) thread_.join();
  serving_.reset();
}

void SignInServer::start() { thread_ = std::thread([this] { server_thread(); }); }

int SignInServer::wait_listening(double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return port_ != 0 || stop_; });
  return port_;
}

void SignInServer::server_thread() {
  std::optional<net::Socket> listener;
  while (!stop_) {
    const std::string ip = options_.bind_ip ? options_.bind_ip() : std::string("127.0.0.1");
    net::IoError err;
    listener = net::listen_tcp(ip, options_.port, options_.backlog, true, &err);
    if (listener) {
      {
        std::lock_guard<std::mutex> lk(mu_);
        port_ = listener->local_port();
      }
      cv_.notify_all();
      shell::print("TCP服务器启动,监听 " + ip + ":" + std::to_string(port_));
      break;
    }
    shell::print("TCP服务器错误: " + err.message);
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::duration<double>(options_.bind_retry_s), [&] { return stop_.load(); });
  }
  while (!stop_) {
    net::IoError err;
    auto conn = net::accept_conn(*listener, 0.25, &err);
    if (!conn) {
      if (err.status == net::Status::Timeout) continue;
      shell::print("TCP服务器 accept 出错: " + err.message);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    conn->set_nodelay(true);
    // No thread could be started: the connection is closed and the loop goes on.
    if (serving_->dispatch(std::move(*conn)) == net::ConnectionServing::Outcome::NoThread)
      shell::print("TCP服务器 accept 出错: 无法启动连接线程");
  }
}

void SignInServer::serve(net::Socket& client) {
  const std::string peer = client.peer_ip() + ":" + std::to_string(client.peer_port());
  try {
    handle_client(client);
  } catch (const std::exception& e) {
    shell::print("处理客户端 " + peer + " 时出错: " + e.what());
  }
  // Unread input would turn the close into a reset that can destroy the reply.
  client.shutdown_write();
  client.drain();
}

void SignInServer::handle_client(net::Socket& client) {
  const double t = options_.io_timeout_s;
  try {
    std::string raw;
    net::IoError e = client.recv_some(raw, 1024, t);
    if (e && !(e.status == net::Status::Closed && e.code == 0)) throw RequestError(e.message);
    if (!text::utf8_valid(raw)) throw RequestError("请求不是有效的UTF-8文本");
    const std::string request = text::strip(raw);
    shell::print("收到客户端请求: " + request);
    const std::string reply = handler_(request, client.peer_ip());
    e = client.send_all(reply, t);
    if (e) throw RequestError(e.message);
    shell::print("发送响应: " + reply);
  } catch (const std::exception& ex) {
    shell::print(std::string("处理客户端时出错: ") + ex.what());
    client.send_all(std::string("处理请求出错: ") + ex.what(), t);
  }
}

}  // namespace studentlink
