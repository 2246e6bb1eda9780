// Where the broadcast's pictures come from: the primary monitor through MIT-SHM (the fast
// capture), or, when the display cannot share memory with us, a fallback that asks for every
// picture with a plain XGetImage. Both hand out 32-bit rows of blue, green, red and an unused
// byte, on a connection to the display of their own (one backend a broadcast, used by the
// video thread alone).
#pragma once

#include <memory>
#include <string>

#include "platform/screen_capture.h"

namespace broadcast {

class CaptureBackend {
 public:
  virtual ~CaptureBackend() = default;
  // Entering the capture context: the primary monitor (0 x 0 when it could not be read).
  virtual platform::ScreenRect enter() = 0;
  // A picture of the primary monitor, valid until the next grab. Throws on failure.
  virtual platform::BgrxView grab(const platform::ScreenRect& monitor) = 0;
};

// The word that marks the fallback's description (the fast capture's never holds it).
inline constexpr const char* kFallbackCaptureMarker = "兜底";

struct Grabber {
  std::unique_ptr<CaptureBackend> backend;
  std::string description;  // for the log
};

// _sb_grabber: the fast capture when it can be made, else the fallback. Never fails.
Grabber _sb_grabber(const std::string& display = "");

// The fallback alone (the fast capture's absence made explicit, for tests).
Grabber fallback_grabber(const std::string& display = "");

bool is_fallback_capture(const std::string& description);

}  // namespace broadcast
