// ProxyWorkerSupervisor: the console's owner of the one proxy worker process. It starts the
// program itself with "--proxy-worker", waits for the handshake line without blocking for
// more than a few seconds, keeps and reuses the running worker, reads its status file every
// 2 seconds into a snapshot, and stops it by closing its standard input. No child is ever left
// as a zombie: every process it started is waited for on every path.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "proxy/connection_server.h"
#include "text/pyjson.h"

namespace proxyworker {

using Logger = std::function<void(const std::string&)>;

struct SupervisorOptions {
  std::filesystem::path temp_root;  // the user's temporary folder; sb_proxy/ lies in it
  std::string worker_exe;           // the program that hosts the worker: the console's own executable
  std::string rules_file;           // passed as --rules-file when not empty
  double handshake_wait = 3.0;      // seconds to wait for the first line
};

// A started worker: its process id, the write end of its standard input, its exit status.
class WorkerProcess {
 public:
  WorkerProcess(pid_t pid, int stdin_fd) : pid_(pid), stdin_fd_(stdin_fd) {}
  ~WorkerProcess();
  pid_t pid() const { return pid_; }
  bool running();
  void close_stdin();
  // Waits for the end, at most `seconds`; true when it has ended (and was reaped).
  bool wait(double seconds);
  void kill_now();

 private:
  std::mutex mu_;
  pid_t pid_;
  int stdin_fd_;
  bool reaped_ = false;
};

class ProxyWorkerSupervisor {
 public:
  explicit ProxyWorkerSupervisor(Logger logger = nullptr, SupervisorOptions options = {});
  ~ProxyWorkerSupervisor();
  ProxyWorkerSupervisor(const ProxyWorkerSupervisor&) = delete;
  ProxyWorkerSupervisor& operator=(const ProxyWorkerSupervisor&) = delete;

  // The shared proxy port: SB_PROXY_SHARED_PORT, default 808, at least 1 (read once).
  static std::int64_t SHARED_PORT();

  void set_enabled(bool on);
  // Starts the worker (or confirms the running one): its port, or nothing (`_last_error` says why).
  std::optional<int> start(bool wait_ready = false);
  bool stop();
  int stop_all();
  // Every non-empty address of the list, once, in list order, mapped to the shared port.
  std::vector<std::pair<std::string, std::int64_t>> port_map(const std::vector<std::string>& ips) const;

  // The status reader and its summaries.
  void start_reaper();
  void stop_reaper();
  text::Json snapshot_map();
  text::Json shared_status();
  void _refresh_snapshot();

  // What the self test and the panel show.
  std::optional<std::string> _worker_host;
  bool _worker_host_is_self = false;
  std::string _last_error;
  std::string _ready_line;
  double _started_at = 0;

  std::filesystem::path state_folder() const;
  void _cleanup_stale_status_files();

 private:
  bool _is_self_host_capable() const;
  std::optional<std::string> _pick_worker_host();
  std::string _path_for();
  // The process (or nothing) and the handshake line.
  std::pair<std::shared_ptr<WorkerProcess>, std::string> _spawn(int port, const std::string& status_file, bool wait_ready);
  static void _kill_proc(const std::shared_ptr<WorkerProcess>& proc);
  void _reaper_loop(std::shared_ptr<std::atomic<bool>> stop_flag);
  void _report_evictions(const text::Json& status);

  Logger _log;
  SupervisorOptions _opts;
  std::mutex _lock;
  std::shared_ptr<WorkerProcess> _proc;
  std::optional<int> _port;
  std::string _status_file;
  std::mutex _snapshot_lock;
  text::Json _snapshot = text::Json::object();
  std::atomic<bool> _enabled{false};
  std::atomic<std::int64_t> _evicted_seen{0};
  proxy::EvictionLineGate _evict_gate;

  std::mutex _reaper_mu;
  std::condition_variable _reaper_cv;
  std::shared_ptr<std::atomic<bool>> _reaper_stop;
  std::vector<std::thread> _reapers;  // joined at destruction
};

}  // namespace proxyworker
