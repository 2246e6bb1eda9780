/*
 * Turns a drawing size into a grid of square cells and derives from it the podium strip, the
 * default seats and the snapping lattice. All of it is plain arithmetic without shared state, so
 * equal sizes give equal results.
 */
#include "seatmap/layout.h"

#include <algorithm>
#include <cmath>

#include "text/pytext.h"

namespace seatmap {

RoomGeometry room_geometry(double width, double height) {
  RoomGeometry g;
  g.margin_x = width * 0.05;
  g.margin_y = height * 0.05;
  g.available_width = width - 2 * g.margin_x;
  g.available_height = height - 2 * g.margin_y - height * 0.1;
  // The tighter direction decides: 1920 by 1080 allows 192 across and 108 down, so the cell is 108
  // and start_x is 474.
  g.cell_size = std::min(g.available_width / kMaxCols, g.available_height / kMaxRows);
  g.start_x = (width - g.cell_size * kMaxCols) / 2;
  g.start_y = g.margin_y;
  return g;
}

PodiumStrip podium_strip(double width, double height, double visible_height, double least_height) {
  const RoomGeometry g = room_geometry(width, height);
  const double shown = visible_height > 1 ? std::min(visible_height, height) : height;
  PodiumStrip s;
  s.left = g.margin_x;
  s.right = width - g.margin_x;
  const double lowest_row_bottom = g.start_y + (kMaxRows - 1) * g.cell_size + 0.9 * g.cell_size;
  s.top = lowest_row_bottom + g.margin_y / 4;
  s.bottom = std::max(s.top, shown - g.margin_y / 2);
  if (s.bottom - s.top < least_height) {
    // The bottom moves first, because the top is then measured from its new place.
    s.bottom = std::max(s.bottom, std::min(shown - 1, s.top + least_height));
    s.top = std::min(s.top, std::max(lowest_row_bottom + 1, s.bottom - least_height));
  }
  return s;
}

std::vector<SeatSlot> default_layout() {
  std::vector<SeatSlot> out;
  for (int r = 0; r < 7; ++r) {
    // Row 1 starts at seat 49 and row 7 at seat 1.
    int base = 49 - 8 * r;
    for (int k = 0; k < 8; ++k) out.push_back({base + k, r + 1, k < 4 ? k : k + 1});
  }
  for (int i = 0; i < 4; ++i) out.push_back({57 + i, 0, i + 5});
  return out;
}

namespace {
// Floor division of two decimal numbers, computed the way the console has always computed it
// (through the remainder), so that quotients just below a whole number are not rounded up.
double float_floordiv(double a, double b) {
  // For 1.0 and 0.1 this gives 9, where flooring the plain quotient gives 10.
  double mod = std::fmod(a, b);
  double div = (a - mod) / b;
  if (mod != 0 && ((b < 0) != (mod < 0))) div -= 1.0;
  if (div == 0) return std::copysign(0.0, a / b);
  double fl = std::floor(div);
  if (div - fl > 0.5) fl += 1.0;
  return fl;
}
}  // namespace

// A start of 474 with spacing 108 gives 474 - 4 * 108 = 42.
double lattice_first(double start, double spacing) { return start - float_floordiv(start, spacing) * spacing; }

double snap_to_lattice(double v, double first, double spacing) {
  return first + text::round_half_even((v - first) / spacing) * spacing;
}

std::vector<double> lattice_lines(double first, double spacing, double limit) {
  std::vector<double> out;
  // A spacing of zero would never reach the limit; the negated test also stops NaN.
  if (!(spacing > 0)) return out;
  for (double v = first; v < limit; v += spacing) out.push_back(v);
  return out;
}

}  // namespace seatmap
