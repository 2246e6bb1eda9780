// Width and quality of moving frames, and the filter that scales frames down.
//
// The width is the widest rung of the width ladder whose one pass of fragments fits the
// frame's packet budget, estimated from the JPEG bytes per pixel of the moving frames sent so
// far (the first moving frame goes out at the widest width; its size steers the next). Fewer
// fragments raise the chance that a whole frame arrives far more than a lower quality does,
// and narrowing cuts them quadratically, so the width carries the adaptation. The quality
// step drops at once to where an over-budget frame would have fitted and climbs back by 2 a
// frame while frames use less than 75 % of their budget.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "broadcast/sb_state.h"
#include "platform/image_library.h"
#include "shell/constants.h"

namespace broadcast {

// _SB_WIDTH_LADDER: SB_DYN_WIDTH (as settled at start-up), then 1440, 1280, 1152, 1024, 896.
std::array<std::int64_t, 6> _sb_width_ladder(const shell::Constants& c);

struct WidthPick {
  int width = 0;
  std::string label;  // "首帧", "满宽", "自适应", "最窄" or "异常"
  bool operator==(const WidthPick&) const = default;
};

// _sb_dyn_width_pick: the width for a moving frame of a screen_w x screen_h screen (never
// wider than the screen) within `allow_pkts` datagrams (0: no packet guard).
WidthPick _sb_dyn_width_pick(const shell::Constants& c, int screen_w, int screen_h, std::int64_t allow_pkts,
                             std::optional<double> bytes_per_px);

// _sb_dyn_q_next: the quality after a moving frame of `frags` fragments encoded at `q` within
// `allow_pkts`, between SB_DYN_QUALITY_MIN and SB_DYN_QUALITY.
std::int64_t _sb_dyn_q_next(const shell::Constants& c, std::int64_t q, std::int64_t frags, std::int64_t allow_pkts);

// _sb_note_bytes_per_px: moves the estimate halfway to this frame's bytes per pixel (the
// first sample, or one after a stored 0, is taken as it is). A picture without pixels
// changes nothing.
void _sb_note_bytes_per_px(SbQState& q, std::size_t data_len, int img_w, int img_h);

// _SB_RESAMPLE_MAP: "box" and "bilinear" the library's linear kernel (its box filter shrinks
// only by whole factors, which frame widths are not), "bicubic", "lanczos".
std::optional<platform::ResampleFilter> resample_by_name(const std::string& name);
// _sb_resample_filter: the filter SB_RESAMPLE names; bilinear for a name the map lacks.
platform::ResampleFilter _sb_resample_filter(const shell::Constants& c);

}  // namespace broadcast
