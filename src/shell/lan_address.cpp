#include "shell/lan_address.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "text/env.h"
#include "text/pytext.h"

namespace shell {

int _rank(const std::string& address) {
  auto parts = text::split(address, ".");
  if (parts.size() != 4) return 9;
  auto a = text::parse_int(parts[0]);
  auto b = text::parse_int(parts[1]);
  if (!a || !b) return 9;
  if (*a == 10) return 0;
  if (*a == 192 && *b == 168) return 1;
  if (*a == 172 && *b >= 16 && *b <= 31) return 2;
  if (*a == 169 && *b == 254) return 8;
  return 3;
}

std::string route_source_address(const std::string& dest, int port) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  timeval tv{0, 400000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  std::string out;
  if (::inet_pton(AF_INET, dest.c_str(), &sa.sin_addr) == 1 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    sockaddr_in local{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0) {
      char buf[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &local.sin_addr, buf, sizeof buf)) out = buf;
    }
  }
  ::close(fd);
  return out;
}

std::vector<std::string> interface_ipv4_addresses() {
  std::vector<std::string> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_addr || p->ifa_addr->sa_family != AF_INET) continue;
    if (!(p->ifa_flags & IFF_UP)) continue;
    char buf[INET_ADDRSTRLEN] = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(p->ifa_addr);
    if (::inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) out.emplace_back(buf);
  }
  ::freeifaddrs(list);
  return out;
}

namespace {
bool accepted(const std::string& a) { return !a.empty() && a != "0.0.0.0" && !text::starts_with(a, "127."); }
}  // namespace

std::string get_local_ip(const LanAddressSources& s) {
  auto probe = s.probe ? s.probe : route_source_address;
  for (auto& dest : s.route_probes) {
    std::string a = probe(dest, 80);
    if (accepted(a)) return a;
  }
  for (auto& dest : s.private_probes) {
    std::string a = probe(dest, 9);
    if (accepted(a)) return a;
  }
  // The interface list stands in for the host-name look-up, which has no time limit and may
  // hang the window on a classroom network without a name server.
  std::vector<std::string> found = s.read_interfaces ? interface_ipv4_addresses() : s.interface_addresses;
  std::set<std::string> seen;
  std::string best;
  int best_rank = 1000;
  for (auto& a : found) {
    if (a.empty() || a.find('.') == std::string::npos || text::starts_with(a, "127.")) continue;
    if (!seen.insert(a).second) continue;
    int r = _rank(a);
    if (r < best_rank) {
      best_rank = r;
      best = a;
    }
  }
  return best.empty() ? std::string("127.0.0.1") : best;
}

std::string student_net_of(const std::string& address) {
  if (address.empty() || text::starts_with(address, "127.") || address.find(':') != std::string::npos) return {};
  auto parts = text::split(address, ".");
  if (parts.size() != 4) return {};
  for (auto& p : parts)
    if (!text::parse_int(p)) return {};
  return parts[0] + "." + parts[1] + "." + parts[2];
}

std::vector<std::string> ROUTE_PROBE_ADDRESSES() {
  std::string v = env::_sb_env_str("SB_ROUTE_PROBE_ADDRESSES", "223.5.5.5,119.29.29.29");
  std::vector<std::string> out;
  for (auto& piece : text::split(text::replace_all(v, " ", ","), ","))
    if (!text::strip(piece).empty()) out.push_back(text::strip(piece));
  return out;
}

}  // namespace shell
