#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/x_connection.h"

typedef struct _XDisplay Display;

namespace testsupport {

// Top-level X windows whose name (_NET_WM_NAME, else WM_NAME) equals `name`.
// `display` is an X display name such as ":5"; empty means $DISPLAY.
std::vector<unsigned long> x11_windows_named(const std::string& name, const std::string& display = "");
// The window's size and its position on the screen; false when it cannot be read.
bool x11_window_geometry(unsigned long window, int& x, int& y, int& w, int& h, const std::string& display = "");
// The window's parent (the window manager's frame around a client, Tk's wrapper around a
// toplevel's own window); 0 when it cannot be read.
unsigned long x11_parent(unsigned long window, const std::string& display = "");
// A UTF-8 text property of the window (such as the window manager's _NET_WM_VISIBLE_ICON_NAME);
// empty when it is not set.
std::string x11_utf8_property(unsigned long window, const std::string& name, const std::string& display = "");
// Asks the window to close, as a window manager's close button does (WM_DELETE_WINDOW).
bool x11_request_close(unsigned long window, const std::string& display = "");

// The screen's pixels in a w x h rectangle at (x, y), read from the root window, each as
// 0xRRGGBB row after row; empty when they cannot be read.
std::vector<std::uint32_t> x11_root_pixels(int x, int y, int w, int h, const std::string& display = "");

// When TAVREL_TEST_SHOTS names a folder, writes what the screen shows into it as `name`.png
// (a picture for a person to look at, never compared); true when a picture was written.
bool save_screen_picture(const std::string& name, const std::string& display = "");

// Runs xdotool with `args` on $DISPLAY (the real pointer and keyboard, through the X server's
// test extension); true when it ended with 0.
bool xdotool(const std::vector<std::string>& args);

// Paints on a display of the test's own with plain override-redirect windows (no window
// manager moves them): solid rectangles and rectangles of noise.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display);
  ~ScreenPainter();
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;
  bool ok() const { return d_ != nullptr; }
  // A w x h rectangle at (x, y) in 8-bit red, green, blue; returns its window.
  unsigned long rect(int x, int y, int w, int h, int r, int g, int b);
  // Fills the window with a colour of `seed`'s and pseudo-random pixels over it.
  void noise(unsigned long window, std::uint32_t seed);

 private:
  platform::XConnection connection_;
  Display* d_;
  std::vector<std::pair<unsigned long, std::pair<int, int>>> sizes_;
};

}  // namespace testsupport
