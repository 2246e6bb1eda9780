// IP address literals as the proxy sees them in host names: parsed once, and classified by
// the address they denote, whatever their spelling ("127.1", "2398766094", "[::ffff:8.8.8.8]").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace proxy {

struct IpAddress {
  int family = 0;                     // AF_INET or AF_INET6
  std::array<std::uint8_t, 16> b{};   // IPv4 in the first four bytes
  std::uint32_t v4() const { return (std::uint32_t(b[0]) << 24) | (b[1] << 16) | (b[2] << 8) | b[3]; }
  // The canonical text ("127.0.0.1", "2001:db8::1").
  std::string text() const;
  // The IPv4 address an IPv6 address stands for (IPv4-mapped ::ffff:a.b.c.d and the NAT64
  // prefix 64:ff9b::/96), or nothing.
  std::optional<IpAddress> embedded_v4() const;
  bool operator==(const IpAddress& o) const { return family == o.family && b == o.b; }
};

// Parses an address literal: every IPv4 form the classic parser accepts (four parts, or
// fewer down to one number, decimal, octal or hex) and IPv6 with an optional zone suffix
// ("fe80::1%eth0"). No blanks, no brackets (callers remove those), no port.
std::optional<IpAddress> parse_ip_literal(std::string_view text);

// Private, loopback, link-local, multicast, reserved or unspecified: hosts that the site
// rules always let pass. Shared address space (100.64.0.0/10) and global IPv6 are public.
bool ip_is_private(const IpAddress& a);

// Loopback, unspecified ("this network", 0.0.0.0/8 and ::) and link-local: addresses of the
// machine itself or its own link, which the proxy never connects to.
bool ip_is_machine_local(const IpAddress& a);

}  // namespace proxy
