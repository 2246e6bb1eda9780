// New xlsx workbooks, written with libxlsxwriter. Text is always written as a string cell, so
// a value such as "=1+1" or "0012" stays exactly that text.
#pragma once

#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace sheets {

// A cell to write: nothing, text, or a number.
using OutCell = std::variant<std::monostate, std::string, double>;

struct OutSheet {
  std::string name = "Sheet1";
  std::vector<std::vector<OutCell>> rows;
};

// Writes a workbook with `sheets` (at least one) in this order to `path`, through a temporary
// sibling moved over the target once complete. Empty texts are written as no cell. Throws
// SheetError (kind "WriteError"; `code()` set when a file operation failed); any old file at
// `path` is then untouched.
void write_xlsx(const std::filesystem::path& path, const std::vector<OutSheet>& sheets);

// One sheet "Sheet1" of text rows.
void write_xlsx_text(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows,
                     const std::string& sheet_name = "Sheet1");

}  // namespace sheets
