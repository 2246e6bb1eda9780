#include "broadcast/ball_picture.h"

#include <algorithm>
#include <stdexcept>

#include "platform/image_library.h"

namespace broadcast {

std::vector<std::uint8_t> compose_ball_picture(const std::uint8_t* rgba, int w, int h, std::size_t stride, int size) {
  if (w <= 0 || h <= 0 || size <= 0) throw std::runtime_error("empty picture");
  if (!stride) stride = static_cast<std::size_t>(w) * 4;
  const std::size_t n = static_cast<std::size_t>(size) * size;
  // The icon at the ball's size, its colour not multiplied by its alpha.
  std::vector<std::uint8_t> icon;
  if (w == size && h == size) {
    icon.resize(n * 4);
    for (int y = 0; y < size; ++y)
      std::copy(rgba + y * stride, rgba + y * stride + static_cast<std::size_t>(size) * 4, icon.begin() + y * size * 4);
  } else {
    std::vector<std::uint8_t> premultiplied(static_cast<std::size_t>(w) * h * 4);
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const std::uint8_t* p = rgba + y * stride + static_cast<std::size_t>(x) * 4;
        std::uint8_t* q = premultiplied.data() + (static_cast<std::size_t>(y) * w + x) * 4;
        for (int c = 0; c < 3; ++c) q[c] = static_cast<std::uint8_t>((p[c] * p[3] + 127) / 255);
        q[3] = p[3];
      }
    icon = platform::resize_pixels(premultiplied.data(), w, h, 4, 0, size, size, platform::ResampleFilter::Lanczos);
    for (std::size_t i = 0; i < n; ++i) {
      std::uint8_t* p = icon.data() + i * 4;
      for (int c = 0; c < 3; ++c)
        p[c] = p[3] ? static_cast<std::uint8_t>(std::min(255, (p[c] * 255 + p[3] / 2) / p[3])) : 0;
    }
  }
  static constexpr std::uint8_t kSquare[4] = {0, 255, 0, 0};
  std::vector<std::uint8_t> out(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const std::uint8_t* p = icon.data() + i * 4;
    std::uint8_t* q = out.data() + i * 4;
    const int a = p[3];
    if ((a * a + 127) / 255 == 0) {
      std::copy(kSquare, kSquare + 4, q);
    } else {
      std::copy(p, p + 3, q);
      q[3] = 255;
    }
  }
  return out;
}

std::vector<std::uint8_t> opaque_pixels(const std::vector<std::uint8_t>& rgba, int w, int h) {
  const std::size_t n = static_cast<std::size_t>(w > 0 ? w : 0) * static_cast<std::size_t>(h > 0 ? h : 0);
  std::vector<std::uint8_t> keep(n);
  for (std::size_t i = 0; i < n && i * 4 + 3 < rgba.size(); ++i) keep[i] = rgba[i * 4 + 3] != 0;
  return keep;
}

}  // namespace broadcast
