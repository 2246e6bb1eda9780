// Where the snapshot tip and the countdown stand over the podium the seat map draws at the
// bottom of the room, and how small their font gets so that a long text still fits.
#pragma once

#include <cstddef>
#include <string_view>

namespace records {

struct PodiumGeometry {
  double width = 0, height = 0;
  double margin_x = 0, margin_y = 0;
  double podium_height = 0;
  double podium_y = 0;  // the podium rectangle's top edge
  double avail_w = 0;   // the width a text may take
};
PodiumGeometry podium_geometry(double width, double height);

// The largest size from `start` down to `min` at which `chars` characters fit in `avail_w`
// (an estimate of 1.35 pixels per point per character).
int fit_font_size(std::size_t chars, int start, int min, double avail_w);
// The same for a text, counted in characters (code points).
int fit_font_size(std::string_view text, int start, int min, double avail_w);

struct TextPlace {
  double x = 0, y = 0;
  int font_size = 0;
};
// The tip: centred, a quarter of the way down the podium and 10 pixels higher.
TextPlace tip_place(const PodiumGeometry& g, std::string_view text);
// The countdown: its left end just right of the centre, on the line of the podium's label.
TextPlace countdown_place(const PodiumGeometry& g, std::string_view text);

}  // namespace records
