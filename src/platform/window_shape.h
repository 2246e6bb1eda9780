// Round windows on X11: the window's shape is cut to a circle with the X Shape extension, so
// the corners of a square window let the desktop show through.
#pragma once

namespace platform {

// Cuts the X window `window_id` (an id as Tk's "winfo id" / "wm frame" give it) to the circle
// inscribed in width x height. False when there is no display or no Shape extension.
bool shape_window_round(unsigned long window_id, int width, int height);

}  // namespace platform
