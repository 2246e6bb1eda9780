// A raw origin server for the proxy tests: records the bytes of each request exactly as
// they arrive and answers as the test says (a fixed reply, silence, an endless stream, or a
// few bytes and a close).
#pragma once

#include <poll.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"

namespace proxytest {

class CaptureOrigin {
 public:
  enum class Mode { Reply, Silent, Stream, SendAndClose };

  static constexpr const char* kOk = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok";

  CaptureOrigin(const std::string& ip, Mode mode, std::string reply = kOk)
      : CaptureOrigin(listen_at(ip), mode, std::move(reply)) {}
  // On a listening socket of the test's (one in another namespace, or for every address).
  CaptureOrigin(net::Socket listener, Mode mode, std::string reply = kOk)
      : mode_(mode), reply_(std::move(reply)), listener_(std::move(listener)) {
    port_ = listener_.local_port();
    thread_ = std::thread([this] { run(); });
  }
  ~CaptureOrigin() {
    stop_ = true;
    thread_.join();
  }
  int port() const { return port_; }
  int connections() const { return connections_; }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> g(mu_);
    return requests_;
  }
  bool peer_closed() const { return peer_closed_; }

 private:
  // The request's bytes: the head and, by Content-Length or the end of a chunked body, its body.
  static bool complete(const std::string& r) {
    std::size_t end = r.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    std::string head = r.substr(0, end);
    std::string lower;
    for (char c : head) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (lower.find("transfer-encoding: chunked") != std::string::npos)
      return r.size() >= end + 9 && r.find("\r\n0\r\n", end) != std::string::npos &&
             r.compare(r.size() - 4, 4, "\r\n\r\n") == 0;
    std::size_t cl = lower.find("content-length: ");
    if (cl == std::string::npos) return true;
    long n = std::atol(lower.c_str() + cl + 16);
    return static_cast<long>(r.size() - end - 4) >= n;
  }

  void run() {
    while (!stop_) {
      auto c = net::accept_conn(listener_, 0.05);
      if (!c) continue;
      ++connections_;
      serve(*c);
    }
  }

  void serve(net::Socket& c) {
    std::string req, chunk;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (mode_ != Mode::Stream && mode_ != Mode::SendAndClose && !complete(req) &&
           std::chrono::steady_clock::now() < deadline && !stop_) {
      auto e = c.recv_some(chunk, 65536, 0.05);
      if (e.status == net::Status::Timeout) continue;
      if (e) break;
      req += chunk;
    }
    {
      std::lock_guard<std::mutex> g(mu_);
      requests_.push_back(req);
    }
    if (mode_ == Mode::Reply) {
      c.send_all(reply_, 5);
      c.shutdown_write();
      c.recv_until_close(chunk, 1 << 20, 2);
      return;
    }
    if (mode_ == Mode::SendAndClose) {
      c.send_all(reply_, 5);
      return;
    }
    std::string block(4096, 'z');
    while (!stop_) {  // silent or streaming until the proxy closes or the test ends
      if (mode_ == Mode::Stream && c.send_all(block, 1)) break;
      pollfd p{c.fd(), POLLIN, 0};
      if (::poll(&p, 1, 10) > 0) {
        char b[4096];
        if (::recv(c.fd(), b, sizeof b, 0) <= 0) {
          peer_closed_ = true;
          break;
        }
      }
    }
  }

  static net::Socket listen_at(const std::string& ip) {
    auto l = net::listen_tcp(ip, 0, 64, true);
    if (!l) throw std::runtime_error("origin listen failed on " + ip);
    return std::move(*l);
  }

  Mode mode_;
  std::string reply_;
  net::Socket listener_;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<bool> peer_closed_{false};
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// Serves each connection on a thread of its own with the test's `serve`, which answers as the
// test needs (read_head gives it the request head) and returns when it is done; the connection
// closes then. release() lets every `serve` that waits for it go on; the origin's end shuts
// every connection down and waits for them.
class ThreadedOrigin {
 public:
  using Serve = std::function<void(net::Socket&, ThreadedOrigin&)>;
  ThreadedOrigin(net::Socket listener, Serve serve) : listener_(std::move(listener)), serve_(std::move(serve)) {
    port_ = listener_.local_port();
    accept_ = std::thread([this] {
      while (!stopping()) {
        auto c = net::accept_conn(listener_, 0.05);
        if (!c) continue;
        auto s = std::make_shared<net::Socket>(std::move(*c));
        std::lock_guard<std::mutex> g(mu_);
        open_.push_back(s);
        conns_.emplace_back([this, s] { serve_(*s, *this); });
      }
    });
  }
  ~ThreadedOrigin() {
    {
      std::lock_guard<std::mutex> g(mu_);
      stop_ = true;
      cv_.notify_all();
    }
    accept_.join();
    // No connection comes any more; the serving threads are waited for without the lock, which
    // they take to ask whether the origin is stopping.
    std::vector<std::shared_ptr<net::Socket>> open;
    std::list<std::thread> conns;
    {
      std::lock_guard<std::mutex> g(mu_);
      open = open_;
      conns.swap(conns_);
    }
    for (auto& s : open) s->shutdown_both();
    for (auto& t : conns) t.join();
  }
  int port() const { return port_; }
  bool stopping() {
    std::lock_guard<std::mutex> g(mu_);
    return stop_;
  }

  // The request head, recorded; empty when the peer ended first.
  std::string read_head(net::Socket& s) {
    std::string head, chunk;
    while (head.find("\r\n\r\n") == std::string::npos) {
      auto e = s.recv_some(chunk, 4096, 0.05);
      if (e.status == net::Status::Timeout && !stopping()) continue;
      if (e) return {};
      head += chunk;
    }
    std::lock_guard<std::mutex> g(mu_);
    heads_.push_back(head);
    return head;
  }
  int requests() {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(heads_.size());
  }
  void release() {
    std::lock_guard<std::mutex> g(mu_);
    released_ = true;
    cv_.notify_all();
  }
  void wait_released() {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait(g, [&] { return released_ || stop_; });
  }
  // Keeps the connection open until the peer closes it or the origin ends.
  void hold(net::Socket& s) {
    std::string chunk;
    while (!stopping()) {
      auto e = s.recv_some(chunk, 4096, 0.05);
      if (e.status != net::Status::Timeout && e) return;
    }
  }

 private:
  net::Socket listener_;
  Serve serve_;
  int port_ = 0;
  std::thread accept_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false, released_ = false;
  std::vector<std::shared_ptr<net::Socket>> open_;
  std::list<std::thread> conns_;
  std::vector<std::string> heads_;
};

}  // namespace proxytest
