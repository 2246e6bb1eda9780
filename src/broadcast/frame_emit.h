// Putting one encoded frame on the wire, in two steps that the video loop calls in turn:
// planning (fragment count, the frame's packet allowance, the passes) and sending (frame
// head, the passes of data fragments, the extra leading fragments, two more heads, the tail),
// spread over the frame's send budget by per-datagram gaps and by the burst throttle of
// _sb_send.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "broadcast/sb_state.h"
#include "shell/constants.h"

namespace broadcast {

class BroadcastSession;

// One frame as the video loop hands it over.
struct EncodedFrame {
  std::string data;                   // the JPEG bytes
  int out_w = 0, out_h = 0;           // the picture's size
  int mode = 1;                       // 0 still tier, 1 moving tier
  std::optional<double> static_gap;   // a still frame's refresh period
  std::optional<double> diff, frac;   // the still detection's measures, when there were any
  int screen_w = 0, screen_h = 0;     // the captured screen's size, when the source knows it
};

struct FramePlan {
  std::int64_t frags = 1;   // fragments of SB_PACKET_SIZE bytes
  std::int64_t allow = 1;   // the frame's packet allowance
  std::int64_t rep_cap = 1, tail = 0;
  RepeatPlan passes;
};

// Planning, with the frame period from before this frame's rate adjustment.
FramePlan _sb_plan_frame(const shell::Constants& c, std::size_t data_len, int mode, std::optional<double> static_gap,
                         double cur_interval);

// Sending, with the frame period after the adjustment. True when the frame was completed (tail
// sent, counters grown); false when a data datagram was not sent and the frame was abandoned
// there (no more data, no closing heads, no tail).
bool _sb_send_frame(BroadcastSession& s, const EncodedFrame& frame, int mx, int my, int r, const FramePlan& plan,
                    double loop_start, double cur_interval);

}  // namespace broadcast
