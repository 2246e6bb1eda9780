// libFuzzer target for the .xls reader: any bytes either read as a workbook or fail with the
// layer's own error, never anything else; what is read holds together (the sheet list agrees
// with the names-only pass, rows ascend, no cell lies past the last column, every unreadable
// cell is an empty cell of its sheet).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sheets/error.h"
#include "sheets/xls_reader.h"

namespace {

bool listed_cell_is_empty(const sheets::Sheet& sheet, const std::string& ref) {
  std::size_t letters = 0;
  while (letters < ref.size() && ref[letters] >= 'A' && ref[letters] <= 'Z') ++letters;
  const std::uint32_t col = sheets::column_number(ref.substr(0, letters));
  const std::uint32_t row = static_cast<std::uint32_t>(std::stoul(ref.substr(letters)));
  for (const auto& r : sheet.rows)
    if (r.number == row) return col > r.cells.size() || r.cells[col - 1].is_empty();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  sheets::Workbook wb;
  try {
    wb = sheets::xls::parse(bytes, [](std::size_t, const std::string&) { return true; });
  } catch (const sheets::SheetError& e) {
    if (e.kind() != "XlsError") std::abort();
    return 0;
  }
  std::vector<std::string> names;
  try {
    names = sheets::xls::sheet_names(bytes);
  } catch (const sheets::SheetError&) {
    std::abort();  // the full read succeeded, so the names-only pass must too
  }
  if (names.size() != wb.sheets.size()) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const sheets::Sheet& sheet = wb.sheets[i];
    if (sheet.name != names[i]) std::abort();
    std::uint32_t previous = 0;
    for (const auto& row : sheet.rows) {
      if (row.number <= previous || row.number > 65536 || row.cells.empty() || row.cells.size() > 256) std::abort();
      if (row.cells.back().is_empty()) std::abort();
      previous = row.number;
      for (const auto& cell : row.cells) (void)cell.to_text();
    }
    for (const auto& ref : sheet.unreadable_cells)
      if (!listed_cell_is_empty(sheet, ref)) std::abort();
  }
  return 0;
}
