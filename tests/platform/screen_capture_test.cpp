/*
 * Checks screen capture against private X displays, whose size, depth and contents each test sets
 * itself. Rectangles painted in known colours are read back through shared memory, through plain
 * requests and through a PNG, and compared at their edges. The other tests pick the primary area
 * without a display, provoke X errors that have to arrive as CaptureError, and open and close
 * connections on eight threads at once.
 */
#include <gtest/gtest.h>

#include <X11/Xlib.h>
#include <png.h>

#include <array>
#include <atomic>
#include <cstring>
#include <latch>
#include <thread>
#include <vector>

#include "platform/screen_capture.h"
#include "support/private_display.h"
#include "support/x11.h"

using platform::OutputArea;
using platform::PixelFormat;
using platform::ScreenCapture;
using platform::ScreenImage;
using platform::ScreenRect;

namespace {

std::array<int, 3> pixel(const ScreenImage& img, int x, int y) {
  // Rows are taken as tightly packed, with no padding. At 640 wide in Rgb, pixel (10,10) starts at
  // (10 * 640 + 10) * 3 = 19230. The cast comes first so that the product is not computed in int.
  const std::uint8_t* p = img.pixels.data() + (static_cast<std::size_t>(y) * img.width + x) * img.bytes_per_pixel();
  if (img.format == PixelFormat::Rgb) return {p[0], p[1], p[2]};
  return {p[2], p[1], p[0]};
}

ScreenImage decode_png(const std::string& bytes) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  EXPECT_TRUE(png_image_begin_read_from_memory(&pi, bytes.data(), bytes.size())) << pi.message;
  // Set between the two reads: libpng then converts whatever the file holds to RGB, and
  // PNG_IMAGE_SIZE below depends on this format.
  pi.format = PNG_FORMAT_RGB;
  ScreenImage img;
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  img.pixels.resize(PNG_IMAGE_SIZE(pi));
  // A row stride of 0 tells libpng to pack the rows without padding, as pixel() and the comparison
  // of whole buffers expect.
  EXPECT_TRUE(png_image_finish_read(&pi, nullptr, img.pixels.data(), 0, nullptr)) << pi.message;
  return img;
}

}  // namespace

TEST(ScreenCapture, PrimaryAreaChoice) {
  const ScreenRect root{0, 0, 3840, 1080};
  const ScreenRect left{0, 0, 1920, 1080}, right{1920, 0, 1920, 1080};
  // In the clipped case the output would end at 1920 + 4000 = 5920; cut at the root's 3840 it
  // keeps 1920 columns, and its height drops from 2000 to 1080. The one starting at 5000 keeps
  // nothing.
  struct Case {
    std::vector<OutputArea> outputs;
    ScreenRect want;
  } cases[] = {
      {{{right, true}, {left, false}}, right},              // the primary output, wherever it is
      {{{right, false}, {left, false}}, left},              // no primary: the output at (0,0)
      {{{right, false}}, root},                             // neither: the whole root window
      {{}, root},                                           // no RandR outputs at all
      {{{{1920, 0, 4000, 2000}, true}}, {1920, 0, 1920, 1080}},  // clipped to the root window
      {{{{5000, 0, 100, 100}, true}, {left, false}}, left},  // a primary off the screen counts for nothing
  };
  for (auto& c : cases) EXPECT_EQ(platform::choose_primary_area(c.outputs, root), c.want);
}

TEST(ScreenCapture, PicturesTheScreenThroughSharedMemoryAndWithout) {
  testsupport::PrivateDisplay x(false, "640x480x24");
  testsupport::ScreenPainter paint(x.name());
  ASSERT_TRUE(paint.ok());
  // Covers x 10 to 59 and y 10 to 49, so (59,49) below is the last red pixel and (60,10) the first
  // one outside.
  paint.rect(10, 10, 50, 40, 255, 0, 0);
  paint.rect(300, 200, 20, 20, 0, 0, 255);

  ScreenCapture shm(x.name());
  EXPECT_EQ(shm.primary_area(), (ScreenRect{0, 0, 640, 480}));
  ScreenImage a = shm.capture();
  EXPECT_TRUE(shm.used_shm());
  ScreenCapture plain(x.name(), false);
  ScreenImage b = plain.capture(PixelFormat::Bgrx);
  EXPECT_FALSE(plain.used_shm());

  for (const ScreenImage* img : {&a, &b}) {
    ASSERT_EQ(img->width, 640);
    ASSERT_EQ(img->height, 480);
    EXPECT_EQ(pixel(*img, 10, 10), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(*img, 59, 49), (std::array<int, 3>{255, 0, 0}));
    EXPECT_EQ(pixel(*img, 310, 210), (std::array<int, 3>{0, 0, 255}));
    EXPECT_NE(pixel(*img, 60, 10), (std::array<int, 3>{255, 0, 0}));
  }
  EXPECT_EQ(b.pixels.size(), 640u * 480 * 4);

  // Without a copy: the shared segment's own rows (kept from one picture to the next), and
  // the plain picture's, in the same layout.
  EXPECT_TRUE(shm.shm_usable());
  EXPECT_FALSE(plain.shm_usable());
  for (ScreenCapture* cap : {&shm, &plain}) {
    // The second round runs on what the first one left in place, so reuse is tested as well as
    // setup.
    for (int round = 0; round < 2; ++round) {
      platform::BgrxView v = cap->grab_bgrx({0, 0, 640, 480});
      ASSERT_EQ(v.width, 640);
      ASSERT_EQ(v.height, 480);
      // Rows may be longer than the picture is wide, so the offsets below step by v.stride and not
      // by width * 4.
      ASSERT_GE(v.stride, 640u * 4);
      const std::uint8_t* red = v.data + v.stride * 10 + 4 * 10;
      const std::uint8_t* blue = v.data + v.stride * 210 + 4 * 310;
      // The bytes are read raw, blue first, so red appears as 0, 0, 255 and blue as 255, 0, 0.
      EXPECT_EQ((std::array<int, 3>{red[0], red[1], red[2]}), (std::array<int, 3>{0, 0, 255}));
      EXPECT_EQ((std::array<int, 3>{blue[0], blue[1], blue[2]}), (std::array<int, 3>{255, 0, 0}));
    }
    EXPECT_EQ(cap->grab_bgrx({300, 200, 20, 20}).data[0], 255);  // another size: another segment
  }

  // The PNG holds the same picture.
  ScreenImage back = decode_png(platform::encode_png(b));
  ASSERT_EQ(back.width, 640);
  ASSERT_EQ(back.height, 480);
  // The PNG was made from the Bgrx picture and a came through shared memory, so equality covers
  // the reordering of channels, the dropped fourth byte and the agreement of both capture paths.
  EXPECT_EQ(back.pixels, a.pixels);
}

// Xlib's default error handler ends the process, so the capture has to catch the error itself and
// turn it into an exception.
TEST(ScreenCapture, AnXErrorIsAFailureNotTheEndOfTheProcess) {
  testsupport::PrivateDisplay x(false, "320x200x24");
  ScreenCapture cap(x.name(), false);
  EXPECT_THROW(cap.capture_area({300, 100, 100, 100}), platform::CaptureError);  // beyond the screen: BadMatch
  ScreenCapture shm(x.name());
  EXPECT_THROW(shm.capture_area({0, 150, 320, 100}), platform::CaptureError);
  // The connections still work afterwards.
  EXPECT_EQ(cap.capture().width, 320);
  EXPECT_EQ(shm.capture().height, 200);
  // Here no connection comes about at all, and the constructor has to throw the same type.
  EXPECT_THROW(ScreenCapture(":9999"), platform::CaptureError);
}

TEST(ScreenCapture, SixteenBitScreensComeOutAsFullColour) {
  testsupport::PrivateDisplay x(false, "320x200x16");
  testsupport::ScreenPainter paint(x.name());
  ASSERT_TRUE(paint.ok());
  paint.rect(0, 0, 100, 100, 255, 255, 0);
  ScreenCapture cap(x.name());
  ScreenImage img = cap.capture();
  ASSERT_EQ(img.width, 320);
  // With five bits to a channel the highest value is 31, and shifting it left by three would give
  // just 248. Full colour means it is scaled to 255.
  EXPECT_EQ(pixel(img, 50, 50), (std::array<int, 3>{255, 255, 0}));
  platform::BgrxView v = cap.grab_bgrx({0, 0, 320, 200});
  const std::uint8_t* p = v.data + v.stride * 50 + 4 * 50;
  EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{0, 255, 255}));
}

// Capture connections are opened and closed by several threads at once (the broadcast's
// video and pointer threads start and stop together); each keeps its own errors.
TEST(ScreenCapture, ConnectionsComeAndGoOnManyThreadsAtOnce) {
  testsupport::PrivateDisplay x(false, "64x48x24");
  std::atomic<int> pictures{0}, tried{0}, refused{0}, wrong{0};
  // The count must equal the number of threads, each of which arrives once, at i == 0. With fewer
  // arrivals the threads would wait forever.
  std::latch first_errors(8);  // the process's first X errors, put into words all at once
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        try {
          // One connection in three goes without shared memory; adding t makes the threads differ
          // at the same i, so both kinds run side by side.
          ScreenCapture cap(x.name(), (i + t) % 3 != 0);
          if (cap.primary_area() != ScreenRect{0, 0, 64, 48}) ++wrong;
          if (i == 0) first_errors.arrive_and_wait();
          // Every fourth i gives 50 tries a thread, and i == 0 adds one more for the six threads
          // where t is not a multiple of 4: 2 * 50 + 6 * 51 = 406 in all.
          if (i == 0 || (i + t) % 4 == 0) {
            ++tried;
            try {
              cap.capture_area({40, 0, 64, 48});  // beyond the screen
              ++wrong;
            } catch (const platform::CaptureError&) {
              ++refused;
            }
          }
          // Uses the connection that may just have had an error, so the refusal must leave it
          // working.
          if (cap.capture().width == 64) ++pictures;
        } catch (const std::exception&) {
          // Also keeps the exception inside the thread; one that escaped would end the process
          // instead of failing the test.
          ++wrong;
        }
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(pictures.load(), 8 * 200);
  EXPECT_EQ(refused.load(), tried.load());
}
