// The bodies of a broadcast's three sending threads.
//
// - Video: one capture context for the broadcast; each cycle takes a frame from it, plans the
//   frame within its packet allowance, records the plan in the shared records, holds the frame
//   period in a loop on the measured packet rate, sends the frame and sleeps out the period.
//   Where the frames come from is a FrameSource (the screen source classes them still or
//   moving and encodes them); when frames keep failing to be captured or encoded, or the loop
//   itself fails, it asks its owner to stop the broadcast (it never stops it itself).
// - Mouse: the cursor scaled to the moving-frame picture, up to SB_MOUSE_SEND_HZ times a
//   second when it moved by 2 pixels or more, else once a second.
// - Heartbeat: the sender's counters about once a second, and a warning in the log while no
//   video frame has been completed for 5 s.
//
// The cursor comes from the thread's own PointerSource (its own connection to the display);
// when that fails, the last good position stands.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "broadcast/clock.h"
#include "broadcast/frame_emit.h"

namespace broadcast {

class BroadcastSession;

// What the capture context tells the loop when it is entered.
struct CaptureInfo {
  std::string description;   // written to the log
  bool fallback = false;     // the slower capture is in use (a console line says so)
  int screen_w = 0, screen_h = 0;
};

// A frame that could not be captured or encoded (both counted toward the failure stop).
struct CaptureFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
struct EncodeFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the loop knows when it asks for the next frame.
struct CycleRequest {
  const shell::Constants* c = nullptr;  // the broadcast's tunables
  SbState* state = nullptr;             // and its shared records
  Clock* clock = nullptr;
  double loop_start = 0;
  double cur_interval = 0;
  std::int64_t allow_dyn = 0;     // the moving frame's allowance (0 without the packet guard)
  std::int64_t dyn_quality = 80;  // dyn_q of the records
  double last_send_t = 0;         // when the last frame was encoded (0: none yet)
};

class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // Enters the capture context (on the video thread).
  virtual CaptureInfo open() = 0;
  // The next frame; nothing when a still picture is not due yet (the cycle is skipped).
  // Throws CaptureFailed or EncodeFailed; any other error ends the loop. A source that did
  // not know the screen's size on opening tells it with the first frame.
  virtual std::optional<EncodedFrame> next(const CycleRequest& request) = 0;
};

class PointerSource {
 public:
  virtual ~PointerSource() = default;
  // The cursor in primary-screen pixels, or nothing when it cannot be read now.
  virtual std::optional<std::pair<int, int>> position() = 0;
};

using FrameSourceFactory = std::function<std::unique_ptr<FrameSource>()>;
using PointerSourceFactory = std::function<std::unique_ptr<PointerSource>()>;

// _get_mouse_position: the pointer source's answer, or the last good one ((0, 0) at first).
class MousePosition {
 public:
  explicit MousePosition(const PointerSourceFactory& make);
  std::pair<int, int> get();

 private:
  std::unique_ptr<PointerSource> source_;
  std::pair<int, int> last_{0, 0};
};

// _screen_broadcast_worker. `request_stop` hands the stop to the broadcast's owner.
void _screen_broadcast_worker(BroadcastSession& s, const FrameSourceFactory& frames,
                              const PointerSourceFactory& pointer, const std::function<void()>& request_stop);
// _sb_mouse_sender_worker.
void _sb_mouse_sender_worker(BroadcastSession& s, const PointerSourceFactory& pointer);
// _sb_heartbeat_worker.
void _sb_heartbeat_worker(BroadcastSession& s);

// One heartbeat datagram's payload from the broadcast's state (tx_pps and win as measured by
// the caller).
std::string heartbeat_payload(BroadcastSession& s, double tx_pps, double win);

}  // namespace broadcast
