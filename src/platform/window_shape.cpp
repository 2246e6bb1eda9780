#include "platform/window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

#include "platform/x_connection.h"

namespace platform {

bool shape_window_round(unsigned long window_id, int width, int height) {
  // A connection of our own: an error (a window that went away) is noted there and dropped.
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
  Pixmap mask = XCreatePixmap(d, window_id, static_cast<unsigned>(width), static_cast<unsigned>(height), 1);
  GC gc = XCreateGC(d, mask, 0, nullptr);
  XSetForeground(d, gc, 0);
  XFillRectangle(d, mask, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height));
  XSetForeground(d, gc, 1);
  XFillArc(d, mask, gc, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), 0, 360 * 64);
  XShapeCombineMask(d, window_id, ShapeBounding, 0, 0, mask, ShapeSet);
  XFreeGC(d, gc);
  XFreePixmap(d, mask);
  XSync(d, False);
  return true;
}

}  // namespace platform
