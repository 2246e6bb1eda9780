/*
 * Creates workbooks with libxlsxwriter. write_xlsx_text wraps text rows in a single sheet for
 * write_xlsx, which has platform::write_file_via supply a temporary path and lets build fill that
 * file. Failures inside the library come back as text in `why`, file failures as an error code,
 * and write_xlsx turns either into a SheetError.
 */
#include "sheets/xlsx_writer.h"

#include <xlsxwriter.h>

#include "platform/files.h"
#include "sheets/error.h"

namespace sheets {

namespace {

// Builds the whole workbook at `file`; the text of the first failure goes to `why`.
bool build(const std::string& file, const std::vector<OutSheet>& sheets, std::string& why) {
  lxw_workbook_options opts{};
  // Cells stay in memory until the workbook is closed, instead of each row being flushed once the
  // next begins.
  opts.constant_memory = LXW_FALSE;
  lxw_workbook* wb = workbook_new_opt(file.c_str(), &opts);
  if (!wb) {
    why = "cannot create the workbook";
    return false;
  }
  // From here on the workbook must reach workbook_close, so failures clear this flag and break out
  // instead of returning.
  bool ok = true;
  for (const OutSheet& s : sheets) {
    // Checked separately to report the exact reason, which includes a name already used in this
    // workbook.
    if (lxw_error e = workbook_validate_sheet_name(wb, s.name.c_str()); e != LXW_NO_ERROR) {
      why = "invalid sheet name '" + s.name + "': " + lxw_strerror(e);
      ok = false;
      break;
    }
    lxw_worksheet* ws = workbook_add_worksheet(wb, s.name.c_str());
    if (!ws) {
      why = "cannot add sheet '" + s.name + "'";
      ok = false;
      break;
    }
    for (std::size_t r = 0; r < s.rows.size() && ok; ++r) {
      if (r >= LXW_ROW_MAX) {
        why = "too many rows for a worksheet";
        ok = false;
        break;
      }
      const auto& row = s.rows[r];
      for (std::size_t c = 0; c < row.size(); ++c) {
        // Compared as size_t before the cast to the narrower lxw_col_t, where a large index would
        // wrap to a low column.
        if (c >= LXW_COL_MAX) {
          why = "too many columns for a worksheet";
          ok = false;
          break;
        }
        // Stays in place for an empty cell or empty text, where nothing is written.
        lxw_error e = LXW_NO_ERROR;
        auto rr = static_cast<lxw_row_t>(r);
        auto cc = static_cast<lxw_col_t>(c);
        if (auto* text = std::get_if<std::string>(&row[c])) {
          if (!text->empty()) e = worksheet_write_string(ws, rr, cc, text->c_str(), nullptr);
        } else if (auto* num = std::get_if<double>(&row[c])) {
          e = worksheet_write_number(ws, rr, cc, *num, nullptr);
        }
        if (e != LXW_NO_ERROR) {
          why = "cell " + std::to_string(r + 1) + "," + std::to_string(c + 1) + ": " + lxw_strerror(e);
          ok = false;
          break;
        }
      }
    }
    if (!ok) break;
  }
  // Closing writes the file; it also frees the workbook when an earlier step failed.
  lxw_error e = workbook_close(wb);
  // An earlier failure keeps its message; an error from closing is reported only if everything
  // before it worked.
  if (ok && e != LXW_NO_ERROR) {
    why = lxw_strerror(e);
    ok = false;
  }
  return ok;
}

}  // namespace

void write_xlsx(const std::filesystem::path& path, const std::vector<OutSheet>& sheets) {
  if (sheets.empty()) throw SheetError("WriteError", "a workbook needs at least one sheet");
  std::string why;
  std::error_code ec;
  bool ok = platform::write_file_via(
      path,
      [&](const std::filesystem::path& tmp, std::error_code*) { return build(tmp.string(), sheets, why); }, &ec);
  if (ok) return;
  // A filled `why` means build failed on content or in the library; otherwise the file operation
  // itself failed and `ec` holds the cause.
  if (!why.empty()) throw SheetError("WriteError", why);
  throw SheetError("WriteError", os_error_text(ec, path.string()), ec);
}

void write_xlsx_text(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows,
                     const std::string& sheet_name) {
  OutSheet s;
  s.name = sheet_name;
  s.rows.reserve(rows.size());
  // Each string becomes the text alternative of OutCell, so build writes "12" as a string and not
  // as a number.
  for (auto& r : rows) s.rows.emplace_back(r.begin(), r.end());
  write_xlsx(path, {s});
}

}  // namespace sheets
