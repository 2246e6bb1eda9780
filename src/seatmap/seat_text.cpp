#include "seatmap/seat_text.h"

#include <algorithm>
#include <cmath>
#include <numeric>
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

std::vector<StackedPlace> stack_seat_texts(const std::vector<StackedText>& texts, int min_size, double room,
                                           double top, double bottom) {
  const std::size_t n = texts.size();
  std::vector<StackedPlace> out(n);
  std::vector<double> height(n, 0);
  auto fit = [&](std::size_t i, int size) {
    out[i].fitted = fit_seat_text(texts[i].text, size, min_size, room, texts[i].width);
    height[i] = texts[i].text.empty() ? 0 : lines_of(out[i].fitted.text).size() * texts[i].line_height(out[i].fitted.size);
  };
  for (std::size_t i = 0; i < n; ++i) {
    fit(i, texts[i].size);
    out[i].centre = texts[i].centre;
  }
  // Whole pixels inside the box.
  const double lo = std::ceil(top), hi = std::max(lo, std::floor(bottom));
  auto total = [&] { return std::accumulate(height.begin(), height.end(), 0.0); };
  while (total() > hi - lo) {
    std::size_t tallest = n;
    for (std::size_t i = 0; i < n; ++i)
      if (height[i] > 0 && out[i].fitted.size > std::min(texts[i].size, min_size) &&
          (tallest == n || height[i] > height[tallest]))
        tallest = i;
    if (tallest == n) break;
    fit(tallest, out[tallest].fitted.size - 1);
  }

  // The texts that show. Each one's top less the heights above it must not fall from one text to
  // the next: the nearest such sequence to the designed tops (weighted, pooling neighbours that
  // run into each other), kept between the box's edges. Texts too high for the box are stacked
  // closer, each running into the next by the same share of its height, the last one ending at
  // the box's bottom.
  std::vector<std::size_t> shown;
  for (std::size_t i = 0; i < n; ++i)
    if (height[i] > 0) shown.push_back(i);
  if (shown.empty()) return out;
  const double all = total(), last = height[shown.back()];
  const double scale = all <= hi - lo ? 1.0 : all > last ? std::max(0.0, (hi - lo - last) / (all - last)) : 0.0;
  std::vector<double> above(shown.size(), 0), designed(shown.size());
  for (std::size_t k = 0; k < shown.size(); ++k) {
    if (k) above[k] = above[k - 1] + scale * height[shown[k - 1]];
    // Where Tk draws the text's top for its centre: the centre rounded, less half the height
    // in whole pixels.
    designed[k] = std::floor(texts[shown[k]].centre + 0.5) - std::floor(height[shown[k]] / 2);
  }
  struct Pool {
    double weight, sum;
    std::size_t count;
  };
  std::vector<Pool> pools;
  for (std::size_t k = 0; k < shown.size(); ++k) {
    const double w = std::max(texts[shown[k]].weight, 1e-9);
    pools.push_back({w, w * (designed[k] - above[k]), 1});
    while (pools.size() > 1 &&
           pools[pools.size() - 2].sum / pools[pools.size() - 2].weight > pools.back().sum / pools.back().weight) {
      Pool last = pools.back();
      pools.pop_back();
      pools.back().weight += last.weight;
      pools.back().sum += last.sum;
      pools.back().count += last.count;
    }
  }
  std::size_t k = 0;
  for (const Pool& p : pools) {
    const double z = std::clamp(p.sum / p.weight, lo, std::max(lo, hi - above.back() - last));
    for (std::size_t j = 0; j < p.count; ++j, ++k) {
      const std::size_t i = shown[k];
      const double t = std::floor(z + above[k] + 0.5);
      if (t != designed[k]) out[i].centre = t + std::floor(height[i] / 2);
    }
  }
  return out;
}

}  // namespace seatmap
