#include "platform/image_library.h"

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>

#include <pixman.h>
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
  VipsRef() = default;
  VipsRef(const VipsRef&) = delete;
  VipsRef& operator=(const VipsRef&) = delete;
  ~VipsRef() {
    if (p) g_object_unref(p);
  }
};
}  // namespace

namespace {

struct PixmanRef {
  pixman_image_t* p = nullptr;
  explicit PixmanRef(pixman_image_t* image) : p(image) {
    if (!p) throw std::runtime_error("cannot scale the picture: out of memory");
  }
  PixmanRef(const PixmanRef&) = delete;
  PixmanRef& operator=(const PixmanRef&) = delete;
  ~PixmanRef() { pixman_image_unref(p); }
};

// One bilinear pass of 32-bit rows from w x h to exactly dw x dh. Scaled by exactly 2 it
// averages 2 x 2 blocks: every output pixel's centre falls on a corner between four source
// pixels.
void pixman_scale(const std::uint8_t* src, int w, int h, std::size_t stride, std::uint8_t* dst, int dw, int dh) {
  PixmanRef in(pixman_image_create_bits(PIXMAN_x8r8g8b8, w, h, reinterpret_cast<std::uint32_t*>(const_cast<std::uint8_t*>(src)),
                                        static_cast<int>(stride)));
  PixmanRef out(pixman_image_create_bits(PIXMAN_x8r8g8b8, dw, dh, reinterpret_cast<std::uint32_t*>(dst), dw * 4));
  pixman_transform_t t;
  pixman_transform_init_scale(&t, pixman_double_to_fixed(static_cast<double>(w) / dw),
                              pixman_double_to_fixed(static_cast<double>(h) / dh));
  if (!pixman_image_set_transform(in.p, &t) || !pixman_image_set_filter(in.p, PIXMAN_FILTER_BILINEAR, nullptr, 0))
    throw std::runtime_error("cannot scale the picture");
  pixman_image_set_repeat(in.p, PIXMAN_REPEAT_PAD);  // the edges are not darkened
  pixman_image_composite32(PIXMAN_OP_SRC, in.p, nullptr, out.p, 0, 0, 0, 0, 0, 0, dw, dh);
}

std::vector<std::uint8_t> resize_32bit_linear(const std::uint8_t* pixels, int w, int h, std::size_t stride, int dw,
                                              int dh) {
  if (stride == 0) stride = static_cast<std::size_t>(w) * 4;
  if (stride % 4) throw std::invalid_argument("cannot scale the picture: rows not 32-bit aligned");
  std::vector<std::uint8_t> half, next;
  // Bilinear sampling alone would skip source pixels beyond a factor of 2.
  while (w >= 2 * dw && h >= 2 * dh && w > 1 && h > 1) {
    const int hw = w / 2, hh = h / 2;
    next.resize(static_cast<std::size_t>(hw) * hh * 4);
    pixman_scale(pixels, hw * 2, hh * 2, stride, next.data(), hw, hh);
    half.swap(next);
    pixels = half.data();
    w = hw, h = hh;
    stride = static_cast<std::size_t>(w) * 4;
  }
  std::vector<std::uint8_t> result(static_cast<std::size_t>(dw) * dh * 4);
  pixman_scale(pixels, w, h, stride, result.data(), dw, dh);
  return result;
}

}  // namespace

std::vector<std::uint8_t> resize_pixels(const std::uint8_t* pixels, int w, int h, int bands, std::size_t stride, int dw,
                                        int dh, ResampleFilter filter) {
  if (w <= 0 || h <= 0 || dw <= 0 || dh <= 0 || bands <= 0) throw std::invalid_argument("no picture to resample");
  if (bands == 4 && filter == ResampleFilter::Linear) return resize_32bit_linear(pixels, w, h, stride, dw, dh);
  vips_ready();
  const std::size_t row = static_cast<std::size_t>(w) * bands;
  std::vector<std::uint8_t> packed;
  if (stride != 0 && stride != row) {
    packed.resize(row * h);
    for (int y = 0; y < h; ++y) std::memcpy(packed.data() + row * y, pixels + stride * y, row);
    pixels = packed.data();
  }
  // The pixels stay the caller's: the image only points at them for this call.
  VipsRef in, scaled, exact;
  in.p = vips_image_new_from_memory(pixels, row * h, w, h, bands, VIPS_FORMAT_UCHAR);
  if (!in.p) vips_failed("cannot read the picture");
  const double hs = static_cast<double>(dw) / w, vs = static_cast<double>(dh) / h;
  const VipsKernel kernel = filter == ResampleFilter::Lanczos ? VIPS_KERNEL_LANCZOS3
                            : filter == ResampleFilter::Cubic ? VIPS_KERNEL_CUBIC
                                                              : VIPS_KERNEL_LINEAR;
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
  if (len == static_cast<std::size_t>(dw) * dh * bands) result.assign(p, p + len);
  g_free(mem);
  if (result.empty()) throw std::runtime_error("cannot scale the picture: unexpected pixel format");
  return result;
}

std::vector<std::uint8_t> resize_rgb(const std::uint8_t* pixels, int w, int h, int dw, int dh, ResampleFilter filter) {
  return resize_pixels(pixels, w, h, 3, 0, dw, dh, filter);
}

GreyDifference grey_difference(const std::uint8_t* a, const std::uint8_t* b, int w, int h) {
  if (w <= 0 || h <= 0) throw std::invalid_argument("no pictures to compare");
  vips_ready();
  const std::size_t n = static_cast<std::size_t>(w) * h;
  VipsRef ia, ib, diff, absd, grey, hist;
  ia.p = vips_image_new_from_memory(a, n, w, h, 1, VIPS_FORMAT_UCHAR);
  ib.p = vips_image_new_from_memory(b, n, w, h, 1, VIPS_FORMAT_UCHAR);
  if (!ia.p || !ib.p) vips_failed("cannot read the pictures");
  if (vips_subtract(ia.p, ib.p, &diff.p, nullptr) || vips_abs(diff.p, &absd.p, nullptr))
    vips_failed("cannot take the difference");
  GreyDifference out;
  if (vips_avg(absd.p, &out.mean, nullptr)) vips_failed("cannot take the mean difference");
  // Differences run from 0 to 255, so 8 bits hold them for the histogram.
  if (vips_cast_uchar(absd.p, &grey.p, nullptr) || vips_hist_find(grey.p, &hist.p, nullptr)) {
    vips_error_clear();
    return out;
  }
  std::size_t len = 0;
  void* mem = vips_image_write_to_memory(hist.p, &len);
  if (!mem || len != 256 * sizeof(guint32) || vips_image_get_format(hist.p) != VIPS_FORMAT_UINT) {
    if (mem) g_free(mem);
    vips_error_clear();
    return out;
  }
  std::array<double, 256> bins{};
  const auto* counts = static_cast<const guint32*>(mem);
  for (int i = 0; i < 256; ++i) bins[i] = static_cast<double>(counts[i]);
  g_free(mem);
  out.histogram = bins;
  return out;
}

}  // namespace platform
