#include "shell/toolbar_scroll.h"

namespace shell {

ScrollWay toolbar_scroll_way(int px, int py, const ScreenRect& visible, const ScreenRect& band) {
  if (px < band.x || px > band.x + band.width || py < band.y || py > band.y + band.height) return ScrollWay::Still;
  if (visible.width <= 0 || px < visible.x || px > visible.x + visible.width) return ScrollWay::Still;
  const int from_left = px - visible.x, from_right = visible.x + visible.width - px;
  if (from_left < kToolbarEdgeZone && from_left <= from_right) return ScrollWay::TowardFirst;
  if (from_right < kToolbarEdgeZone) return ScrollWay::TowardLast;
  return ScrollWay::Still;
}

}  // namespace shell
