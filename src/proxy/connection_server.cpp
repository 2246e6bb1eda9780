#include "proxy/connection_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "proxy/failure.h"
#include "proxy/proxy_constants.h"

namespace proxy {

namespace {

constexpr std::size_t kThreadStack = 512 * 1024;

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
  std::shared_ptr<ClientConnection> conn;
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
  while (true) {
    {
      std::lock_guard<std::mutex> g(loop_mu_);
      if (stop_requested_ || !listener_.valid()) break;
    }
    pollfd p[2] = {{listener_.fd(), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int r = ::poll(p, 2, 500);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0 || !(p[0].revents & POLLIN)) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listener_.fd(), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        SbFailure f = failure_from_errno(errno, "accept");
        handle_error("?", &f);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      continue;
    }
    char buf[INET_ADDRSTRLEN] = {};
    std::string ip = (len >= sizeof(sockaddr_in) && peer.sin_family == AF_INET &&
                      ::inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf))
                         ? std::string(buf)
                         : std::string("?");
    try {
      process_request(net::Socket(fd), ip, ntohs(peer.sin_port));
    } catch (const std::exception& e) {
      handle_error(ip, &e);
    }
  }
  std::lock_guard<std::mutex> g(loop_mu_);
  loop_running_ = false;
  loop_cv_.notify_all();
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
}

bool ThreadedHTTPProxyServer::_acquire(const std::string& ip) {
  std::int64_t max_conn = caps_.max_conn(), max_per_ip = caps_.max_per_ip();
  bool allowed = !caps_.allow_client || caps_.allow_client(ip);
  std::lock_guard<std::mutex> g(_quota_lock);
  if (!allowed) {
    ++_refused;
    return false;
  }
  auto it = _per_ip.find(ip);
  std::int64_t mine = it == _per_ip.end() ? 0 : it->second;
  if (_active >= max_conn || mine >= max_per_ip) {
    ++_refused;
    return false;
  }
  ++_active;
  _per_ip[ip] = mine + 1;
  if (_active > _peak_active) _peak_active = _active;
  return true;
}

void ThreadedHTTPProxyServer::_release(const std::string& ip) {
  std::lock_guard<std::mutex> g(_quota_lock);
  _active = std::max<std::int64_t>(0, _active - 1);
  auto it = _per_ip.find(ip);
  if (it == _per_ip.end()) return;
  if (it->second - 1 > 0)
    --it->second;
  else
    _per_ip.erase(it);
}

void ThreadedHTTPProxyServer::process_request(net::Socket sock, const std::string& ip_in, int port) {
  const std::string ip = ip_in.empty() ? std::string("?") : ip_in;
  if (!_acquire(ip)) {
    sock.close();  // a plain close: nothing is sent
    return;
  }
  auto conn = std::make_shared<ClientConnection>();
  conn->ip = ip;
  conn->port = port;
  conn->local_port = sock.local_port();
  conn->sock = std::move(sock);
  int fd = conn->sock.fd();
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    open_fds_.insert(fd);
    ++threads_;
  }
  auto* arg = new ThreadArg{shared_from_this(), conn};
  int rc = EAGAIN;
  if (!(fail_thread_start && fail_thread_start())) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, kThreadStack);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t th;
    rc = pthread_create(&th, &attr, &ThreadedHTTPProxyServer::thread_entry, arg);
    pthread_attr_destroy(&attr);
  }
  if (rc != 0) {
    delete arg;
    {
      std::lock_guard<std::mutex> g(conn_mu_);
      open_fds_.erase(fd);
      --threads_;
      conn_cv_.notify_all();
    }
    _release(ip);
    conn->sock.shutdown_both();
    conn->sock.close();
    throw SbFailure(FailKind::General, "can't start new thread", rc, "RuntimeError");
  }
}

void* ThreadedHTTPProxyServer::thread_entry(void* p) {
  std::unique_ptr<ThreadArg> arg(static_cast<ThreadArg*>(p));
  arg->server->connection_thread(std::move(arg->conn));
  return nullptr;
}

void ThreadedHTTPProxyServer::connection_thread(std::shared_ptr<ClientConnection> conn) {
  try {
    handler_->handle(*conn);
  } catch (const std::exception& e) {
    handle_error(conn->ip, &e);
  } catch (...) {
    handle_error(conn->ip, nullptr);
  }
  finish_connection(*conn);
  _release(conn->ip);
  {
    std::lock_guard<std::mutex> g(_quota_lock);
    ++_served;
  }
  std::lock_guard<std::mutex> g(conn_mu_);
  --threads_;
  conn_cv_.notify_all();
}

void ThreadedHTTPProxyServer::finish_connection(ClientConnection& conn) {
  int fd = conn.sock.fd();
  {
    std::lock_guard<std::mutex> g(conn_mu_);
    open_fds_.erase(fd);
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
  for (int fd : open_fds_) ::shutdown(fd, SHUT_RDWR);
}

bool ThreadedHTTPProxyServer::wait_connections_done(double timeout_s) {
  std::unique_lock<std::mutex> g(conn_mu_);
  return conn_cv_.wait_for(g, std::chrono::duration<double>(timeout_s), [&] { return threads_ == 0; });
}

std::int64_t ThreadedHTTPProxyServer::threads_alive() const {
  std::lock_guard<std::mutex> g(conn_mu_);
  return threads_;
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
  q.served = _served;
  q.errors = _err_count;
  q.ips = static_cast<std::int64_t>(_per_ip.size());
  return q;
}

std::map<std::string, std::int64_t> ThreadedHTTPProxyServer::active_by_ip() const {
  std::lock_guard<std::mutex> g(_quota_lock);
  return _per_ip;
}

}  // namespace proxy
