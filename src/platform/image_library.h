// The image library (libvips), started once per process for every feature that scales or
// converts pictures.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace platform {

// Starts the library on first use; throws std::runtime_error when it cannot start.
void vips_ready();
// Throws the library's last error as std::runtime_error ("<what>: <the library's text>").
[[noreturn]] void vips_failed(const char* what);

// The library's kernels of those names, except that Linear on 32-bit pictures goes through
// pixman, the X server's own pixel library, which is many times faster: halved by 2 x 2
// boxes (each pixel the mean of the four it covers) while more than twice too large, then
// sampled bilinearly.
enum class ResampleFilter { Linear, Cubic, Lanczos };

// A w x h picture of `bands` 8-bit bands a pixel, rows `stride` bytes apart (0: no gap),
// resampled to exactly dw x dh, rows without gaps. Throws std::runtime_error.
std::vector<std::uint8_t> resize_pixels(const std::uint8_t* pixels, int w, int h, int bands, std::size_t stride, int dw,
                                        int dh, ResampleFilter filter);
// The same for 8-bit RGB rows without gaps.
std::vector<std::uint8_t> resize_rgb(const std::uint8_t* pixels, int w, int h, int dw, int dh, ResampleFilter filter);

// The per-pixel absolute difference of two 8-bit grey pictures of one size w x h: its mean,
// and its 256-bin histogram (nothing when the library could not make it). Throws
// std::runtime_error when there is no difference to measure.
struct GreyDifference {
  double mean = 0;
  std::optional<std::array<double, 256>> histogram;
};
GreyDifference grey_difference(const std::uint8_t* a, const std::uint8_t* b, int w, int h);

}  // namespace platform
