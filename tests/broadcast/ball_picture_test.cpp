// The ball's picture: the icon on the see-through square, and what of it stays visible.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <vector>

#include "broadcast/ball_picture.h"

using broadcast::compose_ball_picture;
using broadcast::opaque_pixels;

namespace {

// The square's colour, cut away by the mask.
constexpr std::uint8_t kSeeThrough[3] = {0, 255, 0};

// How far a pixel's colour has moved from `own` towards the see-through colour, 0 to 255 (the
// larger of the bands' steps, counted only where the step goes the see-through colour's way).
int drift_to_see_through(const std::uint8_t* px, const std::uint8_t* own) {
  int most = 0;
  for (int c = 0; c < 3; ++c) {
    const int step = px[c] - own[c], way = kSeeThrough[c] - own[c];
    if (way != 0 && (step > 0) == (way > 0)) most = std::max(most, std::abs(step));
  }
  return most;
}

}  // namespace

TEST(BallPicture, WhatTheIconsAlphaLeavesShowsWholeInTheIconsOwnColour) {
  // Four pixels of a 2 x 2 icon: fully transparent, opaque, half and almost transparent.
  const std::vector<std::uint8_t> icon{10, 20, 30, 0, 200, 100, 50, 255, 200, 100, 50, 128, 200, 100, 50, 8};
  auto out = compose_ball_picture(icon.data(), 2, 2, 0, 2);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 255, 0, 0, 200, 100, 50, 255, 200, 100, 50, 255, 0, 255, 0, 0}));
  EXPECT_EQ(opaque_pixels(out, 2, 2), (std::vector<std::uint8_t>{0, 1, 1, 0}));
}

TEST(BallPicture, NoPixelTheBallKeepsShowsTheSeeThroughColour) {
  // Every alpha from 0 to 255 over a 16 x 16 icon, in the ball icon's blue, white, black and a
  // green of its own: an edge as soft as an icon may have.
  for (const auto& own : std::vector<std::array<std::uint8_t, 3>>{{30, 136, 229}, {255, 255, 255}, {0, 0, 0}, {40, 160, 60}}) {
    std::vector<std::uint8_t> icon(16 * 16 * 4);
    for (int i = 0; i < 256; ++i) {
      std::copy(own.begin(), own.end(), icon.begin() + i * 4);
      icon[i * 4 + 3] = static_cast<std::uint8_t>(i);
    }
    const auto out = compose_ball_picture(icon.data(), 16, 16, 0, 16);
    const auto keep = opaque_pixels(out, 16, 16);
    for (int a = 0; a < 256; ++a) {
      // Only what is all but clear is cut, the fully clear always.
      EXPECT_EQ(keep[a], a >= 12) << "alpha " << a;
      if (!keep[a]) continue;
      EXPECT_EQ(drift_to_see_through(&out[a * 4], own.data()), 0) << "alpha " << a << " colour " << int(own[0]);
      EXPECT_EQ(int(out[a * 4 + 3]), 255) << "alpha " << a;  // a partly clear pixel would be mixed with what is behind it
    }
  }
}

TEST(BallPicture, AnIconOfAnotherSizeIsScaledToTheBall) {
  // 64 x 64 with a gap after each row: opaque blue on the left half, clear black on the right,
  // with a soft edge between.
  const int w = 64, h = 64;
  const std::size_t stride = w * 4 + 8;
  const std::uint8_t blue[3] = {30, 136, 229};
  std::vector<std::uint8_t> icon(stride * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = icon.data() + y * stride + x * 4;
      const bool left = x < w / 2;
      for (int c = 0; c < 3; ++c) p[c] = left || x == w / 2 ? blue[c] : 0;
      p[3] = left ? 255 : x == w / 2 ? 96 : 0;
    }
  auto out = compose_ball_picture(icon.data(), w, h, stride, 128);
  ASSERT_EQ(out.size(), 128u * 128 * 4);
  auto keep = opaque_pixels(out, 128, 128);
  EXPECT_EQ(keep[64 * 128 + 10], 1);
  EXPECT_EQ(keep[64 * 128 + 120], 0);
  EXPECT_EQ(out[(64 * 128 + 120) * 4 + 1], 255);  // the square's own green, cut away
  // Across the edge, every kept pixel is the icon's blue (give or take the filter's ringing):
  // neither the clear pixels' black nor the square's green runs into it.
  int kept = 0;
  for (int x = 0; x < 128; ++x) {
    const std::uint8_t* px = &out[(64 * 128 + x) * 4];
    if (!keep[64 * 128 + x]) continue;
    ++kept;
    EXPECT_EQ(int(px[3]), 255) << x;
    for (int c = 0; c < 3; ++c) EXPECT_NEAR(px[c], blue[c], 12) << x << " band " << c;
  }
  EXPECT_GE(kept, 64);
}
