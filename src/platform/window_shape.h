// Shaped windows on X11: X has no see-through colour, so a window that must show only part of
// its square is cut with the X Shape extension and the desktop shows through the rest.
#pragma once

#include <cstdint>
#include <vector>

namespace platform {

// The X window that stands for `window_id` (an id as Tk's "winfo id" gives it) on the
// desktop: the ancestor that is a child of the root window (Tk's wrapper of a toplevel, or a
// window manager's frame). 0 when there is no display or the window is gone.
unsigned long desktop_window_of(unsigned long window_id);

// Cuts `window` to the pixels of a width x height mask, row after row, that are not 0.
// False when there is no display, no Shape extension or the window is gone.
bool shape_window(unsigned long window, int width, int height, const std::vector<std::uint8_t>& keep);

// Cuts `window` to an oval as a Tk canvas draws one from (x1, y1) to (x2, y2) with an outline
// of `outline_width` pixels: the filled oval with its outline.
bool shape_window_oval(unsigned long window, int x1, int y1, int x2, int y2, int outline_width);

}  // namespace platform
