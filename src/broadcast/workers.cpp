#include "broadcast/workers.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "broadcast/dyn_quality.h"
#include "broadcast/protocol.h"
#include "broadcast/session.h"
#include "text/cformat.h"

namespace broadcast {

namespace {

int trunc_int(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<int>(std::max(-2147483648.0, std::min(2147483647.0, std::trunc(v))));
}

// The period control of moving frames: longer while the measured rate is above 115 % of the
// budget, shorter again while it is below 85 %.
double adjust_interval(const shell::Constants& c, double window_pps, double interval, double cur_interval) {
  const double budget = static_cast<double>(c.SB_MAX_PPS.load());
  if (window_pps > budget * 1.15)
    return std::min(interval * c.SB_PPS_MAX_GROW, std::max(cur_interval, interval) / std::max(0.2, c.SB_PPS_GAIN));
  if (window_pps < budget * 0.85) return std::max(interval, cur_interval * c.SB_PPS_RELEASE);
  return cur_interval;
}

// Sleeps what is left of `period` since `since`.
void sleep_rest(BroadcastSession& s, double since, double period) {
  double left = period - (s.clock().now() - since);
  if (left > 0) s.clock().sleep(left, s.run_flag());
}

}  // namespace

MousePosition::MousePosition(const PointerSourceFactory& make) {
  try {
    if (make) source_ = make();
  } catch (...) {
  }
}

std::pair<int, int> MousePosition::get() {
  try {
    if (source_)
      if (auto p = source_->position()) last_ = *p;
  } catch (...) {
  }
  return last_;
}

void _screen_broadcast_worker(BroadcastSession& s, const FrameSourceFactory& frames,
                              const PointerSourceFactory& pointer, const std::function<void()>& request_stop) {
  shell::Constants& c = s.c();
  SbState& st = s.state();
  Clock& clock = s.clock();
  auto ask_stop = [&] {
    try {
      if (request_stop) request_stop();
    } catch (...) {
    }
  };

  // Thread start.
  const double interval = 1.0 / static_cast<double>(std::max<std::int64_t>(1, c.SB_TARGET_FPS));
  const int mouse_radius = c.SB_MOUSE_RADIUS;
  int consecutive_errors = 0;
  double cur_interval = interval;
  double last_send_t = 0.0;
  st.pps_reset();
  st.q.dyn_q = c.SB_DYN_QUALITY;
  st.q.set_bytes_per_px(std::nullopt);
  st.q.dyn_w = 0;
  st.q.set_w_txt("");
  st.rate.mode = 1;
  st.rate.repeat = 0;
  st.rate.frags = 0;

  try {
    std::unique_ptr<FrameSource> source = frames ? frames() : nullptr;
    if (!source) throw std::runtime_error("no frame source");
    CaptureInfo info = source->open();
    s.log("[屏幕广播] 抓屏后端 = " + info.description);
    if (info.fallback)
      s.console("[屏幕广播] 未能使用快速抓屏（共享内存），改用较慢的普通抓屏；画质不变，帧率可能偏低。"
                "请确认 X 服务器支持 MIT-SHM 扩展。");
    int screen_w = info.screen_w, screen_h = info.screen_h;
    s.log(text::cformat("[屏幕广播] 抓屏分辨率 %dx%d, 抓屏后端=%s", screen_w, screen_h, info.description.c_str()));
    auto note_screen = [&] {
      if (screen_w > c.SB_STATIC_WIDTH)
        s.log(text::cformat("[屏幕广播] 提示：教师机宽 %d > 静态档上限 %lld，学生端看到的是缩小后的画面。显示器缩放比调成 100%% "
                            "并把分辨率降到 %lld 宽（或设 SB_STATIC_WIDTH=%d）会更清晰。",
                            screen_w, static_cast<long long>(c.SB_STATIC_WIDTH),
                            static_cast<long long>(c.SB_STATIC_WIDTH), screen_w));
      // The picture size the cursor stream scales to: that of the widest moving frame.
      const double dyn_w = static_cast<double>(std::min<std::int64_t>(screen_w, c.SB_DYN_WIDTH));
      const double dscale = std::min(1.0, dyn_w / (screen_w != 0 ? screen_w : dyn_w));
      s.set_scaled_size(ScaledSize{std::max(2, trunc_int(screen_w * dscale)), std::max(2, trunc_int(screen_h * dscale)),
                                   dscale});
    };
    // A screen whose size could not be read yet is learnt from the first frame; until then
    // the cursor stream waits, rather than scaling to a picture of 2 x 2.
    if (screen_w > 0 && screen_h > 0) note_screen();
    MousePosition mouse(pointer);
    // Capture and encoding failures since the last encoded frame: more than 30 stop the
    // broadcast (a broken encoder must not go on broadcasting nothing).
    auto failed = [&](double pause, const char* stop_line) {
      if (++consecutive_errors > 30) {
        s.console(stop_line);
        ask_stop();
        return false;
      }
      clock.sleep(pause, s.run_flag());
      return true;
    };

    while (s.running()) {
      const double loop_start = clock.now();
      CycleRequest req;
      req.c = &c;
      req.state = &st;
      req.clock = &clock;
      req.loop_start = loop_start;
      req.cur_interval = cur_interval;
      const std::int64_t budget = c.SB_MAX_PPS.load();
      req.allow_dyn = c.SB_PPS_GUARD && budget > 0
                          ? std::max<std::int64_t>(1, static_cast<std::int64_t>(std::trunc(budget * cur_interval)))
                          : 0;
      req.dyn_quality = st.q.dyn_q.load();
      req.last_send_t = last_send_t;

      std::optional<EncodedFrame> frame;
      try {
        frame = source->next(req);
      } catch (const CaptureFailed&) {
        if (!failed(0.2, "[屏幕广播] 连续抓屏失败，自动停止广播")) break;
        continue;
      } catch (const EncodeFailed&) {
        if (!failed(0.1, "[屏幕广播] 连续抓屏或编码失败，自动停止广播")) break;
        continue;
      }
      if (!frame) {  // a still picture that is not due yet
        s._sb_skip_count.fetch_add(1);
        sleep_rest(s, loop_start, cur_interval);
        continue;
      }
      consecutive_errors = 0;
      last_send_t = clock.now();
      if ((screen_w <= 0 || screen_h <= 0) && frame->screen_w > 0 && frame->screen_h > 0) {
        screen_w = frame->screen_w;
        screen_h = frame->screen_h;
        s.log(text::cformat("[屏幕广播] 抓屏分辨率 %dx%d（由首个抓到的画面得知）", screen_w, screen_h));
        note_screen();
      }
      if (frame->mode == 1) _sb_note_bytes_per_px(st.q, frame->data.size(), frame->out_w, frame->out_h);

      // The cursor on this frame's picture (not clamped).
      const double scale = std::min(1.0, static_cast<double>(frame->out_w) / (screen_w != 0 ? screen_w : frame->out_w));
      auto [x, y] = mouse.get();
      const int mx = trunc_int(x * scale), my = trunc_int(y * scale);
      const int r = std::max(6, trunc_int(mouse_radius * scale));

      FramePlan plan = _sb_plan_frame(c, frame->data.size(), frame->mode, frame->static_gap, cur_interval);
      if (plan.frags > kSbMaxFragments) {
        // seq and total have 16 bits: such a frame cannot be numbered, so it is not sent.
        s.log(text::cformat("[屏幕广播] ★ 帧过大，未发送: %zu 字节需 %lld 片（上限 %lld 片）", frame->data.size(),
                            static_cast<long long>(plan.frags), static_cast<long long>(kSbMaxFragments)));
        sleep_rest(s, loop_start, cur_interval);
        continue;
      }
      if (frame->mode == 1) st.q.dyn_q = _sb_dyn_q_next(c, req.dyn_quality, plan.frags, plan.allow);
      st.rate.mode = frame->mode;
      st.rate.repeat = plan.passes.repeat;
      st.rate.frags = plan.frags;
      st.rate.diff = frame->diff.value_or(-1.0);
      st.rate.frac = frame->frac.value_or(-1.0);

      if (frame->mode == 1 && c.SB_PPS_GUARD && budget > 0) {
        try {
          cur_interval = adjust_interval(c, st.pps_window(), interval, cur_interval);
        } catch (...) {
          cur_interval = interval;
        }
      }

      if (!_sb_send_frame(s, *frame, mx, my, r, plan, loop_start, cur_interval)) {
        clock.sleep(0.05, s.run_flag());
        continue;
      }
      sleep_rest(s, loop_start, cur_interval);
    }
  } catch (const std::exception& e) {
    s.console(std::string("[屏幕广播] 发送线程异常: ") + e.what());
    std::fprintf(stderr, "[屏幕广播] 发送线程异常: %s\n", e.what());
    s.log(text::cformat("[屏幕广播] ★ 发送线程异常退出: %s\n%s", error_repr(e).c_str(), e.what()));
    ask_stop();
  }
}

void _sb_mouse_sender_worker(BroadcastSession& s, const PointerSourceFactory& pointer) {
  const shell::Constants& c = s.c();
  Clock& clock = s.clock();
  const double interval = 1.0 / static_cast<double>(std::max(1, c.SB_MOUSE_SEND_HZ));
  std::optional<std::pair<int, int>> last_sent;
  double last_send_t = 0;
  MousePosition mouse(pointer);
  while (s.running()) {
    const double loop_start = clock.now();
    try {
      auto size = s.scaled_size();
      if (!size) {
        clock.sleep(interval, s.run_flag());
        continue;
      }
      auto [x, y] = mouse.get();
      const int mx = std::max(0, std::min(size->width - 1, trunc_int(x * size->scale)));
      const int my = std::max(0, std::min(size->height - 1, trunc_int(y * size->scale)));
      const int r = std::max(6, trunc_int(c.SB_MOUSE_RADIUS * size->scale));
      const double now = clock.now();
      const bool moved = !last_sent || std::abs(mx - last_sent->first) > 1 || std::abs(my - last_sent->second) > 1;
      if (moved || now - last_send_t >= 1.0) {
        s._sb_send(sb_packet(c.SB_TYPE_MOUSE, 0, 0, 0, mouse_text(size->width, size->height, mx, my, r)));
        last_sent = std::make_pair(mx, my);
        last_send_t = now;
      }
    } catch (...) {
    }
    sleep_rest(s, loop_start, interval);
  }
}

std::string heartbeat_payload(BroadcastSession& s, double tx_pps, double win) {
  const shell::Constants& c = s.c();
  SbState& st = s.state();
  HeartbeatValues v;
  v.tx_pps = tx_pps;
  v.addr_n = std::max<std::int64_t>(1, static_cast<std::int64_t>(s._sb_broadcast_addrs().size()));
  v.frames = s._sb_stat_frames.load();
  v.fail = st.rate.fail.load();
  v.skip = s._sb_skip_count.load();
  v.win = win;
  v.throttled = st.rate.throttled.load();
  v.mode = st.rate.mode.load();
  v.repeat = st.rate.repeat.load();
  v.max_pps = c.SB_MAX_PPS.load();
  v.diff = st.rate.diff.load();
  v.static_tol = c.SB_STATIC_TOL.load();
  v.frac = st.rate.frac.load();
  v.chg_pix_frac = c.SB_CHG_PIX_FRAC;
  return heartbeat_text(v);
}

void _sb_heartbeat_worker(BroadcastSession& s) {
  const shell::Constants& c = s.c();
  SbState& st = s.state();
  Clock& clock = s.clock();
  std::int64_t frames_prev = s._sb_stat_frames.load();
  double frames_prev_t = clock.now();
  double hb_last = 0;
  std::int64_t pkt_prev = st.rate.pkts.load();
  double log_last = 0;
  while (s.running()) {
    const double now = clock.now();
    try {
      st.rate.skip = s._sb_skip_count.load();
      if (hb_last == 0 || now - hb_last >= 1.0) {
        const double elapsed = hb_last > 0 ? now - hb_last : 0;
        const std::int64_t pkt_now = st.rate.pkts.load();
        const double addr_n = static_cast<double>(std::max<std::size_t>(1, s._sb_broadcast_addrs().size()));
        const double tx_pps = elapsed > 0.2 ? static_cast<double>(pkt_now - pkt_prev) / elapsed / addr_n : -1.0;
        pkt_prev = pkt_now;
        hb_last = now;
        const double win = st.pps.prev_t.load() <= 0 ? -1.0 : st.pps_window();
        s._sb_send(sb_packet(c.SB_TYPE_HEARTBEAT, 0, s.frame_counter().load(), 0, heartbeat_payload(s, tx_pps, win)));
      }
      const std::int64_t frames_now = s._sb_stat_frames.load();
      if (frames_now != frames_prev) {
        frames_prev = frames_now;
        frames_prev_t = now;
      } else if (now - frames_prev_t >= 5.0 && now - log_last >= 5.0) {
        log_last = now;
        s.log(text::cformat("★ 已连续 %.0f 秒未发出任何视频帧（累计 %lld 帧，跳过静止帧 %lld，sendto 失败 %lld 次）。"
                            "发送侧已停 —— 请往上看是否有「线程异常退出」，或教师端是否卡在抓屏。",
                            now - frames_prev_t, static_cast<long long>(frames_now),
                            static_cast<long long>(s._sb_skip_count.load()),
                            static_cast<long long>(st.rate.fail.load())));
      }
    } catch (const std::exception& e) {
      s.log(text::cformat("[心跳] ★ 心跳线程异常: %s\n%s", error_repr(e).c_str(), e.what()));
    }
    for (int i = 0; i < 5 && s.running(); ++i) clock.sleep(0.1, s.run_flag());
  }
}

}  // namespace broadcast
