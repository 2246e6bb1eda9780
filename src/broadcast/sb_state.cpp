#include "broadcast/sb_state.h"

#include <algorithm>
#include <cmath>

#include "text/cformat.h"

namespace broadcast {

std::optional<double> SbQState::bytes_per_px() const {
  std::lock_guard<std::mutex> lock(mu_);
  return bytes_per_px_;
}

void SbQState::set_bytes_per_px(std::optional<double> v) {
  std::lock_guard<std::mutex> lock(mu_);
  bytes_per_px_ = v;
}

std::string SbQState::w_txt() const {
  std::lock_guard<std::mutex> lock(mu_);
  return w_txt_;
}

void SbQState::set_w_txt(std::string v) {
  std::lock_guard<std::mutex> lock(mu_);
  w_txt_ = std::move(v);
}

void SbState::reset_for_broadcast(std::int64_t addr_count) {
  std::lock_guard<std::mutex> lock(mu_);
  rate.t = 0.0;
  rate.pkts = 0;
  rate.bytes = 0;
  rate.p_prev = 0;
  rate.b_prev = 0;
  rate.addr_n = std::max<std::int64_t>(1, addr_count);
}

void SbState::pps_tick(const shell::Constants& c, double now) {
  std::lock_guard<std::mutex> lock(mu_);
  std::int64_t n = pps.n.load() + 1;
  pps.n = n;
  if (pps.t.load() == 0.0) {
    pps.t = now;
    pps.prev_t = now;
    return;
  }
  if (now - pps.t.load() < c.SB_PPS_WIN_SEC) return;
  std::int64_t dn = n - pps.prev_n.load();
  double dt = now - pps.prev_t.load();
  if (dt > 0.02) {
    double win = static_cast<double>(dn) / dt;
    pps.win = win;
    std::int64_t budget = c.SB_MAX_PPS.load();
    int throttled = (c.SB_PPS_GUARD && budget > 0 && win > static_cast<double>(budget)) ? 1 : 0;
    pps.throttled = throttled;
    rate.throttled = throttled;
  }
  pps.prev_n = n;
  pps.prev_t = now;
  pps.t = now;
}

void SbState::pps_reset() {
  std::lock_guard<std::mutex> lock(mu_);
  pps.t = 0.0;
  pps.n = 0;
  pps.prev_t = 0.0;
  pps.prev_n = 0;
  pps.win = 0.0;
  pps.throttled = 0;
  rate.throttled = 0;
}

std::int64_t per_frame_budget(const shell::Constants& c) {
  double fps = static_cast<double>(std::max<std::int64_t>(1, c.SB_TARGET_FPS));
  double v = static_cast<double>(c.SB_MAX_PPS.load()) * (1.0 / fps);
  return std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(v)));
}

std::optional<std::string> SbState::rate_report(const shell::Constants& c, double now) {
  double el = 0;
  std::int64_t dp = 0, db = 0, addr_n = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (rate.t.load() == 0.0) {
      rate.t = now;
      rate.p_prev = rate.pkts.load();
      rate.b_prev = rate.bytes.load();
      return std::nullopt;
    }
    el = now - rate.t.load();
    if (el < 5.0) return std::nullopt;
    std::int64_t pkts = rate.pkts.load(), bytes = rate.bytes.load();
    dp = pkts - rate.p_prev.load();
    db = bytes - rate.b_prev.load();
    rate.t = now;
    rate.p_prev = pkts;
    rate.b_prev = bytes;
    if (rate.addr_n.load() == 0) rate.addr_n = 1;
    addr_n = rate.addr_n.load();
  }
  const double tol = c.SB_STATIC_TOL.load();
  const double diff = rate.diff.load(), frac = rate.frac.load();
  std::string diff_text = diff >= 0 ? text::cformat("%.1f", diff) : "未知";
  std::string frac_text = frac >= 0 ? text::cformat("%.2f%%", frac * 100.0) : "未知";
  return text::cformat(
      "[屏幕广播] 实测负载 %.0f pps, %.1f Mbps, 广播地址%lld个, 档位=%s, %lldfps, 本帧%lld片x%lld遍, 跳过静止帧%lld | "
      "判定差异 %s / 阈值 %.1f (滞回至 %.1f) | 变化占比 %s / 阈值 %.2f%% | 动态宽度 %lld(%s) / 每帧预算 %lld 包 | "
      "窗口实测 %.0f pps / 上限 %lld (%s)",
      static_cast<double>(dp) / el, static_cast<double>(db) * 8 / el / 1000000.0, static_cast<long long>(addr_n),
      rate.mode.load() == 0 ? "静态高清" : "动态流畅", static_cast<long long>(c.SB_TARGET_FPS),
      static_cast<long long>(rate.frags.load()), static_cast<long long>(std::max<std::int64_t>(1, rate.repeat.load())),
      static_cast<long long>(rate.skip.load()), diff_text.c_str(), tol, tol * c.SB_STATIC_HYST, frac_text.c_str(),
      c.SB_CHG_PIX_FRAC * 100.0, static_cast<long long>(q.dyn_w.load()), q.w_txt().c_str(),
      static_cast<long long>(per_frame_budget(c)), pps_window(), static_cast<long long>(c.SB_MAX_PPS.load()),
      rate.throttled.load() == 1 ? "限流中" : "未限流");
}

SbState& sb_state() {
  static SbState s(shell::constants().SB_DYN_QUALITY);
  return s;
}

RepeatPlan _sb_plan_repeat(std::int64_t frag_count, std::optional<double> allow_pkts, std::int64_t cap,
                           std::int64_t tail) {
  frag_count = std::max<std::int64_t>(1, frag_count);
  cap = std::max<std::int64_t>(1, cap);
  RepeatPlan p;
  p.repeat = 1;
  if (allow_pkts && std::isfinite(*allow_pkts) && *allow_pkts > 0) {
    auto allow = static_cast<std::int64_t>(std::trunc(std::min(*allow_pkts, 9.0e18)));
    p.repeat = std::max<std::int64_t>(1, std::min(cap, allow / frag_count));
  }
  p.extra = p.repeat >= 2 ? std::min(tail, frag_count) : 0;
  p.packets_total = frag_count * p.repeat + p.extra;
  return p;
}

}  // namespace broadcast
