#include "shell/window_place.h"

#include <algorithm>

#include "text/pytext.h"

namespace shell {

WindowBox keep_on_screen(int screen_w, int screen_h, WindowBox wanted, FrameExtents frame) {
  const int room_w = std::max(1, screen_w - frame.left - frame.right);
  const int room_h = std::max(1, screen_h - frame.top - frame.bottom);
  if (wanted.width > room_w || wanted.height > room_h) {
    // Larger than the screen: cut to it and put at its top left (the body then scrolls).
    wanted.width = std::min(wanted.width, room_w);
    wanted.height = std::min(wanted.height, room_h);
    wanted.x = 0;
    wanted.y = 0;
    return wanted;
  }
  wanted.x = std::clamp<long long>(wanted.x, 0, room_w - wanted.width);
  wanted.y = std::clamp<long long>(wanted.y, 0, room_h - wanted.height);
  return wanted;
}

std::string geometry_text(const WindowBox& b) {
  return std::to_string(b.width) + "x" + std::to_string(b.height) + "+" + std::to_string(b.x) + "+" +
         std::to_string(b.y);
}

WindowBox child_box(int root_x, int root_y, int root_w, int root_h, int width, int height) {
  long long x = std::max<long long>(root_x + text::floordiv(root_w - width, 2), 0);
  long long y = std::max<long long>(root_y + text::floordiv(root_h - height, 2), 0);
  return {width, height, x, y};
}

std::string child_geometry(int root_x, int root_y, int root_w, int root_h, int width, int height) {
  return geometry_text(child_box(root_x, root_y, root_w, root_h, width, height));
}

WindowBox screen_centre(int screen_w, int screen_h, int width, int height) {
  return {width, height, text::floordiv(screen_w - width, 2), text::floordiv(screen_h - height, 2)};
}

std::string screen_geometry(int screen_w, int screen_h, int width, int height) {
  return geometry_text(keep_on_screen(screen_w, screen_h, screen_centre(screen_w, screen_h, width, height)));
}

}  // namespace shell
