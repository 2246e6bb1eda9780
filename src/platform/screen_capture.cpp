#include "platform/screen_capture.h"

#include "platform/x_connection.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xrandr.h>
#include <png.h>
#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <optional>

namespace platform {

namespace {

int shift_of(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    ++s;
  }
  return s;
}
int bits_of(unsigned long mask) {
  int n = 0;
  for (; mask; mask >>= 1) n += static_cast<int>(mask & 1);
  return n;
}

std::uint8_t channel(unsigned long pixel, unsigned long mask, int shift, int bits) {
  if (!mask) return 0;
  unsigned long v = (pixel & mask) >> shift;
  if (bits == 8) return static_cast<std::uint8_t>(v);
  unsigned long max = (1ul << bits) - 1;
  return static_cast<std::uint8_t>((v * 255 + max / 2) / max);
}

ScreenImage convert(XImage* img, PixelFormat format) {
  ScreenImage out;
  out.width = img->width;
  out.height = img->height;
  out.format = format;
  const int bpp = out.bytes_per_pixel();
  out.pixels.resize(static_cast<std::size_t>(out.width) * out.height * bpp);
  const int rs = shift_of(img->red_mask), gs = shift_of(img->green_mask), bs = shift_of(img->blue_mask);
  const int rb = bits_of(img->red_mask), gb = bits_of(img->green_mask), bb = bits_of(img->blue_mask);
  const bool fast = img->bits_per_pixel == 32 && img->byte_order == LSBFirst && rb == 8 && gb == 8 && bb == 8;
  for (int y = 0; y < out.height; ++y) {
    std::uint8_t* dst = out.pixels.data() + static_cast<std::size_t>(y) * out.width * bpp;
    const auto* row = reinterpret_cast<const std::uint8_t*>(img->data) + static_cast<std::size_t>(y) * img->bytes_per_line;
    for (int x = 0; x < out.width; ++x, dst += bpp) {
      std::uint8_t r, g, b;
      if (fast) {
        std::uint32_t px;
        std::memcpy(&px, row + 4 * x, 4);
        r = static_cast<std::uint8_t>(px >> rs);
        g = static_cast<std::uint8_t>(px >> gs);
        b = static_cast<std::uint8_t>(px >> bs);
      } else {
        unsigned long px = XGetPixel(img, x, y);
        r = channel(px, img->red_mask, rs, rb);
        g = channel(px, img->green_mask, gs, gb);
        b = channel(px, img->blue_mask, bs, bb);
      }
      if (format == PixelFormat::Rgb) {
        dst[0] = r, dst[1] = g, dst[2] = b;
      } else {
        dst[0] = b, dst[1] = g, dst[2] = r, dst[3] = 0;
      }
    }
  }
  return out;
}

ScreenRect clip(const ScreenRect& r, const ScreenRect& root) {
  int x1 = std::max(r.x, root.x), y1 = std::max(r.y, root.y);
  int x2 = std::min(r.x + r.width, root.x + root.width), y2 = std::min(r.y + r.height, root.y + root.height);
  if (x2 <= x1 || y2 <= y1) return {};
  return {x1, y1, x2 - x1, y2 - y1};
}

}  // namespace

ScreenRect choose_primary_area(const std::vector<OutputArea>& outputs, const ScreenRect& root) {
  for (auto& o : outputs)
    if (o.primary)
      if (ScreenRect r = clip(o.rect, root); r.width > 0) return r;
  for (auto& o : outputs)
    if (o.rect.x == 0 && o.rect.y == 0)
      if (ScreenRect r = clip(o.rect, root); r.width > 0) return r;
  return root;
}

namespace {

// The server's pixels are already blue, green, red, unused byte in memory.
bool is_bgrx(const XImage* img) {
  return img->bits_per_pixel == 32 && img->byte_order == LSBFirst && img->red_mask == 0xff0000 &&
         img->green_mask == 0xff00 && img->blue_mask == 0xff;
}

// One shared-memory image, attached to the server for as long as it lives.
struct ShmImage {
  XImage* img = nullptr;
  XShmSegmentInfo shm{};
  Display* display = nullptr;
  bool attached = false;
  ~ShmImage() {
    if (attached) {
      XShmDetach(display, &shm);
      XSync(display, False);
    }
    if (shm.shmaddr && shm.shmaddr != reinterpret_cast<char*>(-1)) shmdt(shm.shmaddr);
    if (img) {
      img->data = nullptr;
      XDestroyImage(img);
    }
  }
};

}  // namespace

struct ScreenCapture::Impl {
  XConnection connection;
  Display* display() const { return connection.display(); }
  bool use_shm = true;
  std::optional<bool> shm_ok;  // known once a segment was (or could not be) attached
  std::unique_ptr<ShmImage> shm_img;
  XImage* plain_img = nullptr;  // the last XGetImage picture, until the next grab
  std::vector<std::uint8_t> converted;
  std::optional<ScreenRect> pointer_origin;  // the primary monitor, for pointer positions

  Impl(const std::string& name, bool shm) : connection(name), use_shm(shm) {}
  // The shared segment is detached while the connection is still open (members go in reverse).
  ~Impl() { drop_plain(); }
  void drop_plain() {
    if (plain_img) XDestroyImage(plain_img);
    plain_img = nullptr;
  }

  // A shared-memory image of w x h attached to the server; null when the server cannot
  // attach one (then shared memory is not tried again on this connection).
  ShmImage* shm_image(int w, int h) {
    if (!use_shm || shm_ok == false) return nullptr;
    if (shm_img && shm_img->img->width == w && shm_img->img->height == h) return shm_img.get();
    shm_img.reset();
    Display* d = display();
    int screen = DefaultScreen(d);
    bool has_shm;
    {
      auto lock = x_setup_lock();
      has_shm = XShmQueryExtension(d);
    }
    if (!has_shm) {
      shm_ok = false;
      return nullptr;
    }
    auto s = std::make_unique<ShmImage>();
    s->display = d;
    s->img = XShmCreateImage(d, DefaultVisual(d, screen), static_cast<unsigned>(DefaultDepth(d, screen)), ZPixmap,
                             nullptr, &s->shm, static_cast<unsigned>(w), static_cast<unsigned>(h));
    if (!s->img) {
      shm_ok = false;
      return nullptr;
    }
    s->shm.shmaddr = nullptr;
    s->shm.shmid = shmget(IPC_PRIVATE, static_cast<std::size_t>(s->img->bytes_per_line) * s->img->height, IPC_CREAT | 0600);
    if (s->shm.shmid < 0) {
      shm_ok = false;
      return nullptr;
    }
    void* addr = shmat(s->shm.shmid, nullptr, 0);
    if (addr == reinterpret_cast<void*>(-1)) {
      shmctl(s->shm.shmid, IPC_RMID, nullptr);
      shm_ok = false;
      return nullptr;
    }
    s->shm.shmaddr = s->img->data = static_cast<char*>(addr);
    s->shm.readOnly = False;
    take_x_error(d);
    bool attached = XShmAttach(d, &s->shm);
    XSync(d, False);
    shmctl(s->shm.shmid, IPC_RMID, nullptr);  // freed once both sides have let go
    std::string err = take_x_error(d);
    if (!attached || !err.empty()) {
      // A server that cannot share memory with us (another host, another IPC namespace):
      // plain requests still work.
      shm_ok = false;
      return nullptr;
    }
    s->attached = true;
    shm_ok = true;
    shm_img = std::move(s);
    return shm_img.get();
  }

  // The server's picture of `area`, held here until the next grab.
  XImage* grab(const ScreenRect& area, bool* through_shm) {
    Display* d = display();
    if (area.width <= 0 || area.height <= 0) throw CaptureError("nothing to capture: empty screen area");
    Window root = DefaultRootWindow(d);
    drop_plain();
    take_x_error(d);
    if (ShmImage* s = shm_image(area.width, area.height)) {
      if (XShmGetImage(d, root, s->img, area.x, area.y, AllPlanes) && take_x_error(d).empty()) {
        *through_shm = true;
        return s->img;
      }
      take_x_error(d);
    }
    XImage* img = XGetImage(d, root, area.x, area.y, static_cast<unsigned>(area.width),
                            static_cast<unsigned>(area.height), AllPlanes, ZPixmap);
    XSync(d, False);
    std::string err = take_x_error(d);
    if (!img || !err.empty()) {
      if (img) XDestroyImage(img);
      throw CaptureError("cannot capture the screen: " + (err.empty() ? std::string("no image from the X server") : err));
    }
    plain_img = img;
    *through_shm = false;
    return img;
  }
};

ScreenCapture::ScreenCapture(const std::string& display_name, bool use_shm) {
  auto impl = std::make_unique<Impl>(display_name, use_shm);
  if (!impl->connection) {
    const char* env = std::getenv("DISPLAY");
    throw CaptureError("cannot open the display " +
                       (display_name.empty() ? std::string(env && *env ? env : "(no $DISPLAY)") : display_name));
  }
  impl_ = impl.release();
}

ScreenCapture::~ScreenCapture() { delete impl_; }

ScreenRect ScreenCapture::primary_area() {
  Display* d = impl_->display();
  Window root = DefaultRootWindow(d);
  XWindowAttributes wa{};
  if (!XGetWindowAttributes(d, root, &wa)) throw CaptureError("cannot read the root window: " + take_x_error(d));
  ScreenRect whole{0, 0, wa.width, wa.height};
  std::vector<OutputArea> outputs;
  int ev = 0, er = 0;
  bool has_randr;
  {
    auto lock = x_setup_lock();
    has_randr = XRRQueryExtension(d, &ev, &er);
  }
  if (has_randr) {
    if (XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root)) {
      RROutput primary = XRRGetOutputPrimary(d, root);
      for (int i = 0; i < res->noutput; ++i) {
        XRROutputInfo* info = XRRGetOutputInfo(d, res, res->outputs[i]);
        if (!info) continue;
        if (info->connection == RR_Connected && info->crtc) {
          if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(d, res, info->crtc)) {
            if (crtc->width > 0 && crtc->height > 0)
              outputs.push_back({{crtc->x, crtc->y, static_cast<int>(crtc->width), static_cast<int>(crtc->height)},
                                 res->outputs[i] == primary});
            XRRFreeCrtcInfo(crtc);
          }
        }
        XRRFreeOutputInfo(info);
      }
      XRRFreeScreenResources(res);
    }
  }
  XSync(d, False);
  take_x_error(d);  // a RandR failure only means the whole root window is taken
  return choose_primary_area(outputs, whole);
}

std::optional<std::pair<int, int>> ScreenCapture::pointer_position() {
  Display* d = impl_->display();
  if (!impl_->pointer_origin) impl_->pointer_origin = primary_area();
  Window root_return = 0, child_return = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  take_x_error(d);
  Bool same_screen = XQueryPointer(d, DefaultRootWindow(d), &root_return, &child_return, &root_x, &root_y, &win_x,
                                   &win_y, &mask);
  if (std::string err = take_x_error(d); !err.empty()) throw CaptureError("cannot read the pointer: " + err);
  if (!same_screen) return std::nullopt;
  return std::make_pair(root_x - impl_->pointer_origin->x, root_y - impl_->pointer_origin->y);
}

ScreenImage ScreenCapture::capture(PixelFormat format) { return capture_area(primary_area(), format); }

ScreenImage ScreenCapture::capture_area(const ScreenRect& area, PixelFormat format) {
  bool shm = false;
  XImage* img = impl_->grab(area, &shm);
  ScreenImage out = convert(img, format);
  used_shm_ = used_shm_ || shm;
  impl_->drop_plain();
  return out;
}

BgrxView ScreenCapture::grab_bgrx(const ScreenRect& area) {
  bool shm = false;
  XImage* img = impl_->grab(area, &shm);
  used_shm_ = used_shm_ || shm;
  if (is_bgrx(img))
    return {img->width, img->height, static_cast<std::size_t>(img->bytes_per_line),
            reinterpret_cast<const std::uint8_t*>(img->data)};
  ScreenImage out = convert(img, PixelFormat::Bgrx);
  impl_->drop_plain();
  impl_->converted = std::move(out.pixels);
  return {out.width, out.height, static_cast<std::size_t>(out.width) * 4, impl_->converted.data()};
}

bool ScreenCapture::shm_usable() {
  if (!impl_->shm_ok) impl_->shm_image(16, 16);
  return impl_->shm_ok.value_or(false);
}

std::string encode_png(const ScreenImage& image) {
  if (image.width <= 0 || image.height <= 0) throw CaptureError("cannot encode an empty image");
  const std::uint8_t* rgb = image.pixels.data();
  std::vector<std::uint8_t> packed;
  if (image.format != PixelFormat::Rgb) {
    packed.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    for (std::size_t i = 0, n = packed.size() / 3; i < n; ++i) {
      packed[3 * i] = image.pixels[4 * i + 2];
      packed[3 * i + 1] = image.pixels[4 * i + 1];
      packed[3 * i + 2] = image.pixels[4 * i];
    }
    rgb = packed.data();
  }
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = static_cast<png_uint_32>(image.width);
  pi.height = static_cast<png_uint_32>(image.height);
  pi.format = PNG_FORMAT_RGB;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, rgb, 0, nullptr)) {
    std::string why = pi.message;
    png_image_free(&pi);
    throw CaptureError("cannot encode the PNG image: " + why);
  }
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, rgb, 0, nullptr)) {
    std::string why = pi.message;
    png_image_free(&pi);
    throw CaptureError("cannot encode the PNG image: " + why);
  }
  out.resize(size);
  return out;
}

}  // namespace platform
