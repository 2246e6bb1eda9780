#include "broadcast/ball_picture.h"

#include <stdexcept>

#include "platform/image_library.h"

namespace broadcast {

std::vector<std::uint8_t> compose_ball_picture(const std::uint8_t* rgba, int w, int h, std::size_t stride, int size) {
  if (w <= 0 || h <= 0 || size <= 0) throw std::runtime_error("empty picture");
  if (!stride) stride = static_cast<std::size_t>(w) * 4;
  const std::size_t n = static_cast<std::size_t>(size) * size;
  std::vector<std::uint8_t> icon;
  if (w == size && h == size) {
    icon.resize(n * 4);
    for (int y = 0; y < size; ++y)
      std::copy(rgba + y * stride, rgba + y * stride + static_cast<std::size_t>(size) * 4, icon.begin() + y * size * 4);
  } else {
    icon = platform::resize_pixels(rgba, w, h, 4, stride, size, size, platform::ResampleFilter::Lanczos);
  }
  static constexpr int kSquare[4] = {0, 255, 0, 0};
  std::vector<std::uint8_t> out(n * 4);
  for (std::size_t i = 0; i < n; ++i) {
    const int a = icon[i * 4 + 3];
    for (int c = 0; c < 4; ++c) {
      const int mixed = icon[i * 4 + c] * a + kSquare[c] * (255 - a);
      out[i * 4 + c] = static_cast<std::uint8_t>((mixed + 127) / 255);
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
