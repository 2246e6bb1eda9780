#include "broadcast/still_detect.h"

#include <cmath>
#include <stdexcept>

#include "platform/image_library.h"

namespace broadcast {

Thumbnail _sb_thumb(const shell::Constants& c, const platform::BgrxView& frame) {
  const int tw = static_cast<int>(c.SB_THUMB_W), th = static_cast<int>(c.SB_THUMB_H);
  if (tw <= 0 || th <= 0) throw std::invalid_argument("no thumbnail size");
  // Resized in colour first, then made grey. The library's 2 x 2 boxes do the averaging
  // (30 x 30 blocks from a 1920 x 1080 screen, but for the last bilinear step).
  std::vector<std::uint8_t> small = platform::resize_pixels(frame.data, frame.width, frame.height, 4, frame.stride, tw,
                                                            th, platform::ResampleFilter::Linear);
  Thumbnail t;
  t.width = tw;
  t.height = th;
  t.grey.resize(static_cast<std::size_t>(tw) * th);
  for (std::size_t i = 0; i < t.grey.size(); ++i) {
    const std::uint8_t* p = small.data() + 4 * i;  // blue, green, red, unused
    t.grey[i] = static_cast<std::uint8_t>((p[2] * 19595u + p[1] * 38470u + p[0] * 7471u + 0x8000u) >> 16);
  }
  return t;
}

double changed_share(const std::array<double, 256>& histogram, double delta) {
  double total = 0;
  for (double v : histogram) total += v;
  if (total == 0) total = 1.0;
  const double cut_real = std::isnan(delta) ? 0.0 : std::trunc(delta);
  if (cut_real >= 256) return 0.0;
  const int cut = cut_real <= 0 ? 0 : static_cast<int>(cut_real);
  double hit = 0;
  for (int i = cut; i < 256; ++i) hit += histogram[i];
  return hit / total;
}

ThumbDiff _sb_thumb_diff(const shell::Constants& c, const Thumbnail* prev, const Thumbnail* cur) {
  if (!prev || !cur) return {};
  if (prev->width != cur->width || prev->height != cur->height) return {};
  const std::size_t n = static_cast<std::size_t>(cur->width) * cur->height;
  if (n == 0 || prev->grey.size() != n || cur->grey.size() != n) return {};
  platform::GreyDifference d;
  try {
    d = platform::grey_difference(prev->grey.data(), cur->grey.data(), cur->width, cur->height);
  } catch (const std::exception&) {
    return {};
  }
  ThumbDiff out;
  out.mean = d.mean;
  if (d.histogram) out.share = changed_share(*d.histogram, c.SB_CHG_PIX_DELTA);
  return out;
}

StillTier still_tier_of(const shell::Constants& c, const ThumbDiff& d, std::optional<bool> was_static) {
  if (!d.mean) return {true, c.SB_MICRO_REFRESH_SEC, std::nullopt, std::nullopt};
  const double diff = *d.mean;
  const std::optional<double> frac = d.share;
  const double tol = c.SB_STATIC_TOL.load();
  const double up_m = tol, down_m = tol * c.SB_STATIC_HYST;
  const double up_f = c.SB_CHG_PIX_FRAC, down_f = c.SB_CHG_PIX_FRAC * c.SB_STATIC_HYST;
  auto moving = [&](double m, double f) { return diff > m || (frac && *frac > f); };
  const bool unchanged = diff <= 0.0 && (!frac || *frac <= 0.0);
  const StillTier still_long{true, c.SB_STATIC_REFRESH_SEC, diff, frac};
  const StillTier still_short{true, c.SB_MICRO_REFRESH_SEC, diff, frac};
  const StillTier move{false, std::nullopt, diff, frac};
  if (was_static == false) {  // after a moving frame: the lowered thresholds
    if (unchanged) return still_long;
    if (moving(down_m, down_f)) return move;
    return still_short;
  }
  if (was_static == true) {
    if (moving(up_m, up_f)) return move;
    if (unchanged) return still_long;
    return still_short;
  }
  if (unchanged) return still_long;
  if (moving(up_m, up_f)) return move;
  return still_short;
}

StillTier _sb_static_tier(const shell::Constants& c, const Thumbnail* prev_thumb, const Thumbnail* cur_thumb,
                          std::optional<bool> was_static) {
  // Counting a frame without a thumbnail as still would hold the picture for a whole resend
  // period; a softer picture that moves every cycle is the lesser harm.
  if (!cur_thumb) return {false, std::nullopt, std::nullopt, std::nullopt};
  return still_tier_of(c, _sb_thumb_diff(c, prev_thumb, cur_thumb), was_static);
}

}  // namespace broadcast
