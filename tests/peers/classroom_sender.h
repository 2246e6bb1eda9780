// A screen broadcast set up for the classroom network (peers/classroom_net.h): the given
// tunables and records, no log, the real socket on the broadcast port, the teacher at
// 10.9.0.1. The frame and pointer sources are the caller's to set.
#pragma once

#include "broadcast/broadcaster.h"

namespace peers {

broadcast::BroadcasterDeps classroom_sender(shell::Constants& c, broadcast::SbState& state);

}  // namespace peers
