// The roster file: writing the roster in the file's own format, and the care taken of the
// teacher's own file before the first rewrite.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "roster/student_record.h"

namespace roster {

namespace fs = std::filesystem;

// A failed roster write. `code` is set when a file operation failed.
class RosterWriteError : public std::runtime_error {
 public:
  explicit RosterWriteError(const std::string& what, std::error_code code = {}) : std::runtime_error(what), code_(code) {}
  std::error_code code() const { return code_; }

 private:
  std::error_code code_;
};

// True for the failures that mean "the file is held by another program or access is denied".
bool is_in_use_error(std::error_code code);

// The header row of `headers` and one row per roster row; a field a row lacks is empty.
std::vector<std::vector<std::string>> roster_rows(const std::vector<std::string>& headers, const StudentInfo& rows);

// Writes the roster to `path` as ".csv" or ".xlsx" (sheet "Sheet1"), through a temporary
// sibling. A CSV write refuses a row with a field outside `headers`. Throws RosterWriteError.
void write_roster_file(const fs::path& path, const std::string& format, const std::vector<std::string>& headers,
                       const StudentInfo& rows);

// True when the file at `path` holds more than a rewrite with the columns `kept` keeps: another
// column, more than one sheet, or content that cannot be read as a table at all.
bool holds_more_than_roster(const fs::path& path, const std::vector<std::string>& kept);

// A copy of the file kept beside it before a rewrite.
struct KeptCopy {
  fs::path path;
  bool made = false;  // false: an earlier copy already held exactly this content
};

// Keeps a copy of `path` beside it as "<name>.orig", or "<name>.orig.2", ".orig.3" ... when
// that is taken; an earlier copy is never replaced, and content that one of the copies already
// holds is not copied again. Throws RosterWriteError.
KeptCopy keep_original_copy(const fs::path& path);

// "class.xls" -> "class.xlsx" (the part before the last dot, then ".xlsx").
fs::path xlsx_sibling(const fs::path& path);
// The first of "class (1).xlsx", "class (2).xlsx" ... that does not exist.
fs::path free_numbered_name(const fs::path& path);

}  // namespace roster
