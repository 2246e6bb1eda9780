// The teacher's primary screen as broadcast frames, and the cursor over it, each on the
// calling thread's own connection to the display.
//
// The screen source is the capture half of the video loop's cycle: it grabs the primary
// monitor, picks the moving tier's width for the frame (and records it), classes the picture
// still or moving against the previous one, leaves out a still picture whose refresh period
// has not passed since the last encoded frame, and encodes the rest as JPEG: still pictures
// at up to SB_STATIC_WIDTH with the still tier's quality and subsampling, moving ones at the
// picked width with the carried quality and the moving tier's subsampling. Pictures are only
// ever scaled down, to even sides.
#pragma once

#include <functional>
#include <memory>

#include "broadcast/capture_backend.h"
#include "broadcast/workers.h"

namespace broadcast {

using GrabberFactory = std::function<Grabber()>;

// `grabber`: where pictures come from (nothing: _sb_grabber on $DISPLAY).
std::unique_ptr<FrameSource> make_screen_frame_source(GrabberFactory grabber = nullptr);
std::unique_ptr<PointerSource> make_screen_pointer_source();

// The picture size of `_encode_at` for a target width: scaled by min(1, width / screen_w),
// each side at least 2 and even.
std::pair<int, int> _sb_encode_size(int screen_w, int screen_h, double width);

}  // namespace broadcast
