// The texts drawn inside a seat box (its number, the student's name and sign-in time, the
// homework state, the marks of marking): each keeps to the box. A text wider than the box is
// drawn in a smaller font, down to the smallest size of the podium's tip; one still too wide at
// that size is cut, with "…" where the rest would be.
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// A font's line spacing at `size` points, in pixels.
using LineHeight = std::function<double(int size)>;

// One of the texts a seat shows one under the other: its number, the student's name (the name
// over "未签到" for a student not signed in), the sign-in time, the homework state.
struct StackedText {
  std::string text;
  int size = 0;        // points, as designed
  double centre = 0;   // where it was designed to be centred, vertically
  double weight = 1;   // how firmly it keeps that place where it and another would meet
  LineWidth width;
  LineHeight line_height;
};

struct StackedPlace {
  FittedText fitted;
  double centre = 0;  // vertically
};

// `texts` (given top to bottom) in a box `room` pixels wide between `top` and `bottom`. Each is
// fitted to the width as fit_seat_text fits it; where together they are higher than the box,
// the tallest one that is still above `min_size` is drawn a point smaller, then again, until
// they fit. Then each lies as near the centre it was designed for as it can without running
// into the one above or below it or out of the box (the heavier one keeps its place where two
// meet), with its top on a whole pixel; one that meets none and lies inside the box keeps its
// centre exactly. Texts that cannot be held apart even at `min_size` are drawn closer, each
// running into the next by the same share of its height, and still inside the box. An empty
// text takes no room and keeps its centre.
std::vector<StackedPlace> stack_seat_texts(const std::vector<StackedText>& texts, int min_size, double room,
                                           double top, double bottom);

}  // namespace seatmap
