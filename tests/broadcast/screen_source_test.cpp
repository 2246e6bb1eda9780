// The screen source in the video loop: pictures from a scripted capture backend (or a display
// of the test's own) go out still or moving, at the tier's width, quality and sampling, and a
// screen whose size could not be read at first takes it from the first picture.
#include <gtest/gtest.h>

#include "broadcast/capture_backend.h"
#include "broadcast/dyn_quality.h"
#include "broadcast/screen_frames.h"
#include "fakes.h"
#include "platform/image_library.h"
#include "support/jpeg_check.h"
#include "support/private_display.h"
#include "support/x11.h"
#include "text/pytext.h"

using namespace bcasttest;
using testsupport::RgbPicture;

namespace {

struct Picture {
  int w = 0, h = 0;
  std::vector<std::uint8_t> bgrx;
};

// A quiet desktop: a soft gradient with three coloured panels; `box` >= 0 puts a 480 x 270
// square of noise there, moved along with the number.
Picture desktop(int w, int h, int box = -1) {
  Picture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4)};
  std::uint32_t s = static_cast<std::uint32_t>(box) * 2654435761u + 7;
  const int bx = box < 0 ? -1 : (box * 37) % (w - 480), by = box < 0 ? -1 : (box * 23) % (h - 270);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* q = p.bgrx.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      int r = 40 + 100 * x / w, g = 60 + 80 * y / h, b = 150;
      if (x > w / 10 && x < w / 3 && y > h / 8 && y < h / 2) r = 230, g = 40, b = 40;
      if (x > w / 2 && x < 9 * w / 10 && y > h / 4 && y < 3 * h / 4) r = 250, g = 250, b = 245;
      if (bx >= 0 && x >= bx && x < bx + 480 && y >= by && y < by + 270) {
        s ^= s << 13, s ^= s >> 17, s ^= s << 5;
        r = s & 255, g = (s >> 8) & 255, b = (s >> 16) & 255;
      }
      q[0] = static_cast<std::uint8_t>(b), q[1] = static_cast<std::uint8_t>(g), q[2] = static_cast<std::uint8_t>(r);
      q[3] = 0x5A;
    }
  return p;
}

RgbPicture rgb_of(const Picture& p) {
  RgbPicture out{p.w, p.h, {}};
  out.rgb.reserve(static_cast<std::size_t>(p.w) * p.h * 3);
  for (std::size_t i = 0; i < p.bgrx.size(); i += 4) out.rgb.insert(out.rgb.end(), {p.bgrx[i + 2], p.bgrx[i + 1], p.bgrx[i]});
  return out;
}

// Pictures by the number of the grab (from 0); nothing makes the grab fail.
class ScriptedBackend final : public CaptureBackend {
 public:
  ScriptedBackend(platform::ScreenRect monitor, std::function<const Picture*(int)> at)
      : monitor_(monitor), at_(std::move(at)) {}
  platform::ScreenRect enter() override { return monitor_; }
  platform::BgrxView grab(const platform::ScreenRect&) override {
    const Picture* p = at_(calls_++);
    if (!p) throw platform::CaptureError("no picture");
    return {p->w, p->h, static_cast<std::size_t>(p->w) * 4, p->bgrx.data()};
  }

 private:
  platform::ScreenRect monitor_;
  std::function<const Picture*(int)> at_;
  int calls_ = 0;
};

FrameSourceFactory screen_of(platform::ScreenRect monitor, std::function<const Picture*(int)> at) {
  return [monitor, at] {
    return make_screen_frame_source(
        [monitor, at] { return Grabber{std::make_unique<ScriptedBackend>(monitor, at), "测试抓屏"}; });
  };
}

std::vector<int> text_fields(const std::string& text) {
  std::vector<int> out;
  for (auto& f : text::split(text, ",")) out.push_back(std::stoi(f));
  return out;
}

struct Received {
  std::uint32_t id;
  double at;
  int w, h;
  std::string jpeg;
  testsupport::JpegMarkers markers;
};

std::vector<Received> frames_of(const std::vector<peers::SbDatagram>& ds) {
  peers::FrameAssembler a;
  for (auto& d : ds) a.feed(d);
  std::vector<Received> out;
  for (std::uint32_t id : a.completed()) {
    const auto& f = a.frames().at(id);
    double at = 0;
    for (auto& d : ds)
      if (d.frame_id == id && d.type == 2) {
        at = d.at;
        break;
      }
    auto head = text_fields(f.heads.front());
    auto m = testsupport::read_jpeg_markers(f.jpeg());
    EXPECT_TRUE(m) << "frame " << id;
    out.push_back({id, at, head.at(0), head.at(1), f.jpeg(), m.value_or(testsupport::JpegMarkers{})});
  }
  return out;
}

}  // namespace

TEST(ScreenSource, StillPicturesSharpAndRareMovingOnesEveryCycle) {
  // 2 s of a quiet screen, 2 s of a moving square of noise, then quiet again.
  Rig rig;
  const Picture quiet = desktop(1920, 1080);
  std::vector<Picture> moving;
  for (int k = 0; k < 20; ++k) moving.push_back(desktop(1920, 1080, k));
  const double t0 = rig.clock->now();
  run_video(rig, 6, screen_of({0, 0, 1920, 1080}, [&](int n) {
    const int cycle = static_cast<int>((rig.clock->now() - t0) * 10 + 1e-6);
    return cycle >= 20 && cycle < 40 ? &moving[static_cast<std::size_t>(cycle - 20)] : &quiet;
  }));
  auto fs = frames_of(rig.sent());
  ASSERT_GE(fs.size(), 10u);

  std::vector<const Received*> still, dyn;
  for (auto& f : fs) (f.w == 1920 ? still : dyn).push_back(&f);
  // Still: the first frame, one refresh period later, and after the movement stops.
  ASSERT_GE(still.size(), 3u);
  EXPECT_DOUBLE_EQ(still[0]->at - t0, 0.0);
  EXPECT_NEAR(still[1]->at - t0, 1.5, 0.11);
  EXPECT_GE(still[2]->at - t0, 4.0);
  for (const Received* f : still) {
    EXPECT_EQ(f->h, 1080);
    EXPECT_EQ(f->markers.frame_markers, std::vector<int>{0xC0});
    EXPECT_EQ(f->markers.components.at(0).h, 2);  // 4:2:2
    EXPECT_EQ(f->markers.components.at(0).v, 1);
    EXPECT_EQ(f->markers.quant.at(0), testsupport::scaled_quant(testsupport::standard_luma_quant(), 85));
  }
  EXPECT_LT(testsupport::mean_abs_difference(testsupport::decode_jpeg(still[0]->jpeg), rgb_of(quiet)), 2.0);
  // Moving: every cycle of the 2 s, on the ladder, the first at the widest rung, 4:2:0 at 80.
  ASSERT_GE(dyn.size(), 15u);
  EXPECT_EQ(dyn[0]->w, 1600);
  EXPECT_EQ(dyn[0]->h, 900);
  const auto ladder = _sb_width_ladder(rig.c);
  for (const Received* f : dyn) {
    EXPECT_NE(std::find(ladder.begin(), ladder.end(), f->w), ladder.end()) << f->w;
    EXPECT_EQ(f->h, _sb_encode_size(1920, 1080, f->w).second);
    EXPECT_EQ(f->markers.components.at(0).v, 2);
    EXPECT_EQ(f->markers.quant.at(0), testsupport::scaled_quant(testsupport::standard_luma_quant(), 80));
    EXPECT_GE(f->at - t0, 2.0 - 1e-9);
    EXPECT_LT(f->at - t0, 4.1 + 1e-9);  // the first quiet picture differs from the last moving one
  }
  // The moving frame is the screen scaled down.
  {
    const Picture& shown = moving[0];
    auto scaled = platform::resize_pixels(shown.bgrx.data(), 1920, 1080, 4, 0, 1600, 900, platform::ResampleFilter::Linear);
    EXPECT_LT(testsupport::mean_abs_difference(testsupport::decode_jpeg(dyn[0]->jpeg), rgb_of({1600, 900, scaled})), 6.0);
  }
  // Quiet cycles were skipped and counted; a skipped cycle leaves its moving width in the
  // records, the last planned frame was still.
  EXPECT_GT(rig.s->_sb_skip_count.load(), 20);
  EXPECT_NE(rig.state.q.w_txt(), "原生");
  EXPECT_NE(std::find(ladder.begin(), ladder.end(), rig.state.q.dyn_w.load()), ladder.end());
  EXPECT_EQ(rig.state.q.dyn_q.load(), 80);
  EXPECT_TRUE(rig.state.q.bytes_per_px());
  EXPECT_EQ(rig.state.rate.mode.load(), 0);
  EXPECT_DOUBLE_EQ(rig.state.rate.diff.load(), 0.0);
}

TEST(ScreenSource, HeavyPicturesNarrowTheWidthAndStillDetectionCanBeOff) {
  Rig rig;
  rig.c.SB_MAX_PPS = 600;  // 60 datagrams a frame: noise does not fit at 1600
  rig.c.SB_STATIC_SKIP = 0;
  std::vector<Picture> moving;
  for (int k = 0; k < 4; ++k) moving.push_back(desktop(1920, 1080, k));
  run_video(rig, 2, screen_of({0, 0, 1920, 1080}, [&](int n) { return &moving[n % 4]; }));
  auto fs = frames_of(rig.sent());
  ASSERT_GE(fs.size(), 8u);
  EXPECT_EQ(fs[0].w, 1600);
  EXPECT_LT(fs.back().w, 1600);
  for (auto& f : fs) EXPECT_EQ(f.markers.components.at(0).v, 2) << "every frame moving";
  EXPECT_DOUBLE_EQ(rig.state.rate.diff.load(), -1.0);
  EXPECT_EQ(rig.state.q.dyn_w.load(), fs.back().w);
  EXPECT_NE(rig.state.q.w_txt(), "首帧");
}

TEST(ScreenSource, AScreenOfUnknownSizeTakesItFromTheFirstPicture) {
  // A fallback whose first grab failed: the monitor reads 0 x 0, and two more grabs fail.
  Rig rig;
  const Picture p = desktop(640, 480);
  run_video(rig, 1.5, screen_of({0, 0, 0, 0}, [&](int n) { return n < 2 ? nullptr : &p; }));
  auto fs = frames_of(rig.sent());
  ASSERT_FALSE(fs.empty());
  for (auto& f : fs) {
    EXPECT_EQ(f.w, 640);
    EXPECT_EQ(f.h, 480);
  }
  auto size = rig.s->scaled_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 640);
  EXPECT_EQ(size->height, 480);
  EXPECT_NE(rig.log_text().find("[屏幕广播] 抓屏分辨率 640x480（由首个抓到的画面得知）"), std::string::npos)
      << rig.log_text();
}

TEST(ScreenSource, FastCaptureAndFallbackOnADisplay) {
  testsupport::PrivateDisplay x(false, "640x480x24");
  testsupport::ScreenPainter paint(x.name());
  ASSERT_TRUE(paint.ok());
  paint.rect(100, 100, 50, 50, 0, 200, 0);
  for (bool fast : {true, false}) {
    SCOPED_TRACE(fast ? "fast" : "fallback");
    Grabber g = fast ? _sb_grabber(x.name()) : fallback_grabber(x.name());
    EXPECT_EQ(is_fallback_capture(g.description), !fast) << g.description;
    platform::ScreenRect m = g.backend->enter();
    EXPECT_EQ(m, (platform::ScreenRect{0, 0, 640, 480}));
    // The fallback takes the whole screen whatever it is asked.
    platform::BgrxView v = g.backend->grab(fast ? m : platform::ScreenRect{0, 0, 10, 10});
    ASSERT_EQ(v.width, 640);
    const std::uint8_t* px = v.data + v.stride * 120 + 4 * 120;
    EXPECT_EQ(px[1], 200);
    EXPECT_EQ(px[0], 0);
  }
  // No display at all: entering still works, with a screen of 0 x 0; grabs fail.
  Grabber none = _sb_grabber(":9999");
  EXPECT_TRUE(is_fallback_capture(none.description));
  EXPECT_EQ(none.backend->enter(), (platform::ScreenRect{}));
  EXPECT_THROW(none.backend->grab({}), platform::CaptureError);
}
