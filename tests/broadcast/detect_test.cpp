// The choices of the moving and still tiers, each a table of the cases the rules name: still
// or moving from the two statistics with their thresholds and hysteresis, the counting of
// changed pixels, the width for a frame's budget, the quality steps, the bytes-per-pixel
// estimate, the resampling filter and the picture size of a target width.
#include <gtest/gtest.h>

#include <cmath>

#include "broadcast/dyn_quality.h"
#include "broadcast/screen_frames.h"
#include "broadcast/still_detect.h"

using namespace broadcast;

namespace {

constexpr double kNone = -1;  // in the tables: the value is missing

std::optional<double> opt(double v) { return v == kNone ? std::nullopt : std::optional<double>(v); }

Thumbnail thumb(std::vector<std::uint8_t> grey, int w, int h) { return {w, h, std::move(grey)}; }

// A 64 x 36 grey picture of one value, with the first `n` pixels at `other`.
Thumbnail flat(int value, int n = 0, int other = 0) {
  std::vector<std::uint8_t> g(64 * 36, static_cast<std::uint8_t>(value));
  for (int i = 0; i < n; ++i) g[i] = static_cast<std::uint8_t>(other);
  return thumb(std::move(g), 64, 36);
}

std::optional<bool> was(int v) { return v < 0 ? std::nullopt : std::optional<bool>(v == 1); }

}  // namespace

TEST(StillDetection, TierFromTheTwoStatistics) {
  shell::Constants c;  // thresholds 2.0 and 0.02, hysteresis 0.5, periods 1.5 s and 0.4 s
  const struct {
    int was_static;  // 1 still, 0 moving, -1 no history
    double mean, share;
    bool is_static;
    double gap;
  } rows[] = {
      {1, 0.0, 0.0, true, 1.5},      {0, 0.0, 0.0, true, 1.5},     {-1, 0.0, 0.0, true, 1.5},  // unchanged
      {1, 2.0, 0.02, true, 0.4},     {1, 2.01, 0.02, false, kNone}, {1, 2.0, 0.0201, false, kNone},
      {0, 1.2, 0.005, false, kNone}, {0, 0.9, 0.011, false, kNone}, {0, 0.9, 0.009, true, 0.4},
      {0, 1.0, 0.01, true, 0.4},     {-1, 1.5, 0.03, false, kNone}, {-1, 1.5, 0.01, true, 0.4},
      // Without a share the mean decides alone.
      {1, 0.0, kNone, true, 1.5},    {0, 0.0, kNone, true, 1.5},    {-1, 3.0, kNone, false, kNone},
      {1, 3.0, kNone, false, kNone}, {0, 3.0, kNone, false, kNone}, {1, 1.9, kNone, true, 0.4},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "was " << r.was_static << ", mean " << r.mean << ", share " << r.share);
    StillTier t = still_tier_of(c, {r.mean, opt(r.share)}, was(r.was_static));
    EXPECT_EQ(t, (StillTier{r.is_static, opt(r.gap), r.mean, opt(r.share)}));
  }
  // The live threshold is read at every call.
  c.SB_STATIC_TOL = 4.0;
  EXPECT_TRUE(still_tier_of(c, {3.0, 0.0}, true).is_static);
}

TEST(StillDetection, ThumbnailsCompared) {
  shell::Constants c;
  // No thumbnail of this frame: moving, whatever came before.
  for (int w : {-1, 0, 1}) {
    Thumbnail prev = flat(10);
    EXPECT_EQ(_sb_static_tier(c, &prev, nullptr, was(w)), (StillTier{false, std::nullopt, std::nullopt, std::nullopt}));
  }
  // No comparison (the first frame, or sizes that differ): still, the short period.
  Thumbnail cur = flat(10), small = thumb(std::vector<std::uint8_t>(32 * 18, 10), 32, 18);
  const StillTier short_still{true, 0.4, std::nullopt, std::nullopt};
  EXPECT_EQ(_sb_static_tier(c, nullptr, &cur, std::nullopt), short_still);
  EXPECT_EQ(_sb_static_tier(c, &small, &cur, true), short_still);
  // The same picture: still, the long period, for every history.
  Thumbnail same = flat(10);
  for (int w : {-1, 0, 1}) EXPECT_EQ(_sb_static_tier(c, &cur, &same, was(w)), (StillTier{true, 1.5, 0.0, 0.0}));

  // The mean over the grey values, and the changed share from the truncated delta upwards.
  const int n = 64 * 36;
  const struct {
    double delta;
    int diff;  // grey difference of the changed pixels
    double share;
  } rows[] = {
      {8.0, 8, 100.0 / n}, {8.0, 7, 0.0},  {8.7, 8, 100.0 / n}, {9.0, 8, 0.0}, {256.0, 255, 0.0},
      {255.0, 255, 100.0 / n}, {0.0, 1, 1.0}, {-1.0, 1, 1.0}, {0.5, 0, 1.0},  // 0 or less: every pixel counts
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "delta " << r.delta << ", difference " << r.diff);
    c.SB_CHG_PIX_DELTA = r.delta;
    Thumbnail a = flat(0), b = flat(0, 100, r.diff);
    ThumbDiff d = _sb_thumb_diff(c, &a, &b);
    ASSERT_TRUE(d.mean && d.share);
    EXPECT_NEAR(*d.mean, 100.0 * r.diff / n, 1e-9);
    EXPECT_NEAR(*d.share, r.share, 1e-12);
  }
  // The differences are taken both ways.
  c.SB_CHG_PIX_DELTA = 8.0;
  Thumbnail grey50 = flat(50), grey80 = flat(80);
  ThumbDiff both = _sb_thumb_diff(c, &grey80, &grey50);
  EXPECT_DOUBLE_EQ(*both.mean, 30.0);
  EXPECT_DOUBLE_EQ(*_sb_thumb_diff(c, &grey50, &grey80).mean, 30.0);
  EXPECT_DOUBLE_EQ(*both.share, 1.0);
  // Empty pictures cannot be compared.
  Thumbnail none1 = thumb({}, 0, 0), none2 = thumb({}, 0, 0);
  EXPECT_FALSE(_sb_thumb_diff(c, &none1, &none2).mean);
}

TEST(StillDetection, ThumbnailOfAFrame) {
  shell::Constants c;
  // A 1920 x 1080 frame: the left half red, the right half blue, the fourth byte noise.
  const int w = 1920, h = 1080;
  std::vector<std::uint8_t> px(static_cast<std::size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + (static_cast<std::size_t>(y) * w + x) * 4;
      p[0] = x < w / 2 ? 0 : 255, p[1] = 0, p[2] = x < w / 2 ? 255 : 0, p[3] = static_cast<std::uint8_t>(x * 7 + y);
    }
  Thumbnail t = _sb_thumb(c, {w, h, static_cast<std::size_t>(w) * 4, px.data()});
  ASSERT_EQ(t.width, 64);
  ASSERT_EQ(t.height, 36);
  ASSERT_EQ(t.grey.size(), 64u * 36);
  // BT.601: red 255 is grey 76, blue 255 is grey 29.
  EXPECT_EQ(t.grey[0], 76);
  EXPECT_EQ(t.grey[31], 76);
  EXPECT_EQ(t.grey[33], 29);
  EXPECT_EQ(t.grey[64 * 35 + 63], 29);
  // Rows with a gap after them give the same thumbnail.
  std::vector<std::uint8_t> padded(static_cast<std::size_t>(w * 4 + 64) * h);
  for (int y = 0; y < h; ++y) std::copy_n(px.data() + static_cast<std::size_t>(y) * w * 4, w * 4, padded.data() + (w * 4 + 64) * y);
  EXPECT_EQ(_sb_thumb(c, {w, h, static_cast<std::size_t>(w * 4 + 64), padded.data()}).grey, t.grey);
}

TEST(DynamicWidth, WidestRungThatFitsOnePass) {
  shell::Constants c;  // packet 1449 bytes, ladder 1600 1440 1280 1152 1024 896
  const struct {
    int sw, sh;
    std::int64_t allow;
    double bpp;
    int width;
    const char* label;
  } rows[] = {
      {1920, 1080, 180, 0.1, 1600, "满宽"},  {1920, 1080, 180, 0.2, 1440, "自适应"}, {1920, 1080, 180, 0.3, 1152, "自适应"},
      {1920, 1080, 180, 1.0, 896, "最窄"},   {1920, 1080, 180, kNone, 1600, "首帧"},  {1920, 1080, 180, 0.0, 1600, "首帧"},
      {1920, 1080, 180, -0.5, 1600, "首帧"}, {1920, 1080, 0, 0.3, 1600, "首帧"},      {1920, 1080, 2, 0.3, 896, "最窄"},
      {1366, 768, 180, 0.3, 1152, "自适应"}, {800, 600, 180, 0.3, 800, "满宽"},       {800, 600, 180, 1.0, 800, "最窄"},
      {0, 0, 180, 0.3, 2, "满宽"},           {1, 1, 180, kNone, 2, "首帧"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << r.sw << "x" << r.sh << ", " << r.allow << " packets, " << r.bpp << " B/px");
    EXPECT_EQ(_sb_dyn_width_pick(c, r.sw, r.sh, r.allow, opt(r.bpp)), (WidthPick{r.width, r.label}));
  }
  c.SB_DYN_AUTOWIDTH = 0;
  EXPECT_EQ(_sb_dyn_width_pick(c, 1920, 1080, 180, 1.0), (WidthPick{1600, "首帧"}));
  c.SB_DYN_AUTOWIDTH = 1;
  EXPECT_EQ(_sb_dyn_width_pick(c, 1920, 1080, 180, NAN).label, "异常");

  // The ladder starts at SB_DYN_WIDTH; a first rung below 1440 is never passed over for it.
  EXPECT_EQ(_sb_width_ladder(c), (std::array<std::int64_t, 6>{1600, 1440, 1280, 1152, 1024, 896}));
  c.SB_DYN_WIDTH = 1280;
  EXPECT_EQ(_sb_width_ladder(c), (std::array<std::int64_t, 6>{1280, 1440, 1280, 1152, 1024, 896}));
  EXPECT_EQ(_sb_dyn_width_pick(c, 1920, 1080, 180, 0.1), (WidthPick{1280, "满宽"}));
}

TEST(DynamicWidth, QualityStepsAndTheBytesEstimate) {
  shell::Constants c;  // quality from 50 to 80
  const struct {
    std::int64_t q, frags, allow, next;
  } rows[] = {
      {80, 200, 180, 68}, {80, 250, 180, 50}, {80, 181, 180, 79}, {70, 100, 180, 72}, {79, 100, 180, 80},
      {70, 135, 180, 70}, {70, 180, 180, 70}, {70, 0, 180, 70},   {70, 100, 0, 70},
  };
  for (const auto& r : rows)
    EXPECT_EQ(_sb_dyn_q_next(c, r.q, r.frags, r.allow), r.next) << r.q << " with " << r.frags << " of " << r.allow;

  SbQState q(80);
  _sb_note_bytes_per_px(q, 400, 100, 10);  // 0.4
  EXPECT_DOUBLE_EQ(*q.bytes_per_px(), 0.4);
  _sb_note_bytes_per_px(q, 200, 100, 10);  // halfway to 0.2
  EXPECT_DOUBLE_EQ(*q.bytes_per_px(), 0.3);
  _sb_note_bytes_per_px(q, 200, 0, 10);  // no pixels: no change
  EXPECT_DOUBLE_EQ(*q.bytes_per_px(), 0.3);
  q.set_bytes_per_px(0.0);
  _sb_note_bytes_per_px(q, 100, 100, 10);
  EXPECT_DOUBLE_EQ(*q.bytes_per_px(), 0.1);
}

TEST(DynamicWidth, FilterAndPictureSize) {
  using F = platform::ResampleFilter;
  shell::Constants c;
  const struct {
    const char* name;
    F filter;
  } filters[] = {{"box", F::Linear}, {"bilinear", F::Linear}, {"bicubic", F::Cubic}, {"lanczos", F::Lanczos}, {"nearest", F::Linear}, {"", F::Linear}};
  for (const auto& f : filters) {
    c.SB_RESAMPLE = f.name;
    EXPECT_EQ(_sb_resample_filter(c), f.filter) << f.name;
  }
  EXPECT_FALSE(resample_by_name("nearest"));

  const struct {
    int sw, sh;
    double width;
    int w, h;
  } sizes[] = {
      {1920, 1080, 1600, 1600, 900}, {1920, 1080, 1920, 1920, 1080}, {1920, 1080, 2560, 1920, 1080},  // never larger
      {1366, 768, 1366, 1366, 768},  {1365, 767, 1365, 1364, 766},   {2560, 1440, 1920, 1920, 1080},
      {1920, 1080, 1152, 1152, 648}, {1920, 1080, 896, 896, 504},    {3, 3, 1, 2, 2},
  };
  for (const auto& s : sizes)
    EXPECT_EQ(_sb_encode_size(s.sw, s.sh, s.width), std::make_pair(s.w, s.h)) << s.sw << "x" << s.sh << " to " << s.width;
}
