#include "broadcast/quality.h"

#include <algorithm>
#include <cmath>

#include "broadcast/sb_state.h"
#include "text/cformat.h"

namespace broadcast {

namespace {

long long whole(double v) { return std::isfinite(v) ? static_cast<long long>(std::trunc(v)) : 0; }

}  // namespace

std::string quality_label_now(const shell::Constants& c) {
  const std::int64_t pps = c.SB_MAX_PPS.load();
  const double tol = c.SB_STATIC_TOL.load();
  for (const auto& p : c.SB_QUALITY_PRESETS)
    if (pps == p.max_pps && std::fabs(tol - p.static_tol) < 0.05) return p.label;
  return "自定义";
}

std::string tune_pps_line(const shell::Constants& c) {
  const long long pps = c.SB_MAX_PPS.load();
  const long long fps = std::max<long long>(1, c.SB_TARGET_FPS);
  return text::cformat("当前 %lld 包/秒 —— 每帧约 %lld 个包（%lld fps）", pps, std::max(1LL, pps / fps), fps);
}

std::string tune_band_text(double tol) {
  if (tol <= 1.2) return "流畅优先：更容易切到 1600 压缩帧（跟手，文字略虚）";
  if (tol >= 3.0) return "清晰优先：更多时间发 1920 原生高清帧（静态清楚，动态易变慢）";
  return "平衡：静止/小改动用原生高清，整屏在动才降级";
}

std::string tune_tol_line(const shell::Constants& c) {
  const double tol = c.SB_STATIC_TOL.load();
  return text::cformat("当前阈值 %.1f —— %s", tol, tune_band_text(tol).c_str());
}

std::string live_readings(const shell::Constants& c, const SbState& st) {
  const double diff = st.rate.diff.load(), frac = st.rate.frac.load();
  const char* tier = st.rate.mode.load() == 0 ? "原生高清" : "压缩帧";
  const long long frags = st.rate.frags.load();
  std::string frame;
  if (frags > 0)
    frame = text::cformat("本帧 %s %lld 宽 · %lld 片 x %lld 遍", tier, static_cast<long long>(st.q.dyn_w.load()), frags,
                          std::max<long long>(1, st.rate.repeat.load()));
  else
    frame = "本帧 尚未发过（广播没开始）";
  const std::string diff_txt = std::isfinite(diff) && diff >= 0 ? text::cformat("%.2f", diff) : "未测";
  const std::string frac_txt = std::isfinite(frac) && frac >= 0 ? text::cformat("%.2f%%", frac * 100) : "未测";
  return text::cformat("实测发出 %lld pps / 上限 %lld（%s）\n%s\n判定差异 %s / 阈值 %.1f      变化占比 %s / 阈值 %.2f%%",
                       whole(st.pps_window()), static_cast<long long>(c.SB_MAX_PPS.load()),
                       st.rate.throttled.load() ? "限流中" : "未限流", frame.c_str(), diff_txt.c_str(),
                       c.SB_STATIC_TOL.load(), frac_txt.c_str(), c.SB_CHG_PIX_FRAC * 100);
}

std::string readings_stopped(const std::string& why) {
  return "实时读数已停止刷新：" + why + "\n请关闭本窗口后重新打开。";
}

}  // namespace broadcast
