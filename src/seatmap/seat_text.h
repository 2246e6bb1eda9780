// The texts drawn inside a seat box (its number, the student's name and sign-in time, the
// homework state, the marks of marking): each keeps to the box. A text wider than the box is
// drawn in a smaller font, down to the smallest size of the podium's tip; one still too wide at
// that size is cut, with "…" where the rest would be.
#pragma once

#include <functional>
#include <string>

namespace seatmap {

// What a seat text is drawn as.
struct FittedText {
  int size = 0;       // points
  std::string text;   // the text shown: the whole text, or its lines cut with "…"
  bool cut = false;
};

// The width of `line` in the text's font at `size` points, in pixels.
using LineWidth = std::function<double(int size, const std::string& line)>;

// `text` (lines apart at '\n') at the largest size from `size` down to `min_size` at which its
// widest line takes at most `room` pixels; where none does, at the smaller of `min_size` and
// `size`, every line still wider than `room` cut to the longest beginning that fits with "…"
// after it (only "…" where not even one character does).
FittedText fit_seat_text(const std::string& text, int size, int min_size, double room, const LineWidth& width);

// The centre of a text `height` pixels high, placed at `centre` and moved, where it would
// cross `top` or `bottom`, to lie between them (centred between them where it is higher than
// they are apart).
double centre_between(double centre, double height, double top, double bottom);

}  // namespace seatmap
