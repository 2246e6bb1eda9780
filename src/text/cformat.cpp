/*
 * Measures the formatted length first, then formats again into a string of that size; a failed or
 * empty result gives an empty string.
 */
#include "text/cformat.h"

#include <cstdarg>
#include <cstdio>

namespace text {

std::string cformat(const char* format, ...) {
  va_list ap, again;
  va_start(ap, format);
  va_copy(again, ap);
  int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    // One extra byte for the terminator that `vsnprintf` writes, trimmed off below.
    out.resize(static_cast<std::size_t>(n) + 1);
    std::vsnprintf(out.data(), out.size(), format, again);
    out.resize(static_cast<std::size_t>(n));
  }
  va_end(again);
  return out;
}

}  // namespace text
