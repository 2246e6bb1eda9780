#include "platform/window_shape.h"

#include <X11/Xlib.h>
#include <X11/extensions/shape.h>

namespace platform {

namespace {
// Errors on our own short-lived connection (a window that went away) are ignored; errors of
// any other connection go to the handler that was installed before (Tk's).
Display* g_own = nullptr;
XErrorHandler g_prev = nullptr;
int on_error(Display* d, XErrorEvent* e) {
  if (d == g_own) return 0;
  return g_prev ? g_prev(d, e) : 0;
}
}  // namespace

bool shape_window_round(unsigned long window_id, int width, int height) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  g_own = d;
  g_prev = XSetErrorHandler(on_error);
  int ev = 0, err = 0;
  bool ok = false;
  if (XShapeQueryExtension(d, &ev, &err)) {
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
    ok = true;
  }
  XSync(d, False);
  XSetErrorHandler(g_prev);
  g_own = nullptr;
  XCloseDisplay(d);
  return ok;
}

}  // namespace platform
