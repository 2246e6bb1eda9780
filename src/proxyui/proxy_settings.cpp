#include "proxyui/proxy_settings.h"

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "net/socket.h"
#include "text/ini.h"
#include "text/pytext.h"

namespace proxyui {

using text::Json;

std::string sanitize_port(const std::string& value, const std::string& default_value) {
  auto n = text::parse_int(text::strip(value));
  if (!n || *n < 1 || *n > 65535) return default_value;
  return std::to_string(*n);
}

Json collect_proxy_settings(const ProxyVars& v, const RecordContext& ctx) {
  auto proto = [](bool on, std::string port) {
    Json p = Json::object();
    p["enabled"] = on;
    p["port"] = std::move(port);
    return p;
  };
  Json protocols = Json::object();
  protocols["http"] = proto(v.http, std::to_string(ctx.shared_port));  // always the shared port
  protocols["socks"] = proto(v.socks, sanitize_port(v.socks_port, "1080"));
  protocols["ftp"] = proto(v.ftp, sanitize_port(v.ftp_port, "21"));
  protocols["telnet"] = proto(v.telnet, sanitize_port(v.telnet_port, "23"));
  Json r = Json::object();
  r["enabled"] = v.enable;
  r["has_protocol"] = v.http;
  r["effective_enabled"] = v.enable && v.http;
  r["teacher_ip"] = ctx.teacher_ip;
  r["protocols"] = protocols;
  r["disable_usb"] = v.u_disable;
  r["restrict_enabled"] = v.restrict;
  r["restrict_sites"] = text::strip(v.restrict_sites);
  r["arch"] = "shared";
  r["shared_port"] = ctx.shared_port;
  r["worker_base"] = ctx.worker_base;
  r["worker_span"] = ctx.worker_span;
  r["port_map"] = ctx.port_map;
  return r;
}

namespace {
const char* tf(bool b) { return b ? "True" : "False"; }

std::string port_of(const Json& record, const char* proto, const char* fallback) {
  try {
    return record.at("protocols").at(proto).at("port").get<std::string>();
  } catch (...) {
    throw std::runtime_error(std::string("record has no port for ") + proto + " (" + fallback + ")");
  }
}
}  // namespace

std::string proxy_settings_ini(const ProxyVars& v, const Json& record) {
  std::vector<std::pair<std::string, std::string>> kv = {
      {"http_enabled", tf(v.http)},
      {"http_port", port_of(record, "http", "808")},
      {"socks_enabled", tf(v.socks)},
      {"socks_port", port_of(record, "socks", "1080")},
      {"ftp_enabled", tf(v.ftp)},
      {"ftp_port", port_of(record, "ftp", "21")},
      {"telnet_enabled", tf(v.telnet)},
      {"telnet_port", port_of(record, "telnet", "23")},
      {"u_disable", tf(v.u_disable)},
      {"restrict_enabled", tf(v.restrict)},
      {"restrict_sites", text::strip(v.restrict_sites)},
      {"enable_proxy", "False"},
  };
  std::string out = "[ProxySettings]\r\n";
  for (auto& [k, val] : kv) out += k + " = " + val + "\r\n";
  out += "\r\n";
  return out;
}

bool load_proxy_settings(const std::string& ini_text, ProxyVars& v, bool preserve_enable) {
  text::IniFile ini = text::IniFile::parse(ini_text);
  const std::string sec = "ProxySettings";
  if (!ini.has_section(sec)) return false;
  auto flag = [&](const char* key) {
    auto raw = ini.get(sec, key);
    if (!raw) return false;
    auto b = ini.get_bool(sec, key);
    if (!b) throw std::runtime_error(std::string("Not a boolean: ") + *raw);
    return *b;
  };
  auto textv = [&](const char* key, const char* def) { return ini.get_or(sec, key, def); };
  bool remembered = v.enable;
  v.http = flag("http_enabled");
  v.socks = flag("socks_enabled");
  v.ftp = flag("ftp_enabled");
  v.telnet = flag("telnet_enabled");
  v.enable = preserve_enable ? remembered : flag("enable_proxy");
  v.u_disable = flag("u_disable");
  v.restrict = flag("restrict_enabled");
  v.restrict_sites = textv("restrict_sites", "");
  v.http_port = textv("http_port", "808");
  v.socks_port = textv("socks_port", "1080");
  v.ftp_port = textv("ftp_port", "21");
  v.telnet_port = textv("telnet_port", "23");
  return true;
}

namespace {
bool truthy(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  const Json& v = *it;
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return !v.get<std::string>().empty();
  if (v.is_null()) return false;
  return !v.empty();
}
}  // namespace

bool rules_enabled(const Json& settings) {
  return truthy(settings, "effective_enabled") && truthy(settings, "restrict_enabled");
}

std::string rules_sites(const Json& settings) {
  auto it = settings.find("restrict_sites");
  if (it == settings.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

std::string rules_json_text(const Json& settings, double now_seconds) {
  Json j = Json::object();
  j["enabled"] = rules_enabled(settings);
  j["sites"] = rules_sites(settings);
  j["updated"] = now_seconds;
  return text::json_dumps(j, {false, -1});
}

std::string rules_note(bool enabled, const std::string& sites) {
  if (!enabled) return "限制访问站点：已关闭";
  if (!sites.empty()) return "限制访问站点：只放行 " + sites;
  return "限制访问站点：白名单是空的 → 除内网外全部拦截";
}

std::string proxy_notice_message(const Json& record) {
  Json payload = Json::object();
  for (auto it = record.begin(); it != record.end(); ++it)
    if (it.key() != "port_map") payload[it.key()] = it.value();
  Json msg = Json::object();
  msg["type"] = "proxy_settings";
  msg["payload"] = payload;
  return text::json_dumps(msg, {false, -1});
}

bool is_proxy_ack(const std::string& reply) {
  std::string l = text::lower(reply);
  return l.find("ok") != std::string::npos || l.find("proxy_received") != std::string::npos;
}

NoticeOutcome send_proxy_notice(const std::string& ip, const std::string& message, std::int64_t shared_port, int port,
                                const NoticeLog& log, double timeout_s, double pause_s) {
  NoticeOutcome outcome = NoticeOutcome::Failed;
  for (int attempt = 1; attempt <= 3; ++attempt) {
    log("[代理设置][教师端] 连接 " + ip + ":" + std::to_string(port) + " (第" + std::to_string(attempt) + "次尝试)");
    net::IoError err;
    auto s = net::connect_tcp(ip, port, timeout_s, &err);
    if (s) err = s->send_all(message, timeout_s);
    if (!s || err) {
      log("[代理设置][教师端] 向 " + ip + " 发送代理配置失败: " + err.message);
      std::this_thread::sleep_for(std::chrono::milliseconds(static_cast<long>(pause_s * 1000)));
      continue;
    }
    log("[代理设置][教师端] 已向 " + ip + " 发送代理配置（共享端口 " + std::to_string(shared_port) + "）");
    std::string reply;
    net::IoError rerr = s->recv_some(reply, 1024, timeout_s);
    const bool peer_closed = rerr.status == net::Status::Closed && rerr.code == 0;
    if (rerr && !peer_closed) {
      // The message went out and no answer came: that is no acknowledgement.
      log("[代理设置][教师端] 等待 " + ip + " ACK 超时: " + rerr.message);
      outcome = NoticeOutcome::Unconfirmed;
      break;
    }
    if (!text::utf8_valid(reply)) {
      log("[代理设置][教师端] " + ip + " 返回的内容无法识别");
      continue;
    }
    log("[代理设置][教师端] " + ip + " 返回: " + reply);
    if (is_proxy_ack(reply)) {
      outcome = NoticeOutcome::Acknowledged;
      break;
    }
  }
  if (outcome == NoticeOutcome::Acknowledged)
    log("[代理设置][教师端] " + ip + " 已更新代理/USB策略");
  else if (outcome == NoticeOutcome::Unconfirmed)
    log("[代理设置][教师端] " + ip + " 未确认代理/USB策略（学生端没有应答）");
  else
    log("[代理设置][教师端] " + ip + " 更新代理失败，请检查网络");
  return outcome;
}

struct ProxyNoticeSender::State {
  Options options;
  mutable std::mutex mu;
  std::condition_variable cv;
  struct Notice {
    std::string message;
    std::int64_t shared_port = 808;
  };
  struct Machine {
    std::optional<Notice> waiting;  // the newest notice not yet sent
    bool busy = false;              // a thread is sending to it
    std::optional<NoticeOutcome> last;
  };
  std::map<std::string, Machine> machines;
  std::deque<std::string> ready;  // machines with a waiting notice and no thread
  int threads = 0;
  bool closed = false;
};

ProxyNoticeSender::ProxyNoticeSender(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
  if (state_->options.max_threads < 1) state_->options.max_threads = 1;
  if (!state_->options.log) state_->options.log = [](const std::string&) {};
}

ProxyNoticeSender::~ProxyNoticeSender() {
  std::lock_guard<std::mutex> lk(state_->mu);
  state_->closed = true;
  state_->ready.clear();
}

void ProxyNoticeSender::notify(const std::vector<std::string>& ips, const std::string& message,
                               std::int64_t shared_port) {
  std::lock_guard<std::mutex> lk(state_->mu);
  for (const auto& ip : ips) {
    State::Machine& m = state_->machines[ip];
    const bool queued = m.waiting.has_value() && !m.busy;
    m.waiting = State::Notice{message, shared_port};
    if (!m.busy && !queued) state_->ready.push_back(ip);
  }
  while (state_->threads < state_->options.max_threads &&
         static_cast<std::size_t>(state_->threads) < state_->ready.size()) {
    ++state_->threads;
    std::thread([state = state_] { serve(state); }).detach();
  }
}

void ProxyNoticeSender::serve(const std::shared_ptr<State>& state) {
  std::unique_lock<std::mutex> lk(state->mu);
  while (!state->closed && !state->ready.empty()) {
    const std::string ip = state->ready.front();
    state->ready.pop_front();
    State::Machine& m = state->machines[ip];
    State::Notice notice = std::move(*m.waiting);
    m.waiting.reset();
    m.busy = true;
    const Options options = state->options;
    lk.unlock();
    NoticeOutcome outcome = NoticeOutcome::Failed;
    try {
      outcome = send_proxy_notice(ip, notice.message, notice.shared_port, options.port, options.log,
                                  options.timeout_s, options.pause_s);
    } catch (...) {
    }
    lk.lock();
    State::Machine& again = state->machines[ip];
    again.busy = false;
    again.last = outcome;
    if (again.waiting) state->ready.push_back(ip);  // a newer notice came meanwhile
  }
  --state->threads;
  state->cv.notify_all();
}

bool ProxyNoticeSender::wait_idle(double timeout_s) {
  std::unique_lock<std::mutex> lk(state_->mu);
  return state_->cv.wait_for(lk, std::chrono::duration<double>(timeout_s),
                             [&] { return state_->threads == 0 && state_->ready.empty(); });
}

std::map<std::string, NoticeOutcome> ProxyNoticeSender::outcomes() const {
  std::lock_guard<std::mutex> lk(state_->mu);
  std::map<std::string, NoticeOutcome> out;
  for (const auto& [ip, m] : state_->machines)
    if (m.last) out[ip] = *m.last;
  return out;
}

bool is_loopback_address(const std::string& ip) {
  const std::string t = text::strip(ip);
  return t.empty() || t.starts_with("127.") || t == "localhost";
}

}  // namespace proxyui
