#include <gtest/gtest.h>

#include <map>

#include "shell/lan_address.h"

using shell::get_local_ip;
using shell::LanAddressSources;

TEST(LanAddress, RankTable) {
  struct {
    const char* a;
    int rank;
  } rows[] = {{"10.1.2.3", 0},      {"192.168.1.20", 1}, {"172.16.0.5", 2}, {"172.31.255.9", 2},
              {"172.15.0.5", 3},    {"172.32.0.1", 3},   {"169.254.10.10", 8}, {"8.8.4.4", 3},
              {"1.2.3", 9},         {"a.b.c.d", 9},      {"10.x.1.1", 9},   {"10.1.x.y", 0}};
  for (auto& r : rows) EXPECT_EQ(shell::_rank(r.a), r.rank) << r.a;
}

namespace {
LanAddressSources with(std::map<std::string, std::string> probe_answers, std::vector<std::string> ifaces) {
  LanAddressSources s;
  s.route_probes = {"198.51.100.1", "198.51.100.2"};
  s.probe = [answers = std::move(probe_answers)](const std::string& dest, int) {
    auto it = answers.find(dest);
    return it == answers.end() ? std::string() : it->second;
  };
  s.read_interfaces = false;
  s.interface_addresses = std::move(ifaces);
  return s;
}
}  // namespace

TEST(LanAddress, ProbesThenCandidates) {
  // Rejected probe answers lead to the next probe.
  EXPECT_EQ(get_local_ip(with({{"198.51.100.1", "0.0.0.0"}, {"198.51.100.2", "10.0.0.7"}}, {})), "10.0.0.7");
  EXPECT_EQ(get_local_ip(with({{"198.51.100.1", "127.0.1.1"}, {"10.255.255.255", "192.168.3.4"}}, {})), "192.168.3.4");
  // A probe's link-local answer is taken at once, without comparing.
  EXPECT_EQ(get_local_ip(with({{"198.51.100.1", "169.254.3.4"}}, {"10.1.2.3"})), "169.254.3.4");
  // No probe: the best interface address.
  EXPECT_EQ(get_local_ip(with({}, {"192.168.1.20", "10.1.2.3", "127.0.0.1"})), "10.1.2.3");
  EXPECT_EQ(get_local_ip(with({}, {"172.15.0.5", "172.16.0.5"})), "172.16.0.5");
  EXPECT_EQ(get_local_ip(with({}, {"169.254.10.10", "169.254.10.10"})), "169.254.10.10");
  EXPECT_EQ(get_local_ip(with({}, {})), "127.0.0.1");
  EXPECT_EQ(get_local_ip(with({}, {"127.0.0.1"})), "127.0.0.1");
}

TEST(LanAddress, RouteProbeOnLoopbackIsRefusedAndSendsNothing) {
  // Toward a loopback destination the system's choice is loopback, which never counts.
  EXPECT_EQ(shell::route_source_address("127.0.0.1", 80), "127.0.0.1");
  LanAddressSources s;
  s.route_probes = {"127.0.0.1"};
  s.private_probes = {};
  s.read_interfaces = false;
  EXPECT_EQ(get_local_ip(s), "127.0.0.1");
}

TEST(LanAddress, StudentNet) {
  EXPECT_EQ(shell::student_net_of("192.168.10.2"), "192.168.10");
  for (const char* bad : {"127.0.0.1", "", "10.0.x.1", "10.0.1", "1.2.3.4.5", "fe80::1"})
    EXPECT_EQ(shell::student_net_of(bad), "") << bad;
}
