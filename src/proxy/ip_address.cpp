#include "proxy/ip_address.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace proxy {

namespace {

bool in_v4(std::uint32_t a, const char* net, int bits) {
  in_addr n{};
  ::inet_pton(AF_INET, net, &n);
  std::uint32_t base = ntohl(n.s_addr);
  std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
  return (a & mask) == (base & mask);
}

bool in_v6(const IpAddress& a, const char* net, int bits) {
  in6_addr n{};
  ::inet_pton(AF_INET6, net, &n);
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A partial last byte keeps its high bits: fe80::/10 uses 0xff, then 0xc0.
    std::uint8_t mask = bits >= 8 ? 0xff : std::uint8_t(0xff << (8 - bits));
    if ((a.b[i] & mask) != (n.s6_addr[i] & mask)) return false;
  }
  return true;
}

bool v4_private(std::uint32_t a) {
  static const struct {
    const char* net;
    int bits;
  } nets[] = {{"0.0.0.0", 8},      {"10.0.0.0", 8},      {"127.0.0.0", 8},    {"169.254.0.0", 16},
              {"172.16.0.0", 12},  {"192.0.0.0", 29},    {"192.0.0.170", 31}, {"192.0.2.0", 24},
              {"192.168.0.0", 16}, {"198.18.0.0", 15},   {"198.51.100.0", 24}, {"203.0.113.0", 24},
              {"224.0.0.0", 3}};
  for (const auto& n : nets)
    if (in_v4(a, n.net, n.bits)) return true;
  return false;
}

}  // namespace

std::string IpAddress::text() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(family, b.data(), buf, sizeof buf);
  return buf;
}

std::optional<IpAddress> IpAddress::embedded_v4() const {
  if (family != AF_INET6) return std::nullopt;
  if (!in_v6(*this, "::ffff:0:0", 96) && !in_v6(*this, "64:ff9b::", 96)) return std::nullopt;
  IpAddress r;
  r.family = AF_INET;
  std::memcpy(r.b.data(), b.data() + 12, 4);
  return r;
}

std::optional<IpAddress> parse_ip_literal(std::string_view text) {
  if (text.empty() || text.size() > 200) return std::nullopt;
  // inet_aton ignores what follows a blank, and c_str() ends at a NUL, so either could hide a
  // tail.
  for (char c : text)
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '\0') return std::nullopt;
  std::string s(text);
  IpAddress r;
  in_addr v4{};
  if (::inet_aton(s.c_str(), &v4) != 0) {
    r.family = AF_INET;
    std::memcpy(r.b.data(), &v4.s_addr, 4);
    return r;
  }
  // The zone is dropped: "fe80::1%eth0" and "fe80::1" compare equal.
  std::string v6 = s.substr(0, s.find('%'));
  if (v6.size() != s.size() && v6.size() + 1 == s.size()) return std::nullopt;  // "fe80::1%"
  in6_addr a6{};
  if (::inet_pton(AF_INET6, v6.c_str(), &a6) == 1) {
    r.family = AF_INET6;
    std::memcpy(r.b.data(), a6.s6_addr, 16);
    return r;
  }
  return std::nullopt;
}

bool ip_is_private(const IpAddress& a) {
  if (a.family == AF_INET) return v4_private(a.v4());
  if (auto v4 = a.embedded_v4()) return v4_private(v4->v4());
  // 2001::/23 ends at 2001:1ff, so 2001:db8::/32 needs its own test.
  bool global = in_v6(a, "2000::", 3) && !in_v6(a, "2001::", 23) && !in_v6(a, "2001:db8::", 32);
  return !(global || in_v6(a, "fec0::", 10));
}

bool ip_is_machine_local(const IpAddress& a) {
  if (a.family == AF_INET) {
    std::uint32_t v = a.v4();
    return in_v4(v, "0.0.0.0", 8) || in_v4(v, "127.0.0.0", 8) || in_v4(v, "169.254.0.0", 16);
  }
  // The inner address has family AF_INET, so the recursion ends after one step.
  if (auto v4 = a.embedded_v4(); v4 && in_v6(a, "::ffff:0:0", 96)) return ip_is_machine_local(*v4);
  return in_v6(a, "::", 128) || in_v6(a, "::1", 128) || in_v6(a, "fe80::", 10);
}

}  // namespace proxy
