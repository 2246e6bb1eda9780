/*
 * Runs small TCP and UDP peers, each with one background thread that passes what it receives to
 * the responder and sends back the answer. Sockets are bound in the constructors, so the port is
 * known before the thread starts. The responder runs on that thread, not on the test's. The thread
 * waits in short polls to notice stop_, and the destructors join it before closing its
 * descriptors.
 */
#include "support/fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace testsupport {

namespace {
// Port 0 lets the kernel pick a free port; getsockname reads the real one back into out_port. The
// caller owns the returned descriptor.
int bound_socket(int type, const std::string& ip, int port, int& out_port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    throw std::runtime_error("fake server cannot bind " + ip);
  }
  socklen_t len = sizeof sa;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
  out_port = ntohs(sa.sin_port);
  return fd;
}

// Also true when the peer has closed, since poll reports that as well; the read that follows tells
// the two apart.
bool readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}
}  // namespace

FakeTcpServer::FakeTcpServer(Responder respond, const std::string& ip, int port) : respond_(std::move(respond)), ip_(ip) {
  listen_fd_ = bound_socket(SOCK_STREAM, ip, port, port_);
  ::listen(listen_fd_, 64);
  thread_ = std::thread([this] {
    while (!stop_) {
      if (!readable(listen_fd_, 50)) continue;
      int c = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      ++connections_;
      std::string req;
      char buf[65536];
      // With 25 ms waits, a client that sends nothing holds the server for about 5 seconds (200
      // rounds).
      for (int i = 0; i < 200 && !stop_; ++i) {
        if (!readable(c, 25)) {
          if (!req.empty() && until.empty()) break;
          continue;
        }
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
        // The whole request is searched, not just the last piece, so an end mark split over two
        // reads is still found.
        if (until.empty() || req.find(until) != std::string::npos) break;
      }
      {
        // Stored before the answer goes out: a client that has its answer can already find its
        // request in requests().
        std::lock_guard<std::mutex> lk(mu_);
        requests_.push_back(req);
      }
      if (silent) {
        std::lock_guard<std::mutex> lk(mu_);
        held_.push_back(c);
        continue;
      }
      std::string answer = respond_ ? respond_(req) : std::string();
      if (!answer.empty()) ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      ::shutdown(c, SHUT_WR);
      // Let the peer read the answer before the close.
      for (int i = 0; i < 20 && readable(c, 10);) {
        if (::recv(c, buf, sizeof buf, 0) <= 0) break;
      }
      ::close(c);
    }
  });
}

FakeTcpServer::~FakeTcpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(listen_fd_);
  // No lock is needed, as the thread that filled held_ has ended.
  for (int fd : held_) ::close(fd);
}

std::vector<std::string> FakeTcpServer::requests() {
  std::lock_guard<std::mutex> lk(mu_);
  return requests_;
}

FakeUdpServer::FakeUdpServer(Responder respond, const std::string& ip) : respond_(std::move(respond)) {
  fd_ = bound_socket(SOCK_DGRAM, ip, 0, port_);
  thread_ = std::thread([this] {
    char buf[2048];
    while (!stop_) {
      if (!readable(fd_, 50)) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n < 0) continue;
      ++received_;
      // Called without a check for an empty function, unlike in the TCP server, so a responder
      // must be given.
      std::string answer = respond_(std::string(buf, static_cast<std::size_t>(n)));
      if (!answer.empty())
        ::sendto(fd_, answer.data(), answer.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  });
}

FakeUdpServer::~FakeUdpServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  ::close(fd_);
}

}  // namespace testsupport
