#include "platform/image_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include <vips/vips.h>

namespace platform {

void vips_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("tavrel")) throw std::runtime_error("image library failed to start");
  });
}

void vips_failed(const char* what) {
  std::string msg = vips_error_buffer();
  vips_error_clear();
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == ' ')) msg.pop_back();
  throw std::runtime_error(msg.empty() ? std::string(what) : std::string(what) + ": " + msg);
}

namespace {
struct VipsRef {
  VipsImage* p = nullptr;
  ~VipsRef() {
    if (p) g_object_unref(p);
  }
};
}  // namespace

std::vector<std::uint8_t> resize_rgb(const std::uint8_t* pixels, int w, int h, int dw, int dh, ResampleFilter filter) {
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0) throw std::invalid_argument("no picture to resample");
  vips_ready();
  // The pixels stay the caller's: the image only points at them for this call.
  VipsRef in, scaled, exact;
  in.p = vips_image_new_from_memory(pixels, static_cast<std::size_t>(w) * h * 3, w, h, 3, VIPS_FORMAT_UCHAR);
  if (!in.p) vips_failed("cannot read the picture");
  const VipsKernel kernel = filter == ResampleFilter::Lanczos ? VIPS_KERNEL_LANCZOS3
                            : filter == ResampleFilter::Cubic ? VIPS_KERNEL_CUBIC
                                                              : VIPS_KERNEL_LINEAR;
  const double hs = static_cast<double>(dw) / w, vs = static_cast<double>(dh) / h;
  if (vips_resize(in.p, &scaled.p, hs, "vscale", vs, "kernel", kernel, nullptr)) vips_failed("cannot scale the picture");
  VipsImage* out = scaled.p;
  // The library rounds the output size its own way: trim or pad to exactly dw x dh.
  if (vips_image_get_width(out) != dw || vips_image_get_height(out) != dh) {
    if (vips_gravity(out, &exact.p, VIPS_COMPASS_DIRECTION_CENTRE, dw, dh, "extend", VIPS_EXTEND_COPY, nullptr))
      vips_failed("cannot scale the picture");
    out = exact.p;
  }
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(out, &len);
  if (!mem) vips_failed("cannot scale the picture");
  std::vector<std::uint8_t> result;
  const auto* p = static_cast<const std::uint8_t*>(mem);
  if (len == static_cast<std::size_t>(dw) * dh * 3) result.assign(p, p + len);
  g_free(mem);
  if (result.empty()) throw std::runtime_error("cannot scale the picture: unexpected pixel format");
  return result;
}

}  // namespace platform
