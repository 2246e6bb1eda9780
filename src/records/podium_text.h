// Where the podium's label "讲台", the snapshot tip and the countdown stand in the podium strip
// the seat map draws below the seats, and how small their fonts get so that they fit it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace records {

// The strip (canvas pixels) and the width a text may take in it.
struct PodiumGeometry {
  double left = 0, top = 0, right = 0, bottom = 0;
  double avail_w = 0;
  double centre_x() const { return (left + right) / 2; }
  double centre_y() const { return (top + bottom) / 2; }
};
PodiumGeometry podium_geometry(double left, double top, double right, double bottom);

// The largest size from `start` down to `min` at which `chars` characters fit in `avail_w`
// (an estimate of 1.35 pixels per point per character).
int fit_font_size(std::size_t chars, int start, int min, double avail_w);
// The same for a text, counted in characters (code points).
int fit_font_size(std::string_view text, int start, int min, double avail_w);

struct TextPlace {
  double x = 0, y = 0;  // the label and the tip: their centre; the countdown: its left end
  int font_size = 0;
};
struct PodiumTexts {
  TextPlace label, tip, countdown;
};

// The label's font size where the strip has room for it.
constexpr int kPodiumLabelFontSize = 16;

// The height the three texts need at their smallest sizes: the room a podium strip keeps.
double least_podium_height(const std::function<double(int size)>& linespace);

// The places of the three texts ("TkDefaultFont" bold; `linespace` gives the line height of a
// size). The label's line holds the label, centred, and the countdown, starting just right of
// the centre; the tip, when there is one, has a line of its own above it, centred; the lines
// stand together in the middle of the strip. The tip and the countdown shrink to the strip's
// width as far as their smallest sizes; where the lines are higher than the strip, the larger
// of the tip and the label shrinks first, neither below the tip's smallest size.
PodiumTexts podium_texts(const PodiumGeometry& g, std::string_view tip, std::string_view countdown,
                         const std::function<double(int size)>& linespace);

}  // namespace records
