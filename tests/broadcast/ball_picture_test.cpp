// The ball's picture: the icon on the see-through square, and what of it stays visible.
#include <gtest/gtest.h>

#include "broadcast/ball_picture.h"

using broadcast::compose_ball_picture;
using broadcast::opaque_pixels;

TEST(BallPicture, TheIconsAlphaMixesEveryBandAndDecidesWhatShows) {
  // Four pixels of a 2 x 2 icon: fully transparent, opaque, half and almost transparent.
  const std::vector<std::uint8_t> icon{10, 20, 30, 0, 200, 100, 50, 255, 200, 100, 50, 128, 200, 100, 50, 8};
  auto out = compose_ball_picture(icon.data(), 2, 2, 0, 2);
  EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 255, 0, 0, 200, 100, 50, 255, 100, 177, 25, 64, 6, 250, 2, 0}));
  EXPECT_EQ(opaque_pixels(out, 2, 2), (std::vector<std::uint8_t>{0, 1, 1, 0}));
}

TEST(BallPicture, AnIconOfAnotherSizeIsScaledToTheBall) {
  // 64 x 64 with a gap after each row: opaque red on the left half, clear on the right.
  const int w = 64, h = 64;
  const std::size_t stride = w * 4 + 8;
  std::vector<std::uint8_t> icon(stride * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = icon.data() + y * stride + x * 4;
      p[0] = 255, p[3] = x < w / 2 ? 255 : 0;
    }
  auto out = compose_ball_picture(icon.data(), w, h, stride, 128);
  ASSERT_EQ(out.size(), 128u * 128 * 4);
  auto keep = opaque_pixels(out, 128, 128);
  EXPECT_EQ(keep[64 * 128 + 10], 1);
  EXPECT_EQ(keep[64 * 128 + 120], 0);
  EXPECT_EQ(out[(64 * 128 + 10) * 4 + 0], 255);
  EXPECT_EQ(out[(64 * 128 + 120) * 4 + 1], 255);  // the square's own green, cut away
}
