// Where a new window goes: over the middle of the main window, or the middle of the screen,
// and always where the teacher can reach all of it.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace tk {
class Interp;
}

namespace shell {

// A window's inner size and the position of its top left corner (of its frame, when the window
// manager gives it one).
struct WindowBox {
  int width = 0, height = 0;
  long long x = 0, y = 0;
};

// What the window manager adds around a window: border and title bar.
struct FrameExtents {
  int left = 0, right = 0, top = 0, bottom = 0;
};

// `wanted` moved onto a screen of screen_w x screen_h: a window whose frame fits is moved in
// from any edge it crosses; one larger than the screen is cut to it and placed at its top left.
WindowBox keep_on_screen(int screen_w, int screen_h, WindowBox wanted, FrameExtents frame = {});
// "WxH+X+Y"; offsets below 0 are written "+-N".
std::string geometry_text(const WindowBox& box);

// A window of width x height centred over a main window at (root_x, root_y) of root_w x root_h;
// offsets below 0 become 0.
WindowBox child_box(int root_x, int root_y, int root_w, int root_h, int width, int height);
// "WxH+X+Y" for a window of width x height centred over a main window at (root_x, root_y) of
// root_w x root_h; offsets below 0 become 0.
std::string child_geometry(int root_x, int root_y, int root_w, int root_h, int width, int height);
// "WxH+X+Y" centred on a screen of screen_w x screen_h, then kept on it.
std::string screen_geometry(int screen_w, int screen_h, int width, int height);
// The centred box itself, before it is kept on the screen.
WindowBox screen_centre(int screen_w, int screen_h, int width, int height);

// Gives toplevel `win` the box `wanted`, kept on its screen. Once the window manager has framed
// the window, its title bar and borders are taken into account. Where the screen cannot hold
// the window (or it is higher than `most_height`), its lists give way (tk::give_way) so that its
// buttons stay in view; what they cannot give is cut off the window, and its body scrolls
// (scroll bars at its right and bottom edges) so that every control stays in reach.
void place_on_screen(tk::Interp& tcl, const std::string& win, WindowBox wanted,
                     std::optional<int> most_height = std::nullopt);
// Lays `win` out again as place_on_screen last placed it: its body as it was built, then fitted
// to its screen anew (after a text in it has grown, say).
void place_again(tk::Interp& tcl, const std::string& win);
// How far the body of `win` is scrolled now (0, 0 when it does not scroll): a widget placed
// in it later goes at its own position less this.
std::pair<int, int> body_offset(const std::string& win);

}  // namespace shell
