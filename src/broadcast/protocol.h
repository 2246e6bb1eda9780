// The screen broadcast on the wire: UDP datagrams to the directed /24 broadcast addresses of
// the class, each an 11-byte big-endian header (magic "SB", type u8, seq u16, frame id u32,
// total u16, no padding) and a payload by type. The stream is one-way; redundancy (repeated
// passes, three frame heads, three stops) stands in for acknowledgements.
//
// A frame goes out as: frame head, data fragments 0..F-1 in R passes, the first E fragments
// once more, the frame head twice more, and a frame tail whose total is F. A broadcast begins
// with the window-mode hint (a stop with total 1 half screen or 2 full screen, three times)
// and ends with a stop with total 0, three times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace broadcast {

inline constexpr std::size_t kSbHeaderSize = 11;
// seq and total are 16-bit fields: no frame can have more fragments than this.
inline constexpr std::int64_t kSbMaxFragments = 65535;
inline constexpr const char* kLimitedBroadcast = "255.255.255.255";

struct SbPacketHeader {
  std::uint8_t type = 0;
  std::uint16_t seq = 0;
  std::uint32_t frame_id = 0;
  std::uint16_t total = 0;
};

// Header (magic, type, seq, frame_id, total in that order) followed by the payload unchanged.
std::string sb_packet(int type, std::uint16_t seq, std::uint32_t frame_id, std::uint16_t total,
                      std::string_view payload = {});

// Fragment count of a frame of `data_len` JPEG bytes: ceil(data_len / packet_size), at least 1.
std::int64_t sb_fragment_count(std::size_t data_len, std::int64_t packet_size);

// The rectangle part of the frame head: nothing means the whole screen, "0,0,0,0".
struct FrameRect {
  int x = 0, y = 0, w = 0, h = 0;
};
std::string _fmt_rect(const std::optional<FrameRect>& rect);

// "out_w,out_h,mx,my,r,x,y,w,h,mode": mode 1 for a half-screen broadcast, else 2.
std::string frame_head_text(int out_w, int out_h, int mx, int my, int r, const std::optional<FrameRect>& rect,
                            bool half);
// "out_w,out_h,mx,my,r".
std::string mouse_text(int out_w, int out_h, int mx, int my, int r);

// The heartbeat's raw values; heartbeat_text() applies the fourteen fields' forms and bounds.
struct HeartbeatValues {
  double tx_pps = -1.0;    // per address since the previous heartbeat; -1 when not measured
  std::int64_t addr_n = 1;
  std::int64_t frames = 0;
  std::int64_t fail = 0;
  std::int64_t skip = 0;
  double win = -1.0;       // the meter's last window; -1 while it has not started
  int throttled = 0;
  int mode = 1;
  std::int64_t repeat = 1;
  std::int64_t max_pps = 0;
  double diff = -1.0;      // below 0: not measured
  double static_tol = 0;
  double frac = -1.0;      // below 0: not measured
  double chg_pix_frac = 0;
};
std::string heartbeat_text(const HeartbeatValues& v);

// The distinct, non-empty, trimmed student addresses of the roster's "学生机IP" cells, in order.
std::vector<std::string> _get_broadcast_target_ips(const std::vector<std::string>& ip_cells);

struct BroadcastAddresses {
  std::vector<std::string> addrs;      // never empty
  std::vector<std::string> left_out;   // targets that are not IPv4 dotted quads
};
// The directed /24 broadcast addresses of the teacher (skipped when empty or 127.0.0.1) and of
// every target, sorted as texts; "255.255.255.255" alone when there are none, and after them
// when `bcast_all`. Only IPv4 dotted quads count: anything else is left out (and reported), so
// that no send ever has to look a name up.
BroadcastAddresses _compute_broadcast_addresses(const std::vector<std::string>& target_ips,
                                                const std::string& teacher_ip, bool bcast_all);

// ['a', 'b'], the way the start lines write address lists.
std::string address_list_text(const std::vector<std::string>& addrs);

}  // namespace broadcast
