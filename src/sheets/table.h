// Tables: named columns over rows of text cells, as the roster and the readers of seat and
// class files use them. A cell is text or missing (an empty cell of the file).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/workbook.h"

namespace sheets {

using TextCell = std::optional<std::string>;
using TextRow = std::vector<TextCell>;

struct Table {
  std::vector<std::string> columns;
  std::vector<TextRow> rows;  // every row has columns.size() cells
  // The sheet's cells whose value could not be read ("D2"); they are missing cells here.
  std::vector<std::string> unreadable_cells;

  std::optional<std::size_t> column_index(std::string_view name) const;
  // The cell's text, or the empty text when it is missing.
  std::string text(std::size_t row, std::size_t column) const;
};

// Column names from header texts, each unique: an empty or missing header at position i gives
// "Unnamed: i"; a repeated one gets ".1", ".2" ... ("姓名", "姓名.1").
std::vector<std::string> unique_column_names(const TextRow& header);

// A table from records whose first non-blank record is the header row. Empty texts become
// missing cells, short rows are filled with missing cells, rows whose cells are all missing are
// skipped. Records longer than the header widen the table with "Unnamed: i" columns.
Table table_from_records(std::vector<TextRow> records);

// A sheet as a table: the first row that holds a value is the header, each cell's text form is
// its text, cells without a value (and empty texts) are missing.
Table table_from_sheet(const Sheet& sheet);

}  // namespace sheets
