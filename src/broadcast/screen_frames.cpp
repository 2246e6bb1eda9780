#include "broadcast/screen_frames.h"

#include <turbojpeg.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>

#include "platform/image_library.h"
#include "platform/screen_capture.h"
#include "shell/constants.h"

namespace broadcast {

namespace {

struct VipsRef {
  VipsImage* p = nullptr;
  ~VipsRef() {
    if (p) g_object_unref(p);
  }
};

// An even side of at least 2 pixels.
int even_side(double v) {
  int s = std::max(2, static_cast<int>(std::trunc(v)));
  return s % 2 ? s - 1 : s;
}

platform::ScreenImage scaled(const platform::ScreenImage& img, int tw, int th) {
  platform::vips_ready();
  VipsRef in, out, exact;
  in.p = vips_image_new_from_memory(img.pixels.data(), img.pixels.size(), img.width, img.height, 3, VIPS_FORMAT_UCHAR);
  if (!in.p) platform::vips_failed("cannot read the screen picture");
  if (vips_resize(in.p, &out.p, static_cast<double>(tw) / img.width, "vscale", static_cast<double>(th) / img.height,
                  "kernel", VIPS_KERNEL_LINEAR, nullptr))
    platform::vips_failed("cannot scale the screen picture");
  VipsImage* result = out.p;
  if (vips_image_get_width(result) != tw || vips_image_get_height(result) != th) {
    if (vips_gravity(result, &exact.p, VIPS_COMPASS_DIRECTION_CENTRE, tw, th, "extend", VIPS_EXTEND_COPY, nullptr))
      platform::vips_failed("cannot scale the screen picture");
    result = exact.p;
  }
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(result, &len);
  if (!mem) platform::vips_failed("cannot scale the screen picture");
  platform::ScreenImage s;
  s.width = tw;
  s.height = th;
  const auto* p = static_cast<const std::uint8_t*>(mem);
  if (len == static_cast<std::size_t>(tw) * th * 3) s.pixels.assign(p, p + len);
  g_free(mem);
  if (s.pixels.empty()) throw std::runtime_error("cannot scale the screen picture");
  return s;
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
      if (tw != img.width || th != img.height) img = scaled(img, tw, th);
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
