#include "broadcast/dyn_quality.h"

#include <algorithm>
#include <cmath>

namespace broadcast {

std::array<std::int64_t, 6> _sb_width_ladder(const shell::Constants& c) {
  return {c.SB_DYN_WIDTH, 1440, 1280, 1152, 1024, 896};
}

WidthPick _sb_dyn_width_pick(const shell::Constants& c, int screen_w, int screen_h, std::int64_t allow_pkts,
                             std::optional<double> bytes_per_px) {
  const auto ladder = _sb_width_ladder(c);
  screen_w = std::max(2, screen_w);
  screen_h = std::max(2, screen_h);
  const int widest = static_cast<int>(std::min<std::int64_t>(screen_w, ladder[0]));
  if (!c.SB_DYN_AUTOWIDTH || allow_pkts <= 0 || !bytes_per_px || *bytes_per_px == 0) return {widest, "首帧"};
  const double br = *bytes_per_px;
  if (!std::isfinite(br)) return {widest, "异常"};
  if (br <= 0) return {widest, "首帧"};
  const double budget_px =
      std::max(1.0, static_cast<double>(allow_pkts - 2) * static_cast<double>(c.SB_PACKET_SIZE) / br);
  const double aspect = static_cast<double>(screen_h) / screen_w;
  for (std::int64_t entry : ladder) {
    const int w = static_cast<int>(std::min<std::int64_t>(entry, screen_w));
    const double h = std::max(2.0, std::trunc(w * aspect));
    if (static_cast<double>(w) * h <= budget_px) return {w, w < widest ? "自适应" : "满宽"};
  }
  return {static_cast<int>(std::min<std::int64_t>(screen_w, ladder.back())), "最窄"};
}

std::int64_t _sb_dyn_q_next(const shell::Constants& c, std::int64_t q, std::int64_t frags, std::int64_t allow_pkts) {
  if (allow_pkts <= 0 || frags <= 0) return q;
  if (frags > allow_pkts) {
    const double r = static_cast<double>(allow_pkts) / static_cast<double>(frags);
    return std::max<std::int64_t>(c.SB_DYN_QUALITY_MIN,
                                  static_cast<std::int64_t>(std::trunc(static_cast<double>(q) * std::pow(r, 1.5))));
  }
  if (4 * frags < 3 * allow_pkts) return std::min<std::int64_t>(c.SB_DYN_QUALITY, q + 2);
  return q;
}

void _sb_note_bytes_per_px(SbQState& q, std::size_t data_len, int img_w, int img_h) {
  const double px = static_cast<double>(img_w) * static_cast<double>(img_h);
  if (px <= 0) return;
  const double sample = static_cast<double>(data_len) / px;
  const std::optional<double> old = q.bytes_per_px();
  q.set_bytes_per_px(old && *old != 0 ? *old * 0.5 + sample * 0.5 : sample);
}

std::optional<platform::ResampleFilter> resample_by_name(const std::string& name) {
  using F = platform::ResampleFilter;
  if (name == "box" || name == "bilinear") return F::Linear;
  if (name == "bicubic") return F::Cubic;
  if (name == "lanczos") return F::Lanczos;
  return std::nullopt;
}

platform::ResampleFilter _sb_resample_filter(const shell::Constants& c) {
  return resample_by_name(c.SB_RESAMPLE).value_or(platform::ResampleFilter::Linear);
}

}  // namespace broadcast
