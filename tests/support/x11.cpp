#include "support/x11.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstdlib>
#include <cstring>

#include <fstream>

#include "platform/screen_capture.h"
#include "platform/x_connection.h"
#include "support/subprocess.h"

namespace testsupport {

namespace {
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
  // Windows come and go while the tree is walked: an error about one is noted and dropped.
  platform::XConnection connection(display);
  Display* d = connection.display();
  if (!d) return out;
  walk(d, DefaultRootWindow(d), name, out, 0);
  XSync(d, False);
  return out;
}

bool x11_window_geometry(unsigned long window, int& x, int& y, int& w, int& h, const std::string& display) {
  platform::XConnection connection(display);
  Display* d = connection.display();
  if (!d) return false;
  XWindowAttributes a{};
  bool ok = XGetWindowAttributes(d, window, &a) != 0;
  Window child;
  if (ok) ok = XTranslateCoordinates(d, window, DefaultRootWindow(d), 0, 0, &x, &y, &child) != 0;
  w = a.width;
  h = a.height;
  XSync(d, False);
  return ok;
}

unsigned long x11_parent(unsigned long window, const std::string& display) {
  platform::XConnection connection(display);
  Display* d = connection.display();
  if (!d) return 0;
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  const bool ok = XQueryTree(d, window, &root, &parent, &kids, &n) != 0;
  if (kids) XFree(kids);
  XSync(d, False);
  return ok ? parent : 0;
}

std::string x11_utf8_property(unsigned long window, const std::string& name, const std::string& display) {
  platform::XConnection connection(display);
  Display* d = connection.display();
  std::string out;
  if (!d) return out;
  Atom prop = XInternAtom(d, name.c_str(), False), utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(d, window, prop, 0, 1024, False, utf8, &type, &format, &n, &after, &data) == Success && data) {
    out.assign(reinterpret_cast<char*>(data), n);
    XFree(data);
  }
  XSync(d, False);
  return out;
}

bool x11_request_close(unsigned long window, const std::string& display) {
  platform::XConnection connection(display);
  Display* d = connection.display();
  if (!d) return false;
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = window;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, window, False, NoEventMask, &ev);
  XSync(d, False);
  return true;
}

std::vector<std::uint32_t> x11_root_pixels(int x, int y, int w, int h, const std::string& display) {
  std::vector<std::uint32_t> out;
  platform::XConnection connection(display);
  Display* d = connection.display();
  if (!d || w <= 0 || h <= 0) return out;
  XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), AllPlanes, ZPixmap);
  XSync(d, False);
  if (!img) return out;
  const Visual* v = DefaultVisual(d, DefaultScreen(d));
  auto band = [](unsigned long px, unsigned long mask) -> std::uint32_t {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) ++shift;
    const unsigned long top = mask >> shift;
    return static_cast<std::uint32_t>(((px & mask) >> shift) * 255 / top);
  };
  out.reserve(static_cast<std::size_t>(w) * h);
  for (int j = 0; j < h; ++j)
    for (int i = 0; i < w; ++i) {
      const unsigned long px = XGetPixel(img, i, j);
      out.push_back(band(px, v->red_mask) << 16 | band(px, v->green_mask) << 8 | band(px, v->blue_mask));
    }
  XDestroyImage(img);
  return out;
}

bool save_screen_picture(const std::string& name, const std::string& display) {
  const char* folder = std::getenv("TAVREL_TEST_SHOTS");
  if (!folder || !*folder) return false;
  try {
    platform::ScreenCapture capture(display, false);
    const std::string png = platform::encode_png(capture.capture());
    std::string file = name;
    for (char& c : file)
      if (c == '/') c = '-';
    std::ofstream out(std::string(folder) + "/" + file + ".png", std::ios::binary);
    out.write(png.data(), static_cast<std::streamsize>(png.size()));
    return static_cast<bool>(out);
  } catch (const std::exception&) {
    return false;
  }
}

bool xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_process(argv).exit_code == 0;
}

ScreenPainter::ScreenPainter(const std::string& display) : connection_(display), d_(connection_.display()) {}

ScreenPainter::~ScreenPainter() = default;

namespace {
unsigned long pixel_of(Display* d, int r, int g, int b) {
  XColor c{};
  c.red = static_cast<unsigned short>(r * 257), c.green = static_cast<unsigned short>(g * 257),
  c.blue = static_cast<unsigned short>(b * 257);
  c.flags = DoRed | DoGreen | DoBlue;
  XAllocColor(d, DefaultColormap(d, DefaultScreen(d)), &c);
  return c.pixel;
}
}  // namespace

unsigned long ScreenPainter::rect(int x, int y, int w, int h, int r, int g, int b) {
  XSetWindowAttributes a{};
  a.override_redirect = True;
  a.background_pixel = pixel_of(d_, r, g, b);
  Window win = XCreateWindow(d_, DefaultRootWindow(d_), x, y, static_cast<unsigned>(w), static_cast<unsigned>(h), 0,
                             CopyFromParent, InputOutput, CopyFromParent, CWOverrideRedirect | CWBackPixel, &a);
  XMapRaised(d_, win);
  sizes_.push_back({win, {w, h}});
  XSync(d_, False);
  return win;
}

void ScreenPainter::noise(unsigned long window, std::uint32_t seed) {
  int w = 0, h = 0;
  for (auto& [win, size] : sizes_)
    if (win == window) w = size.first, h = size.second;
  if (w <= 0 || h <= 0) return;
  const int screen = DefaultScreen(d_);
  XImage* img = XCreateImage(d_, DefaultVisual(d_, screen), static_cast<unsigned>(DefaultDepth(d_, screen)), ZPixmap, 0,
                             nullptr, static_cast<unsigned>(w), static_cast<unsigned>(h), 32, 0);
  if (!img) return;
  img->data = static_cast<char*>(std::malloc(static_cast<std::size_t>(img->bytes_per_line) * h));
  // Half a colour of its own, half noise: the colour moves the picture's averages from one
  // seed to the next, the noise makes it costly to encode.
  std::uint32_t s = seed * 2654435761u + 1;
  const int base[3] = {static_cast<int>(seed * 97 % 128), static_cast<int>(seed * 53 % 128), static_cast<int>(seed * 29 % 128)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      s ^= s << 13, s ^= s >> 17, s ^= s << 5;
      const unsigned long r = base[0] + (s & 127), g = base[1] + ((s >> 8) & 127), b = base[2] + ((s >> 16) & 127);
      XPutPixel(img, x, y, (r << 16) | (g << 8) | b);
    }
  GC gc = XCreateGC(d_, window, 0, nullptr);
  XPutImage(d_, window, gc, img, 0, 0, 0, 0, static_cast<unsigned>(w), static_cast<unsigned>(h));
  XFreeGC(d_, gc);
  XDestroyImage(img);
  XSync(d_, False);
}

}  // namespace testsupport
