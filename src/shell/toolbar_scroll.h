// Which way the toolbar's button row scrolls for a pointer position: only near the ends of the
// visible toolbar, so that a button the teacher is over stays where it is.
#pragma once

namespace shell {

// How close to an end of the visible toolbar the pointer must come to scroll the row.
constexpr int kToolbarEdgeZone = 60;
// The band above and below the buttons that still counts as the toolbar.
constexpr int kToolbarBand = 30;

// A rectangle in screen coordinates.
struct ScreenRect {
  int x = 0, y = 0, width = 0, height = 0;
};

enum class ScrollWay { Still, TowardFirst, TowardLast };

// The way for a pointer at screen position (px, py): `visible` is the toolbar on the screen
// (its width is what shows of the row), `band` the area that counts as over the toolbar (the
// button container with the band above and below). Within kToolbarEdgeZone pixels of the
// visible toolbar's left edge the row goes toward its first buttons, within as many of its
// right edge toward its last ones (the nearer edge where the toolbar is too narrow for two
// zones); anywhere else, and off the band, it stays still.
ScrollWay toolbar_scroll_way(int px, int py, const ScreenRect& visible, const ScreenRect& band);

}  // namespace shell
