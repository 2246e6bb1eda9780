#include "net/socket.h"

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace net {

using Clock = std::chrono::steady_clock;

namespace {

IoError make_err(Status st, int code, std::string msg = {}) {
  IoError e;
  e.status = st;
  e.code = code;
  e.message = msg.empty() ? (st == Status::Timeout ? std::string("timed out") : error_text(code)) : std::move(msg);
  return e;
}

Clock::time_point deadline_after(double s) {
  if (s < 0) s = 0;
  return Clock::now() + std::chrono::microseconds(static_cast<long long>(s * 1e6));
}

// Waits for `events` until the deadline: 1 ready, 0 timeout, -1 error (errno set).
int wait_fd(int fd, short events, Clock::time_point deadline) {
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return -1;
    if (r == 0) return 0;
    return 1;
  }
}

bool to_sockaddr(const std::string& ip, int port, sockaddr_in& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  if (ip.empty() || ip == "0.0.0.0") {
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    return true;
  }
  return ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr) == 1;
}

std::string ip_of(const sockaddr_in& sa) {
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &sa.sin_addr, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string error_text(int code) {
  char buf[256];
  const char* s = ::strerror_r(code, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(code);
}

void ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }

void raise_fd_limit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
}

bool is_ipv4(const std::string& text) {
  in_addr a{};
  return ::inet_pton(AF_INET, text.c_str(), &a) == 1;
}

void Socket::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

void Socket::shutdown_both() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

void Socket::shutdown_write() {
  if (fd_ >= 0) ::shutdown(fd_, SHUT_WR);
}

IoError Socket::send_all(std::string_view data, double timeout_s) {
  auto deadline = deadline_after(timeout_s);
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::send(fd_, data.data() + off, data.size() - off, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      off += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      int w = wait_fd(fd_, POLLOUT, deadline);
      if (w == 0) return make_err(Status::Timeout, ETIMEDOUT);
      if (w < 0) return make_err(Status::Error, errno);
      continue;
    }
    int e = n < 0 ? errno : EPIPE;
    return make_err(e == EPIPE || e == ECONNRESET ? Status::Closed : Status::Error, e);
  }
  return {};
}

IoError Socket::recv_some(std::string& out, std::size_t max, double timeout_s) {
  out.resize(max);
  std::size_t got = 0;
  IoError e = recv_into(out.data(), max, got, timeout_s);
  out.resize(got);
  return e;
}

IoError Socket::recv_into(char* buf, std::size_t max, std::size_t& got, double timeout_s) {
  got = 0;
  auto deadline = deadline_after(timeout_s);
  while (true) {
    ssize_t n = ::recv(fd_, buf, max, MSG_DONTWAIT);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return {};
    }
    if (n == 0) return make_err(Status::Closed, 0, "connection closed");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      int w = wait_fd(fd_, POLLIN, deadline);
      if (w == 0) return make_err(Status::Timeout, ETIMEDOUT);
      if (w < 0) return make_err(Status::Error, errno);
      continue;
    }
    int e = errno;
    return make_err(e == ECONNRESET ? Status::Closed : Status::Error, e);
  }
}

IoError Socket::wait_readable(double timeout_s, int wake_fd, bool* woken) {
  if (woken) *woken = false;
  auto deadline = deadline_after(timeout_s);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left < 0) left = 0;
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd, POLLIN, 0}};
    int r = ::poll(p, wake_fd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(left, 1 << 30)));
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return make_err(Status::Error, errno);
    if (r > 0 && p[0].revents != 0) return {};
    if (r > 0 && woken) *woken = true;
    return make_err(Status::Timeout, ETIMEDOUT);
  }
}

IoError Socket::recv_until_close(std::string& out, std::size_t max, double timeout_s) {
  out.clear();
  std::string chunk;
  while (out.size() < max) {
    IoError e = recv_some(chunk, std::min<std::size_t>(65536, max - out.size()), timeout_s);
    if (e.status == Status::Closed && e.code == 0) return {};
    if (e) return e;
    out += chunk;
  }
  return {};
}

IoError Socket::recv_exact(std::string& out, std::size_t n, double timeout_s) {
  out.clear();
  auto deadline = deadline_after(timeout_s);
  std::string chunk;
  while (out.size() < n) {
    double left = std::chrono::duration<double>(deadline - Clock::now()).count();
    if (left <= 0) return make_err(Status::Timeout, ETIMEDOUT);
    IoError e = recv_some(chunk, n - out.size(), left);
    if (e) return e;
    out += chunk;
  }
  return {};
}

void Socket::drain() {
  if (fd_ < 0) return;
  char buf[4096];
  while (::recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

void Socket::set_nodelay(bool on) {
  int v = on ? 1 : 0;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

void Socket::quick_ack() {
  int v = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_QUICKACK, &v, sizeof v);
}

double Socket::smoothed_rtt() const {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (::getsockopt(fd_, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return 0;
  return info.tcpi_rtt / 1e6;
}

std::string Socket::peer_ip() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return ip_of(sa);
}

int Socket::peer_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::string Socket::local_ip() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return {};
  return ip_of(sa);
}

int Socket::local_port() const {
  sockaddr_in sa{};
  socklen_t len = sizeof sa;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len) != 0) return 0;
  return ntohs(sa.sin_port);
}

std::optional<Socket> connect_tcp(const std::string& host, int port, double timeout_s, IoError* err,
                                  const std::string& bind_ip, const std::function<bool()>& stop) {
  auto deadline = deadline_after(timeout_s);
  sockaddr_in sa{};
  if (!to_sockaddr(host, port, sa) || host.empty()) {
    // A host name: resolve it (IPv4 only; student machines are addressed by IPv4).
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || !res) {
      if (err) *err = make_err(Status::Error, 0, ::gai_strerror(rc));
      return std::nullopt;
    }
    sa = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
    sa.sin_port = htons(static_cast<uint16_t>(port));
    ::freeaddrinfo(res);
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    if (err) *err = make_err(Status::Error, errno);
    return std::nullopt;
  }
  Socket s(fd);
  if (!bind_ip.empty()) {
    sockaddr_in local{};
    if (!to_sockaddr(bind_ip, 0, local) || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      if (err) *err = make_err(Status::Error, errno ? errno : EINVAL);
      return std::nullopt;
    }
  }
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (rc != 0 && errno != EINPROGRESS) {
    if (err) *err = make_err(Status::Error, errno);
    return std::nullopt;
  }
  if (rc != 0) {
    int w = 0;
    if (stop) {
      // In short slices, so that the caller can give up on a machine that does not answer.
      while (true) {
        if (stop()) {
          if (err) *err = make_err(Status::Error, ECANCELED);
          return std::nullopt;
        }
        const auto slice = std::min(deadline, Clock::now() + std::chrono::milliseconds(50));
        w = wait_fd(fd, POLLOUT, slice);
        if (w != 0 || Clock::now() >= deadline) break;
      }
    } else {
      w = wait_fd(fd, POLLOUT, deadline);
    }
    if (w == 0) {
      if (err) *err = make_err(Status::Timeout, ETIMEDOUT);
      return std::nullopt;
    }
    int soerr = 0;
    socklen_t len = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &len);
    if (w < 0 || soerr != 0) {
      if (err) *err = make_err(Status::Error, soerr ? soerr : errno);
      return std::nullopt;
    }
  }
  // Back to blocking mode: every operation waits through poll() with its own deadline.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return s;
}

std::optional<Socket> listen_tcp(const std::string& ip, int port, int backlog, bool reuse_addr, IoError* err) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = make_err(Status::Error, errno);
    return std::nullopt;
  }
  Socket s(fd);
  if (reuse_addr) {
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  }
  sockaddr_in sa{};
  if (!to_sockaddr(ip, port, sa)) {
    if (err) *err = make_err(Status::Error, EINVAL, "invalid address: " + ip);
    return std::nullopt;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, backlog) != 0) {
    if (err) *err = make_err(Status::Error, errno);
    return std::nullopt;
  }
  return s;
}

std::optional<Socket> accept_conn(Socket& listener, double timeout_s, IoError* err) {
  auto deadline = deadline_after(timeout_s);
  while (true) {
    int w = wait_fd(listener.fd(), POLLIN, deadline);
    if (w == 0) {
      if (err) *err = make_err(Status::Timeout, ETIMEDOUT);
      return std::nullopt;
    }
    if (w < 0) {
      if (err) *err = make_err(Status::Error, errno);
      return std::nullopt;
    }
    int fd = ::accept4(listener.fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
      if (err) *err = make_err(Status::Error, errno);
      return std::nullopt;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return Socket(fd);
  }
}

std::optional<Socket> udp_socket(const std::string& bind_ip, int port, IoError* err) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    if (err) *err = make_err(Status::Error, errno);
    return std::nullopt;
  }
  Socket s(fd);
  if (port >= 0) {
    sockaddr_in sa{};
    if (!to_sockaddr(bind_ip, port, sa) || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      if (err) *err = make_err(Status::Error, errno ? errno : EINVAL);
      return std::nullopt;
    }
  }
  return s;
}

IoError udp_send_to(Socket& s, std::string_view data, const std::string& ip, int port) {
  sockaddr_in sa{};
  if (!to_sockaddr(ip, port, sa)) return make_err(Status::Error, EINVAL, "invalid address: " + ip);
  ssize_t n = ::sendto(s.fd(), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  if (n < 0) return make_err(Status::Error, errno);
  return {};
}

}  // namespace net
