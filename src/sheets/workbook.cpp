#include "sheets/workbook.h"

#include <freexl.h>

#include <cstring>
#include <fstream>

#include "sheets/error.h"
#include "sheets/xlsx_package.h"
#include "text/pytext.h"

namespace sheets {

std::uint32_t Sheet::last_used_row() const {
  for (auto it = rows.rbegin(); it != rows.rend(); ++it)
    for (const Cell& c : it->cells)
      if (!c.is_empty()) return it->number;
  return 0;
}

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

// ---- xls (BIFF) through libfreexl ----

class XlsHandle {
 public:
  explicit XlsHandle(const std::filesystem::path& path, bool info_only) {
    int rc = info_only ? freexl_open_info(path.c_str(), &h_) : freexl_open(path.c_str(), &h_);
    if (rc != FREEXL_OK) {
      h_ = nullptr;
      if (rc == FREEXL_FILE_NOT_FOUND) {
        std::error_code ec(ENOENT, std::generic_category());
        if (std::filesystem::exists(path)) ec = std::error_code(EACCES, std::generic_category());
        throw SheetError("OSError", os_error_text(ec, path.string()), ec);
      }
      fail(rc);
    }
    unsigned int pw = 0;
    if (freexl_get_info(h_, FREEXL_BIFF_PASSWORD, &pw) == FREEXL_OK && pw == FREEXL_BIFF_OBFUSCATED)
      throw SheetError("XlsError", "the workbook is password protected");
  }
  ~XlsHandle() {
    if (h_) freexl_close(h_);
  }
  XlsHandle(const XlsHandle&) = delete;
  XlsHandle& operator=(const XlsHandle&) = delete;
  const void* get() const { return h_; }

  [[noreturn]] static void fail(int rc) {
    const char* what = "unreadable xls file";
    switch (rc) {
      case FREEXL_INSUFFICIENT_MEMORY: what = "out of memory"; break;
      case FREEXL_INVALID_CFBF_HEADER:
      case FREEXL_CFBF_INVALID_SIGNATURE: what = "not an xls workbook (no compound file header)"; break;
      case FREEXL_BIFF_INVALID_BOF: what = "not an xls workbook (no BIFF stream)"; break;
      case FREEXL_BIFF_INVALID_SST: what = "damaged shared string table"; break;
      case FREEXL_CRAFTED_FILE: what = "severely damaged xls file"; break;
      case FREEXL_BIFF_WORKBOOK_NOT_FOUND: what = "no workbook stream in the file"; break;
      case FREEXL_UNSUPPORTED_CHARSET:
      case FREEXL_INVALID_CHARACTER: what = "text in an unsupported character set"; break;
      default: break;
    }
    throw SheetError("XlsError", std::string(what) + " (freexl error " + std::to_string(rc) + ")");
  }

 private:
  const void* h_ = nullptr;
};

std::vector<std::string> xls_sheet_names(const XlsHandle& h) {
  unsigned int count = 0;
  if (int rc = freexl_get_info(h.get(), FREEXL_BIFF_SHEET_COUNT, &count); rc != FREEXL_OK) XlsHandle::fail(rc);
  std::vector<std::string> names;
  for (unsigned int i = 0; i < count; ++i) {
    const char* name = nullptr;
    if (int rc = freexl_get_worksheet_name(h.get(), static_cast<unsigned short>(i), &name); rc != FREEXL_OK)
      XlsHandle::fail(rc);
    names.emplace_back(name ? name : "");
  }
  return names;
}

Cell xls_cell(const FreeXL_CellValue& v) {
  switch (v.type) {
    case FREEXL_CELL_INT: return Cell::number(v.value.int_value);
    case FREEXL_CELL_DOUBLE: return Cell::number(v.value.double_value);
    case FREEXL_CELL_TEXT:
    case FREEXL_CELL_SST_TEXT: return Cell::text(v.value.text_value ? v.value.text_value : "");
    case FREEXL_CELL_DATE:
    case FREEXL_CELL_DATETIME:
    case FREEXL_CELL_TIME: {
      const char* s = v.value.text_value ? v.value.text_value : "";
      DateStyle ds;
      if (auto dt = parse_iso_datetime(s, &ds)) return Cell::date(*dt, ds);
      return Cell::text(s);
    }
    default: return Cell();
  }
}

Sheet xls_sheet(const XlsHandle& h, unsigned short index, std::string name) {
  Sheet sheet;
  sheet.name = std::move(name);
  if (int rc = freexl_select_active_worksheet(h.get(), index); rc != FREEXL_OK) XlsHandle::fail(rc);
  unsigned int rows = 0;
  unsigned short cols = 0;
  if (int rc = freexl_worksheet_dimensions(h.get(), &rows, &cols); rc != FREEXL_OK) XlsHandle::fail(rc);
  for (unsigned int r = 0; r < rows; ++r) {
    Row row;
    row.number = r + 1;
    for (unsigned short c = 0; c < cols; ++c) {
      FreeXL_CellValue v;
      if (int rc = freexl_get_cell_value(h.get(), r, c, &v); rc != FREEXL_OK) XlsHandle::fail(rc);
      Cell cell = xls_cell(v);
      if (cell.is_empty()) continue;
      row.cells.resize(c + 1u);
      row.cells[c] = std::move(cell);
    }
    sheet.rows.push_back(std::move(row));
  }
  return sheet;
}

}  // namespace

std::optional<WorkbookFormat> sniff_workbook(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char head[8] = {};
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
  bool loaded_parts = false;
  for (std::size_t i = 0; i < info.sheets.size(); ++i) {
    const auto& ref = info.sheets[i];
    if (!selected(select, i, ref.name)) {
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
  XlsHandle h(path, false);
  Workbook wb;
  unsigned int mode = 0;
  if (freexl_get_info(h.get(), FREEXL_BIFF_DATEMODE, &mode) == FREEXL_OK) wb.date1904 = mode == FREEXL_BIFF_DATEMODE_1904;
  auto names = xls_sheet_names(h);
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (selected(select, i, names[i])) wb.sheets.push_back(xls_sheet(h, static_cast<unsigned short>(i), names[i]));
    else wb.sheets.push_back(Sheet{names[i], {}});
  }
  check_selection(select, wb);
  return wb;
}

Workbook read_workbook(const std::filesystem::path& path, const SheetSelect& select) {
  auto fmt = sniff_workbook(path);
  if (!fmt) fmt = ext_lower(path) == ".xls" ? WorkbookFormat::Xls : WorkbookFormat::Xlsx;
  return *fmt == WorkbookFormat::Xls ? read_xls(path, select) : read_xlsx(path, select);
}

std::vector<std::string> sheet_names(const std::filesystem::path& path) {
  auto fmt = sniff_workbook(path);
  if (!fmt) fmt = ext_lower(path) == ".xls" ? WorkbookFormat::Xls : WorkbookFormat::Xlsx;
  if (*fmt == WorkbookFormat::Xls) {
    XlsHandle h(path, true);
    return xls_sheet_names(h);
  }
  xlsx::Package pkg(path);
  std::vector<std::string> names;
  for (auto& ref : xlsx::read_workbook_info(pkg).sheets) names.push_back(ref.name);
  return names;
}

}  // namespace sheets
