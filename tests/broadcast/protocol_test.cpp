// The broadcast's bytes on the wire, its payload texts and its destinations.
#include <gtest/gtest.h>

#include "broadcast/protocol.h"
#include "peers/broadcast_receiver.h"

using namespace broadcast;

namespace {
std::string hex(const std::string& s) {
  std::string out;
  char b[4];
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02x ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}
}  // namespace

TEST(BroadcastProtocol, HeaderBytesAndTheReceiversReading) {
  EXPECT_EQ(hex(sb_packet(1, 3, 258, 0)), "53 42 01 00 03 00 00 01 02 00 00");
  std::string stop = sb_packet(5, 0, 0, 2);
  EXPECT_EQ(stop.size(), 11u);
  EXPECT_EQ(hex(stop), "53 42 05 00 00 00 00 00 00 00 02");
  // Every field at its widest, then read back as a student machine reads it.
  auto d = peers::parse_sb(sb_packet(3, 0xfffe, 4294967295u, 65535, "xyz"));
  ASSERT_TRUE(d.valid);
  EXPECT_EQ(d.type, 3);
  EXPECT_EQ(d.seq, 0xfffe);
  EXPECT_EQ(d.frame_id, 4294967295u);
  EXPECT_EQ(d.total, 65535);
  EXPECT_EQ(d.payload, "xyz");
}

TEST(BroadcastProtocol, FragmentCounts) {
  struct {
    std::size_t len;
    std::int64_t size, frags;
  } rows[] = {{1449, 1449, 1}, {1450, 1449, 2}, {1449 * 7, 1449, 7}, {1449 * 7 + 1, 1449, 8}, {0, 1449, 1},
              {10, 0, 10}};  // a size below 1 counts as 1
  for (auto& r : rows) EXPECT_EQ(sb_fragment_count(r.len, r.size), r.frags) << r.len << "/" << r.size;
}

TEST(BroadcastProtocol, PayloadTexts) {
  EXPECT_EQ(frame_head_text(1600, 900, 812, 455, 23, std::nullopt, false), "1600,900,812,455,23,0,0,0,0,2");
  EXPECT_EQ(frame_head_text(1280, 720, -40, 900, 18, std::nullopt, true), "1280,720,-40,900,18,0,0,0,0,1");
  EXPECT_EQ(_fmt_rect(FrameRect{1, 2, 3, 4}), "1,2,3,4");
  EXPECT_EQ(mouse_text(1600, 900, 812, 455, 23), "1600,900,812,455,23");

  HeartbeatValues v;
  v.tx_pps = 1790.4, v.addr_n = 1, v.frames = 523, v.fail = 0, v.skip = 12, v.win = 1788.2, v.throttled = 0;
  v.mode = 1, v.repeat = 2, v.max_pps = 1800, v.diff = 1.3, v.static_tol = 2.0, v.frac = 0.0035, v.chg_pix_frac = 0.02;
  EXPECT_EQ(heartbeat_text(v), "1790,1,523,0,12,1788,0,1,2,1800,13,20,35,200");
  // The first heartbeat: nothing measured yet; the bounds of every field.
  HeartbeatValues first;
  first.addr_n = 0, first.repeat = 0, first.max_pps = -5, first.diff = 3000, first.static_tol = -1, first.frac = 1.5;
  EXPECT_EQ(heartbeat_text(first), "-1,1,0,0,0,-1,0,1,1,0,25500,0,10000,0");
  HeartbeatValues mid;
  mid.tx_pps = 2.5, mid.win = 0.5, mid.diff = 2.57, mid.frac = 0.0153;
  EXPECT_EQ(heartbeat_text(mid), "2,1,0,0,0,0,0,1,1,0,25,0,153,0");  // halves go to the even neighbour
}

TEST(BroadcastProtocol, TargetsAndDestinations) {
  EXPECT_EQ(_get_broadcast_target_ips({"192.168.1.31", " 192.168.1.31 ", "", "\t", "192.168.1.32"}),
            (std::vector<std::string>{"192.168.1.31", "192.168.1.32"}));

  struct {
    std::vector<std::string> targets;
    std::string teacher;
    bool all;
    std::vector<std::string> addrs, left_out;
  } rows[] = {
      {{"192.168.1.31", "192.168.2.40", "10.0.0.5"},
       "192.168.1.20",
       false,
       {"10.0.0.255", "192.168.1.255", "192.168.2.255"},
       {}},
      {{"192.168.1.31", "192.168.2.40", "10.0.0.5"},
       "192.168.1.20",
       true,
       {"10.0.0.255", "192.168.1.255", "192.168.2.255", "255.255.255.255"},
       {}},
      {{"192.168.2.9", "192.168.10.9"}, "", false, {"192.168.10.255", "192.168.2.255"}, {}},  // ordered as texts
      {{"pc-07"}, "127.0.0.1", false, {"255.255.255.255"}, {"pc-07"}},
      // Host names with dots and other non-addresses are left out: no lookup per datagram.
      {{"lab.pc.school.cn", "10.9.0.11", "10.9.0.300"}, "", false, {"10.9.0.255"}, {"lab.pc.school.cn", "10.9.0.300"}},
      {{}, "", true, {"255.255.255.255"}, {}},
  };
  for (auto& r : rows) {
    auto got = _compute_broadcast_addresses(r.targets, r.teacher, r.all);
    EXPECT_EQ(got.addrs, r.addrs) << address_list_text(r.targets);
    EXPECT_EQ(got.left_out, r.left_out) << address_list_text(r.targets);
  }
  EXPECT_EQ(address_list_text({"192.168.1.255", "192.168.2.255"}), "['192.168.1.255', '192.168.2.255']");
  EXPECT_EQ(address_list_text({}), "[]");
}
