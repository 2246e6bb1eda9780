// TeacherProxyServer: the class web proxy. The proxy worker process runs one for the whole
// class; the console keeps one unstarted as the fallback when the worker cannot start. It
// owns the listener, the site rules, the traffic totals, the event ring, the per-student
// table and the in-flight counts, each behind its own lock; readers get copies.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "proxy/connection_server.h"
#include "proxy/proxy_constants.h"
#include "proxy/records.h"
#include "proxy/resolver.h"
#include "proxy/site_rules.h"

namespace proxy {

class HttpExchange;

using Logger = std::function<void(const std::string&)>;

// What tests (and only tests) change about one proxy object: the settings it uses in place
// of the process-wide constants, the resolver and the clock of its site rules.
struct EngineOptions {
  std::optional<ProxyConstants> settings;
  HostResolver* resolver = nullptr;  // nullptr: the process-wide resolver
  std::optional<ThreadedHTTPProxyServer::Caps> caps;
  std::function<double()> rules_clock;
  // At the whole-server cap: how long a connection must be quiet to make room, and how long a
  // new one may wait for a slot.
  std::optional<std::chrono::milliseconds> evict_quiet, wait_at_cap;
};

class TeacherProxyServer {
 public:
  // `logger` takes one line per call and may be called from many threads at once. No
  // `rules_path` selects the default rules file (rules.json in the sb_proxy folder).
  explicit TeacherProxyServer(Logger logger = {}, std::optional<double> relay_timeout = std::nullopt,
                              std::optional<std::string> rules_path = std::nullopt, EngineOptions options = {});
  // Stops listening, then ends the connections still open and waits for their threads.
  ~TeacherProxyServer();
  TeacherProxyServer(const TeacherProxyServer&) = delete;
  TeacherProxyServer& operator=(const TeacherProxyServer&) = delete;

  // Lifecycle. An empty host means "0.0.0.0"; the port is a whole number or its text.
  // True when a server listens on that address afterwards.
  bool start(const std::string& host, const std::string& port);
  bool start(const std::string& host, std::int64_t port);
  void stop();
  bool is_running();

  // Totals and readers (never take the lifecycle lock).
  TrafficStatsRecord traffic_stats() const;
  std::map<std::string, std::int64_t> inflight_stats() const;
  void push_event(const std::string& kind, const std::string& ip, const std::string& detail = {},
                  const std::string& status = {}, std::int64_t nbytes = 0, std::optional<double> cost = std::nullopt);
  std::vector<ProxyEventRecord> drain_events(std::optional<std::int64_t> max_n = std::nullopt);
  std::int64_t pending_events() const;
  void clear_events();
  void _note(const std::string& ip, std::int64_t reqs = 0, std::int64_t nbytes = 0, const std::string& target = {},
             const std::string& status = {}, const std::string& kind = {});
  std::vector<StudentTrafficRecord> student_snapshot(std::int64_t top_n = 8, double idle_after = 180) const;
  // The running listener's admission counters, or nothing while stopped.
  std::optional<QuotaStatsRecord> quota_stats() const;
  // The latest connection the running listener closed to make room, if any.
  std::optional<EvictionNote> last_eviction() const;
  SbSiteRules& site_rules() { return *_site_rules; }
  std::optional<double> started_at() const;
  // The port the listener really bound (differs from the port asked for when that was 0).
  int listening_port() const;

  // Accounting used by the request handling.
  void _enter(const std::string& kind);
  void _leave(const std::string& kind);
  void _bump(std::int64_t reqs = 0, std::int64_t nbytes = 0, std::int64_t fail = 0);
  bool site_allowed(std::string_view host);
  void _log(const std::string& message) const;
  void _verbose(const std::string& message) const;
  void _report_stats(bool force = false);

  // The data phase of a CONNECT tunnel: copies both ways until a side closes, an error, the
  // idle limit or the lifetime cap; shuts both sockets down (and closes the upstream one).
  // Returns the bytes moved and why the tunnel ended. `activity`, when given, is touched
  // whenever bytes move.
  std::pair<std::int64_t, std::string> _relay_sockets(net::Socket& client_sock, net::Socket& upstream_sock,
                                                      ClientConnection* activity = nullptr);
  // Answers a refused host with the 403 block page and reports it (at most once per student
  // and host every 20 seconds). Never throws.
  void reject_blocked(HttpExchange& handler, const std::string& host, const std::string& ip, std::string kind);
  // The request bodies held in memory, all requests together, within SB_PROXY_MAX_BODY_TOTAL.
  bool reserve_body(std::int64_t n);
  void release_body(std::int64_t n);
  std::int64_t bodies_held() const { return _bodies_held.load(); }

  const ProxyConstants& settings() const { return _cfg; }
  double relay_timeout() const { return _relay_timeout; }
  HostResolver& resolver() const { return *_resolver; }

 private:
  struct StopSignal {
    std::mutex mu;
    std::condition_variable cv;
    bool set = false;
    void raise();
    bool wait_for(double seconds);  // true when raised
  };

  std::shared_ptr<ConnectionHandler> _create_handler();
  void _stop_locked(bool silent);
  void _stats_loop(std::shared_ptr<StopSignal> stop);
  std::shared_ptr<ThreadedHTTPProxyServer> current_server() const;
  void prune_retired();

  ProxyConstants _cfg;
  HostResolver* _resolver;
  ThreadedHTTPProxyServer::Caps _caps;
  std::chrono::milliseconds _evict_quiet, _wait_at_cap;

  // Lifecycle; `_state_mu` is a leaf lock that lets readers copy the fields whole.
  std::mutex _lock;
  mutable std::mutex _state_mu;
  std::shared_ptr<ThreadedHTTPProxyServer> _server;
  std::thread _thread;
  std::optional<std::int64_t> _port;
  std::optional<std::string> _bind_host;
  std::optional<double> _started_at;
  std::vector<std::shared_ptr<ThreadedHTTPProxyServer>> _retired;  // stopped, connections may remain

  Logger _logger;
  std::unique_ptr<SbSiteRules> _site_rules;
  double _relay_timeout;

  EvictionLineGate _evict_gate;  // the eviction line, at most once every 20 s

  std::mutex _block_lock;
  std::map<std::pair<std::string, std::string>, double> _block_seen;

  mutable std::mutex _stat_lock;
  std::int64_t _req_total = 0, _bytes_total = 0, _relay_fail = 0;
  std::shared_ptr<StopSignal> _stat_stop;
  std::thread _stat_thread;
  std::mutex _report_lock;
  std::pair<std::int64_t, std::int64_t> _last_report{0, 0};

  mutable std::mutex _events_lock;
  std::deque<ProxyEventRecord> _events;

  struct StudentRow {
    std::string ip;
    StudentTrafficRecord rec;
  };
  mutable std::mutex _ip_stat_lock;
  std::list<StudentRow> _ip_stat;  // in order of creation
  std::unordered_map<std::string, std::list<StudentRow>::iterator> _ip_index;

  std::atomic<std::int64_t> _bodies_held{0};

  mutable std::mutex _inflight_lock;
  std::map<std::string, std::int64_t> _inflight{{"http", 0}, {"tunnel", 0}};

  friend class ProxyRequestHandler;
};

}  // namespace proxy
