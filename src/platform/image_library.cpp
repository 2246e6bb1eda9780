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

}  // namespace platform
