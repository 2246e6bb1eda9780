#include "broadcast/screen_frames.h"

#include <turbojpeg.h>

#include <algorithm>
#include <cmath>

#include "platform/image_library.h"
#include "platform/screen_capture.h"
#include "shell/constants.h"

namespace broadcast {

namespace {

// An even side of at least 2 pixels.
int even_side(double v) {
  int s = std::max(2, static_cast<int>(std::trunc(v)));
  return s % 2 ? s - 1 : s;
}

class ScreenFrameSource final : public FrameSource {
 public:
  CaptureInfo open() override {
    capture_ = std::make_unique<platform::ScreenCapture>();
    area_ = capture_->primary_area();
    return {"X11 屏幕抓取（MIT-SHM 优先）", false, area_.width, area_.height};
  }

  std::optional<EncodedFrame> next(const CycleRequest& req) override {
    const shell::Constants& c = shell::constants();
    platform::ScreenImage img;
    try {
      img = capture_->capture_area(area_, platform::PixelFormat::Rgb);
    } catch (const std::exception& e) {
      throw CaptureFailed(e.what());
    }
    try {
      const int screen_w = area_.width, screen_h = area_.height;
      const double w = static_cast<double>(std::min<std::int64_t>(screen_w, c.SB_DYN_WIDTH));
      const double sc = std::min(1.0, w / (screen_w != 0 ? screen_w : w));
      const int tw = even_side(screen_w * sc), th = even_side(screen_h * sc);
      if (tw != img.width || th != img.height) {
        img.pixels = platform::resize_rgb(img.pixels.data(), img.width, img.height, tw, th,
                                          platform::ResampleFilter::Linear);
        img.width = tw;
        img.height = th;
      }
      EncodedFrame f;
      f.data = encode_jpeg_rgb(img.pixels.data(), img.width, img.height, static_cast<int>(req.dyn_quality),
                               static_cast<int>(c.SB_DYN_SUBSAMPLING));
      f.out_w = img.width;
      f.out_h = img.height;
      f.mode = 1;
      return f;
    } catch (const EncodeFailed&) {
      throw;
    } catch (const std::exception& e) {
      throw EncodeFailed(e.what());
    }
  }

 private:
  std::unique_ptr<platform::ScreenCapture> capture_;
  platform::ScreenRect area_;
};

class ScreenPointerSource final : public PointerSource {
 public:
  std::optional<std::pair<int, int>> position() override { return capture_.pointer_position(); }

 private:
  platform::ScreenCapture capture_;
};

}  // namespace

std::string encode_jpeg_rgb(const unsigned char* rgb, int width, int height, int quality, int subsampling) {
  tjhandle tj = tjInitCompress();
  if (!tj) throw EncodeFailed("cannot start the JPEG encoder");
  int samp = subsampling <= 0 ? TJSAMP_444 : subsampling == 1 ? TJSAMP_422 : TJSAMP_420;
  unsigned char* out = nullptr;
  unsigned long size = 0;
  int rc = tjCompress2(tj, rgb, width, 0, height, TJPF_RGB, &out, &size, samp, std::clamp(quality, 1, 100), 0);
  std::string data;
  if (rc == 0 && out) data.assign(reinterpret_cast<const char*>(out), size);
  std::string why = rc == 0 ? "" : tjGetErrorStr2(tj);
  if (out) tjFree(out);
  tjDestroy(tj);
  if (rc != 0) throw EncodeFailed("cannot encode the frame: " + why);
  return data;
}

std::unique_ptr<FrameSource> make_screen_frame_source() { return std::make_unique<ScreenFrameSource>(); }
std::unique_ptr<PointerSource> make_screen_pointer_source() { return std::make_unique<ScreenPointerSource>(); }

}  // namespace broadcast
