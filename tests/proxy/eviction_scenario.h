// A class whose browsers keep idle tunnels open: the proxy under test (the worker process or
// the in-process engine, with the connection cap at its floor of 16) holds the cap's worth of
// tunnels to an echo origin on the private test host, and new requests from other addresses
// must still get through, by the closing of the connections quiet longest, or, with none
// quiet, by waiting for a connection to end.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.h"
#include "netns.h"
#include "proxy/connection_server.h"
#include "proxy_test_support.h"

namespace proxytest {

// Echoes every byte back, each connection on a thread of its own, until the peer closes.
class EchoOrigin {
 public:
  explicit EchoOrigin(net::Socket listener) : listener_(std::move(listener)) {
    port_ = listener_.local_port();
    accept_ = std::thread([this] {
      while (!stop_) {
        auto c = net::accept_conn(listener_, 0.05);
        if (!c) continue;
        std::lock_guard<std::mutex> g(mu_);
        conns_.emplace_back([this, s = std::make_shared<net::Socket>(std::move(*c))] {
          std::string chunk;
          while (!stop_) {
            auto e = s->recv_some(chunk, 4096, 0.05);
            if (e.status == net::Status::Timeout) continue;
            if (e || s->send_all(chunk, 5)) break;
          }
        });
      }
    });
  }
  ~EchoOrigin() {
    stop_ = true;
    accept_.join();
    std::lock_guard<std::mutex> g(mu_);
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  net::Socket listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread accept_;
  std::mutex mu_;
  std::list<std::thread> conns_;
};

// What the scenario needs of the proxy under test.
struct ProxyUnderTest {
  int port = 0;
  std::function<std::int64_t(const char* key)> quota;  // a counter of the admission figures
  std::function<int(const std::string& line)> lines_with;  // log lines that contain the text
};

inline net::Socket connect_proxy(int port, const std::string& from) {
  auto s = net::connect_tcp("127.0.0.1", port, 5, nullptr, from);
  if (!s) throw std::runtime_error("cannot reach the proxy from " + from);
  s->set_nodelay();
  return std::move(*s);
}

// A tunnel through the proxy to the echo origin, or an invalid socket when it was not opened.
inline net::Socket open_tunnel(int proxy_port, const std::string& from, int echo_port) {
  net::Socket s = connect_proxy(proxy_port, from);
  std::string target = std::string(netns::kPrivateHost) + ":" + std::to_string(echo_port);
  s.send_all("CONNECT " + target + " HTTP/1.1\r\nHost: " + target + "\r\n\r\n", 5);
  std::string head, chunk;
  while (head.find("\r\n\r\n") == std::string::npos) {
    if (s.recv_some(chunk, 1, 10)) return {};
    head += chunk;
  }
  if (head.rfind("HTTP/1.1 200 ", 0) != 0) return {};
  return s;
}

// One byte there and back through a tunnel; false when the tunnel is gone.
inline bool ping(net::Socket& s) {
  if (s.send_all("p", 5)) return false;
  std::string got;
  return !s.recv_some(got, 1, 10) && got == "p";
}

// True when the proxy has closed the connection (the end of the stream comes).
inline bool closed_by_proxy(net::Socket& s) {
  std::string got;
  auto e = s.recv_some(got, 16, 10);
  return e.status == net::Status::Closed || e.status == net::Status::Error;
}

inline void run_eviction_scenario(const ProxyUnderTest& proxy, netns::Network& net) {
  EchoOrigin echo(net.listen(netns::kPrivateHost));
  constexpr int kCap = 16;
  const auto quiet = proxy::kEvictAfterQuiet;
  // The cap's worth of tunnels from four student machines; then one byte through each in
  // turn, so that tunnel 0 is the one quiet longest, then 1, and so on.
  std::vector<net::Socket> held;
  for (int i = 0; i < kCap; ++i) {
    held.push_back(open_tunnel(proxy.port, "127.0.0.1" + std::to_string(i % 4 + 1), echo.port()));
    ASSERT_TRUE(held.back().valid()) << "tunnel " << i;
  }
  std::vector<std::chrono::steady_clock::time_point> pinged(kCap);
  for (int i = 0; i < kCap; ++i) {
    ASSERT_TRUE(ping(held[i])) << i;
    pinged[i] = std::chrono::steady_clock::now();
  }
  EXPECT_TRUE(eventually([&] { return proxy.quota("active") == kCap; }));
  // Tunnel 15 keeps moving data.
  std::atomic<bool> stop_mover{false}, mover_ok{true};
  std::thread mover([&] {
    while (!stop_mover && mover_ok) {
      mover_ok = ping(held[15]);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  // Tunnels 0 to 13 are left quiet past the rule's time; 14 moves a byte just before.
  std::this_thread::sleep_until(pinged[13] + quiet + std::chrono::milliseconds(200));
  ASSERT_TRUE(ping(held[14]));

  // A new tunnel and a plain request, from addresses that hold nothing: both served, each by
  // the close of the tunnel quiet longest.
  net::Socket fresh = open_tunnel(proxy.port, "127.0.0.20", echo.port());
  ASSERT_TRUE(fresh.valid());
  EXPECT_TRUE(ping(fresh));
  {
    net::Socket plain = connect_proxy(proxy.port, "127.0.0.21");
    plain.send_all("GET http://origin.test:8080/index.html HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n", 5);
    std::string reply;
    plain.recv_until_close(reply, 1 << 20, 10);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
    EXPECT_NE(reply.find("hello from the origin"), std::string::npos);
  }
  EXPECT_TRUE(closed_by_proxy(held[0]));
  EXPECT_TRUE(closed_by_proxy(held[1]));
  for (int i = 2; i < 15; ++i) EXPECT_TRUE(ping(held[i])) << "tunnel " << i << " was closed";
  EXPECT_TRUE(mover_ok);
  EXPECT_TRUE(eventually([&] { return proxy.quota("evicted") == 2; })) << proxy.quota("evicted");
  EXPECT_EQ(proxy.quota("refused"), 0);

  // 15 connections now, every one of them busy a moment ago: the next one fills the cap, and
  // the one after it waits, since none has been quiet long enough to make room; it is served
  // as soon as a connection ends.
  ASSERT_TRUE(eventually([&] { return proxy.quota("active") == kCap - 1; })) << proxy.quota("active");
  net::Socket last = open_tunnel(proxy.port, "127.0.0.22", echo.port());
  EXPECT_TRUE(last.valid());
  net::Socket over = connect_proxy(proxy.port, "127.0.0.23");
  over.send_all("GET http://origin.test:8080/index.html HTTP/1.1\r\nHost: origin.test:8080\r\n\r\n", 5);
  EXPECT_TRUE(eventually([&] { return proxy.quota("waited") == 1; })) << proxy.quota("waited");
  last.close();
  {
    std::string reply;
    over.recv_until_close(reply, 1 << 20, 10);
    EXPECT_EQ(reply.rfind("HTTP/1.1 200 OK", 0), 0u) << reply;
  }
  EXPECT_EQ(proxy.quota("refused"), 0);
  stop_mover = true;
  mover.join();
  EXPECT_TRUE(mover_ok);

  // One console line for both closes (they came within 20 s), naming the first.
  EXPECT_EQ(proxy.lines_with("[代理服务] 连接已满（16/16），关闭空闲最久的连接 127.0.0.11"), 1);
  EXPECT_EQ(proxy.lines_with("连接已满"), 1);
}

}  // namespace proxytest
