#include "broadcast/protocol.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "net/socket.h"
#include "text/cformat.h"
#include "text/pytext.h"

namespace broadcast {

namespace {

void put16(std::string& out, std::uint16_t v) {
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v & 0xff));
}

void put32(std::string& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
}

// Whole part, toward zero, of a finite value; the bounds keep it in range.
std::int64_t whole(double v) {
  if (!std::isfinite(v)) return v > 0 ? INT64_MAX : (v < 0 ? INT64_MIN : 0);
  if (v >= 9.2e18) return INT64_MAX;
  if (v <= -9.2e18) return INT64_MIN;
  return static_cast<std::int64_t>(std::trunc(v));
}

// The first three dot-separated parts of a dotted quad followed by ".255".
std::optional<std::string> slash24_broadcast(const std::string& ip) {
  if (!net::is_ipv4(ip)) return std::nullopt;
  auto parts = text::split(ip, ".");
  if (parts.size() != 4) return std::nullopt;
  return parts[0] + "." + parts[1] + "." + parts[2] + ".255";
}

}  // namespace

std::string sb_packet(int type, std::uint16_t seq, std::uint32_t frame_id, std::uint16_t total,
                      std::string_view payload) {
  std::string out;
  out.reserve(kSbHeaderSize + payload.size());
  out += "SB";
  out.push_back(static_cast<char>(type & 0xff));
  put16(out, seq);
  put32(out, frame_id);
  put16(out, total);
  out.append(payload);
  return out;
}

std::int64_t sb_fragment_count(std::size_t data_len, std::int64_t packet_size) {
  std::int64_t size = std::max<std::int64_t>(1, packet_size);
  std::int64_t n = (static_cast<std::int64_t>(data_len) + size - 1) / size;
  return std::max<std::int64_t>(1, n);
}

std::string _fmt_rect(const std::optional<FrameRect>& rect) {
  if (!rect) return "0,0,0,0";
  return text::cformat("%d,%d,%d,%d", rect->x, rect->y, rect->w, rect->h);
}

std::string frame_head_text(int out_w, int out_h, int mx, int my, int r, const std::optional<FrameRect>& rect,
                            bool half) {
  return text::cformat("%d,%d,%d,%d,%d,", out_w, out_h, mx, my, r) + _fmt_rect(rect) + (half ? ",1" : ",2");
}

std::string mouse_text(int out_w, int out_h, int mx, int my, int r) {
  return text::cformat("%d,%d,%d,%d,%d", out_w, out_h, mx, my, r);
}

std::string heartbeat_text(const HeartbeatValues& v) {
  auto scaled = [](double value, double factor, std::int64_t cap) -> long long {
    if (!(value >= 0)) return -1;
    return static_cast<long long>(std::min<std::int64_t>(cap, whole(value * factor)));
  };
  long long max_pps = std::max<std::int64_t>(0, v.max_pps);
  long long tol = std::max<std::int64_t>(0, whole(v.static_tol * 10));
  long long chg = std::max<std::int64_t>(0, whole(v.chg_pix_frac * 10000));
  return text::cformat("%.0f,%lld,%lld,%lld,%lld,%.0f,%d,%d,%lld,%lld,%lld,%lld,%lld,%lld", v.tx_pps,
                       static_cast<long long>(std::max<std::int64_t>(1, v.addr_n)), static_cast<long long>(v.frames),
                       static_cast<long long>(v.fail), static_cast<long long>(v.skip), v.win, v.throttled, v.mode,
                       static_cast<long long>(std::max<std::int64_t>(1, v.repeat)), max_pps, scaled(v.diff, 10, 25500),
                       tol, scaled(v.frac, 10000, 10000), chg);
}

std::vector<std::string> _get_broadcast_target_ips(const std::vector<std::string>& ip_cells) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& cell : ip_cells) {
    std::string ip = text::strip(cell);
    if (!ip.empty() && seen.insert(ip).second) out.push_back(ip);
  }
  return out;
}

BroadcastAddresses _compute_broadcast_addresses(const std::vector<std::string>& target_ips,
                                                const std::string& teacher_ip, bool bcast_all) {
  BroadcastAddresses out;
  std::set<std::string> addrs;  // ordered as texts
  if (!teacher_ip.empty() && teacher_ip != "127.0.0.1")
    if (auto b = slash24_broadcast(teacher_ip)) addrs.insert(*b);
  for (const auto& ip : target_ips) {
    if (auto b = slash24_broadcast(ip))
      addrs.insert(*b);
    else
      out.left_out.push_back(ip);
  }
  out.addrs.assign(addrs.begin(), addrs.end());
  if (bcast_all || out.addrs.empty()) out.addrs.push_back(kLimitedBroadcast);
  return out;
}

std::string address_list_text(const std::vector<std::string>& addrs) {
  std::string out = "[";
  for (std::size_t i = 0; i < addrs.size(); ++i) out += (i ? ", '" : "'") + addrs[i] + "'";
  return out + "]";
}

}  // namespace broadcast
