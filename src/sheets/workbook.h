// Workbooks as grids of typed cells, read from xlsx or xls files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sheets/cell.h"

namespace sheets {

// One sheet row: its 1-based number in the sheet and its cells from column A on. Trailing
// cells without a value are not kept, so rows differ in length.
struct Row {
  std::uint32_t number = 0;
  std::vector<Cell> cells;
};

// One worksheet: only the rows the file holds, in ascending row order.
struct Sheet {
  std::string name;
  std::vector<Row> rows;
  // Cells whose value the file does not hold in a form that can be read ("D2"), in row
  // order: formula cells without a usable stored result. They are among the rows as empty
  // cells.
  std::vector<std::string> unreadable_cells;
  // The highest row number that holds a cell with a value (0 for an empty sheet).
  std::uint32_t last_used_row() const;
};

struct Workbook {
  std::vector<Sheet> sheets;  // in workbook order (the order the tabs show)
  bool date1904 = false;
  const Sheet* find(const std::string& name) const;
};

// Which sheets a read loads. Every read lists every sheet name; unselected sheets come back
// with their name and no rows.
struct SheetSelect {
  enum Kind { All, First, Named } kind = All;
  std::string name;
  static SheetSelect all() { return {}; }
  static SheetSelect first() { return {First, {}}; }
  static SheetSelect named(std::string n) { return {Named, std::move(n)}; }
};

enum class WorkbookFormat { Xlsx, Xls };

// The format of a workbook file by its first bytes (a zip package or an OLE compound file);
// nothing when it is neither or cannot be read.
std::optional<WorkbookFormat> sniff_workbook(const std::filesystem::path& path);

// Reads an xlsx or xls workbook (by its content; by the extension when the content says
// nothing). Throws SheetError.
Workbook read_workbook(const std::filesystem::path& path, const SheetSelect& select = SheetSelect::all());
Workbook read_xlsx(const std::filesystem::path& path, const SheetSelect& select = SheetSelect::all());
Workbook read_xls(const std::filesystem::path& path, const SheetSelect& select = SheetSelect::all());

// The sheet names in workbook order, without reading the cells. Throws SheetError.
std::vector<std::string> sheet_names(const std::filesystem::path& path);

}  // namespace sheets
