// The teacher's machine as a destination of the class proxy, tried the ways a student's
// browser can: every address of the test's namespace (loopback, the veth addresses, IPv6,
// mapped and numeric spellings, names that resolve to them, and an address added while the
// proxy runs), on a port where a server listens, on the proxy's own port and on a closed port,
// as plain requests (curl) and as tunnels (raw CONNECT). Every one gets the block page and no
// connection reaches the server; private hosts that are not the teacher's machine are still
// reached, on any port. Runs inside the private network of netns.h.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>
#include <vector>

#include "netns.h"
#include "origin.h"
#include "support/subprocess.h"

namespace proxytest {

// 10.9.0.1 written as one number.
inline constexpr const char* kTeacherHostNumber = "168361985";

// A server on every address of this namespace, IPv4 and IPv6, at one free port.
inline net::Socket listen_everywhere() {
  int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int off = 0, on = 1;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(fd, 64) != 0)
    throw std::runtime_error("cannot listen on every address");
  return net::Socket(fd);
}

inline std::string through_proxy_curl(int proxy_port, const std::string& url) {
  testsupport::ProcOptions o;
  o.timeout_s = 30;
  auto r = testsupport::run_process(
      {"/usr/bin/curl", "-sS", "-i", "--max-time", "10", "-x", "http://127.0.0.1:" + std::to_string(proxy_port), url}, o);
  return r.out + r.err;
}

inline std::string through_proxy_raw(int proxy_port, const std::string& request) {
  auto s = net::connect_tcp("127.0.0.1", proxy_port, 5);
  if (!s) return "<no connection>";
  s->send_all(request, 5);
  std::string reply;
  s->recv_until_close(reply, 1 << 20, 10);
  return reply;
}

inline void expect_no_way_into_the_teachers_machine(netns::Network& net, int proxy_port) {
  CaptureOrigin server(listen_everywhere(), CaptureOrigin::Mode::Reply);
  const std::string ports[] = {std::to_string(server.port()), std::to_string(proxy_port), "9"};
  auto blocked = [](const std::string& reply) {
    return reply.rfind("HTTP/1.1 403 Forbidden\r\n", 0) == 0 && reply.find("被拦下的地址") != std::string::npos;
  };
  // The proxy has looked at the machine's addresses once; one is added now, and it learns of
  // it at once.
  EXPECT_TRUE(blocked(through_proxy_curl(proxy_port, std::string("http://") + netns::kTeacherHost + ":" + ports[0] + "/")));
  netns::sh("ip addr add 192.168.77.1/24 dev lo");
  const std::vector<std::string> hosts = {
      "127.0.0.1", "127.0.0.2", "localhost", netns::kTeacherHost, "teacher.test", kTeacherHostNumber, "10.9.1.1",
      netns::kTeacherPublicLooking, "[fd09::1]", "[::1]", "[::ffff:10.9.0.1]", "0.0.0.0", "192.168.77.1"};
  for (const auto& host : hosts)
    for (const auto& port : ports) {
      const std::string hp = host + ":" + port;
      EXPECT_TRUE(blocked(through_proxy_curl(proxy_port, "http://" + hp + "/"))) << "GET " << hp;
      EXPECT_TRUE(blocked(through_proxy_raw(proxy_port, "CONNECT " + hp + " HTTP/1.1\r\nHost: " + hp + "\r\n\r\n")))
          << "CONNECT " << hp;
    }
  EXPECT_EQ(server.connections(), 0);
  // Gone again: no longer the teacher's machine (and no longer reachable either).
  netns::sh("ip addr del 192.168.77.1/24 dev lo");
  const std::string gone = through_proxy_curl(proxy_port, "http://192.168.77.1:" + ports[0] + "/");
  EXPECT_EQ(gone.rfind("HTTP/1.1 502", 0), 0u) << gone;

  // Private hosts other than the teacher's machine pass, on any port.
  CaptureOrigin intranet(net.listen(netns::kPrivateHost), CaptureOrigin::Mode::Reply);
  const std::string at = "intranet.test:" + std::to_string(intranet.port());
  EXPECT_EQ(through_proxy_curl(proxy_port, "http://" + at + "/").rfind("HTTP/1.1 200 OK", 0), 0u);
  const std::string tunnel = through_proxy_raw(proxy_port, "CONNECT " + at + " HTTP/1.1\r\n\r\nGET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(tunnel.rfind("HTTP/1.1 200 Connection Established", 0), 0u) << tunnel;
  EXPECT_NE(tunnel.find("\r\n\r\nok"), std::string::npos) << tunnel;
  EXPECT_NE(through_proxy_curl(proxy_port, "http://origin.test:8080/index.html").find("hello from the origin"),
            std::string::npos);
}

}  // namespace proxytest
