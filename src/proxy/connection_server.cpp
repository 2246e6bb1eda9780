#include "proxy/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <linux/sockios.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "proxy/failure.h"
#include "proxy/proxy_constants.h"

namespace proxy {

namespace {

constexpr std::size_t kThreadStack = 512 * 1024;
// Connections taken from the listen queue per readiness wait, before the stop request is
// looked at again.
constexpr int kAcceptsPerWake = 256;
// Threads that wait for new connections. One alone, on a busy machine, can wait for a
// processor long enough for a burst of connections to fill the listen queue.
constexpr int kAcceptThreads = 4;
// What the readiness loop's wait set reports besides connections.
constexpr std::uint64_t kStopId = 0, kLoopWakeId = 1, kListenerId = 2;
constexpr std::size_t kHeadRead = 16384;
// An ended connection is read for its peer's close this long, and this much, at most: closing
// with unread input would reset the connection and destroy a reply on its way.
constexpr std::chrono::milliseconds kClientCloses{1000};
constexpr std::size_t kDrainLimit = 1u << 20;
// A wake for the waiting connections that found nothing to do is not repeated sooner.
constexpr std::chrono::milliseconds kIdleRetry{10};

std::string resolve_bind_host(const std::string& host) {
  if (host.empty() || net::is_ipv4(host)) return host;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || !res) throw SbFailure(FailKind::AddrLookup, ::gai_strerror(rc), 0, "gaierror");
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr, buf, sizeof buf);
  ::freeaddrinfo(res);
  return buf;
}

struct ThreadArg {
  std::shared_ptr<ThreadedHTTPProxyServer> server;
};

}  // namespace

ThreadedHTTPProxyServer::Caps ThreadedHTTPProxyServer::Caps::from_constants() {
  return {[] { return current_max_conn(); }, [] { return proxy_constants().SB_PROXY_MAX_PER_IP; }};
}

std::shared_ptr<ThreadedHTTPProxyServer> ThreadedHTTPProxyServer::create(const std::string& host, int port,
                                                                         std::shared_ptr<ConnectionHandler> handler,
                                                                         Caps caps, std::int64_t backlog) {
  if (port < 0 || port > 65535) throw SbFailure(FailKind::General, "bind(): port must be 0-65535.", 0, "OverflowError");
  if (backlog < 0) backlog = proxy_constants().SB_PROXY_BACKLOG;
  std::shared_ptr<ThreadedHTTPProxyServer> s(new ThreadedHTTPProxyServer());
  s->handler_ = std::move(handler);
  s->caps_ = std::move(caps);
  net::IoError err;
  auto l = net::listen_tcp(resolve_bind_host(host), port, static_cast<int>(std::min<std::int64_t>(backlog, 65535)),
                           true, &err);
  if (!l) throw SbFailure(FailKind::General, "[Errno " + std::to_string(err.code) + "] " + err.message, err.code);
  s->listener_ = std::move(*l);
  ::fcntl(s->listener_.fd(), F_SETFL, ::fcntl(s->listener_.fd(), F_GETFL) | O_NONBLOCK);
  s->port_ = s->listener_.local_port();
  s->_next_id = kListenerId + 1;
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->loop_wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  s->loop_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
  auto add = [&](int fd, std::uint32_t events, std::uint64_t id) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = id;
    return ::epoll_ctl(s->loop_fd_, EPOLL_CTL_ADD, fd, &ev) == 0;
  };
  if (s->wake_fd_ < 0 || s->loop_wake_fd_ < 0 || s->loop_fd_ < 0 || !add(s->wake_fd_, EPOLLIN, kStopId) ||
      !add(s->loop_wake_fd_, EPOLLIN, kLoopWakeId) || !add(s->listener_.fd(), EPOLLIN | EPOLLEXCLUSIVE, kListenerId))
    throw failure_from_errno(errno, "epoll");
  return s;
}

ThreadedHTTPProxyServer::~ThreadedHTTPProxyServer() {
  for (int fd : {wake_fd_, loop_wake_fd_, loop_fd_})
    if (fd >= 0) ::close(fd);
}

void ThreadedHTTPProxyServer::serve_forever() {
  {
    std::lock_guard<std::mutex> g(loop_mu_);
    if (stop_requested_) return;
    loop_running_ = true;
  }
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    closing_ = false;
  }
  // A thread of the server's own, or none (reported when `report`) where it cannot start.
  auto start = [this](const char* name, void (ThreadedHTTPProxyServer::*body)(), bool report) {
    try {
      return std::thread([this, name, body] {
        ::pthread_setname_np(::pthread_self(), name);
        (this->*body)();
      });
    } catch (const std::system_error& e) {
      if (report) handle_error("?", &e);
      return std::thread();
    }
  };
  // Without it the threads that dispatch connections start connection threads themselves.
  std::thread starter = start("proxy-start", &ThreadedHTTPProxyServer::run_starter, true);
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    has_starter_ = starter.joinable();
  }
  std::vector<std::thread> helpers;
  for (int i = 1; i < kAcceptThreads; ++i) {
    helpers.push_back(start("proxy-accept", &ThreadedHTTPProxyServer::accept_loop, false));
    if (!helpers.back().joinable()) break;  // the readiness loop accepts as well
  }
  ::pthread_setname_np(::pthread_self(), "proxy-loop");
  run_loop();
  for (auto& t : helpers)
    if (t.joinable()) t.join();
  // Nothing waits any more: connections without a slot are closed, later ones refused.
  close_all_pending();
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    closing_ = true;  // connection threads waiting for work end
  }
  work_cv_.notify_all();
  starter_cv_.notify_all();
  if (starter.joinable()) starter.join();
  std::lock_guard<std::mutex> g(loop_mu_);
  loop_running_ = false;
  loop_cv_.notify_all();
}

// A helper accepting thread. Each waits on its own epoll set, where the listener is exclusive
// (one thread is woken per readiness) and the stop signal is not (every thread sees it).
void ThreadedHTTPProxyServer::accept_loop() {
  const int lfd = listener_.fd();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep >= 0) {
    epoll_event l{}, w{};
    l.events = EPOLLIN | EPOLLEXCLUSIVE;
    l.data.fd = lfd;
    w.events = EPOLLIN;
    w.data.fd = wake_fd_;
    if (::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &l) != 0 || ::epoll_ctl(ep, EPOLL_CTL_ADD, wake_fd_, &w) != 0) {
      ::close(ep);
      return;  // the readiness loop accepts for it
    }
  }
  while (ep >= 0) {
    {
      std::lock_guard<std::mutex> g(loop_mu_);
      if (stop_requested_ || !listener_.valid()) break;
    }
    epoll_event ev[2];
    int r = ::epoll_wait(ep, ev, 2, -1);  // the wake descriptor ends the wait
    if (r < 0 && errno != EINTR) break;
    bool ready = false;
    for (int i = 0; i < r; ++i) ready = ready || ev[i].data.fd == lfd;
    if (ready) accept_batch();
  }
  if (ep >= 0) ::close(ep);
}

// Takes everything the listen queue holds (up to a bound) before waiting again.
void ThreadedHTTPProxyServer::accept_batch() {
  for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
    Accepted a = accept_next();
    if (a.fd < 0) break;
    try {
      process_request(net::Socket(a.fd), a.ip, a.port);
    } catch (const std::exception& e) {
      handle_error(a.ip, &e);
    }
  }
}

// One connection from the listen queue, without waiting: fd -1 when there is none (or when
// accepting fails, which is counted and slowed down).
ThreadedHTTPProxyServer::Accepted ThreadedHTTPProxyServer::accept_next() {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        SbFailure f = failure_from_errno(errno, "accept");
        handle_error("?", &f);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      return {};
    }
    char buf[INET_ADDRSTRLEN] = {};
    bool named = len >= sizeof(sockaddr_in) && peer.sin_family == AF_INET &&
                 ::inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    return {fd, named ? std::string(buf) : std::string("?"), ntohs(peer.sin_port)};
  }
}

void ThreadedHTTPProxyServer::shutdown() {
  std::unique_lock<std::mutex> g(loop_mu_);
  stop_requested_ = true;
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
  loop_cv_.wait(g, [&] { return !loop_running_; });
}

void ThreadedHTTPProxyServer::server_close() {
  std::lock_guard<std::mutex> g(loop_mu_);
  listener_.close();
  std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

void ClientConnection::release_slot() {
  mark_ending();
  if (!server_) return;
  server_->note_returning(*this);
  server_->_release(*this);
}

void ClientConnection::close_later(net::Socket s, std::chrono::milliseconds within) {
  if (server_)
    server_->close_later(std::move(s), ip, within, false);
  else
    s.close();
}

// ---- admission -----------------------------------------------------------------------------

void ThreadedHTTPProxyServer::process_request(net::Socket sock, const std::string& ip_in, int port) {
  auto conn = std::make_shared<ClientConnection>();
  conn->ip = ip_in.empty() ? std::string("?") : ip_in;
  conn->port = port;
  conn->sock = std::move(sock);
  conn->server_ = this;
  conn->arrived_ = Clock::now();
  const std::int64_t max_per_ip = caps_.max_per_ip();
  const bool allowed = !caps_.allow_client || caps_.allow_client(conn->ip);
  std::unique_ptr<RequestScan> scan = handler_->request_scan();
  const bool reads_head = scan != nullptr;
  std::vector<ConnPtr> gone;
  bool admitted = false;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    // A machine's connections in a slot, waiting or reading their head, less those its
    // machine has given up on (a browser closes the connections it no longer needs while they
    // wait).
    auto held = [&] {
      auto it = _machines.find(conn->ip);
      return it == _machines.end() ? 0 : it->second.slots + it->second.pending;
    };
    if (allowed && !_loop_closed && held() >= 2 * max_per_ip) gone = drop_gone_waiters_locked(conn->ip);
    if (allowed && !_loop_closed && held() < 2 * max_per_ip) {
      ++_machines[conn->ip].pending;
      conn->id_ = _next_id++;
      _pending.emplace(conn->id_, conn);
      if (!reads_head) {
        start_waiting_locked(conn);
        admitted = true;
      } else {
        conn->scan_ = std::move(scan);
        conn->hold_ = ClientConnection::Hold::Reading;
        admitted = watch_locked(*conn, EPOLLIN | EPOLLRDHUP);
        if (admitted)
          set_due_locked(conn->id_, conn->due_, conn->arrived_ + head_timeout);
        else
          release_locked(*conn);
      }
    }
    if (!admitted) ++_refused;
  }
  close_unserved(gone);
  if (!admitted) {
    conn->sock.close();  // a plain close: nothing is sent
    return;
  }
  if (!reads_head) serve_waiting();
}

void ThreadedHTTPProxyServer::set_due_locked(std::uint64_t id, Clock::time_point& at, Clock::time_point due) {
  if (at != Clock::time_point{}) _timers.erase({at, id});
  at = due;
  if (due == Clock::time_point{}) return;
  _timers.emplace(due, id);
  wake_loop_for_locked(due);
}

// The loop sleeps until its next time-out: one that comes sooner wakes it.
void ThreadedHTTPProxyServer::wake_loop_for_locked(Clock::time_point due) {
  if (due >= _loop_wakes_at) return;
  _loop_wakes_at = Clock::time_point::min();  // it looks at every time-out again
  std::uint64_t one = 1;
  (void)!::write(loop_wake_fd_, &one, sizeof one);
}

bool ThreadedHTTPProxyServer::watch_locked(ClientConnection& c, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.u64 = c.id_;
  if (::epoll_ctl(loop_fd_, c.watched_ ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.sock.fd(), &ev) != 0) return false;
  c.watched_ = true;
  return true;
}

void ThreadedHTTPProxyServer::unwatch_locked(ClientConnection& c) {
  if (!c.watched_) return;
  ::epoll_ctl(loop_fd_, EPOLL_CTL_DEL, c.sock.fd(), nullptr);
  c.watched_ = false;
}

void ThreadedHTTPProxyServer::start_waiting_locked(const ConnPtr& conn) {
  conn->hold_ = ClientConnection::Hold::Waiting;
  conn->wait_pos_ = _waiting.insert(_waiting.end(), conn);
  set_due_locked(conn->id_, conn->due_, conn->arrived_ + wait_at_cap);
  // It may be served by a connection becoming quiet, which the loop has not yet looked for.
  wake_loop_for_locked(Clock::time_point::min() + Clock::duration(1));
}

void ThreadedHTTPProxyServer::take_slot_locked(const ConnPtr& conn) {
  Machine& m = _machines[conn->ip];
  if (conn->hold_ != ClientConnection::Hold::None) {
    forget_pending_locked(*conn);
    --m.pending;
  }
  ++m.slots;
  conn->hold_ = ClientConnection::Hold::Slot;
  ++_active;
  if (_active > _peak_active) _peak_active = _active;
  _slots[conn.get()] = conn;
}

// Out of the loop's books: its time-out, its place in the wait and in the wait set.
void ThreadedHTTPProxyServer::forget_pending_locked(ClientConnection& c) {
  if (c.hold_ == ClientConnection::Hold::Waiting) _waiting.erase(c.wait_pos_);
  set_due_locked(c.id_, c.due_, Clock::time_point{});
  unwatch_locked(c);
  _pending.erase(c.id_);  // the caller holds a reference
}

void ThreadedHTTPProxyServer::release_locked(ClientConnection& conn) {
  using Hold = ClientConnection::Hold;
  if (conn.hold_ == Hold::None) return;
  auto it = _machines.find(conn.ip);
  if (conn.hold_ == Hold::Slot) {
    _active = std::max<std::int64_t>(0, _active - 1);
    if (it != _machines.end()) --it->second.slots;
  } else {
    forget_pending_locked(conn);
    if (it != _machines.end()) --it->second.pending;
  }
  if (it != _machines.end() && it->second.slots <= 0 && it->second.pending <= 0) _machines.erase(it);
  const bool slot = conn.hold_ == Hold::Slot;
  conn.hold_ = Hold::None;
  if (slot) _slots.erase(&conn);  // the last step: it may hold the last reference
}

void ThreadedHTTPProxyServer::_release(ClientConnection& conn) {
  ConnPtr keep;  // let go after the lock
  bool waits;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    if (conn.hold_ != ClientConnection::Hold::Slot) return;
    keep = _slots.at(&conn);
    release_locked(conn);
    waits = !_waiting.empty();
  }
  if (waits) serve_waiting();
}

bool ThreadedHTTPProxyServer::hung_up_locked(const ClientConnection& c) const {
  // Nothing is read: a peer that has closed its side shows as a hang-up.
  pollfd p{c.sock.fd(), POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

std::vector<ThreadedHTTPProxyServer::ConnPtr> ThreadedHTTPProxyServer::drop_gone_waiters_locked(const std::string& ip) {
  std::vector<ConnPtr> gone;
  for (auto it = _waiting.begin(); it != _waiting.end();) {
    ConnPtr w = *it++;  // it may leave the list
    if (w->ip != ip || !hung_up_locked(*w)) continue;
    release_locked(*w);
    gone.push_back(std::move(w));
  }
  return gone;
}

void ThreadedHTTPProxyServer::close_unserved(std::vector<ConnPtr>& conns) {
  for (auto& c : conns) c->sock.close();  // a plain close: nothing is sent
  conns.clear();
}

// ---- quiet connections and the waiting ones ---------------------------------------------------

ThreadedHTTPProxyServer::Clock::time_point ThreadedHTTPProxyServer::quiet_from_locked(const ClientConnection& c,
                                                                                    Clock::time_point now) const {
  if (c.ending_.load() || c.evicted_.load()) return Clock::time_point::max();
  return c.busy_.load() > 0 ? now + evict_quiet : c.last_io() + evict_quiet;
}

ThreadedHTTPProxyServer::ConnPtr ThreadedHTTPProxyServer::quietest_locked(Clock::time_point now,
                                                                          const std::string* ip) const {
  const ClientConnection* best = nullptr;
  for (const auto& [c, held] : _slots) {
    if ((ip && c->ip != *ip) || !quiet_locked(*c, now)) continue;
    if (!best || c->last_io() < best->last_io()) best = c;
  }
  return best ? _slots.at(best) : nullptr;
}

void ThreadedHTTPProxyServer::evict_locked(const ConnPtr& victim, std::int64_t active, std::int64_t cap,
                                           EvictionNote& note) {
  note = EvictionNote{active, cap, victim->ip};
  _last_evict = note;
  ++_evicted;
  victim->evicted_ = true;
  release_locked(*victim);
}

// Data queued in the kernel either way, not yet sent or not yet read on: the connection is
// not quiet.
bool ThreadedHTTPProxyServer::output_waits(const ClientConnection& c) {
  auto queued = [](int fd) {
    int unsent = 0, unread = 0;
    if (fd < 0) return false;
    if (::ioctl(fd, SIOCOUTQNSD, &unsent) == 0 && unsent > 0) return true;
    return ::ioctl(fd, FIONREAD, &unread) == 0 && unread > 0;
  };
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    if (!open_.count(&c)) return false;
    if (queued(c.sock.fd())) return true;
  }
  return queued(c.peer_fd());
}

// In arrival order, each waiting connection takes a slot when its machine and the class have
// one free; at its machine's cap, by the close of that machine's connection quiet longest; at
// the class cap, by the close of the class's. One that has waited is first looked at again:
// its machine may have hung up on it.
bool ThreadedHTTPProxyServer::serve_waiting() {
  bool did = false;
  while (true) {
    const std::int64_t max_conn = caps_.max_conn(), max_per_ip = caps_.max_per_ip();
    std::vector<ConnPtr> admitted, gone;
    ConnPtr victim, taker;
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      const auto now = Clock::now();
      bool class_blocked = false;                     // at the class cap with nothing quiet
      std::unordered_set<std::string_view> blocked;  // machines at their cap with nothing quiet
      for (auto it = _waiting.begin(); it != _waiting.end();) {
        ConnPtr w = *it++;  // it may leave the list
        const Machine& m = _machines.at(w->ip);
        ConnPtr room;
        if (m.slots >= max_per_ip || _active >= max_conn) {
          // A cap lowered below the connections in progress closes none to make room.
          if (m.slots >= max_per_ip) {
            if (m.slots == max_per_ip && _active <= max_conn && !blocked.count(w->ip)) {
              room = quietest_locked(now, &w->ip);
              if (!room) blocked.insert(_machines.find(w->ip)->first);
            }
          } else if (!class_blocked && _active == max_conn) {
            room = quietest_locked(now, nullptr);
            class_blocked = !room;
          }
          if (!room) {
            if (!w->waited_) {
              w->waited_ = true;
              ++_waited;
              watch_locked(*w, EPOLLRDHUP);  // its machine's hang-up lets it go
            }
            continue;
          }
        }
        if (w->waited_ && hung_up_locked(*w)) {
          release_locked(*w);
          gone.push_back(std::move(w));
          continue;
        }
        if (room) {
          victim = std::move(room);
          taker = std::move(w);
          break;
        }
        take_slot_locked(w);
        admitted.push_back(std::move(w));
      }
    }
    did = did || !admitted.empty() || !gone.empty();
    close_unserved(gone);
    for (auto& c : admitted) dispatch(std::move(c));
    if (!victim) return did;
    did = true;
    if (output_waits(*victim)) {
      victim->touch();  // not quiet after all: it counts from now
      continue;
    }
    EvictionNote note;
    bool taken = false;
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      if (victim->hold_ == ClientConnection::Hold::Slot && taker->hold_ == ClientConnection::Hold::Waiting &&
          quiet_locked(*victim, Clock::now())) {
        const Machine& m = _machines.at(taker->ip);
        const std::int64_t mine = m.slots - (victim->ip == taker->ip ? 1 : 0);
        if (mine < max_per_ip && _active - 1 < max_conn) {
          const bool own_cap = m.slots >= max_per_ip;
          evict_locked(victim, own_cap ? m.slots : _active, own_cap ? max_per_ip : max_conn, note);
          take_slot_locked(taker);
          taken = true;
        }
      }
    }
    if (!taken) return did;  // changed on the way: the loop looks again
    evict(victim, note);
    dispatch(std::move(taker));
  }
}

// ---- the readiness loop ---------------------------------------------------------------------

// The next moment the loop has something to do: a time-out, or the moment a waiting
// connection can be served (now, with a slot free for it; or when a connection that could
// make room for it becomes quiet, no sooner than `serve_after`), set in `serve_due`.
ThreadedHTTPProxyServer::Clock::time_point ThreadedHTTPProxyServer::next_wake_locked(Clock::time_point now,
                                                                                   Clock::time_point serve_after,
                                                                                   Clock::time_point& serve_due) {
  serve_due = Clock::time_point::max();
  if (!_waiting.empty()) {
    const std::int64_t max_conn = caps_.max_conn(), max_per_ip = caps_.max_per_ip();
    bool for_class = false;                        // a connection of the class's may make room
    std::unordered_set<std::string_view> for_own;  // one of these machines' own may
    for (const auto& w : _waiting) {
      const Machine& m = _machines.at(w->ip);
      if (m.slots < max_per_ip) {
        if (_active < max_conn) {
          serve_due = now;
          break;
        }
        for_class = for_class || _active == max_conn;
      } else if (m.slots == max_per_ip && _active <= max_conn) {
        for_own.insert(w->ip);
      }
    }
    if (serve_due > now && (for_class || !for_own.empty()))
      for (const auto& [c, held] : _slots)
        if (for_class || for_own.count(c->ip)) serve_due = std::min(serve_due, quiet_from_locked(*c, now));
    serve_due = std::max(serve_due, serve_after);
  }
  return std::min(serve_due, _timers.empty() ? Clock::time_point::max() : _timers.begin()->first);
}

void ThreadedHTTPProxyServer::run_loop() {
  std::vector<epoll_event> events(64);
  Clock::time_point serve_after{};
  while (true) {
    {
      std::lock_guard<std::mutex> g(loop_mu_);
      if (stop_requested_ || !listener_.valid()) break;
    }
    Clock::time_point serve_due;
    int timeout_ms;
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      const auto now = Clock::now();
      const auto next = next_wake_locked(now, serve_after, serve_due);
      _loop_wakes_at = next;
      // Rounded up: a wait that ends just before the time-out would only wait again.
      timeout_ms = next == Clock::time_point::max() ? -1
                   : next <= now
                       ? 0
                       : static_cast<int>(std::min<long long>(
                             std::chrono::duration_cast<std::chrono::milliseconds>(next - now + std::chrono::microseconds(999))
                                 .count(),
                             1 << 30));
    }
    const int n = ::epoll_wait(loop_fd_, events.data(), static_cast<int>(events.size()), timeout_ms);
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      _loop_wakes_at = Clock::time_point::min();
    }
    if (n < 0 && errno != EINTR) break;
    for (int i = 0; i < n; ++i) {
      const std::uint64_t id = events[i].data.u64;
      if (id == kLoopWakeId) {
        std::uint64_t v;
        (void)!::read(loop_wake_fd_, &v, sizeof v);
      } else if (id == kListenerId) {
        accept_batch();
      } else if (id != kStopId) {
        on_ready(id, events[i].events);
      }
    }
    const auto now = Clock::now();
    expire(now);
    // Nothing could be done although something was due (a connection's state changed on the
    // way): look again a moment later rather than at once.
    if (serve_due <= now && !serve_waiting()) serve_after = now + kIdleRetry;
  }
}

void ThreadedHTTPProxyServer::on_ready(std::uint64_t id, std::uint32_t events) {
  ConnPtr conn;
  std::vector<ConnPtr> gone;
  std::vector<net::Socket> done;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    auto it = _pending.find(id);
    if (it == _pending.end()) {
      if (_closings.count(id)) drain_closing_locked(id, done);
    } else if (it->second->hold_ == ClientConnection::Hold::Reading) {
      conn = it->second;
    } else if (events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) {
      // A waiting one whose machine has hung up on it: it is let go, neither served nor closed
      // to make room.
      gone.push_back(it->second);
      release_locked(*gone.back());
    }
  }
  close_unserved(gone);
  if (conn) read_head(conn);
}

// Only the loop reads a connection that reads its head, and only the loop ends that reading.
void ThreadedHTTPProxyServer::read_head(const ConnPtr& conn) {
  char buf[kHeadRead];
  const ssize_t n = ::recv(conn->sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
  if (n > 0) {
    conn->touch();
    conn->early.append(buf, static_cast<std::size_t>(n));
    if (!conn->scan_->feed(std::string_view(buf, static_cast<std::size_t>(n)))) return;
  }
  std::vector<ConnPtr> gone;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    if (conn->hold_ != ClientConnection::Hold::Reading) return;
    if (n <= 0) {
      // Closed or failed before a whole head came: nothing to answer.
      release_locked(*conn);
      gone.push_back(conn);
    } else {
      // The head is whole: the connection asks for a slot.
      unwatch_locked(*conn);
      start_waiting_locked(conn);
    }
  }
  if (!gone.empty())
    close_unserved(gone);
  else
    serve_waiting();
}

void ThreadedHTTPProxyServer::expire(Clock::time_point now) {
  std::vector<ConnPtr> gone;
  std::vector<net::Socket> done;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    while (!_timers.empty() && _timers.begin()->first <= now) {
      const std::uint64_t id = _timers.begin()->second;
      if (auto it = _pending.find(id); it != _pending.end()) {
        ConnPtr c = it->second;
        // Silent for the head time-out, or waited its bound: closed without being served.
        if (c->hold_ == ClientConnection::Hold::Waiting) ++_refused;
        release_locked(*c);
        gone.push_back(std::move(c));
      } else if (_closings.count(id)) {
        finish_closing_locked(id, done);
      } else {
        _timers.erase(_timers.begin());
      }
    }
  }
  close_unserved(gone);
}

void ThreadedHTTPProxyServer::close_all_pending() {
  std::vector<ConnPtr> gone;
  std::vector<net::Socket> done;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    _loop_closed = true;
    for (const auto& [id, c] : _pending) gone.push_back(c);
    for (const auto& c : gone) {
      if (c->hold_ == ClientConnection::Hold::Waiting) ++_refused;  // closed without being served
      release_locked(*c);
    }
    while (!_closings.empty()) finish_closing_locked(_closings.begin()->first, done);
  }
  close_unserved(gone);
  for (auto& s : done) s.drain();
}

// ---- the ends of connections ------------------------------------------------------------------

void ThreadedHTTPProxyServer::close_later(net::Socket s, const std::string& ip, std::chrono::milliseconds within,
                                          bool end_ours) {
  if (!s.valid()) return;
  if (end_ours) ::shutdown(s.fd(), SHUT_WR);
  const std::size_t bound = static_cast<std::size_t>(2 * std::max<std::int64_t>(1, caps_.max_per_ip()));
  std::vector<net::Socket> done;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    const std::uint64_t id = _next_id++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = id;
    if (_loop_closed || ::epoll_ctl(loop_fd_, EPOLL_CTL_ADD, s.fd(), &ev) != 0) {
      done.push_back(std::move(s));
    } else {
      Closing& c = _closings[id];
      c.sock = std::move(s);
      c.ip = ip;
      Clock::time_point unset{};
      set_due_locked(id, unset, Clock::now() + within);
      c.due = unset;
      // A machine's ended connections hold descriptors too: past its bound the oldest one is
      // closed now.
      auto& mine = _closing_of[ip];
      mine.push_back(id);
      while (mine.size() > bound) finish_closing_locked(mine.front(), done);
    }
  }
  for (auto& d : done) d.drain();  // then closed: what was read no longer resets the close
}

// Reads what the peer of an ended connection still sends; its end, a failure or too much
// ends the wait. Non-blocking reads, under the lock: another thread may close it meanwhile.
void ThreadedHTTPProxyServer::drain_closing_locked(std::uint64_t id, std::vector<net::Socket>& done) {
  Closing& c = _closings.at(id);
  char buf[16384];
  for (int i = 0; i < 4; ++i) {
    const ssize_t n = ::recv(c.sock.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0 && (c.drained += static_cast<std::size_t>(n)) < kDrainLimit) continue;
    finish_closing_locked(id, done);
    return;
  }
}

void ThreadedHTTPProxyServer::finish_closing_locked(std::uint64_t id, std::vector<net::Socket>& done) {
  auto it = _closings.find(id);
  if (it == _closings.end()) return;
  Closing& c = it->second;
  _timers.erase({c.due, id});
  if (auto m = _closing_of.find(c.ip); m != _closing_of.end()) {
    std::erase(m->second, id);
    if (m->second.empty()) _closing_of.erase(m);
  }
  done.push_back(std::move(c.sock));
  _closings.erase(it);
}

std::int64_t ThreadedHTTPProxyServer::closing() const {
  std::lock_guard<std::mutex> g(_quota_lock);
  return static_cast<std::int64_t>(_closings.size());
}

// Ends an evicted connection: its thread sees the end of the stream, and the client a close.
void ThreadedHTTPProxyServer::evict(const ConnPtr& conn, const EvictionNote& note) {
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    if (open_.count(conn.get())) ::shutdown(conn->sock.fd(), SHUT_RDWR);
  }
  if (on_evict) {
    try {
      on_evict(note);
    } catch (...) {
    }
  }
}

// ---- connection threads -----------------------------------------------------------------------

void ThreadedHTTPProxyServer::dispatch(ConnPtr conn) {
  bool wake_thread, wake_starter;
  {
    std::unique_lock<std::mutex> g(conn_mu_);
    open_.insert(conn.get());
    queued_.push_back(std::move(conn));
    wake_thread = waiting_ > 0;
    wake_starter = short_of_threads();
    if (wake_starter && !has_starter_) {
      while (short_of_threads()) start_for_queue(g);
      wake_starter = false;
    }
  }
  if (wake_thread) work_cv_.notify_one();
  if (wake_starter) starter_cv_.notify_one();
}

// A thread whose connection has given its slot back takes the next one: it counts as free.
bool ThreadedHTTPProxyServer::short_of_threads() const {
  return static_cast<std::int64_t>(queued_.size()) > waiting_ + starting_ + returning_;
}

// Starts a thread whenever more connections are queued than threads are about to take them.
void ThreadedHTTPProxyServer::run_starter() {
  std::unique_lock<std::mutex> g(conn_mu_);
  while (true) {
    starter_cv_.wait(g, [&] { return closing_ || short_of_threads(); });
    if (!short_of_threads()) return;  // closing, and every queued connection has its thread
    start_for_queue(g);
  }
}

// Starts one connection thread for the queue (`g` holds conn_mu_; it is let go meanwhile).
// When the thread cannot be started, the newest queued connection is given back: its slot
// is released, the error reported, and the connection shut down and closed.
void ThreadedHTTPProxyServer::start_for_queue(std::unique_lock<std::mutex>& g) {
  ++starting_;
  ++threads_;
  g.unlock();
  int rc = start_thread();
  g.lock();
  if (rc == 0) return;
  --starting_;
  --threads_;
  conn_cv_.notify_all();
  if (!short_of_threads()) return;
  ConnPtr conn = std::move(queued_.back());
  queued_.pop_back();
  open_.erase(conn.get());
  g.unlock();
  _release(*conn);
  SbFailure f(FailKind::General, "can't start new thread", rc, "RuntimeError");
  handle_error(conn->ip, &f);
  conn->sock.shutdown_both();
  conn->sock.close();
  conn.reset();
  g.lock();
}

int ThreadedHTTPProxyServer::start_thread() {
  if (fail_thread_start && fail_thread_start()) return EAGAIN;
  auto* arg = new ThreadArg{shared_from_this()};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t th;
  int rc = pthread_create(&th, &attr, &ThreadedHTTPProxyServer::thread_entry, arg);
  pthread_attr_destroy(&attr);
  if (rc != 0) delete arg;
  return rc;
}

void* ThreadedHTTPProxyServer::thread_entry(void* p) {
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
  ::pthread_setname_np(::pthread_self(), "proxy-conn");
  arg->server->connection_thread();
  return nullptr;
}

// One connection thread: serves connections one after another, each from the queue, or waits
// up to `thread_linger` for the next. It ends sooner when the server ends, or when there are
// more threads than the whole-server cap allows connections.
void ThreadedHTTPProxyServer::connection_thread() {
  std::int64_t cap = caps_.max_conn();
  std::unique_lock<std::mutex> g(conn_mu_);
  --starting_;
  // In a burst, a new thread first starts one more, so that threads come up many at a time
  // rather than one after another from the starter. A failed start is left to the starter.
  if (!closing_ && static_cast<std::int64_t>(queued_.size()) > waiting_ + starting_ + returning_ + 1) {
    ++starting_;
    ++threads_;
    g.unlock();
    int rc = start_thread();
    g.lock();
    if (rc != 0) {
      --starting_;
      --threads_;
      conn_cv_.notify_all();
      starter_cv_.notify_one();
    }
  }
  while (true) {
    if (!queued_.empty()) {
      ConnPtr conn = std::move(queued_.front());
      queued_.pop_front();
      g.unlock();
      serve_connection(*conn);
      cap = caps_.max_conn();
      g.lock();
      if (conn->returning_) --returning_;
      conn.reset();
      continue;
    }
    if (closing_ || threads_ > cap) break;
    ++waiting_;
    bool woken = work_cv_.wait_for(g, thread_linger, [&] { return !queued_.empty() || closing_; });
    --waiting_;
    if (!woken) break;
  }
  --threads_;
  conn_cv_.notify_all();
}

void ThreadedHTTPProxyServer::note_returning(ClientConnection& conn) {
  if (conn.returning_) return;
  conn.returning_ = true;
  std::lock_guard<std::mutex> g(conn_mu_);
  ++returning_;
}

void ThreadedHTTPProxyServer::serve_connection(ClientConnection& conn) {
  // Taken up: from now on its handler tells whether it is busy.
  conn.touch();
  conn.busy_.fetch_sub(1);
  try {
    handler_->handle(conn);
  } catch (const std::exception& e) {
    handle_error(conn.ip, &e);
  } catch (...) {
    handle_error(conn.ip, nullptr);
  }
  // Nothing more is written to the client: the slot is free, and the connection's end is
  // left to the readiness loop, with no thread.
  conn.mark_ending();
  note_returning(conn);
  net::Socket s;
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    open_.erase(&conn);
    s = std::move(conn.sock);
  }
  _release(conn);
  close_later(std::move(s), conn.ip, kClientCloses, true);
  std::lock_guard<std::mutex> g(_quota_lock);
  ++_served;
}

void ThreadedHTTPProxyServer::shutdown_connections() {
  std::lock_guard<std::mutex> g(conn_mu_);
  for (const ClientConnection* c : open_) ::shutdown(c->sock.fd(), SHUT_RDWR);
}

bool ThreadedHTTPProxyServer::wait_connections_done(double timeout_s) {
  std::unique_lock<std::mutex> g(conn_mu_);
  return conn_cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return threads_ == 0; });
}

std::int64_t ThreadedHTTPProxyServer::threads_alive() const {
  std::lock_guard<std::mutex> g(conn_mu_);
  return threads_;
}

std::int64_t ThreadedHTTPProxyServer::threads_waiting() const {
  std::lock_guard<std::mutex> g(conn_mu_);
  return waiting_;
}

void ThreadedHTTPProxyServer::write_line(const std::string& line) {
  if (logger) {
    try {
      logger(line);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void ThreadedHTTPProxyServer::handle_error(const std::string& ip_in, const std::exception* error) {
  const std::string ip = ip_in.empty() ? std::string("?") : ip_in;
  std::int64_t n;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    n = ++_err_count;
  }
  std::string kind = error ? failure_kind_name(*error) : std::string("Error");
  std::string text = error ? std::string(error->what()) : std::string("unknown error");
  if (verbose) {
    std::fprintf(stderr, "代理连接异常（第 %lld 次）来自 %s\n%s: %s\n", static_cast<long long>(n), ip.c_str(),
                 kind.c_str(), text.c_str());
    return;
  }
  if (!(n <= 3 || n % 200 == 0)) return;
  write_line("代理连接异常（累计第 " + std::to_string(n) + " 次，中间的在统计里汇总）来自 " + ip + ": " + kind + ": " + text);
}

QuotaStatsRecord ThreadedHTTPProxyServer::quota_stats() const {
  std::lock_guard<std::mutex> g(_quota_lock);
  QuotaStatsRecord q;
  q.active = _active;
  q.peak = _peak_active;
  q.refused = _refused;
  q.evicted = _evicted;
  q.waited = _waited;
  q.served = _served;
  q.errors = _err_count;
  q.ips = static_cast<std::int64_t>(_machines.size());
  return q;
}

std::optional<EvictionNote> ThreadedHTTPProxyServer::last_eviction() const {
  std::lock_guard<std::mutex> g(_quota_lock);
  return _last_evict;
}

std::string eviction_line(const EvictionNote& n) {
  char buf[256];
  std::snprintf(buf, sizeof buf, "[代理服务] 连接已满（%lld/%lld），关闭空闲最久的连接 %s", static_cast<long long>(n.active),
                static_cast<long long>(n.cap), n.ip.c_str());
  return buf;
}

bool EvictionLineGate::pass(double now_s) {
  std::lock_guard<std::mutex> g(mu_);
  if (last_ && now_s - *last_ < 20.0) return false;
  last_ = now_s;
  return true;
}

std::map<std::string, std::int64_t> ThreadedHTTPProxyServer::active_by_ip() const {
  std::lock_guard<std::mutex> g(_quota_lock);
  std::map<std::string, std::int64_t> out;
  for (const auto& [ip, m] : _machines) out[ip] = m.slots + m.pending;
  return out;
}

}  // namespace proxy
