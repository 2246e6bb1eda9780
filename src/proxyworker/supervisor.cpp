#include "proxyworker/supervisor.h"

#include "text/env.h"

namespace proxyworker {

ProxyWorkerSupervisor::ProxyWorkerSupervisor(Logger logger) : logger_(logger ? std::move(logger) : [](const std::string&) {}) {}

ProxyWorkerSupervisor::~ProxyWorkerSupervisor() { stop_all(); }

std::int64_t ProxyWorkerSupervisor::SHARED_PORT() {
  static const std::int64_t port = env::at_least(env::_sb_env_int("SB_PROXY_SHARED_PORT", 808), 1);
  return port;
}

void ProxyWorkerSupervisor::set_enabled(bool on) {
  std::lock_guard<std::mutex> lk(mu_);
  enabled_ = on;
}

bool ProxyWorkerSupervisor::enabled() const {
  std::lock_guard<std::mutex> lk(mu_);
  return enabled_;
}

void ProxyWorkerSupervisor::start_reaper() {}
void ProxyWorkerSupervisor::stop_reaper() {}

std::optional<int> ProxyWorkerSupervisor::start(bool) {
  _last_error = "the proxy worker engine is not available in this build";
  return std::nullopt;
}

int ProxyWorkerSupervisor::stop_all() { return 0; }

std::vector<std::pair<std::string, std::int64_t>> ProxyWorkerSupervisor::port_map(const std::vector<std::string>& ips) const {
  std::vector<std::pair<std::string, std::int64_t>> m;
  for (auto& ip : ips) m.emplace_back(ip, SHARED_PORT());
  return m;
}

}  // namespace proxyworker
