// printf-style formatting into a std::string, for log and console lines that are written as C
// format texts ("%.0f" rounds half to even, as the C library does).
#pragma once

#include <string>

namespace text {

std::string cformat(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace text
