#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

// A TCP peer on a loopback address: each connection's first read (up to `read_limit` bytes, or
// until the reader says the request is complete) goes to `respond`, whose answer is sent back
// before the connection is closed. Requests are kept for the test to look at.
class FakeTcpServer {
 public:
  using Responder = std::function<std::string(const std::string& request)>;
  FakeTcpServer(Responder respond, const std::string& ip = "127.0.0.1", int port = 0);
  ~FakeTcpServer();
  int port() const { return port_; }
  const std::string& ip() const { return ip_; }
  std::vector<std::string> requests();
  int connections() const { return connections_; }
  // Read until this text has come (for example "\r\n\r\n"), else one read.
  std::string until;
  // When true, accept and read, then never answer and keep the connection open until the end.
  std::atomic<bool> silent{false};

 private:
  Responder respond_;
  std::string ip_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::vector<int> held_;
};

// A UDP peer that answers each datagram with what `respond` returns (nothing when empty).
class FakeUdpServer {
 public:
  using Responder = std::function<std::string(const std::string& datagram)>;
  explicit FakeUdpServer(Responder respond, const std::string& ip = "127.0.0.1");
  ~FakeUdpServer();
  int port() const { return port_; }
  int received() const { return received_; }

 private:
  Responder respond_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> received_{0};
  std::thread thread_;
};

}  // namespace testsupport
