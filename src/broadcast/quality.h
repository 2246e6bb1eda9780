// The texts of the broadcast quality controls, without any window: which preset the current
// packet budget and still threshold match, the two explanation lines under the sliders, and
// the live readings of the running broadcast (from the shared records).
#pragma once

#include <string>

#include "shell/constants.h"

namespace broadcast {

class SbState;

// The label of the preset whose budget (whole part) equals SB_MAX_PPS's and whose threshold
// lies within 0.05 of SB_STATIC_TOL, else "自定义".
std::string quality_label_now(const shell::Constants& c);

// "当前 1800 包/秒 —— 每帧约 180 个包（10 fps）".
std::string tune_pps_line(const shell::Constants& c);
// The meaning of a still threshold: fluent (≤ 1.2), sharp (≥ 3.0) or balanced.
std::string tune_band_text(double tol);
// "当前阈值 2.0 —— " and the band.
std::string tune_tol_line(const shell::Constants& c);

// The text before the first reading.
inline constexpr const char* kReadingsWaiting = "广播未开始或还没结算，稍候…";
// The three lines of the live readings: measured and allowed packet rate, the last frame, the
// still detection's measures against their thresholds.
std::string live_readings(const shell::Constants& c, const SbState& st);
// What the readings say once they can no longer be refreshed.
std::string readings_stopped(const std::string& why);

}  // namespace broadcast
