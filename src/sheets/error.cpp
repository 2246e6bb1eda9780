/*
 * Formats a system error code, its message and an optional path as one line.
 */
#include "sheets/error.h"

namespace sheets {

std::string os_error_text(std::error_code code, const std::string& path) {
  std::string s = "[Errno " + std::to_string(code.value()) + "] " + code.message();
  if (!path.empty()) s += ": '" + path + "'";
  return s;
}

}  // namespace sheets
