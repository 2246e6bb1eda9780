#include <gtest/gtest.h>

#include "shell/toolbar_scroll.h"

using shell::ScreenRect;
using shell::ScrollWay;

TEST(ToolbarScrollWay, OnlyTheZonesAtTheEndsOfTheVisibleToolbarScroll) {
  // A toolbar from x 700 to 1356 on the screen, its buttons from y 10 to 50, the band 30 px
  // above and below them.
  const ScreenRect visible{700, 10, 656, 40}, band{700, -20, 656, 100};
  struct {
    int x, y;
    ScrollWay way;
  } rows[] = {
      {700, 30, ScrollWay::TowardFirst},  {759, 30, ScrollWay::TowardFirst}, {760, 30, ScrollWay::Still},
      {1028, 30, ScrollWay::Still},       {1296, 30, ScrollWay::Still},      {1297, 30, ScrollWay::TowardLast},
      {1356, 30, ScrollWay::TowardLast},  {699, 30, ScrollWay::Still},       {1357, 30, ScrollWay::Still},
      // The band above and below counts, beyond it nothing scrolls.
      {710, -20, ScrollWay::TowardFirst}, {1350, 80, ScrollWay::TowardLast}, {710, -21, ScrollWay::Still},
      {1350, 81, ScrollWay::Still},
  };
  for (const auto& r : rows)
    EXPECT_EQ(shell::toolbar_scroll_way(r.x, r.y, visible, band), r.way) << r.x << "," << r.y;
  // A toolbar too narrow for two zones: the nearer end.
  const ScreenRect narrow{0, 0, 100, 40}, narrow_band{0, -30, 100, 100};
  EXPECT_EQ(shell::toolbar_scroll_way(49, 10, narrow, narrow_band), ScrollWay::TowardFirst);
  EXPECT_EQ(shell::toolbar_scroll_way(51, 10, narrow, narrow_band), ScrollWay::TowardLast);
  EXPECT_EQ(shell::toolbar_scroll_way(10, 10, {0, 0, 0, 40}, narrow_band), ScrollWay::Still);
}
