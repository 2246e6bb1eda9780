// Screenshots as pixels: JPEG decoding that refuses what is not a sane image, and the fit of a
// picture into a box.
#include <gtest/gtest.h>

#include <turbojpeg.h>

#include <cstdlib>

#include "monitor/poll_batch.h"
#include "monitor/shot_image.h"
#include "peers/fake_student.h"

namespace {

// The pixel at (x, y) within `tol` of the colour.
bool near(const monitor::RgbImage& img, int x, int y, std::uint32_t rgb, int tol = 12) {
  const std::uint8_t* p = &img.pixels[(static_cast<std::size_t>(y) * img.width + x) * 3];
  return std::abs(p[0] - static_cast<int>(rgb >> 16 & 0xff)) <= tol &&
         std::abs(p[1] - static_cast<int>(rgb >> 8 & 0xff)) <= tol && std::abs(p[2] - static_cast<int>(rgb & 0xff)) <= tol;
}

std::string grey_jpeg(int w, int h) {
  std::vector<unsigned char> px(static_cast<std::size_t>(w) * h, 200);
  tjhandle tj = tjInitCompress();
  unsigned char* out = nullptr;
  unsigned long size = 0;
  tjCompress2(tj, px.data(), w, 0, h, TJPF_GRAY, &out, &size, TJSAMP_GRAY, 90, 0);
  std::string s(reinterpret_cast<char*>(out), size);
  tjFree(out);
  tjDestroy(tj);
  return s;
}

using peers::with_declared_size;

}  // namespace

TEST(ShotImage, DecodesColourAndGreyImages) {
  auto img = monitor::decode_jpeg(peers::test_jpeg(64, 36, 0x3366cc, 0xcc6633));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->width, 64);
  EXPECT_EQ(img->height, 36);
  ASSERT_EQ(img->pixels.size(), 64u * 36 * 3);
  EXPECT_TRUE(near(*img, 5, 18, 0x3366cc));
  EXPECT_TRUE(near(*img, 60, 18, 0xcc6633));
  auto grey = monitor::decode_jpeg(grey_jpeg(20, 10));
  ASSERT_TRUE(grey);
  EXPECT_EQ(grey->pixels.size(), 20u * 10 * 3);
  EXPECT_TRUE(near(*grey, 3, 3, 0xc8c8c8, 3));
}

TEST(ShotImage, RefusesWhatIsNoSaneImage) {
  const std::string good = peers::test_jpeg(32, 32);
  struct Case {
    const char* what;
    std::string data;
  } cases[] = {
      {"empty", ""},
      {"garbage", "this is not a picture at all"},
      {"a PNG signature", std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, '\0')},
      {"only the start of a JPEG", good.substr(0, 20)},
      {"a huge declared size", with_declared_size(good, 60000, 60000)},
      {"more pixels than allowed", with_declared_size(good, 16000, 16000)},
      {"a zero width", with_declared_size(good, 0, 32)},
  };
  for (const auto& c : cases) {
    std::string why;
    EXPECT_EQ(monitor::decode_jpeg(c.data, &why), std::nullopt) << c.what;
    EXPECT_FALSE(why.empty()) << c.what;
  }
}

TEST(ShotImage, FitKeepsTheAspectRatioAndRoundsHalvesToEven) {
  struct Case {
    int iw, ih;
    double bw, bh;
    int dw, dh;
  } cases[] = {
      {480, 270, 90, 90, 90, 51},     // k = 0.1875: 50.625 -> 51
      {48, 27, 90, 90, 90, 51},       // a small picture is enlarged
      {160, 90, 80, 45, 80, 45},      // the box's own ratio fills it exactly
      {4, 2, 5, 5, 5, 2},             // 2.5 -> 2
      {4, 6, 5, 5, 3, 5},             // 3.333 -> 3
      {10, 6, 2.5, 2.5, 2, 2},        // 2.5 -> 2, 1.5 -> 2
      {1280, 720, 1536, 864, 1536, 864},
      {1000, 1, 10, 10, 10, 1},       // never below 1
  };
  for (const auto& c : cases) {
    EXPECT_EQ(monitor::fit_size(c.iw, c.ih, c.bw, c.bh), std::make_pair(c.dw, c.dh))
        << c.iw << "x" << c.ih << " in " << c.bw << "x" << c.bh;
  }
}

TEST(ShotImage, ResampleGivesExactlyTheAskedSize) {
  auto img = monitor::decode_jpeg(peers::test_jpeg(480, 270, 0x3366cc, 0xcc6633));
  ASSERT_TRUE(img);
  for (auto [w, h] : {std::pair{90, 51}, std::pair{1536, 864}, std::pair{7, 3}, std::pair{1, 1}, std::pair{481, 269}}) {
    auto out = monitor::resample(*img, w, h);
    EXPECT_EQ(out.width, w);
    EXPECT_EQ(out.height, h);
    EXPECT_EQ(out.pixels.size(), static_cast<std::size_t>(w) * h * 3);
  }
  auto small = monitor::resample(*img, 90, 51);
  EXPECT_TRUE(near(small, 10, 25, 0x3366cc));
  EXPECT_TRUE(near(small, 80, 25, 0xcc6633));
  EXPECT_THROW(monitor::resample(monitor::RgbImage{}, 10, 10), std::invalid_argument);
}

TEST(ShotImage, PreparedPictureFitsTheBoxOrIsNothing) {
  const std::string jpeg = peers::test_jpeg(480, 270);
  auto pic = monitor::prepare_picture(jpeg, 90, 90, 480);
  ASSERT_TRUE(pic);
  EXPECT_EQ(pic->width, 90);
  EXPECT_EQ(pic->height, 51);
  EXPECT_TRUE(near(*pic, 10, 25, 0x3366cc));
  EXPECT_EQ(monitor::prepare_picture(jpeg, 0, 0, 480), std::nullopt);  // no box
  EXPECT_EQ(monitor::prepare_picture("garbage", 90, 90, 480), std::nullopt);
  // A frame far wider or taller than asked for is no screenshot of the request.
  EXPECT_EQ(monitor::prepare_picture(with_declared_size(jpeg, 6320, 6320), 90, 90, 480), std::nullopt);
  EXPECT_EQ(monitor::prepare_picture(with_declared_size(jpeg, 480, 1921), 90, 90, 480), std::nullopt);
  auto tall = monitor::prepare_picture(with_declared_size(jpeg, 480, 1920), 90, 90, 480);
  ASSERT_TRUE(tall);
  EXPECT_EQ(std::make_pair(tall->width, tall->height), std::make_pair(22, 90));
}

TEST(ShotImage, DecodesAtTheSmallestScaleThatStillCoversTheBox) {
  const std::string jpeg = peers::test_jpeg(480, 270, 0x3366cc, 0xcc6633);
  struct Case {
    int cover_w, cover_h, w, h;
  } cases[] = {
      {0, 0, 480, 270},      // nothing asked: full size
      {90, 51, 120, 68},     // 1/4: 1/8 (60 x 34) would not reach the box
      {60, 0, 60, 34},       // 1/8 reaches the width
      {0, 100, 180, 102},    // 3/8 reaches the height
      {400, 1000, 420, 237}, // 7/8: the width is reached first
      {481, 0, 480, 270},    // larger than the picture: full size, never enlarged
  };
  for (const auto& c : cases) {
    monitor::DecodeLimits l;
    l.cover_width = c.cover_w;
    l.cover_height = c.cover_h;
    auto img = monitor::decode_jpeg(jpeg, l);
    ASSERT_TRUE(img) << c.cover_w << "x" << c.cover_h;
    EXPECT_EQ(std::make_pair(img->width, img->height), std::make_pair(c.w, c.h)) << c.cover_w << "x" << c.cover_h;
    EXPECT_EQ(img->pixels.size(), static_cast<std::size_t>(c.w) * c.h * 3);
    EXPECT_TRUE(near(*img, img->width / 8, img->height / 2, 0x3366cc));
    EXPECT_TRUE(near(*img, img->width - img->width / 8, img->height / 2, 0xcc6633));
  }
  // The announced size is checked against the limits before anything is decoded.
  const auto limits = monitor::shot_decode_limits(480, 90, 51);
  EXPECT_EQ(limits.max_width, 1920);
  EXPECT_EQ(limits.max_height, 1920);
  std::string why;
  EXPECT_FALSE(monitor::decode_jpeg(with_declared_size(jpeg, 6320, 6320), limits, &why));
  EXPECT_EQ(why, "image too large: 6320x6320");
  EXPECT_EQ(monitor::jpeg_size(with_declared_size(jpeg, 6320, 6320)), std::make_pair(6320, 6320));
  auto big = monitor::decode_jpeg(with_declared_size(jpeg, 1920, 1920), limits);
  ASSERT_TRUE(big);
  EXPECT_EQ(std::make_pair(big->width, big->height), std::make_pair(240, 240));
}
