#include "records/podium_text.h"

#include <algorithm>

#include "shell/constants.h"
#include "text/pytext.h"

namespace records {

PodiumGeometry podium_geometry(double width, double height) {
  PodiumGeometry g;
  g.width = width;
  g.height = height;
  g.margin_x = 0.05 * width;
  g.margin_y = 0.05 * height;
  g.podium_height = 0.1 * height;
  g.podium_y = height - g.podium_height - g.margin_y / 2;
  g.avail_w = std::max(80.0, width - 2 * g.margin_x - 24);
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

TextPlace tip_place(const PodiumGeometry& g, std::string_view text) {
  const auto& c = shell::constants();
  return {g.width / 2, g.podium_y + g.podium_height * c.SIGNIN_LOG_TIP_Y_RATIO + c.SIGNIN_LOG_TIP_Y_OFFSET_PX,
          fit_font_size(text, c.SIGNIN_LOG_TIP_FONT_SIZE, c.SIGNIN_LOG_TIP_MIN_FONT_SIZE, g.avail_w)};
}

TextPlace countdown_place(const PodiumGeometry& g, std::string_view text) {
  const auto& c = shell::constants();
  return {g.width / 2 + c.SIGNIN_LOG_COUNTDOWN_X_OFFSET_PX,
          g.podium_y + g.podium_height * c.SIGNIN_LOG_COUNTDOWN_Y_RATIO + c.SIGNIN_LOG_COUNTDOWN_Y_OFFSET_PX,
          fit_font_size(text, c.SIGNIN_LOG_COUNTDOWN_FONT_SIZE, c.SIGNIN_LOG_COUNTDOWN_MIN_FONT_SIZE, g.avail_w)};
}

}  // namespace records
