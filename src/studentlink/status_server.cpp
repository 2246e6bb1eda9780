#include "studentlink/status_server.h"

#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace studentlink {

namespace {

// UTF-8 with every undecodable byte replaced by U+FFFD.
std::string decode_replace(const std::string& bytes) { return text::utf8_encode(text::utf8_decode(bytes)); }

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

net::RequestReading status_request_reading(double max_wait_s, double read_timeout_s) {
  net::RequestReading r;
  r.read_size = 4096;
  r.read_timeout_s = read_timeout_s;
  r.max_wait_s = max_wait_s;
  r.complete = [](const std::string& bytes) {
    const std::string textual = decode_replace(bytes);
    return textual.find("SUBMIT_HOMEWORK") != std::string::npos ||
           textual.find("GET_HOMEWORK_SETTINGS") != std::string::npos || textual.find("STATUS:") != std::string::npos ||
           textual.find('\n') != std::string::npos || bytes.size() >= 8192;
  };
  return r;
}

std::string recv_first_request(net::Socket& s, double max_wait_s, double read_timeout_s) {
  return decode_replace(net::read_first_request(s, status_request_reading(max_wait_s, read_timeout_s)).bytes);
}

StatusServer::StatusServer(Options options, Handlers handlers)
    : options_(std::move(options)),
      handlers_(std::move(handlers)),
      server_(server_options(options_), [this](net::Socket& c, net::FirstRequest& r) {
        handle_connection(c, decode_replace(r.bytes));
      }) {}

net::StudentServer::Options StatusServer::server_options(const Options& o) {
  net::StudentServer::Options s;
  s.bind_ip = [ip = o.bind_ip] { return ip; };
  s.port = o.port;
  s.backlog = o.backlog;
  s.bind_retry_s = o.retry_s;
  // A listening socket that fails to accept is opened anew.
  s.reopen_after_accept_error = true;
  s.max_workers = o.max_workers;
  s.max_per_address = o.max_per_address;
  s.max_incomplete = o.max_incomplete;
  s.max_queued = o.max_queued;
  s.reading = status_request_reading(o.max_wait_s, o.conn_timeout_s);
  s.worker_name = "status-serve";
  s.bind_error_line = "状态服务器错误: ";
  s.accept_error_line = "状态服务器 accept 出错: ";
  s.log = [](const std::string& line) { shell::print(line); };
  return s;
}

void StatusServer::handle_connection(net::Socket& conn, const std::string& request) {
  const double t = options_.conn_timeout_s;
  try {
    const std::string peer = conn.peer_ip();
    if (request.empty()) return;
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
  } catch (const std::exception& e) {
    shell::print(std::string("处理状态连接时出错: ") + e.what());
  }
}

}  // namespace studentlink
