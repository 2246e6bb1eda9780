// ProxyWorkerSupervisor: starts, watches and stops the one shared proxy worker process.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace proxyworker {

using Logger = std::function<void(const std::string&)>;

class ProxyWorkerSupervisor {
 public:
  explicit ProxyWorkerSupervisor(Logger logger = nullptr);
  ~ProxyWorkerSupervisor();

  // The shared proxy port: SB_PROXY_SHARED_PORT, default 808, at least 1.
  static std::int64_t SHARED_PORT();

  void set_enabled(bool on);
  bool enabled() const;
  void start_reaper();
  void stop_reaper();
  // Starts the worker (or confirms the running one); the listening port, or nothing when it
  // could not be started (`_last_error` says why).
  std::optional<int> start(bool wait_ready = true);
  // Stops the worker if one runs; how many were stopped (1 or 0).
  int stop_all();
  // Every address mapped to the shared port.
  std::vector<std::pair<std::string, std::int64_t>> port_map(const std::vector<std::string>& ips) const;

  std::string _last_error;

 private:
  Logger logger_;
  mutable std::mutex mu_;
  bool enabled_ = false;
};

}  // namespace proxyworker
