#include "platform/window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include <functional>

#include "platform/x_connection.h"

namespace platform {

namespace {

// Runs `cut` on a connection of our own with a 1-bit pixmap of width x height cleared to 0,
// then sets the pixmap as the window's outline. An error (a window that went away) is noted
// on that connection and dropped.
bool shape_with(unsigned long window, int width, int height, const std::function<void(Display*, Pixmap, GC)>& cut) {
  if (window == 0 || width <= 0 || height <= 0) return false;
  XConnection connection;
  Display* d = connection.display();
  if (!d) return false;
  int ev = 0, err = 0;
  bool has_shape;
  {
    auto lock = x_setup_lock();
    has_shape = XShapeQueryExtension(d, &ev, &err);
  }
  if (!has_shape) return false;
  Pixmap mask = XCreatePixmap(d, window, static_cast<unsigned>(width), static_cast<unsigned>(height), 1);
  GC gc = XCreateGC(d, mask, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, mask, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSetForeground(d, gc, 1);
  cut(d, mask, gc);
  XShapeCombineMask(d, window, ShapeBounding, 0, 0, mask, ShapeSet);
  XFreeGC(d, gc);
  XFreePixmap(d, mask);
  XSync(d, False);
  return take_x_error(d).empty();
}

}  // namespace

unsigned long desktop_window_of(unsigned long window_id) {
  XConnection connection;
  Display* d = connection.display();
  if (!d || window_id == 0) return 0;
  Window w = window_id;
  for (int depth = 0; depth < 16; ++depth) {
    Window root = 0, parent = 0, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
    if (kids) XFree(kids);
    if (parent == 0 || parent == root) return w;
    w = parent;
  }
  return 0;
}

bool shape_window(unsigned long window, int width, int height, const std::vector<std::uint8_t>& keep) {
  if (keep.size() != static_cast<std::size_t>(width) * static_cast<std::size_t>(height > 0 ? height : 0)) return false;
  return shape_with(window, width, height, [&](Display* d, Pixmap mask, GC gc) {
    // Runs of kept pixels, one rectangle each.
    std::vector<XRectangle> runs;
    for (int y = 0; y < height; ++y) {
      const std::uint8_t* row = keep.data() + static_cast<std::size_t>(y) * width;
      for (int x = 0; x < width;) {
        if (!row[x]) {
          ++x;
          continue;
        }
        int end = x;
        while (end < width && row[end]) ++end;
        runs.push_back(XRectangle{static_cast<short>(x), static_cast<short>(y), static_cast<unsigned short>(end - x), 1});
        x = end;
      }
    }
    if (!runs.empty()) XFillRectangles(d, mask, gc, runs.data(), static_cast<int>(runs.size()));
  });
}

bool shape_window_oval(unsigned long window, int x1, int y1, int x2, int y2, int outline_width) {
  const int w = x2 + outline_width + 1, h = y2 + outline_width + 1;
  return shape_with(window, w, h, [&](Display* d, Pixmap mask, GC gc) {
    const auto ow = static_cast<unsigned>(x2 - x1), oh = static_cast<unsigned>(y2 - y1);
    XFillArc(d, mask, gc, x1, y1, ow, oh, 0, 360 * 64);
    XSetLineAttributes(d, gc, static_cast<unsigned>(outline_width), LineSolid, CapButt, JoinMiter);
    XDrawArc(d, mask, gc, x1, y1, ow, oh, 0, 360 * 64);
  });
}

}  // namespace platform
