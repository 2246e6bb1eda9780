#include "seatmap/seat_text.h"

#include <algorithm>
#include <vector>

#include "text/pytext.h"

namespace seatmap {

namespace {

const char* kEllipsis = "…";

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  for (;;) {
    const std::size_t nl = text.find('\n', start);
    lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) return lines;
    start = nl + 1;
  }
}

double widest(const std::vector<std::string>& lines, int size, const LineWidth& width) {
  double w = 0;
  for (const auto& l : lines) w = std::max(w, width(size, l));
  return w;
}

// The longest beginning of `line` that fits in `room` with "…" after it.
std::string cut_line(const std::string& line, int size, double room, const LineWidth& width) {
  const std::u32string chars = text::utf8_decode(line);
  std::size_t lo = 0, hi = chars.size();  // lo characters fit; more than hi do not
  while (lo < hi) {
    const std::size_t mid = (lo + hi + 1) / 2;
    if (width(size, text::utf8_encode(chars.substr(0, mid)) + kEllipsis) <= room)
      lo = mid;
    else
      hi = mid - 1;
  }
  return text::utf8_encode(chars.substr(0, lo)) + kEllipsis;
}

}  // namespace

FittedText fit_seat_text(const std::string& text, int size, int min_size, double room, const LineWidth& width) {
  const std::vector<std::string> lines = lines_of(text);
  const int smallest = std::min(size, min_size);
  FittedText out;
  out.text = text;
  for (out.size = size; out.size >= smallest; --out.size)
    if (widest(lines, out.size, width) <= room) return out;
  out.size = smallest;
  out.text.clear();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out.text += '\n';
    if (width(smallest, lines[i]) <= room) {
      out.text += lines[i];
    } else {
      out.text += cut_line(lines[i], smallest, room, width);
      out.cut = true;
    }
  }
  return out;
}

double centre_between(double centre, double height, double top, double bottom) {
  if (height >= bottom - top) return (top + bottom) / 2;
  return std::clamp(centre, top + height / 2, bottom - height / 2);
}

}  // namespace seatmap
