/*
 * Runs the class proxy's listener and keeps the figures reported to it. start() builds a server,
 * publishes it under _state_mu, then gives it a serving thread and, when enabled, a statistics
 * thread. _stop_locked() ends the statistics thread first, then the server, and moves the server
 * to _retired because its connections may outlive the listener. _lock serialises starting and
 * stopping and is taken before _state_mu. Totals, events and student rows belong to this object
 * rather than to a server, so they carry on across a restart.
 */
#include "proxy/proxy_server.h"

#include <pthread.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>

#include "proxy/failure.h"
#include "proxy/request_handler.h"
#include "proxy/state_dir.h"
#include "text/pytext.h"

namespace proxy {

namespace {

// Text longer than 1023 bytes is cut. The arguments pass through C varargs, so each must match its
// conversion exactly: callers cast counts to long long for %lld.
std::string fmt(const char* f, auto... args) {
  char buf[1024];
  std::snprintf(buf, sizeof buf, f, args...);
  return buf;
}

// Lets the process hold two descriptors per connection up to the connection ceiling.
// Returns the limit in force afterwards.
rlim_t ensure_fd_limit(rlim_t need) {
  rlimit rl{};
  // Zero makes the caller report the limit as too low when it cannot be read.
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur >= need) return rl.rlim_cur;
  // Raising the hard limit takes privilege. If that fails, the soft limit goes as far as the hard
  // one allows: a need of 4864 against a hard limit of 4096 ends at 4096.
  if (rl.rlim_max < need) {
    rlimit up{need, need};
    if (::setrlimit(RLIMIT_NOFILE, &up) == 0) return need;
  }
  rl.rlim_cur = std::min(rl.rlim_max, std::max(need, rl.rlim_cur));
  ::setrlimit(RLIMIT_NOFILE, &rl);
  ::getrlimit(RLIMIT_NOFILE, &rl);
  return rl.rlim_cur;
}

}  // namespace

void TeacherProxyServer::StopSignal::raise() {
  std::lock_guard<std::mutex> g(mu);
  set = true;
  cv.notify_all();
}

bool TeacherProxyServer::StopSignal::wait_for(double seconds) {
  std::unique_lock<std::mutex> g(mu);
  // The predicate is checked before sleeping, so a raise() that comes before the wait is not lost,
  // and a spurious wake-up does not end it. The flag is never cleared; each start that needs a
  // signal makes a new one.
  return cv.wait_for(g, std::chrono::duration<double>(seconds), [&] { return set; });
}

TeacherProxyServer::TeacherProxyServer(Logger logger, std::optional<double> relay_timeout,
                                       std::optional<std::string> rules_path, EngineOptions options)
    : _cfg(options.settings ? *options.settings : proxy_constants()),
      _resolver(options.resolver ? options.resolver : &process_resolver()),
      _caps(options.caps ? *options.caps : ThreadedHTTPProxyServer::Caps::from_constants()),
      _evict_quiet(options.evict_quiet.value_or(kEvictAfterQuiet)),
      _wait_at_cap(options.wait_at_cap.value_or(kWaitAtCap)),
      _logger(std::move(logger)),
      _relay_timeout(relay_timeout ? *relay_timeout : _cfg.SB_PROXY_RELAY_TICK) {
  // The search for the default path logs through _logger, which the initialiser list has already
  // set.
  if (!rules_path) rules_path = _sb_default_rules_path([this](const std::string& m) { _log(m); });
  _site_rules = std::make_unique<SbSiteRules>(*rules_path, options.rules_clock);
}

TeacherProxyServer::~TeacherProxyServer() {
  stop();
  std::vector<std::shared_ptr<ThreadedHTTPProxyServer>> servers;
  {
    // The list is copied so that the wait below does not hold _state_mu against readers.
    std::lock_guard<std::mutex> g(_state_mu);
    servers = _retired;
  }
  // Connection threads use this object to the end: wake every one and wait for them all.
  for (auto& s : servers) {
    while (!s->wait_connections_done(0.2)) s->shutdown_connections();
  }
}

// ---- logging -------------------------------------------------------------------------

void TeacherProxyServer::_log(const std::string& message) const {
  if (!_logger) return;
  // An exception that leaves a thread's function ends the process, so a failing logger may cost
  // only its own line.
  try {
    _logger(message);
  } catch (...) {
  }
}

void TeacherProxyServer::_verbose(const std::string& message) const {
  if (_cfg.SB_PROXY_VERBOSE) _log(message);
}

// ---- in-flight counts, totals, site check ------------------------------------------------

void TeacherProxyServer::_enter(const std::string& kind) {
  std::lock_guard<std::mutex> g(_inflight_lock);
  _inflight[kind] += 1;
}

void TeacherProxyServer::_leave(const std::string& kind) {
  std::lock_guard<std::mutex> g(_inflight_lock);
  auto& v = _inflight[kind];
  // An unmatched _leave() stops at zero instead of showing a negative count.
  v = std::max<std::int64_t>(0, v - 1);
}

std::map<std::string, std::int64_t> TeacherProxyServer::inflight_stats() const {
  std::lock_guard<std::mutex> g(_inflight_lock);
  return _inflight;
}

void TeacherProxyServer::_bump(std::int64_t reqs, std::int64_t nbytes, std::int64_t fail) {
  std::lock_guard<std::mutex> g(_stat_lock);
  _req_total += reqs;
  _bytes_total += nbytes;
  _relay_fail += fail;
}

bool TeacherProxyServer::site_allowed(std::string_view host) {
  try {
    return _site_rules->allows(host);
  } catch (...) {
    return true;  // broken rules must never cut the whole class off
  }
}

// ---- event ring and per-student table ---------------------------------------------------

void TeacherProxyServer::push_event(const std::string& kind, const std::string& ip, const std::string& detail,
                                    const std::string& status, std::int64_t nbytes, std::optional<double> cost) {
  ProxyEventRecord r{wall_time(), kind, ip.empty() ? std::string("?") : ip, detail, status, nbytes, cost};
  std::lock_guard<std::mutex> g(_events_lock);
  _events.push_back(std::move(r));
  // The oldest events go first: with the default of 400, the 401st push drops the first one.
  while (static_cast<std::int64_t>(_events.size()) > std::max<std::int64_t>(1, _cfg.SB_PROXY_EVENT_KEEP))
    _events.pop_front();
}

std::vector<ProxyEventRecord> TeacherProxyServer::drain_events(std::optional<std::int64_t> max_n) {
  std::int64_t n = max_n ? *max_n : _cfg.SB_PROXY_PANEL_LINES;
  std::vector<ProxyEventRecord> out;
  std::lock_guard<std::mutex> g(_events_lock);
  // A negative max_n leaves n below zero, so the loop moves nothing and the result is empty.
  n = std::min<std::int64_t>(n, static_cast<std::int64_t>(_events.size()));
  for (std::int64_t i = 0; i < n; ++i) {
    out.push_back(std::move(_events.front()));
    _events.pop_front();
  }
  return out;
}

std::int64_t TeacherProxyServer::pending_events() const {
  std::lock_guard<std::mutex> g(_events_lock);
  return static_cast<std::int64_t>(_events.size());
}

void TeacherProxyServer::clear_events() {
  std::lock_guard<std::mutex> g(_events_lock);
  _events.clear();
}

void TeacherProxyServer::_note(const std::string& ip_in, std::int64_t reqs, std::int64_t nbytes,
                               const std::string& target, const std::string& status, const std::string& kind) {
  const std::string ip = ip_in.empty() ? std::string("?") : ip_in;
  double now = wall_time();
  std::lock_guard<std::mutex> g(_ip_stat_lock);
  // The index holds list iterators, which stay valid while other rows come and go. A row and its
  // index entry must be added and removed together, under this lock.
  auto it = _ip_index.find(ip);
  if (it == _ip_index.end()) {
    if (static_cast<std::int64_t>(_ip_stat.size()) >= std::max<std::int64_t>(1, _cfg.SB_PROXY_EVENT_KEEP)) {
      auto oldest = _ip_stat.begin();
      // A full table gives up the row that was quiet longest; on a tie the strict comparison picks
      // the one created first. Its index entry is erased first because the key is read from the
      // row.
      for (auto r = _ip_stat.begin(); r != _ip_stat.end(); ++r)
        if (r->rec.last_t < oldest->rec.last_t) oldest = r;
      _ip_index.erase(oldest->ip);
      _ip_stat.erase(oldest);
    }
    _ip_stat.push_back(StudentRow{ip, {}});
    it = _ip_index.emplace(ip, std::prev(_ip_stat.end())).first;
  }
  StudentTrafficRecord& r = it->second->rec;
  r.reqs += reqs;
  r.bytes += nbytes;
  r.last_t = now;
  // Empty text keeps the earlier value, so a call that only adds bytes does not wipe the last
  // target.
  if (!target.empty()) r.target = target;
  if (!status.empty()) r.status = status;
  if (!kind.empty()) r.kind = kind;
}

std::vector<StudentTrafficRecord> TeacherProxyServer::student_snapshot(std::int64_t top_n, double idle_after) const {
  double now = wall_time();
  std::map<std::string, std::int64_t> live;
  // The live counts are fetched before _ip_stat_lock is taken, so this method does not nest the
  // two. If the fetch throws, each student counts as having no connection.
  if (auto s = current_server()) {
    try {
      live = s->active_by_ip();
    } catch (...) {
    }
  }
  std::vector<StudentRow> rows;
  {
    std::lock_guard<std::mutex> g(_ip_stat_lock);
    rows.assign(_ip_stat.begin(), _ip_stat.end());
  }
  std::vector<StudentTrafficRecord> out;
  for (auto& row : rows) {
    auto c = live.find(row.ip);
    std::int64_t conn = c == live.end() ? 0 : c->second;
    // With idle_after at 180, a student last seen 200 seconds ago is listed only while a
    // connection is open.
    if (conn <= 0 && now - row.rec.last_t > idle_after) continue;
    row.rec.conn = conn;
    // _note() keeps the address in the row, not in the record, so it is filled in on this copy.
    row.rec.ip = row.ip;
    out.push_back(std::move(row.rec));
  }
  std::stable_sort(out.begin(), out.end(), [](const StudentTrafficRecord& a, const StudentTrafficRecord& b) {
    if (a.conn != b.conn) return a.conn > b.conn;
    return a.last_t > b.last_t;
  });
  // A top_n of zero or less still keeps one row.
  std::size_t keep = static_cast<std::size_t>(std::max<std::int64_t>(1, top_n));
  if (out.size() > keep) out.resize(keep);
  return out;
}

std::shared_ptr<ThreadedHTTPProxyServer> TeacherProxyServer::current_server() const {
  // The caller's shared_ptr keeps the server alive through its call, even if stop() drops _server
  // meanwhile.
  std::lock_guard<std::mutex> g(_state_mu);
  return _server;
}

std::optional<QuotaStatsRecord> TeacherProxyServer::quota_stats() const {
  auto s = current_server();
  if (!s) return std::nullopt;
  return s->quota_stats();
}

std::optional<EvictionNote> TeacherProxyServer::last_eviction() const {
  auto s = current_server();
  if (!s) return std::nullopt;
  return s->last_eviction();
}

std::optional<double> TeacherProxyServer::started_at() const {
  std::lock_guard<std::mutex> g(_state_mu);
  return _started_at;
}

int TeacherProxyServer::listening_port() const {
  auto s = current_server();
  return s ? s->listening_port() : 0;
}

// Each group of figures is copied under its own lock, one after the other. Numbers within a group
// agree, but two groups may be moments apart, for example the request total and the in-flight
// counts.
TrafficStatsRecord TeacherProxyServer::traffic_stats() const {
  auto server = current_server();
  TrafficStatsRecord t;
  if (server) t.quota = server->quota_stats();
  {
    std::lock_guard<std::mutex> g(_stat_lock);
    t.reqs = _req_total;
    t.bytes = _bytes_total;
    t.fails = _relay_fail;
  }
  t.dns = _resolver->stats();
  t.running = server != nullptr;
  t.inflight = inflight_stats();
  {
    std::lock_guard<std::mutex> g(_state_mu);
    t.since = _started_at;
    t.port = _port;
    t.host = _bind_host;
  }
  t.pending = pending_events();
  return t;
}

// ---- lifecycle ----------------------------------------------------------------------------

bool TeacherProxyServer::start(const std::string& host, const std::string& port_text) {
  // Unreadable text fails before anything is stopped, so a server already running stays up.
  auto port = text::parse_int(port_text);
  if (!port) {
    _log("HTTP代理启动失败: 端口值无效 " + port_text);
    return false;
  }
  return start(host, *port);
}

bool TeacherProxyServer::start(const std::string& host_in, std::int64_t port) {
  const std::string host = host_in.empty() ? std::string("0.0.0.0") : host_in;
  std::lock_guard<std::mutex> lk(_lock);
  {
    std::lock_guard<std::mutex> g(_state_mu);
    // This compares the port asked for, not the one bound: after a start on port 0, asking for
    // port 0 again counts as the same address.
    if (_server && _bind_host == host && _port == port) {
      _log("HTTP代理已在 " + host + ":" + std::to_string(port) + " 运行，无需重复启动");
      return true;
    }
  }
  // Assigning to a std::thread that is still joinable terminates the process, so both old threads
  // must be joined before new ones are stored. From here on a failed start leaves no server
  // running, not the previous one.
  _stop_locked(true);
  std::shared_ptr<ThreadedHTTPProxyServer> server;
  try {
    auto handler = _create_handler();
    // Checked inside the try, so a port such as 70000 takes the same failure path as any other
    // error, and before the cast to int could change its value.
    if (port < 0 || port > 65535)
      throw SbFailure(FailKind::General, "bind(): port must be 0-65535.", 0, "OverflowError");
    server = ThreadedHTTPProxyServer::create(host, static_cast<int>(port), handler, _caps, _cfg.SB_PROXY_BACKLOG);
    // Hooks and limits are set before serve_forever() starts, so the serving thread sees them
    // complete. The lambdas hold a plain `this`, which must therefore outlive the server's
    // threads.
    server->logger = [this](const std::string& m) { _log(m); };
    server->verbose = _cfg.SB_PROXY_VERBOSE;
    server->evict_quiet = _evict_quiet;
    server->wait_at_cap = _wait_at_cap;
    server->head_timeout = std::chrono::seconds(_cfg.SB_PROXY_HEADER_TIMEOUT);
    server->on_evict = [this](const EvictionNote& n) {
      if (_evict_gate.pass(wall_time())) _log(eviction_line(n));
    };
    {
      std::lock_guard<std::mutex> g(_state_mu);
      // Published before the statistics thread starts, because _report_stats() does nothing
      // without a current server.
      _server = server;
      _bind_host = host;
      _port = port;
    }
    _thread = std::thread([server] { server->serve_forever(); });
    if (_cfg.SB_PROXY_STAT_SEC > 0) {
      _stat_stop = std::make_shared<StopSignal>();
      // The thread holds its own reference to the signal, so the signal lives as long as the loop
      // that waits on it.
      _stat_thread = std::thread([this, sig = _stat_stop] {
        ::pthread_setname_np(::pthread_self(), "proxy-stats");
        _stats_loop(sig);
      });
    }
    {
      std::lock_guard<std::mutex> g(_state_mu);
      _started_at = wall_time();
    }
    const std::int64_t max_conn = _caps.max_conn(), per_ip = _caps.max_per_ip();
    // Each connection holds its own socket; a tunnel adds the upstream one and two pipes.
    rlim_t need = static_cast<rlim_t>(6 * std::max(max_conn, _cfg.SB_PROXY_MAX_CONN_CEILING) + 64);
    rlim_t have = ensure_fd_limit(need);
    _log("HTTP代理已启动，监听 " + host + ":" + std::to_string(port) + "（同时最多 " + std::to_string(max_conn) +
         " 条连接，单个学生机最多 " + std::to_string(per_ip) + " 条）");
    // The DNS figures come from the resolver because one passed in through the options may have
    // settings that differ from _cfg.
    _log(fmt("B26 防卡死参数: DNS 并发 %lld、DNS 缓存 %lld 秒、单连接寿命 %lld 秒、写回客户端超时 %lld 秒、面板刷新 %lld 毫秒",
             (long long)_resolver->settings().workers, (long long)_resolver->settings().ttl,
             (long long)_cfg.SB_PROXY_CONN_MAXLIFE, (long long)_cfg.SB_PROXY_CLIENT_TIMEOUT,
             (long long)_cfg.SB_PROXY_PANEL_MS));
    _log(fmt("B27 参数: 上限 %lld（硬天花板 %lld）、单机上限 %lld、隧道空闲回收 %lld 秒、单连接寿命 %lld 秒、DNS "
             "空解析缓存 %lld 秒、只有 AAAA 快速失败 %s",
             (long long)max_conn, (long long)_cfg.SB_PROXY_MAX_CONN_CEILING, (long long)per_ip,
             (long long)_cfg.SB_PROXY_TUNNEL_IDLE, (long long)_cfg.SB_PROXY_CONN_MAXLIFE,
             (long long)_resolver->settings().neg_ttl, _resolver->settings().aaaa_fail ? "开" : "关"));
    if (max_conn >= _cfg.SB_PROXY_MAX_CONN_CEILING)
      _log(fmt("⚠ 连接上限已到硬天花板 %lld：在教师机上实测，进程约 890 个线程就是硬墙，超过后新线程起不来，整台机器会卡死；"
               "要更高的上限得换架构（线程池或事件驱动），别再调大这个数",
               (long long)_cfg.SB_PROXY_MAX_CONN_CEILING));
    if (have < need)
      _log("打开文件数上限只有 " + std::to_string(have) + "，连接多时可能不够（需要 " + std::to_string(need) + "）");
    return true;
  } catch (const std::exception& e) {
    _log(std::string("HTTP代理启动失败: ") + e.what());
    // A server built before the failure is released, not left listening.
    if (server) {
      // The failure may have come before the serving thread existed; only a started loop is told
      // to end and joined.
      if (_thread.joinable()) {
        server->shutdown();
        _thread.join();
      }
      server->server_close();
      std::lock_guard<std::mutex> g(_state_mu);
      // Kept rather than dropped, because connections it already accepted may still use this
      // object; the destructor waits for them.
      _retired.push_back(server);
    }
    if (_stat_stop) _stat_stop->raise();
    if (_stat_thread.joinable()) _stat_thread.join();
    std::lock_guard<std::mutex> g(_state_mu);
    _server.reset();
    _port.reset();
    _bind_host.reset();
    return false;
  }
}

void TeacherProxyServer::stop() {
  std::lock_guard<std::mutex> lk(_lock);
  // A second stop() ends here without logging anything.
  if (!current_server()) return;
  _stop_locked(false);
}

bool TeacherProxyServer::is_running() {
  // Waits for a start or stop in progress, so the answer is never taken halfway through one.
  std::lock_guard<std::mutex> lk(_lock);
  return current_server() != nullptr;
}

void TeacherProxyServer::_stop_locked(bool silent) {
  // One statistics thread per start: the old one ends here before anything else starts.
  if (_stat_stop) _stat_stop->raise();
  // This join happens while the caller holds _lock, so nothing on the statistics thread may take
  // _lock, or both would wait for ever.
  if (_stat_thread.joinable()) _stat_thread.join();
  _stat_stop.reset();
  auto server = current_server();
  if (!server) return;
  std::optional<std::int64_t> port;
  {
    std::lock_guard<std::mutex> g(_state_mu);
    port = _port;
  }
  // Each step runs whatever happened in the one before, so the listener is always closed.
  auto step = [&](auto&& fn) {
    try {
      fn();
    } catch (const std::exception& e) {
      _log(std::string("HTTP代理停止异常: ") + e.what());
    }
  };
  // The last report has to run while _server is still set. It is forced, so it appears even when
  // nothing has changed since the previous one.
  step([&] { _report_stats(true); });
  step([&] {
    server->shutdown();
    if (_thread.joinable()) _thread.join();
  });
  step([&] { server->server_close(); });
  if (!silent) step([&] { _log("HTTP代理已停止（端口 " + std::to_string(port.value_or(0)) + "）"); });
  // Retiring the server and clearing its address happen under one hold of _state_mu, so a reader
  // under that lock cannot see half of the change.
  std::lock_guard<std::mutex> g(_state_mu);
  _retired.push_back(server);
  _server.reset();
  _port.reset();
  _bind_host.reset();
  _started_at.reset();
  prune_retired();
}

// The caller holds _state_mu. Only servers with no thread left are let go, so a long-running proxy
// that restarts often does not collect them.
void TeacherProxyServer::prune_retired() {
  std::erase_if(_retired, [](const auto& s) { return s->threads_alive() == 0; });
}

// The handler is tied to this object by reference, one more reason why the destructor waits for
// connection threads.
std::shared_ptr<ConnectionHandler> TeacherProxyServer::_create_handler() {
  return std::make_shared<ProxyRequestHandler>(*this);
}

// Counts a body against the shared limit without a lock; a positive n that was granted must be
// given back with release_body(n). When another thread changes the total first, the exchange fails
// and reloads cur, so the limit is tested again with the new value. By default eight bodies of
// 8388608 bytes fill 67108864 exactly, and a further byte is refused.
bool TeacherProxyServer::reserve_body(std::int64_t n) {
  if (n <= 0) return true;
  std::int64_t cur = _bodies_held.load();
  while (true) {
    if (cur + n > _cfg.SB_PROXY_MAX_BODY_TOTAL) return false;
    if (_bodies_held.compare_exchange_weak(cur, cur + n)) return true;
  }
}

void TeacherProxyServer::release_body(std::int64_t n) {
  // Mirrors reserve_body(), which grants zero and negative sizes without counting them.
  if (n > 0) _bodies_held.fetch_sub(n);
}

// ---- statistics ---------------------------------------------------------------------------

void TeacherProxyServer::_report_stats(bool force) {
  auto server = current_server();
  if (!server) return;
  QuotaStatsRecord q = server->quota_stats();
  std::int64_t reqs, nbytes, fails;
  {
    std::lock_guard<std::mutex> g(_stat_lock);
    reqs = _req_total;
    nbytes = _bytes_total;
    fails = _relay_fail;
  }
  std::pair<std::int64_t, std::int64_t> prev;
  {
    std::lock_guard<std::mutex> g(_report_lock);
    prev = _last_report;
    // An idle round is skipped without moving the baseline, so bytes counted since the last line
    // appear in the next one. With 100 requests at the last report and 120 now, the line shows 20
    // new and 120 in total.
    if (!force && reqs == prev.first && q.active == 0) return;
    _last_report = {reqs, nbytes};
  }
  DnsStats dns = _resolver->stats();
  _log(fmt("统计: 活动连接 %lld/%lld（峰值 %lld，本机学生 %lld 个） | 本轮新增请求 %lld、流量 %.1f KB | 累计 请求 %lld、流量 "
           "%.1f MB | 超限拒绝 %lld、中继失败 %lld、连接异常 %lld | DNS 命中 %lld / 未命中 %lld / 忙 %lld / 失败 %lld / "
           "空解析 %lld / 过期兜底 %lld",
           (long long)q.active, (long long)_caps.max_conn(), (long long)q.peak, (long long)q.ips,
           (long long)(reqs - prev.first), (nbytes - prev.second) / 1024.0, (long long)reqs,
           nbytes / 1024.0 / 1024.0, (long long)q.refused, (long long)fails, (long long)q.errors,
           (long long)dns.hit, (long long)dns.miss, (long long)dns.busy, (long long)dns.fail, (long long)dns.neg,
           (long long)dns.stale));
}

void TeacherProxyServer::_stats_loop(std::shared_ptr<StopSignal> stop) {
  double period = static_cast<double>(std::max<std::int64_t>(1, _cfg.SB_PROXY_STAT_SEC));
  // The wait is both the timer and the way out: a timeout returns false and reports, while raise()
  // returns true at once, so stopping does not wait out the period.
  while (!stop->wait_for(period)) {
    try {
      _report_stats(false);
    } catch (...) {
    }
  }
}

}  // namespace proxy
