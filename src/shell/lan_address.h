// The teacher's LAN address: the IPv4 address student machines reach the console by.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace shell {

// Preference of a candidate address, lower is better: 10.x 0, 192.168.x 1, 172.16-31.x 2,
// 169.254.x (link-local) 8, other 3, not an address 9.
int _rank(const std::string& address);

struct LanAddressSources {
  // Destinations of the route probes (nothing is ever sent to them).
  std::vector<std::string> route_probes;
  // The private-range probes that follow.
  std::vector<std::string> private_probes = {"10.255.255.255", "192.168.255.255", "172.31.255.255"};
  // The probe itself (tests give their own): the local address toward (dest, port).
  std::function<std::string(const std::string&, int)> probe;
  // Interface addresses: the machine's, or the given list when read_interfaces is false.
  bool read_interfaces = true;
  std::vector<std::string> interface_addresses;
};

// The local address the system would use toward `dest` (UDP connect: no datagram is sent),
// or empty when there is none.
std::string route_source_address(const std::string& dest, int port);
// IPv4 addresses of the machine's interfaces, loopback excluded.
std::vector<std::string> interface_ipv4_addresses();

// Route probes first, then the private-range probes, then the best interface address by
// _rank; "127.0.0.1" when nothing is found. Never fails.
std::string get_local_ip(const LanAddressSources& sources);

// The first three parts of an address ("192.168.10" for 192.168.10.2), or empty when the
// address is loopback, IPv6 or not four numeric parts.
std::string student_net_of(const std::string& address);

// The route probe destinations from the setting SB_ROUTE_PROBE_ADDRESSES (comma or blank
// separated), or the two defaults.
std::vector<std::string> ROUTE_PROBE_ADDRESSES();

}  // namespace shell
