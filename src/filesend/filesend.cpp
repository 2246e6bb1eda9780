#include "filesend/filesend.h"

#include <algorithm>
#include <cstdio>

#include "text/pytext.h"

namespace filesend {

std::string send_mark_seat_id(const std::string& seat_number) {
  std::string s = text::strip(seat_number);
  if (auto n = text::parse_int(s)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(*n));
    return buf;
  }
  auto cps = text::utf8_decode(s);
  if (cps.size() > 2) return text::utf8_encode(std::u32string_view(cps).substr(cps.size() - 2));
  return s;
}

int send_mark_radius(double cell_size) { return std::max(3, static_cast<int>(0.05 * cell_size)); }

}  // namespace filesend
