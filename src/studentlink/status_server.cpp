#include "studentlink/status_server.h"

#include <sys/socket.h>

#include <chrono>

#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace studentlink {

namespace {

using Clock = std::chrono::steady_clock;

// UTF-8 with every undecodable byte replaced by U+FFFD.
std::string decode_replace(const std::string& bytes) { return text::utf8_encode(text::utf8_decode(bytes)); }

void close_quietly(net::Socket& s) {
  s.shutdown_write();
  s.drain();
  s.close();
}

}  // namespace

bool status_report_connected(const std::string& report) {
  auto fields = text::split(report, ":");
  std::string word;
  if (fields.size() >= 3)
    word = fields[2];
  else if (fields.size() == 2)
    word = fields[1];
  word = text::strip(word);
  // Upper-casing ASCII is enough to compare with an ASCII word.
  for (auto& c : word)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return word == "CONNECTED";
}

std::string recv_first_request(net::Socket& s, double max_wait_s, double read_timeout_s) {
  std::string buf;
  const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(max_wait_s));
  while (Clock::now() < deadline) {
    std::string chunk;
    net::IoError e = s.recv_some(chunk, 4096, read_timeout_s);
    if (e || chunk.empty()) break;
    buf += chunk;
    const std::string textual = decode_replace(buf);
    if (textual.find("SUBMIT_HOMEWORK") != std::string::npos || textual.find("GET_HOMEWORK_SETTINGS") != std::string::npos)
      break;
    if (textual.find("STATUS:") != std::string::npos || textual.find('\n') != std::string::npos) break;
    if (buf.size() >= 8192) break;
  }
  return decode_replace(buf);
}

StatusServer::StatusServer(Options options, Handlers handlers)
    : options_(std::move(options)),
      handlers_(std::move(handlers)),
      serving_(std::make_unique<net::ConnectionServing>(
          net::ConnectionServing::Limits{options_.max_workers, options_.max_per_address},
          [this](net::Socket& c) { handle_connection(std::move(c)); })) {}

StatusServer::~StatusServer() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  serving_->stop();
  if (thread_.joinable()) thread_.join();
  serving_.reset();
}

void StatusServer::start() { thread_ = std::thread([this] { loop(); }); }

int StatusServer::wait_listening(double timeout_s) {
  std::unique_lock<std::mutex> lk(mu_);
  cv_.wait_for(lk, std::chrono::duration<double>(timeout_s), [&] { return port_ != 0 || stop_; });
  return port_;
}

void StatusServer::loop() {
  auto pause = [&] {
    std::unique_lock<std::mutex> lk(mu_);
    cv_.wait_for(lk, std::chrono::duration<double>(options_.retry_s), [&] { return stop_.load(); });
  };
  while (!stop_) {
    net::IoError err;
    auto listener = net::listen_tcp(options_.bind_ip, options_.port, options_.backlog, true, &err);
    if (!listener) {
      shell::print("状态服务器错误: " + err.message);
      pause();
      continue;
    }
    {
      std::lock_guard<std::mutex> lk(mu_);
      port_ = listener->local_port();
    }
    cv_.notify_all();
    while (!stop_) {
      auto conn = net::accept_conn(*listener, 0.25, &err);
      if (conn) {
        if (serving_->dispatch(std::move(*conn)) == net::ConnectionServing::Outcome::NoThread)
          shell::print("状态服务器 accept 出错: 无法启动连接线程");
        continue;
      }
      if (err.status == net::Status::Timeout) continue;
      // A listening socket that fails to accept is opened anew.
      shell::print("状态服务器 accept 出错: " + err.message);
      {
        std::lock_guard<std::mutex> lk(mu_);
        port_ = 0;
      }
      pause();
      break;
    }
  }
}

void StatusServer::handle_connection(net::Socket conn) {
  const double t = options_.conn_timeout_s;
  try {
    const std::string peer = conn.peer_ip();
    const std::string request = recv_first_request(conn, options_.max_wait_s, t);
    if (request.empty()) {
      close_quietly(conn);
      return;
    }
    if (text::strip(request) == "GET_HOMEWORK_SETTINGS") {
      std::string reply;
      try {
        reply = handlers_.settings_json();
      } catch (const std::exception& e) {
        text::Json err = text::Json::object();
        err["error"] = e.what();
        reply = text::json_dumps(err, {.ensure_ascii = false});
      }
      conn.send_all(reply + "__END__", t);
      close_quietly(conn);
      return;
    }
    if (text::starts_with(request, "SUBMIT_HOMEWORK")) {
      shell::print("[教师端调试] 收到SUBMIT_HOMEWORK请求");
      handlers_.on_submit(std::move(conn), text::lstrip(request.substr(15)));
      return;
    }
    if (request.find("STATUS:") != std::string::npos) {
      handlers_.on_status(peer, status_report_connected(request));
      conn.send_all("ACK", t);
    }
    close_quietly(conn);
  } catch (const std::exception& e) {
    shell::print(std::string("处理状态连接时出错: ") + e.what());
    if (conn.valid()) close_quietly(conn);
  }
}

}  // namespace studentlink
