// The image library (libvips), started once per process for every feature that scales or
// converts pictures.
#pragma once

namespace platform {

// Starts the library on first use; throws std::runtime_error when it cannot start.
void vips_ready();
// Throws the library's last error as std::runtime_error ("<what>: <the library's text>").
[[noreturn]] void vips_failed(const char* what);

}  // namespace platform
