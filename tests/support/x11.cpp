#include "support/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace testsupport {

namespace {
// Windows come and go while the tree is walked: an error about one is no reason to stop.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

std::string window_name(Display* d, Window w) {
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(d, w, net_name, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
    return out;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name) {
    out = name;
    XFree(name);
  }
  return out;
}

void walk(Display* d, Window w, const std::string& name, std::vector<unsigned long>& out, int depth) {
  if (depth > 3) return;
  if (window_name(d, w) == name) out.push_back(w);
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) {
    for (unsigned i = 0; i < n; ++i) walk(d, kids[i], name, out, depth + 1);
    if (kids) XFree(kids);
  }
}
}  // namespace

std::vector<unsigned long> x11_windows_named(const std::string& name, const std::string& display) {
  std::vector<unsigned long> out;
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return out;
  auto prev = XSetErrorHandler(ignore_errors);
  walk(d, DefaultRootWindow(d), name, out, 0);
  XSync(d, False);
  XSetErrorHandler(prev);
  XCloseDisplay(d);
  return out;
}

bool x11_window_geometry(unsigned long window, int& x, int& y, int& w, int& h, const std::string& display) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return false;
  auto prev = XSetErrorHandler(ignore_errors);
  XWindowAttributes a{};
  bool ok = XGetWindowAttributes(d, window, &a) != 0;
  Window child;
  if (ok) ok = XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
  w = a.width;
  h = a.height;
  XSync(d, False);
  XSetErrorHandler(prev);
  XCloseDisplay(d);
  return ok;
}

bool x11_request_close(unsigned long window, const std::string& display) {
  Display* d = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XFlush(d);
  XCloseDisplay(d);
  return true;
}

}  // namespace testsupport
