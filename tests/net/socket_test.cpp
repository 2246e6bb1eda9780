#include <gtest/gtest.h>

#include <thread>

#include "net/socket.h"

TEST(Socket, ExchangeFromOwnLoopbackAddress) {
  net::IoError err;
  auto listener = net::listen_tcp("127.0.0.1", 0, 8, true, &err);
  ASSERT_TRUE(listener) << err.message;
  int port = listener->local_port();
  std::string seen_peer;
  std::thread server([&] {
    auto c = net::accept_conn(*listener, 5);
    ASSERT_TRUE(c);
    seen_peer = c->peer_ip();
    std::string got;
    ASSERT_FALSE(c->recv_some(got, 1024, 5));
    ASSERT_FALSE(c->send_all("reply:" + got, 5));
  });
  auto s = net::connect_tcp("127.0.0.1", port, 2, &err, "127.0.0.7");
  ASSERT_TRUE(s) << err.message;
  ASSERT_FALSE(s->send_all("hello", 2));
  std::string reply;
  ASSERT_FALSE(s->recv_until_close(reply, 1 << 20, 5));
  server.join();
  EXPECT_EQ(reply, "reply:hello");
  EXPECT_EQ(seen_peer, "127.0.0.7");
}

TEST(Socket, RefusedAndTimedOut) {
  // A port nobody listens on.
  auto l = net::listen_tcp("127.0.0.1", 0, 1, true);
  int port = l->local_port();
  l->close();
  net::IoError err;
  EXPECT_FALSE(net::connect_tcp("127.0.0.1", port, 1, &err));
  EXPECT_EQ(err.code, ECONNREFUSED);

  auto quiet = net::listen_tcp("127.0.0.1", 0, 1, true);
  auto s = net::connect_tcp("127.0.0.1", quiet->local_port(), 1);
  ASSERT_TRUE(s);
  std::string got;
  auto t0 = std::chrono::steady_clock::now();
  auto e = s->recv_some(got, 10, 0.2);
  EXPECT_EQ(e.status, net::Status::Timeout);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
}
