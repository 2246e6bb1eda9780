#include "records/podium_text.h"

#include <algorithm>

#include "shell/constants.h"
#include "text/pytext.h"

namespace records {

PodiumGeometry podium_geometry(double left, double top, double right, double bottom) {
  PodiumGeometry g;
  g.left = left;
  g.top = top;
  g.right = right;
  g.bottom = bottom;
  g.avail_w = std::max(80.0, right - left - 24);
  return g;
}

int fit_font_size(std::size_t chars, int start, int min, double avail_w) {
  int size = start;
  while (size > min && static_cast<double>(chars) * size * 1.35 > avail_w) --size;
  return size;
}

int fit_font_size(std::string_view text, int start, int min, double avail_w) {
  return fit_font_size(text::utf8_length(text), start, min, avail_w);
}

double least_podium_height(const std::function<double(int size)>& linespace) {
  // The tip's line and the label's, both at the smallest size.
  return 2 * linespace(shell::constants().SIGNIN_LOG_TIP_MIN_FONT_SIZE);
}

PodiumTexts podium_texts(const PodiumGeometry& g, std::string_view tip, std::string_view countdown,
                         const std::function<double(int size)>& linespace) {
  const auto& c = shell::constants();
  int tip_size = tip.empty() ? 0
                             : fit_font_size(tip, c.SIGNIN_LOG_TIP_FONT_SIZE, c.SIGNIN_LOG_TIP_MIN_FONT_SIZE, g.avail_w);
  int label_size = kPodiumLabelFontSize;
  const int smallest = c.SIGNIN_LOG_TIP_MIN_FONT_SIZE;
  auto tip_line = [&] { return tip_size ? linespace(tip_size) : 0.0; };
  const double room = g.bottom - g.top;
  while (tip_line() + linespace(label_size) > room) {
    if (tip_size > smallest && tip_size >= label_size)
      --tip_size;
    else if (label_size > smallest)
      --label_size;
    else if (tip_size > smallest)
      --tip_size;
    else
      break;
  }
  const double label_line = linespace(label_size);
  const double top = g.centre_y() - (tip_line() + label_line) / 2;
  PodiumTexts out;
  out.tip = {g.centre_x(), top + tip_line() / 2, tip_size};
  out.label = {g.centre_x(), top + tip_line() + label_line / 2, label_size};
  const int countdown_size =
      fit_font_size(countdown, c.SIGNIN_LOG_COUNTDOWN_FONT_SIZE, c.SIGNIN_LOG_COUNTDOWN_MIN_FONT_SIZE, g.avail_w);
  out.countdown = {g.centre_x() + c.SIGNIN_LOG_COUNTDOWN_X_OFFSET_PX, out.label.y, std::min(countdown_size, label_size)};
  return out;
}

}  // namespace records
