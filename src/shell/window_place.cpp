#include "shell/window_place.h"

#include <algorithm>

#include "text/pytext.h"

namespace shell {

namespace {
std::string geometry(int w, int h, long long x, long long y) {
  return std::to_string(w) + "x" + std::to_string(h) + "+" + std::to_string(x) + "+" + std::to_string(y);
}
}  // namespace

std::string child_geometry(int root_x, int root_y, int root_w, int root_h, int width, int height) {
  long long x = std::max<long long>(root_x + text::floordiv(root_w - width, 2), 0);
  long long y = std::max<long long>(root_y + text::floordiv(root_h - height, 2), 0);
  return geometry(width, height, x, y);
}

std::string screen_geometry(int screen_w, int screen_h, int width, int height) {
  return geometry(width, height, text::floordiv(screen_w - width, 2), text::floordiv(screen_h - height, 2));
}

}  // namespace shell
