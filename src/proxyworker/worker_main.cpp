#include "proxyworker/worker_main.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <thread>

#include "net/socket.h"
#include "proxy/idna.h"
#include "proxy/proxy_constants.h"
#include "proxy/proxy_server.h"
#include "proxyworker/status_writer.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace proxyworker {

namespace {

struct OptionInfo {
  const char* name;
  const char* help;
};

const OptionInfo kOptions[] = {
    {"--port", "监听端口（B29 固定 808，全班学生端连这个）"},
    {"--bind", "监听地址（必须 0.0.0.0 才能被学生机连到）"},
    {"--status-file", "把运行状态写成 JSON 给教师端面板读"},
    {"--status-interval", "状态文件刷新间隔（秒）"},
    {"--idle-exit", "空闲多少秒自退。0 = 常驻（B29 默认常驻）"},
    {"--max-conn", "连接上限；0 = 用 SB_PROXY_MAX_CONN"},
    {"--allow-ip", "只服务这些 IP（可重复，或用逗号分隔）；不给 = 全班共用"},
    {"--rules-file", "B34 站点白名单（教师端写的 rules.json）；空 = 用默认位置 <临时目录>/sb_proxy/rules.json"},
};

const char* kUsage =
    "usage: --proxy-worker [-h] [--port PORT] [--bind BIND] [--status-file STATUS_FILE] [--status-interval STATUS_INTERVAL]\n"
    "                      [--idle-exit IDLE_EXIT] [--max-conn MAX_CONN] [--allow-ip ALLOW_IP] [--rules-file RULES_FILE]\n";

[[noreturn]] void reject(const std::string& why) {
  std::string msg = std::string(kUsage) + "--proxy-worker: error: " + why + "\n";
  std::fwrite(msg.data(), 1, msg.size(), stderr);
  std::fflush(stderr);
  throw ExitRequest{2};
}

std::int64_t as_int(const std::string& opt, const std::string& v) {
  auto n = text::parse_int(v);
  if (!n) reject("argument " + opt + ": invalid int value: " + text::py_repr(v));
  return *n;
}

double as_float(const std::string& opt, const std::string& v) {
  auto n = text::parse_float(v);
  if (!n) reject("argument " + opt + ": invalid float value: " + text::py_repr(v));
  return *n;
}
}  // namespace

WorkerOptions parse_worker_options(const std::vector<std::string>& args) {
  WorkerOptions o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "-h" || a == "--help") {
      std::string help = std::string(kUsage) + "\nB29 教师端共享代理子进程\n\noptions:\n  -h, --help  show this help message and exit\n";
      for (auto& info : kOptions) help += std::string("  ") + info.name + "  " + info.help + "\n";
      std::fwrite(help.data(), 1, help.size(), stdout);
      std::fflush(stdout);
      throw ExitRequest{0};
    }
    if (!text::starts_with(a, "--")) reject("unrecognized arguments: " + a);
    std::string name = a, value;
    bool inline_value = false;
    if (auto eq = a.find('='); eq != std::string::npos) {
      name = a.substr(0, eq);
      value = a.substr(eq + 1);
      inline_value = true;
    }
    // A unique prefix names its option, as usual for long options.
    std::vector<std::string> matches;
    for (auto& info : kOptions) {
      if (name == info.name) {
        matches = {info.name};
        break;
      }
      if (text::starts_with(info.name, name)) matches.push_back(info.name);
    }
    if (matches.empty()) reject("unrecognized arguments: " + a);
    if (matches.size() > 1) reject("ambiguous option: " + name + " could match " + text::join(matches, ", "));
    name = matches[0];
    if (!inline_value) {
      if (i + 1 >= args.size() || (text::starts_with(args[i + 1], "--") && args[i + 1].size() > 2))
        reject("argument " + name + ": expected one argument");
      value = args[++i];
    }
    if (name == "--port") o.port = as_int(name, value);
    else if (name == "--bind") o.bind = value;
    else if (name == "--status-file") o.status_file = value;
    else if (name == "--status-interval") o.status_interval = as_float(name, value);
    else if (name == "--idle-exit") o.idle_exit = as_float(name, value);
    else if (name == "--max-conn") o.max_conn = as_int(name, value);
    else if (name == "--allow-ip") {
      for (auto& piece : text::split(value, ","))
        if (!text::strip(piece).empty()) o.allow_ips.push_back(text::strip(piece));
    }
    else if (name == "--rules-file") o.rules_file = value;
  }
  return o;
}

void _worker_log(const std::string& message) {
  std::string line = "[proxy-worker] " + message + "\n";
  ssize_t n = ::write(2, line.data(), line.size());
  (void)n;
}

void setup_engine() {
  net::ignore_sigpipe();
  proxy::_sb_warm_idna();
  (void)proxy::proxy_constants();
}

namespace {
// The one stop signal of the worker: set by the end of standard input, the idle thread or an
// interrupt; setting it again changes nothing. Waiting threads sleep on a descriptor that
// becomes readable with it (or with an interrupt, which may come on any thread), so an idle
// worker's main thread does not wake at all. Without that descriptor (none left to open) they
// look again every second.
std::atomic<int> g_wake_fd{-1};
std::atomic<bool> g_interrupted{false};

void wake_waiters() {
  int fd = g_wake_fd.load();
  if (fd < 0) return;
  std::uint64_t one = 1;
  ssize_t n = ::write(fd, &one, sizeof one);  // safe in a signal handler
  (void)n;
}

void on_interrupt(int) {
  g_interrupted = true;
  wake_waiters();
}

struct Stopping {
  std::atomic<bool> set{false};
  Stopping() { g_wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK); }
  void raise() {
    set = true;
    wake_waiters();
  }
  // Waits up to `ms` milliseconds (-1: until woken) for the stop signal or an interrupt; true
  // when either has come.
  bool wait(int ms) const {
    if (set || g_interrupted) return true;
    int fd = g_wake_fd.load();
    if (fd < 0) {
      ::poll(nullptr, 0, ms < 0 ? 1000 : ms);
    } else {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, ms);
    }
    return set || g_interrupted;
  }
};

void write_stdout_line(const std::string& line) {
  std::string l = line + "\n";
  std::fwrite(l.data(), 1, l.size(), stdout);
  std::fflush(stdout);
}
}  // namespace

int main(const std::vector<std::string>& args) {
  WorkerOptions opt = parse_worker_options(args);
  if (opt.max_conn > 0) proxy::set_max_conn(opt.max_conn);

  std::optional<std::string> rules = opt.rules_file.empty() ? std::nullopt : std::optional<std::string>(opt.rules_file);
  proxy::EngineOptions engine;
  if (!opt.allow_ips.empty()) {
    auto caps = proxy::ThreadedHTTPProxyServer::Caps::from_constants();
    caps.allow_client = [allowed = opt.allow_ips](const std::string& ip) {
      return std::find(allowed.begin(), allowed.end(), ip) != allowed.end();
    };
    engine.caps = caps;
  }
  proxy::TeacherProxyServer server(&_worker_log, std::nullopt, rules, engine);
  double since = wall_time_now();
  bool started = false;
  try {
    started = server.start(opt.bind, opt.port);
  } catch (const std::exception& e) {
    write_stdout_line(std::string("B28-FAIL start error: ") + e.what());
    _worker_log(std::string("start error: ") + e.what());
    return 3;
  }
  if (!started) {
    write_stdout_line("B28-FAIL port " + std::to_string(opt.port) + " busy or bind " + opt.bind + " failed");
    return 4;
  }

  StatusWriter writer(opt.status_file, server, opt.port, opt.status_interval, since);
  writer.start();
  try {
    writer._write_once();
  } catch (...) {
  }
  _worker_log(std::string(WORKER_BUILD) + " listening on " + opt.bind + ":" + std::to_string(opt.port) + " (pid " +
              std::to_string(::getpid()) + ")");
  // From before the ready line on, an interrupt ends the wait below.
  Stopping stopping;
  std::signal(SIGINT, on_interrupt);
  write_stdout_line("B28-READY port=" + std::to_string(opt.port) + " pid=" + std::to_string(::getpid()) +
                    " build=" + WORKER_BUILD);

  // Only the end of standard input matters; what is written to it is thrown away.
  std::thread([&stopping] {
    ::pthread_setname_np(::pthread_self(), "worker-stdin");
    char c;
    while (true) {
      ssize_t n = ::read(0, &c, 1);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    _worker_log("stdin 关闭 —— 收工");
    stopping.raise();
  }).detach();

  if (opt.idle_exit > 0) {
    std::thread([&stopping, &server, idle_exit = opt.idle_exit] {
      ::pthread_setname_np(::pthread_self(), "worker-idle");
      std::optional<std::pair<std::int64_t, std::int64_t>> sig;
      auto last_change = std::chrono::steady_clock::now();
      while (!stopping.wait(2000)) {
        std::pair<std::int64_t, std::int64_t> now_sig;
        try {
          auto t = server.traffic_stats();
          now_sig = {t.reqs, t.bytes};
        } catch (...) {
          continue;
        }
        if (!sig || *sig != now_sig) {
          sig = now_sig;
          last_change = std::chrono::steady_clock::now();
          continue;
        }
        double idle = std::chrono::duration<double>(std::chrono::steady_clock::now() - last_change).count();
        if (idle >= idle_exit) {
          char buf[128];
          std::snprintf(buf, sizeof buf, "空闲 %.0f 秒 >= %.0f，自退", idle, idle_exit);
          _worker_log(buf);
          stopping.raise();
          return;
        }
      }
    }).detach();
  }

  int rc = 0;
  try {
    while (!stopping.wait(-1)) {
    }
    if (g_interrupted && !stopping.set) _worker_log("被 Ctrl-C 打断");
  } catch (const std::exception& e) {
    _worker_log(std::string("主循环异常: ") + e.what());
    rc = 5;
  }
  writer.final_write();
  writer.stop();
  try {
    server.stop();
  } catch (const std::exception& e) {
    _worker_log(std::string("停止监听时出错: ") + e.what());
  }
  _worker_log("已退出 (rc=" + std::to_string(rc) + ")");
  // The detached watchers may still be blocked: leave at once, without waiting for them or
  // for the connection threads (the process exit ends them).
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(rc);
}

}  // namespace proxyworker
