// The frames' JPEG encoding: baseline, the standard tables scaled to the quality, the standard
// Huffman tables, the sampling of each subsampling code, the picture itself, and libjpeg's
// errors reported instead of ending the process.
#include <gtest/gtest.h>

#include <set>

#include "broadcast/jpeg_encode.h"
#include "support/jpeg_check.h"

using namespace broadcast;
using namespace testsupport;

namespace {

// Smooth colour gradients with a grid of sharp lines: blue, green, red, unused byte.
std::vector<std::uint8_t> picture(int w, int h, std::size_t stride) {
  std::vector<std::uint8_t> px(stride * h, 0xAB);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      std::uint8_t* p = px.data() + stride * y + 4 * x;
      const bool line = x % 40 == 0 || y % 40 == 0;
      p[0] = line ? 0 : static_cast<std::uint8_t>(255 * x / w);
      p[1] = line ? 0 : static_cast<std::uint8_t>(255 * y / h);
      p[2] = line ? 0 : 200;
    }
  return px;
}

}  // namespace

TEST(FrameJpeg, StandardBaselineTablesAndSampling) {
  // The Huffman tables of the standard hold every (run, size) value once.
  for (const HuffmanTable* t : {&standard_ac_luma(), &standard_ac_chroma()}) {
    int count = 0;
    for (int b : t->bits) count += b;
    EXPECT_EQ(count, 162);
    std::set<int> vals(t->vals.begin(), t->vals.end());
    EXPECT_EQ(vals.size(), 162u);
    for (int v : vals) EXPECT_TRUE(v == 0 || v == 0xF0 || ((v & 15) >= 1 && (v & 15) <= 10)) << v;
  }

  JpegEncoder enc;
  const int w = 320, h = 200;
  const std::size_t stride = w * 4 + 12;  // rows with a gap after them
  auto px = picture(w, h, stride);
  const struct {
    int quality, subsampling, luma_h, luma_v;
  } rows[] = {{85, 1, 2, 1}, {80, 2, 2, 2}, {50, 0, 1, 1}, {30, 2, 2, 2}, {100, 1, 2, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(testing::Message() << "quality " << r.quality << ", subsampling " << r.subsampling);
    std::string jpeg = enc.encode_bgrx(px.data(), w, h, stride, r.quality, r.subsampling);
    auto m = read_jpeg_markers(jpeg);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->eoi);
    EXPECT_EQ(m->frame_markers, std::vector<int>{0xC0});  // baseline, one frame
    EXPECT_EQ(m->precision, 8);
    EXPECT_EQ(m->scans, 1);
    EXPECT_EQ(m->width, w);
    EXPECT_EQ(m->height, h);
    ASSERT_EQ(m->components.size(), 3u);
    EXPECT_EQ(m->components[0].h, r.luma_h);
    EXPECT_EQ(m->components[0].v, r.luma_v);
    for (int i : {1, 2}) {
      EXPECT_EQ(m->components[i].h, 1);
      EXPECT_EQ(m->components[i].v, 1);
    }
    ASSERT_EQ(m->quant.size(), 2u);
    EXPECT_EQ(m->quant.at(m->components[0].tq), scaled_quant(standard_luma_quant(), r.quality));
    EXPECT_EQ(m->quant.at(m->components[1].tq), scaled_quant(standard_chroma_quant(), r.quality));
    ASSERT_EQ(m->dc.size(), 2u);
    ASSERT_EQ(m->ac.size(), 2u);
    EXPECT_EQ(m->dc.at(0), standard_dc_luma());
    EXPECT_EQ(m->dc.at(1), standard_dc_chroma());
    EXPECT_EQ(m->ac.at(0), standard_ac_luma());
    EXPECT_EQ(m->ac.at(1), standard_ac_chroma());

    // The picture comes back within JPEG's error (blue and red swapped would be some 60 off).
    RgbPicture back = decode_jpeg(jpeg);
    RgbPicture want{w, h, {}};
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = px.data() + stride * y + 4 * x;
        want.rgb.insert(want.rgb.end(), {p[2], p[1], p[0]});
      }
    EXPECT_LT(mean_abs_difference(back, want), r.subsampling < 2 && r.quality >= 80 ? 3.0 : 8.0);
  }
}

TEST(FrameJpeg, ErrorsAreReportedAndTheEncoderGoesOn) {
  JpegEncoder enc;
  std::vector<std::uint8_t> row(70000 * 4, 0x80);
  // Wider than a JPEG may be: libjpeg's own error, as an exception.
  try {
    enc.encode_bgrx(row.data(), 70000, 1, row.size(), 80, 2);
    ADD_FAILURE() << "no error";
  } catch (const JpegError& e) {
    EXPECT_NE(std::string(e.what()).find("cannot encode the frame: "), std::string::npos);
    EXPECT_GT(std::string(e.what()).size(), std::string("cannot encode the frame: ").size());
  }
  EXPECT_THROW(enc.encode_bgrx(nullptr, 10, 10, 40, 80, 2), JpegError);
  EXPECT_THROW(enc.encode_bgrx(row.data(), 10, 10, 20, 80, 2), JpegError);  // rows shorter than the picture
  auto px = picture(64, 48, 64 * 4);
  std::string jpeg = enc.encode_bgrx(px.data(), 64, 48, 64 * 4, 80, 2);
  EXPECT_EQ(decode_jpeg(jpeg).width, 64);
}
