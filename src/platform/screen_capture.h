// Pictures of the teacher's primary monitor, taken from the X server.
//
// Each ScreenCapture holds its own connection to the display, so a worker thread can take
// pictures while the UI thread goes on with Tk's connection. Images come through MIT-SHM
// where the server offers it (one shared segment, kept while the picture size stays), else
// through plain XGetImage. An X error on a capture
// connection is reported as a CaptureError instead of ending the process (Xlib's default),
// and errors on every other connection (Tk's) still reach the handler that was there before.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

struct CaptureError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
  bool operator==(const ScreenRect&) const = default;
};

// One active monitor output as RandR reports it.
struct OutputArea {
  ScreenRect rect;
  bool primary = false;
};

// The primary monitor: the primary output; else the output at (0,0); else the whole root
// window. The result lies within the root window.
ScreenRect choose_primary_area(const std::vector<OutputArea>& outputs, const ScreenRect& root);

enum class PixelFormat {
  Rgb,   // 3 bytes per pixel: red, green, blue
  Bgrx,  // 4 bytes per pixel: blue, green, red, 0 (32-bit rows)
};

// A picture held by its ScreenCapture, valid until the next grab on it: 32-bit rows of blue,
// green, red and an unused byte, `stride` bytes apart.
struct BgrxView {
  int width = 0, height = 0;
  std::size_t stride = 0;
  const std::uint8_t* data = nullptr;
};

struct ScreenImage {
  int width = 0, height = 0;
  PixelFormat format = PixelFormat::Rgb;
  std::vector<std::uint8_t> pixels;  // rows top to bottom, no padding
  int bytes_per_pixel() const { return format == PixelFormat::Rgb ? 3 : 4; }
};

class ScreenCapture {
 public:
  // Connects to `display_name` (empty: $DISPLAY). `use_shm` false keeps to XGetImage.
  // Throws CaptureError when the display cannot be opened.
  explicit ScreenCapture(const std::string& display_name = "", bool use_shm = true);
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // The primary monitor's rectangle in root-window coordinates (asked afresh each time).
  ScreenRect primary_area();
  // A picture of the primary monitor, or of any rectangle of the root window. Throws
  // CaptureError (for example for a rectangle outside the screen).
  ScreenImage capture(PixelFormat format = PixelFormat::Rgb);
  ScreenImage capture_area(const ScreenRect& area, PixelFormat format = PixelFormat::Rgb);
  // The same without a copy where the server's pixels are already in that layout (a 24-bit
  // screen through shared memory); converted into a buffer of the capture's own otherwise.
  BgrxView grab_bgrx(const ScreenRect& area);

  // True when pictures can come through shared memory (the extension is there and the server
  // can attach a segment of ours); tried once.
  bool shm_usable();

  // The pointer in primary-monitor pixels (XQueryPointer on this connection, less the primary
  // monitor's origin, which is read once); nothing when the pointer is on another screen.
  // Throws CaptureError when the display does not answer.
  std::optional<std::pair<int, int>> pointer_position();

  // True once a picture came through shared memory.
  bool used_shm() const { return used_shm_; }

 private:
  struct Impl;
  Impl* impl_ = nullptr;
  bool used_shm_ = false;
};

// The image as PNG file bytes (libpng; 8-bit RGB). Throws CaptureError when encoding fails.
std::string encode_png(const ScreenImage& image);

}  // namespace platform
