#include "broadcast/capture_backend.h"

#include <optional>

namespace broadcast {

namespace {

const char* const kFastDescription = "MIT-SHM 共享内存抓屏";
const char* const kFallbackDescription =
    "XGetImage 兜底抓屏（未能使用 MIT-SHM 共享内存快速抓屏，抓屏较慢，画质不受影响）";

class ShmBackend final : public CaptureBackend {
 public:
  // Throws when the display cannot share memory with us.
  explicit ShmBackend(const std::string& display) : cap_(display, true) {
    if (!cap_.shm_usable()) throw platform::CaptureError("the display cannot share memory");
  }
  platform::ScreenRect enter() override { return cap_.primary_area(); }
  platform::BgrxView grab(const platform::ScreenRect& monitor) override { return cap_.grab_bgrx(monitor); }

 private:
  platform::ScreenCapture cap_;
};

// Every grab asks for the whole primary screen, whatever monitor it is given; the size is
// learnt from one grab on entering.
class FallbackBackend final : public CaptureBackend {
 public:
  explicit FallbackBackend(std::string display) : display_(std::move(display)) {}
  platform::ScreenRect enter() override {
    try {
      platform::BgrxView shot = grab({});
      monitor_ = {0, 0, shot.width, shot.height};
    } catch (const std::exception&) {
      // The primary monitor then reads 0 x 0; the first good grab gives the size.
    }
    return monitor_;
  }
  platform::BgrxView grab(const platform::ScreenRect&) override {
    if (!cap_) cap_.emplace(display_, false);  // also when the display was not there before
    return cap_->grab_bgrx(cap_->primary_area());
  }

 private:
  std::string display_;
  std::optional<platform::ScreenCapture> cap_;
  platform::ScreenRect monitor_;
};

}  // namespace

Grabber fallback_grabber(const std::string& display) {
  return {std::make_unique<FallbackBackend>(display), kFallbackDescription};
}

Grabber _sb_grabber(const std::string& display) {
  try {
    return {std::make_unique<ShmBackend>(display), kFastDescription};
  } catch (const std::exception&) {
    return fallback_grabber(display);
  }
}

bool is_fallback_capture(const std::string& description) {
  return description.find(kFallbackCaptureMarker) != std::string::npos;
}

}  // namespace broadcast
