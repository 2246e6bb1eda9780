/*
 * Turns seat numbers into the text ids that seats are looked up by: 5 and " +5 " both give "05".
 */
#include "seatmap/seatmap.h"

#include <cstdio>

#include "text/pytext.h"

namespace seatmap {

std::string seat_id(long long number) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%02lld", number);
  return buf;
}

std::string seat_id_of(const std::string& seat_number) {
  if (auto n = text::parse_int(seat_number)) return seat_id(static_cast<long long>(*n));
  return seat_number;
}

}  // namespace seatmap
