// Still or moving: every captured frame becomes a small grey thumbnail, compared with the
// previous frame's by the mean grey difference and by the share of pixels that changed by at
// least SB_CHG_PIX_DELTA. Either statistic above its threshold makes the picture moving; after
// a moving frame both thresholds are lowered by SB_STATIC_HYST, so that the tier does not flap.
// A still picture gets its resend period: SB_STATIC_REFRESH_SEC when nothing changed at all,
// SB_MICRO_REFRESH_SEC after a small change or without a comparison.
//
// The share is what catches a video window on a quiet desktop, whose mean difference stays
// small; a blinking caret stays under both thresholds.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "platform/screen_capture.h"
#include "shell/constants.h"

namespace broadcast {

// SB_THUMB_W x SB_THUMB_H 8-bit grey pixels, rows without gaps.
struct Thumbnail {
  int width = 0, height = 0;
  std::vector<std::uint8_t> grey;
};

// _sb_thumb: the frame scaled to exactly SB_THUMB_W x SB_THUMB_H in colour (each pixel about
// the mean of the area it covers), then made grey with the BT.601 weights 299, 587 and 114
// per mille. Throws when the image library fails.
Thumbnail _sb_thumb(const shell::Constants& c, const platform::BgrxView& frame);

// The mean absolute grey difference (0 to 255) and the share of changed pixels (0 to 1); the
// share is nothing when it could not be counted, both are nothing when the thumbnails cannot
// be compared (one missing, or of different sizes).
struct ThumbDiff {
  std::optional<double> mean, share;
};
ThumbDiff _sb_thumb_diff(const shell::Constants& c, const Thumbnail* prev, const Thumbnail* cur);

// The share of changed pixels from the histogram of the differences: a pixel counts from the
// difference SB_CHG_PIX_DELTA truncated toward zero upwards, every pixel for a delta of 0 or
// less, none for 256 or more.
double changed_share(const std::array<double, 256>& histogram, double delta);

struct StillTier {
  bool is_static = false;
  std::optional<double> static_gap;  // the least time between two still frames; none when moving
  std::optional<double> diff, frac;  // the comparison's statistics
  bool operator==(const StillTier&) const = default;
};

// The tier for statistics `d` after a frame of the tier `was_static` (nothing: no history).
StillTier still_tier_of(const shell::Constants& c, const ThumbDiff& d, std::optional<bool> was_static);

// _sb_static_tier: a frame without a thumbnail is moving; one without a comparison is still
// with the short period; the others go by still_tier_of.
StillTier _sb_static_tier(const shell::Constants& c, const Thumbnail* prev_thumb, const Thumbnail* cur_thumb,
                          std::optional<bool> was_static);

}  // namespace broadcast
