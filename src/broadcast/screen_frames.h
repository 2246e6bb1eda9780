// The teacher's primary screen as broadcast frames and the cursor over it, each on the
// calling thread's own connection to the display. Every frame goes out in the moving tier at
// the width SB_DYN_WIDTH (never wider than the screen), JPEG at the moving tier's quality and
// chroma subsampling.
#pragma once

#include <memory>

#include "broadcast/workers.h"

namespace broadcast {

std::unique_ptr<FrameSource> make_screen_frame_source();
std::unique_ptr<PointerSource> make_screen_pointer_source();

// JPEG bytes of 8-bit RGB rows with `quality` and the subsampling code (0 4:4:4, 1 4:2:2,
// 2 4:2:0); baseline, without table optimisation. Throws EncodeFailed.
std::string encode_jpeg_rgb(const unsigned char* rgb, int width, int height, int quality, int subsampling);

}  // namespace broadcast
