// The image library (libvips), started once per process for every feature that scales or
// converts pictures.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// Starts the library on first use; throws std::runtime_error when it cannot start.
void vips_ready();
// Throws the library's last error as std::runtime_error ("<what>: <the library's text>").
[[noreturn]] void vips_failed(const char* what);

enum class ResampleFilter { Linear, Cubic, Lanczos };
// 8-bit RGB rows (3 bytes a pixel, no padding) of a w x h picture resampled to exactly
// dw x dh. Throws std::runtime_error.
std::vector<std::uint8_t> resize_rgb(const std::uint8_t* pixels, int w, int h, int dw, int dh, ResampleFilter filter);

}  // namespace platform
