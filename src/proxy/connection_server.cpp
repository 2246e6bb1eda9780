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
  s->wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (s->wake_fd_ < 0) throw failure_from_errno(errno, "eventfd");
  return s;
}

ThreadedHTTPProxyServer::~ThreadedHTTPProxyServer() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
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
  // Without it the accepting threads start connection threads themselves.
  std::thread starter = start("proxy-start", &ThreadedHTTPProxyServer::run_starter, true);
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    has_starter_ = starter.joinable();
  }
  // Without it only the ends of connections serve the waiting ones.
  std::thread waits = start("proxy-wait", &ThreadedHTTPProxyServer::run_waits, true);
  std::vector<std::thread> helpers;
  for (int i = 1; i < kAcceptThreads; ++i) {
    helpers.push_back(start("proxy-accept", &ThreadedHTTPProxyServer::accept_loop, false));
    if (!helpers.back().joinable()) break;  // the threads that did start accept for all
  }
  ::pthread_setname_np(::pthread_self(), "proxy-accept");
  accept_loop();
  for (auto& t : helpers)
    if (t.joinable()) t.join();
  // No connection waits any more: the ones waiting are closed, later ones refused.
  close_waiting();
  if (waits.joinable()) waits.join();
  {
    // Connection threads accept no more, and the waiting ones end.
    std::unique_lock<std::mutex> g(conn_mu_);
    closing_ = true;
    conn_cv_.wait(g, [&] { return accepting_ == 0; });
  }
  work_cv_.notify_all();
  starter_cv_.notify_all();
  if (starter.joinable()) starter.join();
  std::lock_guard<std::mutex> g(loop_mu_);
  loop_running_ = false;
  loop_cv_.notify_all();
}

// One accepting thread. Each waits on its own epoll set, where the listener is exclusive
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
      ep = -1;
    }
  }
  while (true) {
    {
      std::lock_guard<std::mutex> g(loop_mu_);
      if (stop_requested_ || !listener_.valid()) break;
    }
    bool ready = false;
    if (ep >= 0) {
      epoll_event ev[2];
      int r = ::epoll_wait(ep, ev, 2, -1);  // the wake descriptor ends the wait
      if (r < 0 && errno != EINTR) break;
      for (int i = 0; i < r; ++i) ready = ready || ev[i].data.fd == lfd;
    } else {
      pollfd p[2] = {{lfd, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int r = ::poll(p, 2, -1);
      if (r < 0 && errno != EINTR) break;
      ready = r > 0 && (p[0].revents & POLLIN);
    }
    if (!ready) continue;
    // Take everything the listen queue holds before waiting again.
    for (int taken = 0; taken < kAcceptsPerWake; ++taken) {
      Accepted a = accept_next(true);
      if (a.fd < 0) break;
      try {
        process_request(net::Socket(a.fd), a.ip, a.port);
      } catch (const std::exception& e) {
        handle_error(a.ip, &e);
      }
    }
  }
  if (ep >= 0) ::close(ep);
}

// One connection from the listen queue, without waiting: fd -1 when there is none (or when
// accepting fails, which `report` counts and slows down).
ThreadedHTTPProxyServer::Accepted ThreadedHTTPProxyServer::accept_next(bool report) {
  while (true) {
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (report && (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM)) {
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
  if (server_) server_->_release(*this);
}

// Quiet: not ending, no request awaiting its reply, nothing being written, and no byte moved
// since `quiet_since`. Whether data waits in the kernel is asked outside the lock
// (output_waits).
bool ThreadedHTTPProxyServer::quiet_locked(const ClientConnection& c, Clock::time_point quiet_since) const {
  if (c.ending_.load() || c.evicted_.load() || c.busy_.load() > 0) return false;
  return c.last_io() <= quiet_since;
}

std::shared_ptr<ClientConnection> ThreadedHTTPProxyServer::quietest_locked(Clock::time_point quiet_since) const {
  const ClientConnection* best = nullptr;
  Clock::time_point best_t{};
  for (const auto& [c, held] : _slots) {
    if (!quiet_locked(*c, quiet_since)) continue;
    auto t = c->last_io();
    if (!best || t < best_t) best = c, best_t = t;
  }
  return best ? _slots.at(best) : nullptr;
}

void ThreadedHTTPProxyServer::take_slot_locked(const std::shared_ptr<ClientConnection>& conn) {
  if (conn->hold_ == ClientConnection::Hold::None) ++_per_ip[conn->ip];
  conn->hold_ = ClientConnection::Hold::Slot;
  ++_active;
  if (_active > _peak_active) _peak_active = _active;
  _slots[conn.get()] = conn;
}

void ThreadedHTTPProxyServer::evict_locked(const std::shared_ptr<ClientConnection>& victim, std::int64_t max_conn,
                                           EvictionNote& note) {
  note = EvictionNote{_active, max_conn, victim->ip};
  _last_evict = note;
  ++_evicted;
  victim->evicted_ = true;
  release_locked(*victim);
}

std::shared_ptr<ClientConnection> ThreadedHTTPProxyServer::next_waiter_locked() {
  if (_waiting.empty()) return nullptr;
  auto conn = std::move(_waiting.front().conn);
  _waiting.pop_front();
  return conn;
}

void ThreadedHTTPProxyServer::close_unserved(std::vector<std::shared_ptr<ClientConnection>>& conns) {
  for (auto& c : conns) {
    forget(*c);
    c->sock.close();  // a plain close: nothing was read, nothing is sent
  }
  conns.clear();
}

std::vector<std::shared_ptr<ClientConnection>> ThreadedHTTPProxyServer::drop_gone_waiters_locked(const std::string& ip) {
  std::vector<std::shared_ptr<ClientConnection>> gone;
  for (auto it = _waiting.begin(); it != _waiting.end();) {
    if (it->conn->ip != ip) {
      ++it;
      continue;
    }
    // Nothing is read: a peer that has closed its side shows as a hang-up.
    pollfd p{it->conn->sock.fd(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
      release_locked(*it->conn);
      gone.push_back(std::move(it->conn));
      it = _waiting.erase(it);
    } else {
      ++it;
    }
  }
  return gone;
}

ThreadedHTTPProxyServer::Admission ThreadedHTTPProxyServer::_acquire(const std::shared_ptr<ClientConnection>& conn) {
  const std::string& ip = conn->ip;
  const std::int64_t max_conn = caps_.max_conn(), max_per_ip = caps_.max_per_ip();
  const bool allowed = !caps_.allow_client || caps_.allow_client(ip);
  while (true) {
    std::shared_ptr<ClientConnection> victim;
    std::vector<std::shared_ptr<ClientConnection>> gone;
    struct CloseGone {  // after the lock
      ThreadedHTTPProxyServer& s;
      std::vector<std::shared_ptr<ClientConnection>>& gone;
      ~CloseGone() { s.close_unserved(gone); }
    } close_gone{*this, gone};
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      auto it = _per_ip.find(ip);
      // The address's count holds its waiting connections too, less those its machine has
      // given up on (a browser closes the connections it no longer needs while they wait).
      std::int64_t mine = it == _per_ip.end() ? 0 : it->second;
      if (allowed && mine >= max_per_ip) {
        gone = drop_gone_waiters_locked(ip);
        if (!gone.empty()) {
          it = _per_ip.find(ip);
          mine = it == _per_ip.end() ? 0 : it->second;
        }
      }
      if (!allowed || mine >= max_per_ip) {
        ++_refused;
        return Admission::Refused;
      }
      // Those that already wait come first.
      if (_waiting.empty() && _active < max_conn) {
        take_slot_locked(conn);
        return Admission::Admitted;
      }
      // Room from the connection quiet longest, only where that admits this one: a cap lowered
      // below the connections in progress closes none.
      if (_waiting.empty() && _active == max_conn) victim = quietest_locked(Clock::now() - evict_quiet);
      if (!victim) {
        if (_waits_closed) {
          ++_refused;
          return Admission::Refused;
        }
        ++_per_ip[ip];
        conn->hold_ = ClientConnection::Hold::Waiting;
        _waiting.push_back({conn, Clock::now() + wait_at_cap});
        ++_waited;
        _waits_cv.notify_one();
        return Admission::Waiting;
      }
    }
    if (output_waits(*victim)) {
      victim->touch();  // not quiet after all: it counts from now
      continue;
    }
    EvictionNote note;
    bool done = false;
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      if (victim->hold_ == ClientConnection::Hold::Slot && quiet_locked(*victim, Clock::now() - evict_quiet) &&
          _waiting.empty() && _active == max_conn) {
        evict_locked(victim, max_conn, note);
        take_slot_locked(conn);
        done = true;
      }
    }
    if (done) {
      evict(victim, note);
      return Admission::Admitted;
    }
  }
}

void ThreadedHTTPProxyServer::release_locked(ClientConnection& conn) {
  if (conn.hold_ == ClientConnection::Hold::None) return;
  if (conn.hold_ == ClientConnection::Hold::Slot) _active = std::max<std::int64_t>(0, _active - 1);
  conn.hold_ = ClientConnection::Hold::None;
  auto it = _per_ip.find(conn.ip);
  if (it != _per_ip.end()) {
    if (it->second - 1 > 0)
      --it->second;
    else
      _per_ip.erase(it);
  }
  _slots.erase(&conn);  // the last step: it may hold the last reference
}

void ThreadedHTTPProxyServer::_release(ClientConnection& conn) {
  std::shared_ptr<ClientConnection> keep;  // let go after the lock
  bool waits;
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    if (auto it = _slots.find(&conn); it != _slots.end()) keep = it->second;
    if (conn.hold_ != ClientConnection::Hold::Slot) return;
    release_locked(conn);
    waits = !_waiting.empty();
  }
  if (waits) serve_waiting();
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

bool ThreadedHTTPProxyServer::serve_waiting() {
  bool did = false;
  while (true) {
    std::vector<std::shared_ptr<ClientConnection>> admitted, expired;
    std::shared_ptr<ClientConnection> victim;
    const std::int64_t max_conn = caps_.max_conn();
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      const auto now = Clock::now();
      for (auto it = _waiting.begin(); it != _waiting.end();) {
        if (it->deadline > now && !_waits_closed) {
          ++it;
          continue;
        }
        ++_refused;  // closed without being served
        release_locked(*it->conn);
        expired.push_back(std::move(it->conn));
        it = _waiting.erase(it);
      }
      while (!_waiting.empty() && _active < max_conn) {
        auto conn = next_waiter_locked();
        take_slot_locked(conn);
        admitted.push_back(std::move(conn));
      }
      if (!_waiting.empty() && _active == max_conn) victim = quietest_locked(now - evict_quiet);
    }
    did = did || !admitted.empty() || !expired.empty();
    close_unserved(expired);
    for (auto& c : admitted) dispatch(std::move(c));
    if (!victim) return did;
    if (output_waits(*victim)) {
      victim->touch();
      did = true;
      continue;
    }
    EvictionNote note;
    std::shared_ptr<ClientConnection> taker;
    {
      std::lock_guard<std::mutex> g(_quota_lock);
      if (victim->hold_ == ClientConnection::Hold::Slot && quiet_locked(*victim, Clock::now() - evict_quiet) &&
          !_waiting.empty() && _active == max_conn) {
        evict_locked(victim, max_conn, note);
        taker = next_waiter_locked();
        take_slot_locked(taker);
      }
    }
    if (taker) {
      did = true;
      evict(victim, note);
      dispatch(std::move(taker));
    }
  }
}

// The next moment a waiting connection can be served or must be closed: its deadline, or when
// a connection becomes quiet (a busy one no sooner than the quiet time from now). Now, when a
// slot is free.
ThreadedHTTPProxyServer::Clock::time_point ThreadedHTTPProxyServer::next_wake_locked(Clock::time_point now) const {
  Clock::time_point next = Clock::time_point::max();
  for (const auto& w : _waiting) next = std::min(next, w.deadline);
  const std::int64_t max_conn = caps_.max_conn();
  if (_active < max_conn) return now;
  if (_active > max_conn) return next;  // nothing is closed to make room: only ends free a slot
  for (const auto& [c, held] : _slots) {
    if (c->ending_.load() || c->evicted_.load()) continue;
    next = std::min(next, c->busy_.load() > 0 ? now + evict_quiet : c->last_io() + evict_quiet);
  }
  return next;
}

void ThreadedHTTPProxyServer::run_waits() {
  std::unique_lock<std::mutex> g(_quota_lock);
  while (!_waits_closed) {
    if (_waiting.empty()) {
      _waits_cv.wait(g);
      continue;
    }
    const auto now = Clock::now();
    const auto next = next_wake_locked(now);
    if (next > now) {
      _waits_cv.wait_until(g, next);
      continue;
    }
    g.unlock();
    bool did = serve_waiting();
    g.lock();
    // Nothing could be done although something was due (a connection's state changed on the
    // way): look again a moment later rather than at once.
    if (!did && !_waits_closed) _waits_cv.wait_for(g, std::chrono::milliseconds(10));
  }
}

void ThreadedHTTPProxyServer::close_waiting() {
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    _waits_closed = true;
    _waits_cv.notify_all();
  }
  serve_waiting();  // closes every waiting connection
}

std::shared_ptr<ClientConnection> ThreadedHTTPProxyServer::admit(net::Socket sock, const std::string& ip, int port) {
  auto conn = std::make_shared<ClientConnection>();
  conn->ip = ip;
  conn->port = port;
  conn->sock = std::move(sock);
  conn->server_ = this;
  {
    // Every connection that holds a slot or waits is known open until its socket is closed.
    std::lock_guard<std::mutex> g(conn_mu_);
    open_.insert(conn.get());
  }
  Admission a;
  try {
    a = _acquire(conn);
  } catch (...) {
    forget(*conn);
    throw;
  }
  if (a == Admission::Refused) {
    forget(*conn);
    conn->sock.close();  // a plain close: nothing is sent
    return nullptr;
  }
  if (a == Admission::Waiting) return nullptr;  // held by the waiting list
  return conn;
}

void ThreadedHTTPProxyServer::forget(const ClientConnection& conn) {
  std::lock_guard<std::mutex> g(conn_mu_);
  open_.erase(&conn);
}

// Ends an evicted connection: its thread sees the end of the stream, and the client a close.
void ThreadedHTTPProxyServer::evict(const std::shared_ptr<ClientConnection>& conn, const EvictionNote& note) {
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

void ThreadedHTTPProxyServer::process_request(net::Socket sock, const std::string& ip_in, int port) {
  auto conn = admit(std::move(sock), ip_in.empty() ? std::string("?") : ip_in, port);
  if (conn) dispatch(std::move(conn));
}

void ThreadedHTTPProxyServer::dispatch(std::shared_ptr<ClientConnection> conn) {
  bool wake_thread, wake_starter;
  {
    std::unique_lock<std::mutex> g(conn_mu_);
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

bool ThreadedHTTPProxyServer::short_of_threads() const {
  return static_cast<std::int64_t>(queued_.size()) > waiting_ + starting_;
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
  std::shared_ptr<ClientConnection> conn = std::move(queued_.back());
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

// One connection thread: serves connections one after another. It takes the next from the
// queue of the accepting threads, or else straight from the listen queue (a thread that has
// just finished is running already, where an accepting thread may first wait for a
// processor), or else waits up to `thread_linger` for one. It ends sooner when the accept
// loop has ended, or when there are more threads than the whole-server cap allows
// connections.
void ThreadedHTTPProxyServer::connection_thread() {
  std::int64_t cap = caps_.max_conn();
  std::unique_lock<std::mutex> g(conn_mu_);
  --starting_;
  // In a burst, a new thread first starts one more, so that threads come up many at a time
  // rather than one after another from the starter. A failed start is left to the starter.
  if (!closing_ && static_cast<std::int64_t>(queued_.size()) > waiting_ + starting_ + 1) {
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
    std::shared_ptr<ClientConnection> conn;
    if (!queued_.empty()) {
      conn = std::move(queued_.front());
      queued_.pop_front();
    } else if (!closing_) {
      ++accepting_;
      g.unlock();
      conn = accept_admitted();
      g.lock();
      if (--accepting_ == 0 && closing_) conn_cv_.notify_all();
    }
    if (!conn) {
      if (!queued_.empty()) continue;
      if (closing_ || threads_ > cap) break;
      ++waiting_;
      bool woken = work_cv_.wait_for(g, thread_linger, [&] { return !queued_.empty() || closing_; });
      --waiting_;
      if (!woken) break;
      continue;
    }
    g.unlock();
    serve_connection(*conn);
    conn.reset();
    cap = caps_.max_conn();
    g.lock();
  }
  --threads_;
  conn_cv_.notify_all();
}

// The next admitted connection of the listen queue, or none when it holds no more. Those
// over a cap are closed on the way, as on the accepting threads.
std::shared_ptr<ClientConnection> ThreadedHTTPProxyServer::accept_admitted() {
  while (true) {
    Accepted a = accept_next(false);
    if (a.fd < 0) return nullptr;
    try {
      if (auto conn = admit(net::Socket(a.fd), a.ip, a.port)) return conn;
    } catch (const std::exception& e) {
      handle_error(a.ip, &e);
    }
  }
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
  // The exchange is over: the slot is free before the connection's end is waited for, so that
  // a client that connects again as soon as it has its reply finds it free.
  conn.mark_ending();
  _release(conn);
  finish_connection(conn);
  std::lock_guard<std::mutex> g(_quota_lock);
  ++_served;
}

void ThreadedHTTPProxyServer::finish_connection(ClientConnection& conn) {
  int fd = conn.sock.fd();
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    open_.erase(&conn);
  }
  if (fd < 0) return;
  // End our side, then read what the client still sends for a moment, so that closing does
  // not reset the connection and destroy a reply on its way.
  ::shutdown(fd, SHUT_WR);
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(1000);
  std::size_t drained = 0;
  char buf[16384];
  while (drained < (1u << 20)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    drained += static_cast<std::size_t>(n);
  }
  conn.sock.close();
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
  q.ips = static_cast<std::int64_t>(_per_ip.size());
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
  return _per_ip;
}

}  // namespace proxy
