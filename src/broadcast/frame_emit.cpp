#include "broadcast/frame_emit.h"

#include <algorithm>
#include <cmath>

#include "broadcast/protocol.h"
#include "broadcast/session.h"

namespace broadcast {

namespace {
std::int64_t trunc64(double v) { return static_cast<std::int64_t>(std::trunc(v)); }
}  // namespace

FramePlan _sb_plan_frame(const shell::Constants& c, std::size_t data_len, int mode, std::optional<double> static_gap,
                         double cur_interval) {
  FramePlan p;
  p.frags = sb_fragment_count(data_len, c.SB_PACKET_SIZE);
  const bool still = mode == 0;
  p.rep_cap = still ? c.SB_STATIC_REPEAT : c.SB_DYN_REPEAT_MAX;
  p.tail = still ? c.SB_STATIC_TAIL : c.SB_DYN_TAIL;
  const std::int64_t budget = c.SB_MAX_PPS.load();
  if (c.SB_PPS_GUARD && budget > 0) {
    double period = cur_interval;
    if (still) period = static_gap && *static_gap > 0 ? *static_gap : c.SB_MICRO_REFRESH_SEC;
    p.allow = std::max(p.frags, trunc64(static_cast<double>(budget) * period));
  } else {
    p.allow = p.frags * p.rep_cap;
  }
  p.passes = _sb_plan_repeat(p.frags, static_cast<double>(p.allow), p.rep_cap, p.tail);
  return p;
}

bool _sb_send_frame(BroadcastSession& s, const EncodedFrame& frame, int mx, int my, int r, const FramePlan& plan,
                    double loop_start, double cur_interval) {
  const shell::Constants& c = s.c();
  Clock& clock = s.clock();
  const std::string& data = frame.data;
  const std::size_t size = static_cast<std::size_t>(std::max<std::int64_t>(1, c.SB_PACKET_SIZE));
  const std::int64_t packets_total = plan.passes.packets_total;

  // 1-3. The frame number and the head (the head passes the throttle as the last frame left it).
  const std::uint32_t frame_id = s.frame_counter().fetch_add(1) + 1;
  const std::string head_pkt =
      sb_packet(c.SB_TYPE_FRAME_HEAD, 0, frame_id, 0,
                frame_head_text(frame.out_w, frame.out_h, mx, my, r, std::nullopt, s.half()));
  s._sb_send(head_pkt);

  // 4-8. The send budget, the spreading gap and the burst throttle.
  const double spent = clock.now() - loop_start;
  double send_budget = 0;
  if (frame.mode == 0) {
    double win = std::max(0.0, c.SB_STATIC_SPREAD_SEC);
    send_budget = std::max(0.0, std::min(win - spent, 0.9 * win));
  } else {
    send_budget = std::max(0.0, std::min(cur_interval - spent, 0.7 * cur_interval));
  }
  const double pace_deadline = loop_start + send_budget;
  double burst_gap = packets_total > 8 && send_budget > 0.002 ? send_budget / static_cast<double>(packets_total) : 0.0;
  double next_send_at = clock.now() + burst_gap;
  if (packets_total > 64 && send_budget > 0.03) {
    std::int64_t groups = std::max<std::int64_t>(2, std::min<std::int64_t>(6, trunc64(send_budget / 0.016)));
    s._sb_pace_chunk = std::max<std::int64_t>(8, packets_total / groups);
    s._sb_pace_wait = std::max(0.002, send_budget * 0.85 / static_cast<double>(groups));
  } else {
    s._sb_pace_chunk = 0;
  }
  s._sb_pace_cnt = 0;

  bool send_err = false;
  std::int64_t sent_pkt = 0;
  std::int64_t frag_count = plan.frags;
  // One data datagram and the wait after it; false when it was not sent.
  auto send_fragment = [&](std::size_t offset, std::uint16_t seq) {
    std::string_view chunk = std::string_view(data).substr(offset, size);
    if (!s._sb_send(sb_packet(c.SB_TYPE_DATA, seq, frame_id, 0, chunk))) return false;
    ++sent_pkt;
    if (burst_gap > 0 && sent_pkt < packets_total) {
      double wait = next_send_at - clock.now();
      if (wait > 0.0015) clock.sleep(wait - 0.0008, s.run_flag());
      next_send_at += burst_gap;
    }
    return true;
  };

  // 9. The full passes.
  for (std::int64_t pass = 0; pass < plan.passes.repeat && !send_err; ++pass) {
    std::size_t offset = 0;
    std::uint16_t seq = 0;
    while (offset < data.size()) {
      if (!send_fragment(offset, seq)) {
        send_err = true;
        break;
      }
      offset += std::min(size, data.size() - offset);
      ++seq;
      if (clock.now() > pace_deadline) burst_gap = 0;
    }
    if (!send_err) frag_count = seq;
  }
  // 10. The leading fragments once more.
  if (!send_err && plan.passes.extra > 0) {
    std::size_t offset = 0;
    std::uint16_t seq = 0;
    while (offset < data.size() && seq < plan.passes.extra) {
      if (!send_fragment(offset, seq)) {
        send_err = true;
        break;
      }
      offset += std::min(size, data.size() - offset);
      ++seq;
    }
  }
  // 11. Abandoned.
  if (send_err) return false;
  // 12-13. Two more heads, the tail, the counters.
  s._sb_send(head_pkt);
  s._sb_send(head_pkt);
  s._sb_send(sb_packet(c.SB_TYPE_FRAME_TAIL, 0, frame_id, static_cast<std::uint16_t>(frag_count)));
  s._sb_stat_frames.fetch_add(1);
  s._sb_stat_bytes.fetch_add(static_cast<std::int64_t>(data.size()));
  return true;
}

}  // namespace broadcast
