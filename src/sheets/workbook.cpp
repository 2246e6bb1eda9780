/*
 * Picks a reader by the file's leading bytes, or by its extension when those decide nothing, and
 * loads the selected sheets into a workbook. Both readers share one selection test, applied to
 * each sheet's index and name, and list the unselected sheets without rows. Only after loading is
 * the selection checked against the result, so a missing sheet is reported once all names are
 * known.
 */
#include "sheets/workbook.h"

#include <cstring>
#include <fstream>

#include "platform/files.h"
#include "sheets/error.h"
#include "sheets/xls_reader.h"
#include "sheets/xlsx_package.h"
#include "text/pytext.h"

namespace sheets {

// Rows ascend by number, so the first hit from the back is the highest.
std::uint32_t Sheet::last_used_row() const {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    for (const Cell& c : it->cells)
      if (!c.is_empty()) return it->number;
  return 0;
}

// The pointer refers into `sheets` and is invalid once that vector reallocates; of equal names the
// first is found.
const Sheet* Workbook::find(const std::string& name) const {
  for (const Sheet& s : sheets)
    if (s.name == name) return &s;
  return nullptr;
}

namespace {

bool selected(const SheetSelect& sel, std::size_t index, const std::string& name) {
  switch (sel.kind) {
    case SheetSelect::All: return true;
    case SheetSelect::First: return index == 0;
    case SheetSelect::Named: return name == sel.name;
  }
  return false;
}

void check_selection(const SheetSelect& sel, const Workbook& wb) {
  if (sel.kind == SheetSelect::Named && !wb.find(sel.name))
    throw SheetError("KeyError", "Worksheet named '" + sel.name + "' not found");
  if (sel.kind == SheetSelect::First && wb.sheets.empty()) throw SheetError("InvalidWorkbook", "the workbook has no worksheet");
}

std::string ext_lower(const std::filesystem::path& p) { return text::ascii_lower(p.extension().string()); }

// The bytes of an .xls file, which is read whole.
std::string xls_bytes(const std::filesystem::path& path) {
  std::error_code ec;
  auto bytes = platform::read_file(path, &ec);
  if (!bytes) throw SheetError("OSError", os_error_text(ec, path.string()), ec);
  return std::move(*bytes);
}

}  // namespace

std::optional<WorkbookFormat> sniff_workbook(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
  // A file under 8 bytes gives nothing, even if it starts with the zip mark.
  if (!in.read(head, sizeof head)) return std::nullopt;
  if (std::memcmp(head, "PK\x03\x04", 4) == 0) return WorkbookFormat::Xlsx;
  if (std::memcmp(head, "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8) == 0) return WorkbookFormat::Xls;
  return std::nullopt;
}

Workbook read_xlsx(const std::filesystem::path& path, const SheetSelect& select) {
  xlsx::Package pkg(path);
  xlsx::WorkbookInfo info = xlsx::read_workbook_info(pkg);
  Workbook wb;
  wb.date1904 = info.date1904;
  std::vector<std::string> sst;
  xlsx::Styles styles;
  // Shared strings and styles serve all sheets, so they are parsed once, at the first selected
  // sheet; a name that matches no sheet never loads them.
  bool loaded_parts = false;
  for (std::size_t i = 0; i < info.sheets.size(); ++i) {
    const auto& ref = info.sheets[i];
    if (!selected(select, i, ref.name)) {
      // The placeholder keeps each sheet at its workbook position.
      wb.sheets.push_back(Sheet{ref.name, {}});
      continue;
    }
    if (!loaded_parts) {
      if (!info.shared_strings_part.empty())
        if (auto x = pkg.read_if_present(info.shared_strings_part)) sst = xlsx::parse_shared_strings(*x);
      if (!info.styles_part.empty())
        if (auto x = pkg.read_if_present(info.styles_part)) styles = xlsx::parse_styles(*x);
      loaded_parts = true;
    }
    Sheet s = xlsx::parse_worksheet(pkg.read(ref.part), sst, styles, info.date1904);
    s.name = ref.name;
    wb.sheets.push_back(std::move(s));
  }
  check_selection(select, wb);
  return wb;
}

Workbook read_xls(const std::filesystem::path& path, const SheetSelect& select) {
  // The parser works on a view of these bytes, so they must outlive the call.
  const std::string bytes = xls_bytes(path);
  Workbook wb = xls::parse(bytes, [&](std::size_t i, const std::string& name) { return selected(select, i, name); });
  check_selection(select, wb);
  return wb;
}

Workbook read_workbook(const std::filesystem::path& path, const SheetSelect& select) {
  auto fmt = sniff_workbook(path);
  // An unreadable file also gets here; for ".xls" the open error then comes from xls_bytes, as an
  // OSError.
  if (!fmt) fmt = ext_lower(path) == ".xls" ? WorkbookFormat::Xls : WorkbookFormat::Xlsx;
  return *fmt == WorkbookFormat::Xls ? read_xls(path, select) : read_xlsx(path, select);
}

std::vector<std::string> sheet_names(const std::filesystem::path& path) {
  auto fmt = sniff_workbook(path);
  if (!fmt) fmt = ext_lower(path) == ".xls" ? WorkbookFormat::Xls : WorkbookFormat::Xlsx;
  // The temporary bytes live until the call returns, and the names are strings of their own.
  if (*fmt == WorkbookFormat::Xls) return xls::sheet_names(xls_bytes(path));
  xlsx::Package pkg(path);
  std::vector<std::string> names;
  for (auto& ref : xlsx::read_workbook_info(pkg).sheets) names.push_back(ref.name);
  return names;
}

}  // namespace sheets
