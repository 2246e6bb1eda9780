#include "studentlink/student_commands.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include "shell/constants.h"
#include "shell/print.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace studentlink {

namespace {

// Sleeps, or pauses on the stop signal when there is one; false when stopped.
bool pause(StopSignal* stop, double s) {
  if (stop) return stop->pause(s);
  if (s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(s));
  return true;
}

const char* const kStopped = "教师端正在退出";

AttemptOutcome classify(const net::IoError& e) {
  if (e.status == net::Status::Timeout || e.code == ETIMEDOUT) return {false, "连接超时"};
  if (e.code == ECONNREFUSED) return {false, "连接被拒绝（学生端未在运行或端口未监听）"};
  if (e.code != 0) return {false, "网络错误（" + e.message + "）"};
  return {false, "错误（" + e.message + "）"};
}

}  // namespace

bool StopSignal::pause(double seconds) {
  std::unique_lock<std::mutex> lk(mu_);
  return !cv_.wait_for(lk, std::chrono::duration<double>(seconds), [&] { return stopped_; });
}

bool StopSignal::stopped() {
  std::lock_guard<std::mutex> lk(mu_);
  return stopped_;
}

void StopSignal::stop() {
  {
    std::lock_guard<std::mutex> lk(mu_);
    stopped_ = true;
    for (int fd : in_use_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
}

StopSignal::InUse::InUse(StopSignal* signal, net::Socket& s) : signal_(signal), fd_(s.fd()) {
  if (!signal_) return;
  std::lock_guard<std::mutex> lk(signal_->mu_);
  if (signal_->stopped_) ::shutdown(fd_, SHUT_RDWR);
  else signal_->in_use_.insert(fd_);
}

StopSignal::InUse::~InUse() {
  if (!signal_) return;
  std::lock_guard<std::mutex> lk(signal_->mu_);
  signal_->in_use_.erase(fd_);
}

std::string open_window_command(bool is_temp_sign_in) {
  if (!is_temp_sign_in) return "open_window";
  text::Json j = text::Json::object();
  j["command"] = "open_window";
  j["temp_sign_in"] = true;
  return text::json_dumps(j);
}

DeliveryTimings DeliveryTimings::from_constants() {
  const auto& c = shell::constants();
  DeliveryTimings t;
  t.connect_timeout_s = c.SIGNIN_CONNECT_TIMEOUT;
  t.response_timeout_s = c.SIGNIN_RESPONSE_TIMEOUT;
  t.attempts_per_round = c.SIGNIN_ATTEMPTS_PER_ROUND;
  t.rounds = c.SIGNIN_RETRY_ROUNDS;
  t.round_gap_s = c.SIGNIN_ROUND_GAP_SEC;
  t.max_workers = c.SIGNIN_MAX_WORKERS;
  return t;
}

AttemptOutcome try_command_once(const std::string& ip, int port, const std::string& command, const DeliveryTimings& t,
                                StopSignal* stop) {
  net::IoError err;
  std::function<bool()> stopped;
  if (stop) stopped = [stop] { return stop->stopped(); };
  auto s = net::connect_tcp(ip, port, t.connect_timeout_s, &err, "", stopped);
  if (stop && stop->stopped()) return {false, kStopped};
  if (!s) return classify(err);
  StopSignal::InUse in_use(stop, *s);
  s->set_nodelay(true);
  err = s->send_all(command, t.connect_timeout_s);
  if (err) return classify(err);
  std::string reply;
  err = s->recv_some(reply, 1024, t.response_timeout_s);
  AttemptOutcome out;
  if (err.status == net::Status::Timeout) {
    out = {false, "连接成功但等待回应超时"};
  } else if (err.status == net::Status::Closed && err.code == 0) {
    out = {false, "连接成功但未收到回应"};
  } else if (err) {
    out = classify(err);
  } else if (!text::utf8_valid(reply)) {
    out = {false, "错误（'utf-8' codec can't decode the reply）"};
  } else {
    out = {true, "回应=" + text::strip(reply)};
  }
  if (stop && stop->stopped()) return {false, kStopped};
  s->drain();
  return out;
}

DeliveryResult deliver_open_window(const std::vector<std::string>& ip_list, bool is_temp_sign_in, int port,
                                   const DeliveryTimings& t, StopSignal* stop) {
  DeliveryResult r;
  for (const auto& entry : ip_list) {
    std::string ip = text::strip(entry);
    if (!ip.empty() && std::find(r.targets.begin(), r.targets.end(), ip) == r.targets.end()) r.targets.push_back(ip);
  }
  if (r.targets.empty()) return r;
  const std::string command = open_window_command(is_temp_sign_in);

  auto dispatch_to = [&](const std::string& ip) -> AttemptOutcome {
    std::string last;
    for (int a = 1; a <= t.attempts_per_round; ++a) {
      if (!pause(stop, 0)) return {false, kStopped};
      AttemptOutcome o = try_command_once(ip, port, command, t, stop);
      if (o.delivered) {
        shell::print("[签到下发] " + ip + " 第" + std::to_string(a) + "次尝试成功（" + o.reason + "）");
        return {true, ""};
      }
      last = o.reason;
      shell::print("[签到下发] " + ip + " 第" + std::to_string(a) + "次尝试失败：" + o.reason);
      if (o.reason.find("连接被拒绝") != std::string::npos || o.reason.find("网络错误") != std::string::npos) break;
      if (a < t.attempts_per_round && !pause(stop, t.attempt_gap_s)) return {false, kStopped};
    }
    return {false, last};
  };

  std::vector<std::string> pending = r.targets;
  std::set<std::string> delivered;
  for (int round = 1; round <= t.rounds; ++round) {
    if (pending.empty()) break;
    if (round > 1) {
      shell::print("[签到下发] 开始第" + std::to_string(round) + "轮补发，共" + std::to_string(pending.size()) + "台待补发");
      if (!pause(stop, t.round_gap_s)) break;
    }
    // One round: a pool of workers takes the pending addresses in order; results are taken
    // as they complete.
    std::atomic<std::size_t> next{0};
    std::mutex mu;
    const std::size_t workers = std::min<std::size_t>(std::max(1, t.max_workers), pending.size());
    std::vector<std::thread> pool;
    for (std::size_t w = 0; w < workers; ++w) {
      pool.emplace_back([&] {
        for (std::size_t i; (i = next++) < pending.size();) {
          AttemptOutcome o;
          try {
            o = dispatch_to(pending[i]);
          } catch (const std::exception& e) {
            o = {false, std::string("线程异常（") + e.what() + "）"};
          }
          std::lock_guard<std::mutex> lk(mu);
          if (o.delivered)
            delivered.insert(pending[i]);
          else
            r.reasons[pending[i]] = o.reason;
        }
      });
    }
    for (auto& th : pool) th.join();
    std::vector<std::string> still;
    for (auto& ip : pending)
      if (!delivered.count(ip)) still.push_back(ip);
    pending = std::move(still);
  }
  r.pending = pending;
  r.delivered = static_cast<int>(delivered.size());
  shell::print("[签到下发] 完成：成功 " + std::to_string(r.delivered) + " 台 / 共 " + std::to_string(r.targets.size()) + " 台");
  if (!r.pending.empty()) {
    shell::print("[签到下发] 未送达 " + std::to_string(r.pending.size()) + " 台：" + text::join(r.pending, "、"));
    for (auto& ip : r.pending) {
      auto it = r.reasons.find(ip);
      shell::print("[签到下发]   " + ip + "：" + (it == r.reasons.end() ? std::string("未知原因") : it->second));
    }
  }
  std::fflush(stdout);
  return r;
}

std::string delivery_summary(const DeliveryResult& r) {
  std::string s = "已向 " + std::to_string(r.targets.size()) + " 台学生机下发签到命令，成功 " + std::to_string(r.delivered) + " 台。";
  if (!r.pending.empty()) {
    s += "\n\n未响应的 " + std::to_string(r.pending.size()) + " 台：";
    s += "\n" + text::join(r.pending, "、");
    s += "\n\n这些机器可能是网卡启动较慢或学生端未运行，";
    s += "\n可稍后重新点击\"启动学生端签到\"（学生端会自动补上）。";
  }
  return s;
}

net::IoError send_one_command(const std::string& ip, int port, const std::string& payload, double timeout_s) {
  net::IoError err;
  auto s = net::connect_tcp(ip, port, timeout_s, &err);
  if (!s) return err;
  err = s->send_all(payload, timeout_s);
  if (err) return err;
  s->shutdown_write();
  s->drain();
  return {};
}

bool probe_reply_connected(const std::string& reply) {
  if (reply == "CONNECTED" || reply == "READY_TO_RECEIVE") return true;
  std::string up = reply;
  for (auto& c : up)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return up.find("READY") != std::string::npos;
}

bool probe_student(const std::string& ip, int port, double connect_timeout_s, double reply_timeout_s) {
  net::IoError err;
  auto s = net::connect_tcp(ip, port, connect_timeout_s, &err);
  if (!s) return false;
  if (s->send_all("CHECK_STATUS", connect_timeout_s)) return false;
  std::string reply;
  if (s->recv_some(reply, 1024, reply_timeout_s)) return false;
  if (!text::utf8_valid(reply)) return false;
  s->drain();
  return probe_reply_connected(reply);
}

}  // namespace studentlink
