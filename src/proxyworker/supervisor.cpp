#include "proxyworker/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "platform/files.h"
#include "proxy/state_dir.h"
#include "text/env.h"
#include "text/pytext.h"

extern char** environ;

namespace proxyworker {

using text::Json;

namespace {
double wall_now() { return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count(); }

// Truth of a status value as the summaries take it: missing, empty, zero, false and none
// count as nothing.
bool has_value(const Json& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return false;
  if (it->is_boolean()) return it->get<bool>();
  if (it->is_number()) return it->get<double>() != 0;
  if (it->is_string() || it->is_array() || it->is_object()) return !it->empty();
  return true;
}
}  // namespace

// ---- WorkerProcess ----

WorkerProcess::~WorkerProcess() {
  close_stdin();
  std::lock_guard<std::mutex> lk(mu_);
  if (!reaped_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    reaped_ = true;
  }
}

bool WorkerProcess::running() {
  std::lock_guard<std::mutex> lk(mu_);
  if (reaped_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_ || (r < 0 && errno == ECHILD)) {
    reaped_ = true;
    return false;
  }
  return true;
}

void WorkerProcess::close_stdin() {
  std::lock_guard<std::mutex> lk(mu_);
  if (stdin_fd_ >= 0) {
    ::close(stdin_fd_);
    stdin_fd_ = -1;
  }
}

bool WorkerProcess::wait(double seconds) {
  auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

void WorkerProcess::kill_now() {
  std::lock_guard<std::mutex> lk(mu_);
  if (!reaped_) ::kill(pid_, SIGKILL);
}

// ---- ProxyWorkerSupervisor ----

ProxyWorkerSupervisor::ProxyWorkerSupervisor(Logger logger, SupervisorOptions options)
    : _log(logger ? std::move(logger) : [](const std::string&) {}), _opts(std::move(options)) {}

ProxyWorkerSupervisor::~ProxyWorkerSupervisor() {
  stop_reaper();
  stop();
  for (auto& t : _reapers)
    if (t.joinable()) t.join();
}

std::int64_t ProxyWorkerSupervisor::SHARED_PORT() {
  static const std::int64_t port = env::at_least(env::_sb_env_int("SB_PROXY_SHARED_PORT", 808), 1);
  return port;
}

void ProxyWorkerSupervisor::set_enabled(bool on) { _enabled = on; }

std::vector<std::pair<std::string, std::int64_t>> ProxyWorkerSupervisor::port_map(const std::vector<std::string>& ips) const {
  std::vector<std::pair<std::string, std::int64_t>> m;
  for (auto& ip : ips) {
    if (ip.empty()) continue;
    bool dup = false;
    for (auto& e : m) dup = dup || e.first == ip;
    if (!dup) m.emplace_back(ip, SHARED_PORT());
  }
  return m;
}

std::filesystem::path ProxyWorkerSupervisor::state_folder() const {
  auto dir = proxy::sb_proxy_state_dir(_opts.temp_root.empty() ? std::nullopt : std::optional(_opts.temp_root));
  return dir ? dir->path : std::filesystem::path();
}

void ProxyWorkerSupervisor::_cleanup_stale_status_files() {
  try {
    auto folder = state_folder();
    std::error_code ec;
    if (folder.empty() || !std::filesystem::is_directory(folder, ec)) return;
    double cutoff = wall_now() - 259200;
    int removed = 0;
    for (auto& e : std::filesystem::directory_iterator(folder, ec)) {
      try {
        std::string name = e.path().filename().string();
        if (!(text::ends_with(name, ".json") || text::ends_with(name, ".tmp"))) continue;
        if (text::starts_with(name, "rules")) continue;
        struct stat st {};
        if (::lstat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        if (static_cast<double>(st.st_mtime) > cutoff) continue;
        if (std::filesystem::remove(e.path())) ++removed;
      } catch (...) {
      }
    }
    if (removed > 0) _log("B29: 清理了 " + std::to_string(removed) + " 个过期状态文件（" + folder.string() + "）");
  } catch (...) {
  }
}

bool ProxyWorkerSupervisor::_is_self_host_capable() const {
  if (_opts.worker_exe.empty()) return false;
  struct stat st {};
  return ::stat(_opts.worker_exe.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> ProxyWorkerSupervisor::_pick_worker_host() {
  if (_worker_host || _worker_host_is_self) return _worker_host;
  if (_is_self_host_capable()) {
    _worker_host_is_self = true;
    _worker_host = _opts.worker_exe;
    return _worker_host;
  }
  return std::nullopt;
}

std::string ProxyWorkerSupervisor::_path_for() {
  auto dir = proxy::sb_proxy_state_dir(_opts.temp_root.empty() ? std::nullopt : std::optional(_opts.temp_root));
  if (!dir) {
    _log("B29: 状态文件路径取不到（没有可用的 sb_proxy 文件夹），子进程仍会起来但面板看不到实时数据");
    return {};
  }
  return (dir->path / "worker.json").string();
}

std::pair<std::shared_ptr<WorkerProcess>, std::string> ProxyWorkerSupervisor::_spawn(int port, const std::string& status_file,
                                                                                      bool wait_ready) {
  auto host = _pick_worker_host();
  if (!host) throw std::runtime_error("没有可以承载代理子进程的程序");
  std::vector<std::string> argv = {*host, "--proxy-worker", "--port", std::to_string(port), "--bind", "0.0.0.0",
                                   "--status-interval", "1.0"};
  if (!status_file.empty()) argv.insert(argv.end(), {"--status-file", status_file});
  if (!_opts.rules_file.empty()) argv.insert(argv.end(), {"--rules-file", _opts.rules_file});
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error(std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    int e = errno;
    ::close(in[0]);
    ::close(in[1]);
    throw std::runtime_error(std::strerror(e));
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> av;
  for (auto& a : argv) av.push_back(const_cast<char*>(a.c_str()));
  av.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, av[0], &fa, nullptr, av.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    throw std::runtime_error(std::strerror(rc));
  }
  auto proc = std::make_shared<WorkerProcess>(pid, in[1]);
  if (!wait_ready) {
    ::close(out[0]);
    return {proc, ""};
  }
  // One line from the worker's output, read on a thread of its own so that this wait is bounded.
  struct Box {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string line;
  };
  auto box = std::make_shared<Box>();
  std::thread([box, fd = out[0]] {
    std::string line;
    char c;
    std::string err;
    while (true) {
      ssize_t n = ::read(fd, &c, 1);
      if (n == 1) {
        if (c == '\n') break;
        line.push_back(c);
        if (line.size() > 4096) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) err = std::string("ERR ") + std::strerror(errno);
      break;
    }
    ::close(fd);
    std::lock_guard<std::mutex> lk(box->mu);
    box->line = err.empty() ? text::utf8_encode(text::utf8_decode(line)) : err;
    box->done = true;
    box->cv.notify_all();
  }).detach();
  std::string line;
  bool output_ended = false;
  {
    std::unique_lock<std::mutex> lk(box->mu);
    box->cv.wait_for(lk, std::chrono::duration<double>(_opts.handshake_wait), [&] { return box->done; });
    if (box->done) line = text::strip(box->line);
    output_ended = box->done;
  }
  // Its output closed without a handshake line: the worker is ending (it may not be reaped yet).
  if (output_ended && line.empty() && proc->wait(1)) return {nullptr, "进程已退出"};
  if (text::starts_with(line, "B28-FAIL")) {
    _log("B29: 共享代理子进程起不来 —— " + line);
    proc->kill_now();
    // Reaped in the background: the failed worker never stays a zombie.
    std::thread([proc] { proc->wait(10); }).detach();
    return {nullptr, line};
  }
  if (text::starts_with(line, "B28-READY")) return {proc, line};
  if (!proc->running()) return {nullptr, line.empty() ? std::string("进程已退出") : line};
  return {proc, line};
}

void ProxyWorkerSupervisor::_kill_proc(const std::shared_ptr<WorkerProcess>& proc) {
  if (!proc) return;
  proc->close_stdin();
  if (proc->wait(4)) return;
  proc->kill_now();
  proc->wait(5);
}

std::optional<int> ProxyWorkerSupervisor::start(bool wait_ready) {
  _cleanup_stale_status_files();
  if (!_is_self_host_capable()) {
    _last_error = "找不到代理子进程程序";
    _log("B29: 找不到代理子进程程序，共享代理子进程无法启动");
    return std::nullopt;
  }
  int port = static_cast<int>(SHARED_PORT());
  {
    std::lock_guard<std::mutex> lk(_lock);
    if (_proc && _proc->running()) return _port;
  }
  std::string status_file = _path_for();
  std::pair<std::shared_ptr<WorkerProcess>, std::string> spawned;
  try {
    spawned = _spawn(port, status_file, wait_ready);
  } catch (const std::exception& e) {
    _last_error = e.what();
    _log("B29: 起共享代理子进程失败: " + _last_error);
    return std::nullopt;
  }
  if (!spawned.first) {
    _last_error = spawned.second;
    _log("B29: 共享代理子进程起不来（" + _last_error + "）");
    return std::nullopt;
  }
  std::shared_ptr<WorkerProcess> old;
  {
    std::lock_guard<std::mutex> lk(_lock);
    old = std::move(_proc);  // a handle whose process has ended is replaced
    _proc = spawned.first;
    _port = port;
    _status_file = status_file;
    _started_at = wall_now();
    _ready_line = spawned.second;
    _last_error.clear();
  }
  _log("B29: 共享代理子进程已就绪 —— 监听 0.0.0.0:" + std::to_string(port) + "、pid=" + std::to_string(spawned.first->pid()));
  return port;
}

bool ProxyWorkerSupervisor::stop() {
  std::shared_ptr<WorkerProcess> proc;
  {
    std::lock_guard<std::mutex> lk(_lock);
    proc = std::move(_proc);
    _proc.reset();
  }
  if (!proc) return false;
  _kill_proc(proc);
  std::lock_guard<std::mutex> lk(_snapshot_lock);
  _snapshot = Json::object();
  return true;
}

int ProxyWorkerSupervisor::stop_all() { return stop() ? 1 : 0; }

void ProxyWorkerSupervisor::start_reaper() {
  std::lock_guard<std::mutex> lk(_reaper_mu);
  if (_reaper_stop) return;
  _reaper_stop = std::make_shared<std::atomic<bool>>(false);
  _reapers.emplace_back([this, flag = _reaper_stop] {
    ::pthread_setname_np(::pthread_self(), "worker-reader");
    _reaper_loop(flag);
  });
}

void ProxyWorkerSupervisor::stop_reaper() {
  std::lock_guard<std::mutex> lk(_reaper_mu);
  if (_reaper_stop) *_reaper_stop = true;
  _reaper_stop.reset();
  _reaper_cv.notify_all();
}

void ProxyWorkerSupervisor::_reaper_loop(std::shared_ptr<std::atomic<bool>> stop_flag) {
  while (true) {
    {
      std::unique_lock<std::mutex> lk(_reaper_mu);
      _reaper_cv.wait_for(lk, std::chrono::seconds(2), [&] { return stop_flag->load(); });
    }
    if (*stop_flag) return;
    try {
      _refresh_snapshot();
    } catch (const std::exception& e) {
      _log(std::string("B29: 状态回收线程异常: ") + e.what());
    }
  }
}

// The worker's evictions reach the console through its status file: one line when the count
// has risen, at most once every 20 seconds.
void ProxyWorkerSupervisor::_report_evictions(const Json& status) {
  const Json* q = status.contains("quota") && status["quota"].is_object() ? &status["quota"] : nullptr;
  if (!q || !q->contains("evicted") || !(*q)["evicted"].is_number_integer()) return;
  std::int64_t n = (*q)["evicted"].get<std::int64_t>();
  std::int64_t seen = _evicted_seen.exchange(n);
  if (n <= seen) return;  // nothing new (or a new worker, counting from 0 again)
  const Json& last = status.contains("evicted_last") ? status["evicted_last"] : Json();
  if (!last.is_object()) return;
  proxy::EvictionNote note;
  note.active = last.value("active", std::int64_t{0});
  note.cap = last.value("cap", std::int64_t{0});
  note.ip = last.value("ip", std::string("?"));
  if (_evict_gate.pass(wall_now())) _log(proxy::eviction_line(note));
}

void ProxyWorkerSupervisor::_refresh_snapshot() {
  std::string path;
  bool alive = false;
  Json pid = nullptr;
  {
    std::lock_guard<std::mutex> lk(_lock);
    path = _status_file;
    if (_proc) {
      alive = _proc->running();
      pid = static_cast<std::int64_t>(_proc->pid());
    }
  }
  Json data = Json::object();
  if (!path.empty()) {
    if (auto body = platform::read_file(path)) {
      try {
        Json j = text::json_parse(*body);
        if (j.is_object()) data = j;
      } catch (...) {
      }
    }
  }
  _report_evictions(data);
  bool empty = data.empty();
  data["_alive"] = alive;
  data["_pid"] = pid;
  data["_pending"] = alive && empty;
  std::lock_guard<std::mutex> lk(_snapshot_lock);
  _snapshot = std::move(data);
}

Json ProxyWorkerSupervisor::snapshot_map() {
  Json data;
  {
    std::lock_guard<std::mutex> lk(_snapshot_lock);
    data = _snapshot;
  }
  Json out = Json::object();
  if (data.empty()) return out;
  if (data.contains("students") && data["students"].is_array()) {
    for (auto& row : data["students"]) {
      if (!row.is_object() || !row.contains("ip") || !row["ip"].is_string() || row["ip"].get<std::string>().empty())
        continue;
      Json r = row;
      r["_alive"] = data.value("_alive", false);
      r["_port"] = data.contains("port") ? data["port"] : Json();
      r["_pid"] = data.contains("_pid") ? data["_pid"] : Json();
      r["_shared"] = true;
      out[row["ip"].get<std::string>()] = r;
    }
  }
  if (out.empty()) {
    Json r = data;
    r["_shared"] = true;
    out["__shared__"] = r;
  }
  return out;
}

Json ProxyWorkerSupervisor::shared_status() {
  Json data;
  {
    std::lock_guard<std::mutex> lk(_snapshot_lock);
    data = _snapshot;
  }
  bool alive = false;
  Json pid = nullptr;
  {
    std::lock_guard<std::mutex> lk(_lock);
    if (_proc) {
      alive = _proc->running();
      pid = static_cast<std::int64_t>(_proc->pid());
    }
  }
  if (pid.is_null() && data.contains("_pid")) pid = data["_pid"];
  auto pick = [&](const char* key, Json fallback) { return has_value(data, key) ? data[key] : fallback; };
  Json r = Json::object();
  r["enabled"] = _enabled.load();
  r["alive"] = alive;
  r["pid"] = pid;
  r["port"] = SHARED_PORT();
  r["since"] = _started_at;
  r["error"] = _last_error;
  r["ready"] = _ready_line;
  r["data"] = data.is_object() ? data : Json::object();
  r["students"] = pick("students", Json::array());
  r["quota"] = pick("quota", Json::object());
  r["reqs"] = pick("reqs", 0);
  r["bytes"] = pick("bytes", 0);
  r["req_rate"] = pick("req_rate", 0.0);
  r["byte_rate"] = pick("byte_rate", 0);
  r["dns"] = pick("dns", Json::object());
  r["inflight"] = pick("inflight", Json::object());
  r["mode"] = "shared";
  return r;
}

}  // namespace proxyworker
