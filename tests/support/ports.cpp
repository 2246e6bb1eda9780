#include "support/ports.h"

#include <fstream>
#include <random>

#include "net/socket.h"

namespace testsupport {

namespace {

int ephemeral_low() {
  int lo = 32768, hi = 60999;
  std::ifstream f("/proc/sys/net/ipv4/ip_local_port_range");
  if (!(f >> lo >> hi)) lo = 32768;
  return lo;
}

}  // namespace

int unused_port(const std::vector<std::string>& ips) {
  static thread_local std::mt19937 rng{std::random_device{}()};
  const int hi = ephemeral_low() - 1;
  const int lo = hi > 12000 ? 10000 : 1024;
  std::uniform_int_distribution<int> pick(lo, hi);
  for (int attempt = 0; attempt < 200; ++attempt) {
    const int port = pick(rng);
    std::vector<net::Socket> held;
    bool ok = true;
    for (const auto& ip : ips) {
      auto s = net::listen_tcp(ip, port, 1, false);
      if (!s) {
        ok = false;
        break;
      }
      held.push_back(std::move(*s));
    }
    if (ok) return port;
  }
  return 0;
}

}  // namespace testsupport
