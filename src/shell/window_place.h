// Where a new window goes: over the middle of the main window, or the middle of the screen.
#pragma once

#include <string>

namespace shell {

// "WxH+X+Y" for a window of width x height centred over a main window at (root_x, root_y) of
// root_w x root_h; offsets below 0 become 0.
std::string child_geometry(int root_x, int root_y, int root_w, int root_h, int width, int height);
// "WxH+X+Y" centred on a screen of screen_w x screen_h; offsets may be negative ("+-101").
std::string screen_geometry(int screen_w, int screen_h, int width, int height);

}  // namespace shell
