#include "broadcast/screen_frames.h"

#include <algorithm>
#include <cmath>

#include "broadcast/dyn_quality.h"
#include "broadcast/jpeg_encode.h"
#include "broadcast/still_detect.h"
#include "platform/image_library.h"
#include "platform/screen_capture.h"

namespace broadcast {

namespace {

int even_side(double v) {
  const double t = std::isfinite(v) ? std::trunc(v) : 2.0;
  int s = static_cast<int>(std::max(2.0, std::min(t, 1.0e9)));
  return s % 2 ? s - 1 : s;
}

class ScreenFrameSource final : public FrameSource {
 public:
  explicit ScreenFrameSource(GrabberFactory grabber) : make_grabber_(std::move(grabber)) {}

  CaptureInfo open() override {
    Grabber g = make_grabber_ ? make_grabber_() : _sb_grabber();
    if (!g.backend) throw std::runtime_error("no capture backend");
    backend_ = std::move(g.backend);
    monitor_ = backend_->enter();
    screen_w_ = monitor_.width;
    screen_h_ = monitor_.height;
    return {g.description, is_fallback_capture(g.description), screen_w_, screen_h_};
  }

  std::optional<EncodedFrame> next(const CycleRequest& req) override {
    const shell::Constants& c = *req.c;
    SbState& st = *req.state;
    platform::BgrxView shot;
    try {
      shot = backend_->grab(monitor_);
      if (!shot.data || shot.width <= 0 || shot.height <= 0) throw platform::CaptureError("an empty picture");
    } catch (const std::exception& e) {
      throw CaptureFailed(e.what());
    }
    // A fallback that could not read the screen on entering: the first picture gives the size.
    if (screen_w_ <= 0 || screen_h_ <= 0) {
      screen_w_ = shot.width;
      screen_h_ = shot.height;
    }

    // The moving tier's profile, with the width for this frame's budget.
    WidthPick pick = _sb_dyn_width_pick(c, screen_w_, screen_h_, req.allow_dyn, st.q.bytes_per_px());
    st.q.dyn_w = pick.width;
    st.q.set_w_txt(pick.label);
    EncodedFrame f;
    f.mode = 1;
    int width = pick.width;
    int quality = static_cast<int>(std::clamp<std::int64_t>(req.dyn_quality, 1, 100));
    int subsampling = static_cast<int>(c.SB_DYN_SUBSAMPLING);

    if (c.SB_STATIC_SKIP) {
      std::optional<Thumbnail> thumb;
      try {
        thumb = _sb_thumb(c, shot);
      } catch (const std::exception&) {
      }
      StillTier tier =
          _sb_static_tier(c, last_thumb_ ? &*last_thumb_ : nullptr, thumb ? &*thumb : nullptr, last_static_);
      last_thumb_ = std::move(thumb);
      last_static_ = tier.is_static;
      f.diff = tier.diff;
      f.frac = tier.frac;
      if (tier.is_static) {
        const double now = req.clock ? req.clock->now() : req.loop_start;
        if (tier.static_gap && now - req.last_send_t < *tier.static_gap) return std::nullopt;
        f.mode = 0;
        f.static_gap = tier.static_gap;
        width = static_cast<int>(std::min<std::int64_t>(screen_w_, c.SB_STATIC_WIDTH));
        quality = static_cast<int>(std::clamp<std::int64_t>(c.SB_STATIC_QUALITY, 1, 100));
        subsampling = static_cast<int>(c.SB_STATIC_SUBSAMPLING);
        st.q.dyn_w = width;
        st.q.set_w_txt("原生");
      }
    }

    // _encode_at: scaled down to even sides when the picture is not that size already.
    try {
      auto [tw, th] = _sb_encode_size(screen_w_, screen_h_, width);
      if (tw != shot.width || th != shot.height) {
        scaled_ = platform::resize_pixels(shot.data, shot.width, shot.height, 4, shot.stride, tw, th,
                                          _sb_resample_filter(c));
        f.data = encoder_.encode_bgrx(scaled_.data(), tw, th, static_cast<std::size_t>(tw) * 4, quality, subsampling);
      } else {
        f.data = encoder_.encode_bgrx(shot.data, tw, th, shot.stride, quality, subsampling);
      }
      f.out_w = tw;
      f.out_h = th;
    } catch (const std::exception& e) {
      throw EncodeFailed(e.what());
    }
    f.screen_w = screen_w_;
    f.screen_h = screen_h_;
    return f;
  }

 private:
  GrabberFactory make_grabber_;
  std::unique_ptr<CaptureBackend> backend_;
  platform::ScreenRect monitor_;
  int screen_w_ = 0, screen_h_ = 0;
  // The history of the still detection (none at the start of every broadcast).
  std::optional<Thumbnail> last_thumb_;
  std::optional<bool> last_static_;
  JpegEncoder encoder_;
  std::vector<std::uint8_t> scaled_;
};

class ScreenPointerSource final : public PointerSource {
 public:
  std::optional<std::pair<int, int>> position() override { return capture_.pointer_position(); }

 private:
  platform::ScreenCapture capture_;
};

}  // namespace

std::pair<int, int> _sb_encode_size(int screen_w, int screen_h, double width) {
  const double sc = std::min(1.0, width / (screen_w != 0 ? screen_w : width));
  return {even_side(screen_w * sc), even_side(screen_h * sc)};
}

std::unique_ptr<FrameSource> make_screen_frame_source(GrabberFactory grabber) {
  return std::make_unique<ScreenFrameSource>(std::move(grabber));
}
std::unique_ptr<PointerSource> make_screen_pointer_source() { return std::make_unique<ScreenPointerSource>(); }

}  // namespace broadcast
