// The room's geometry: every seat-map drawing, adjust mode, seat adding and the snapping of
// dragged boxes lay the grid out from the screen's size in the same way, so they all meet on
// one lattice.
#pragma once

#include <vector>

#include "seatmap/seatmap.h"

namespace seatmap {

constexpr int kMaxRows = 8;
constexpr int kMaxCols = 9;

struct RoomGeometry {
  double margin_x = 0, margin_y = 0;
  double available_width = 0, available_height = 0;
  double cell_size = 0;
  double start_x = 0, start_y = 0;  // top-left corner of grid row 0, column 0
  double podium_height = 0, podium_y = 0;
};

// The geometry of a drawing area of width x height pixels (the screen).
RoomGeometry room_geometry(double width, double height);

// The 60 default seats: rows 1 to 7 from the top (seats 49..56 down to 1..8, column 4 the aisle),
// then 57 to 60 in row 0, columns 5 to 8.
std::vector<SeatSlot> default_layout();

// The smallest non-negative coordinate on the lattice through `start` with spacing `spacing`.
double lattice_first(double start, double spacing);

// `v` moved to the nearest lattice point first + n * spacing (ties to the even n).
double snap_to_lattice(double v, double first, double spacing);

// The lattice positions first, first + spacing, ... below `limit` (the lines of the grid).
std::vector<double> lattice_lines(double first, double spacing, double limit);

}  // namespace seatmap
