// The one failure type of the spreadsheet layer.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace sheets {

// `kind` names what went wrong in a word ("OSError", "BadZipFile", "InvalidWorkbook",
// "XlsError", "CsvError", "DecodeError", "WriteError"); `code` carries the system error when a
// file operation failed (open, create, rename), so callers can tell "access denied" apart.
class SheetError : public std::runtime_error {
 public:
  SheetError(std::string kind, const std::string& message, std::error_code code = {})
      : std::runtime_error(message), kind_(std::move(kind)), code_(code) {}
  const std::string& kind() const { return kind_; }
  std::error_code code() const { return code_; }

 private:
  std::string kind_;
  std::error_code code_;
};

// "[Errno 13] Permission denied: 'path'", the form a file failure is reported in.
std::string os_error_text(std::error_code code, const std::string& path);

}  // namespace sheets
