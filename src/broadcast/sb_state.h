// The broadcast's shared records: the sender's counters and the facts of the last planned frame
// (rate), the packet-rate window meter (pps), and the moving tier's carried values (q). The
// three sending threads, the video loop, the broadcast start and the quality controls all use
// them. Every field is atomic on its own; the updates that touch several fields (a meter
// tick, a reset, the rate report's baseline) run under one short lock, and no reader needs a
// consistent view of several fields.
//
// Packet counts are datagrams on the wire: one per broadcast address, every copy counted.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>

#include "shell/constants.h"

namespace broadcast {

struct SbRateState {
  std::atomic<double> t{0.0};  // time of the last rate report; 0: no baseline
  std::atomic<std::int64_t> pkts{0}, bytes{0}, p_prev{0}, b_prev{0};
  std::atomic<std::int64_t> addr_n{0};
  std::atomic<std::int64_t> fail{0};  // over the whole run: no broadcast resets it
  std::atomic<std::int64_t> skip{0};
  std::atomic<int> mode{0};  // 0 still, 1 moving
  std::atomic<std::int64_t> repeat{0}, frags{0};
  std::atomic<double> diff{-1.0}, frac{-1.0};  // -1: not measured
  std::atomic<int> throttled{0};
};

struct SbPpsState {
  std::atomic<double> t{0.0};  // last settle; 0: not started since the last reset
  std::atomic<std::int64_t> n{0};
  std::atomic<double> prev_t{0.0};
  std::atomic<std::int64_t> prev_n{0};
  std::atomic<double> win{0.0};
  std::atomic<int> throttled{0};
};

class SbQState {
 public:
  explicit SbQState(std::int64_t dyn_quality) : dyn_q(dyn_quality) {}
  std::atomic<std::int64_t> dyn_q;
  std::atomic<std::int64_t> dyn_w{0};
  std::optional<double> bytes_per_px() const;
  void set_bytes_per_px(std::optional<double> v);
  std::string w_txt() const;
  void set_w_txt(std::string v);

 private:
  mutable std::mutex mu_;
  std::optional<double> bytes_per_px_;
  std::string w_txt_;
};

class SbState {
 public:
  explicit SbState(std::int64_t dyn_quality = 80) : q(dyn_quality) {}
  SbRateState rate;
  SbPpsState pps;
  SbQState q;

  // Broadcast start: the report's baseline and the counters of this broadcast.
  void reset_for_broadcast(std::int64_t addr_count);
  // One datagram accepted by the socket (per address).
  void count_sent(std::size_t length) {
    rate.pkts.fetch_add(1, std::memory_order_relaxed);
    rate.bytes.fetch_add(static_cast<std::int64_t>(length), std::memory_order_relaxed);
  }
  void count_failed() { rate.fail.fetch_add(1, std::memory_order_relaxed); }

  // _sb_pps_tick: counts one datagram and settles the window when SB_PPS_WIN_SEC has passed.
  void pps_tick(const shell::Constants& c, double now);
  // _sb_pps_reset.
  void pps_reset();
  // _sb_pps_window: packets per second of the last settled window.
  double pps_window() const { return pps.win.load(); }

  // The rate report's step: the line when one is due (5 s or more since the last), else
  // nothing; the first call after a start only sets the baseline. Exactly one caller gets
  // each line.
  std::optional<std::string> rate_report(const shell::Constants& c, double now);

 private:
  std::mutex mu_;
};

// The process-wide records (created once, with SB_DYN_QUALITY as settled at start-up).
SbState& sb_state();

// _sb_plan_repeat: full passes, extra leading fragments and data datagrams of a frame of
// `frag_count` fragments within `allow_pkts` (nothing or 0: no allowance), at most `cap`
// passes, `tail` fragments resent when there are two passes or more.
struct RepeatPlan {
  std::int64_t repeat = 1, extra = 0, packets_total = 1;
  bool operator==(const RepeatPlan&) const = default;
};
RepeatPlan _sb_plan_repeat(std::int64_t frag_count, std::optional<double> allow_pkts, std::int64_t cap,
                           std::int64_t tail);

// The packet allowance of one frame shown by the rate report: max(1, SB_MAX_PPS / max(1, fps)).
std::int64_t per_frame_budget(const shell::Constants& c);

}  // namespace broadcast
