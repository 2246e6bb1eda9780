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
};

// The geometry of a drawing area of width x height pixels (the screen).
RoomGeometry room_geometry(double width, double height);

// The tags of the podium's rectangle and its label "讲台" on the seat canvas.
inline constexpr const char* kPodiumTag = "podium";
inline constexpr const char* kPodiumLabelTag = "podium_label";

// The podium strip below the seats, between the side margins: from the bottom of the lowest
// seat row plus a quarter of `margin_y` down to the bottom of what the canvas shows less half of
// `margin_y`, so that all of it is seen and it covers no seat. The room is laid out for
// `width` x `height` (the screen); `visible_height` is the canvas's height as it is shown (the
// screen less the top bar and the window's frame; 1 or less: not shown yet, taken as `height`).
// A strip lower than `least_height` (what its texts need at their smallest) takes the room it
// lacks from the margin below it, then from the one above it, never reaching a seat or the
// canvas's edge; it is never higher than its top (a canvas too low to show it).
struct PodiumStrip {
  double left = 0, top = 0, right = 0, bottom = 0;
};
PodiumStrip podium_strip(double width, double height, double visible_height, double least_height = 0);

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
