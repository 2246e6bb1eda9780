// The real screen on the wire, in a classroom network of its own and on an X display of its
// own: a still screen goes out sharp once every refresh period, a region that keeps changing
// moves the broadcast into the moving tier, and what the receiver puts together decodes to
// what was on the screen.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "broadcast/broadcaster.h"
#include "broadcast/dyn_quality.h"
#include "broadcast/screen_frames.h"
#include "fakes.h"
#include "in_classroom.h"
#include "peers/classroom_sender.h"
#include "platform/image_library.h"
#include "platform/screen_capture.h"
#include "support/eventually.h"
#include "support/jpeg_check.h"
#include "support/x11.h"
#include "text/pytext.h"

using namespace bcasttest;
using testsupport::RgbPicture;

namespace {

struct Frame {
  double at = 0;
  std::vector<std::string> head;
  std::string jpeg;
  testsupport::JpegMarkers markers;
};

std::vector<Frame> frames_in(const std::vector<peers::SbDatagram>& ds) {
  peers::FrameAssembler a;
  for (auto& d : ds)
    if (d.dest == "10.9.0.255") a.feed(d);
  std::vector<Frame> out;
  for (std::uint32_t id : a.completed()) {
    const auto& f = a.frames().at(id);
    Frame r;
    for (auto& d : ds)
      if (d.frame_id == id && d.type == peers::kSbHead) {
        r.at = d.at;
        break;
      }
    r.head = text::split(f.heads.front(), ",");
    r.jpeg = f.jpeg();
    auto m = testsupport::read_jpeg_markers(r.jpeg);
    EXPECT_TRUE(m) << "frame " << id;
    if (m) r.markers = *m;
    out.push_back(std::move(r));
  }
  return out;
}

// The screen as it is now, optionally scaled to w x h the way frames are.
RgbPicture screen_now(int w = 0, int h = 0) {
  platform::ScreenCapture cap;
  platform::ScreenImage img = cap.capture(platform::PixelFormat::Bgrx);
  std::vector<std::uint8_t> px = img.pixels;
  if (w && (w != img.width || h != img.height))
    px = platform::resize_pixels(px.data(), img.width, img.height, 4, 0, w, h, platform::ResampleFilter::Linear);
  else
    w = img.width, h = img.height;
  RgbPicture out{w, h, {}};
  for (std::size_t i = 0; i < px.size(); i += 4) out.rgb.insert(out.rgb.end(), {px[i + 2], px[i + 1], px[i]});
  return out;
}

// The mean difference outside the rectangle (x0, y0)-(x1, y1).
double mean_difference_outside(const RgbPicture& a, const RgbPicture& b, int x0, int y0, int x1, int y1) {
  double sum = 0;
  std::size_t n = 0;
  for (int y = 0; y < a.height; ++y)
    for (int x = 0; x < a.width; ++x) {
      if (x >= x0 && x < x1 && y >= y0 && y < y1) continue;
      auto p = a.at(x, y), q = b.at(x, y);
      for (int c = 0; c < 3; ++c) sum += std::abs(p[c] - q[c]);
      n += 3;
    }
  return sum / static_cast<double>(n);
}

std::vector<std::string> heartbeats_mode(const std::vector<peers::SbDatagram>& ds, double from, double to) {
  std::vector<std::string> modes;
  for (auto& d : ds)
    if (d.type == peers::kSbHeartbeat && d.dest == "10.9.0.255" && d.at >= from && d.at < to)
      modes.push_back(text::split(d.payload, ",").at(7));
  return modes;
}

}  // namespace

TEST(BroadcastScreen, StillScreenSharpEveryPeriodMovingRegionInTheMovingTier) {
  IN_CLASSROOM();
  peers::ClassroomNet net;
  peers::SbReceiver rx(8900, "0.0.0.0", net.student_netns());
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display);
  testsupport::ScreenPainter paint(display);
  ASSERT_TRUE(paint.ok());
  // A desktop of coloured panels; the noise square hides until the moving half.
  paint.rect(0, 0, 1920, 1080, 58, 110, 165);
  paint.rect(100, 120, 700, 400, 240, 240, 235);
  paint.rect(1000, 200, 600, 600, 200, 40, 40);
  paint.rect(300, 700, 300, 200, 40, 160, 60);
  for (int i = 0; i < 12; ++i) paint.rect(140, 150 + 30 * i, 400 + 20 * (i % 4), 12, 30, 30, 30);  // lines of "text"

  shell::Constants c;
  c.SB_STATIC_REFRESH_SEC = 0.6;
  SbState state;
  BroadcasterDeps d = peers::classroom_sender(c, state);
  d.frames = [] { return make_screen_frame_source(); };
  d.pointer = [] { return make_screen_pointer_source(); };
  d.request_stop = [](std::weak_ptr<BroadcastSession>) { ADD_FAILURE() << "the broadcast asked to stop"; };
  Broadcaster b(std::move(d));

  // Still: at least 2 s, and until the students have five still frames (later on a busy
  // machine).
  const double t0 = peers::steady_seconds();
  ASSERT_TRUE(b.start({"10.9.0.11"}, false).ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  testsupport::eventually([&] { return frames_in(rx.snapshot()).size() >= 5; }, 30);
  const RgbPicture still_screen = screen_now();

  // Moving: a 640 x 400 square of noise redrawn every 50 ms, at least 2 s and until the
  // students have 8 moving frames and two heartbeats after the second of them (later on a busy
  // machine).
  const double t1 = peers::steady_seconds();
  std::atomic<bool> moving{true};
  std::thread mover([&] {
    testsupport::ScreenPainter p(display);
    unsigned long sq = p.rect(1100, 300, 640, 400, 0, 0, 0);
    for (std::uint32_t seed = 1; moving; ++seed) {
      p.noise(sq, seed);
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(2000));
  testsupport::eventually(
      [&] {
        auto now = rx.snapshot();
        std::vector<double> moving_at;
        for (auto& f : frames_in(now))
          if (f.head.at(0) != "1920") moving_at.push_back(f.at);
        return moving_at.size() >= 8 && heartbeats_mode(now, moving_at[1], 1e300).size() >= 2;
      },
      30);
  b.stop();
  moving = false;
  mover.join();
  const double t2 = peers::steady_seconds();

  auto ds = rx.snapshot();
  auto fs = frames_in(ds);
  // Still frames show the whole width; until the square's first picture reaches the screen
  // (later on a busy machine) they go on in the moving half.
  std::vector<const Frame*> still, dyn;
  for (auto& f : fs)
    if (f.head.at(0) != "1920") dyn.push_back(&f);
    else if (f.at < t1) still.push_back(&f);

  // The still screen: 1920 x 1080 at quality 85, 4:2:2, once every 0.6 s.
  ASSERT_GE(still.size(), 5u);
  ASSERT_LE(still.size(), static_cast<std::size_t>((t1 - t0) / 0.45) + 2);
  for (std::size_t i = 0; i < still.size(); ++i) {
    const Frame& f = *still[i];
    SCOPED_TRACE(testing::Message() << "still frame " << i);
    EXPECT_EQ(f.head[0], "1920");
    EXPECT_EQ(f.head[1], "1080");
    EXPECT_EQ(f.markers.frame_markers, std::vector<int>{0xC0});
    ASSERT_EQ(f.markers.components.size(), 3u);
    EXPECT_EQ(f.markers.components[0].h, 2);
    EXPECT_EQ(f.markers.components[0].v, 1);
    EXPECT_EQ(f.markers.components[1].h, 1);
    EXPECT_EQ(f.markers.quant.at(0), testsupport::scaled_quant(testsupport::standard_luma_quant(), 85));
    EXPECT_EQ(f.markers.quant.at(1), testsupport::scaled_quant(testsupport::standard_chroma_quant(), 85));
    EXPECT_EQ(f.markers.dc.at(0), testsupport::standard_dc_luma());
    EXPECT_EQ(f.markers.ac.at(0), testsupport::standard_ac_luma());
    EXPECT_EQ(f.markers.dc.at(1), testsupport::standard_dc_chroma());
    EXPECT_EQ(f.markers.ac.at(1), testsupport::standard_ac_chroma());
  }
  // The period: the median gap, which a sender held up once by a busy machine (one long gap,
  // then a short one as it catches up) does not move.
  std::vector<double> gaps;
  for (std::size_t i = 1; i < still.size(); ++i) gaps.push_back(still[i]->at - still[i - 1]->at);
  std::sort(gaps.begin(), gaps.end());
  const double period = gaps[gaps.size() / 2];
  EXPECT_GT(period, 0.45);
  EXPECT_LT(period, 1.0);
  EXPECT_LT(still[0]->at - t0, 0.5);
  EXPECT_LT(testsupport::mean_abs_difference(testsupport::decode_jpeg(still.back()->jpeg), still_screen), 2.0);
  for (auto& m : heartbeats_mode(ds, t0 + 0.3, t1)) EXPECT_EQ(m, "0");

  // The moving region: frames every cycle at the ladder's widths, 4:2:0 at quality 80.
  ASSERT_GE(dyn.size(), 8u);
  const auto ladder = _sb_width_ladder(c);
  EXPECT_EQ(dyn[0]->head[0], "1600");
  for (const Frame* f : dyn) {
    const int w = std::stoi(f->head[0]);
    EXPECT_NE(std::find(ladder.begin(), ladder.end(), w), ladder.end()) << w;
    EXPECT_EQ(std::stoi(f->head[1]), _sb_encode_size(1920, 1080, w).second);
    EXPECT_EQ(f->markers.frame_markers, std::vector<int>{0xC0});
    EXPECT_EQ(f->markers.components.at(0).h, 2);
    EXPECT_EQ(f->markers.components.at(0).v, 2);
    EXPECT_EQ(f->markers.quant.at(0), testsupport::scaled_quant(testsupport::standard_luma_quant(), 80));
    EXPECT_EQ(f->markers.ac.at(0), testsupport::standard_ac_luma());
  }
  for (const Frame* f : dyn) EXPECT_GT(f->at, t1);
  // Every heartbeat once the moving frames run says so.
  auto modes = heartbeats_mode(ds, dyn.at(1)->at, t2);
  ASSERT_GE(modes.size(), 2u);
  for (auto& m : modes) EXPECT_EQ(m, "1");
  // Outside the moving square the last moving frame shows the screen, scaled.
  const Frame& last = *dyn.back();
  RgbPicture shown = testsupport::decode_jpeg(last.jpeg);
  const double s = shown.width / 1920.0;
  EXPECT_LT(mean_difference_outside(shown, screen_now(shown.width, shown.height), static_cast<int>(1090 * s),
                                    static_cast<int>(290 * s), static_cast<int>(1750 * s) + 1, static_cast<int>(710 * s) + 1),
            3.0);
}
