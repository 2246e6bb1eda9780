/*
 * Turns folders and files on disk into plain text for the marking code: a homework folder into
 * display lines or bare names, workbooks and CSV files into headings and rows. Both folder readers
 * go through for_each_entry, so they leave out, set aside and order entries alike. Grade files end
 * up as WorksheetData, whose cells may lack a value; cell_text and score_text then read single
 * cells without the caller checking bounds. Failures reach the caller as exceptions, or as an
 * empty optional for a CSV file.
 */
#include "marking/mark_inputs.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <system_error>

#include "homework/sender_index.h"
#include "marking/mark_rules.h"
#include "platform/files.h"
#include "sheets/csv.h"
#include "sheets/error.h"
#include "sheets/workbook.h"
#include "text/pytext.h"

namespace marking {

namespace fs = std::filesystem;

namespace {

WorksheetData worksheet_of(const sheets::Table& table) {
  return WorksheetData{table.columns, table.rows};
}

// A file name as the window shows it: bytes that are no UTF-8 become U+FFFD.
std::string shown_name(const fs::path& p) { return text::utf8_encode(text::utf8_decode(p.filename().string())); }

// Calls `each` with every entry of the folder itself that holds homework, sorted by name; the
// console's index of senders is left out, and later senders' "同名_" subfolders go by name to
// `set_aside` (when given) instead.
template <class Each>
void for_each_entry(const fs::path& dir, Each each, std::vector<std::string>* set_aside = nullptr) {
  // Sorted by name: the order of a listing is the file system's, and the marks of a run must
  // not depend on it. What was read before a failure is still handed on, sorted.
  std::vector<fs::path> paths;
  auto hand_on = [&] {
    std::sort(paths.begin(), paths.end(),
              [](const fs::path& a, const fs::path& b) { return a.filename().string() < b.filename().string(); });
    for (auto& p : paths) each(p);
  };
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) throw fs::filesystem_error("无法读取目录", dir, ec);
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were finished. The error code tells the two apart and is looked at again after the
  // loop.
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) break;
    switch (homework::folder_entry_kind(it->path())) {
      case homework::FolderEntry::Homework: paths.push_back(it->path()); break;
      case homework::FolderEntry::SetAside:
        if (set_aside) set_aside->push_back(shown_name(it->path()));
        break;
      case homework::FolderEntry::SenderIndex: break;
    }
  }
  if (set_aside) std::sort(set_aside->begin(), set_aside->end());
  hand_on();
  // Thrown only after the entries have been handed on, so a caller that passed in a vector by
  // reference still has the partial result when it catches this.
  if (ec) throw fs::filesystem_error("无法读取目录", dir, ec);
}

}  // namespace

// ---- last lesson's sign-in workbook ----

TextTable read_attendance_workbook(const fs::path& path) {
  // Only the first sheet is read, and a workbook without sheets is reported as an error.
  const sheets::Workbook wb = sheets::read_workbook(path, sheets::SheetSelect::first());
  if (wb.sheets.empty()) throw sheets::SheetError("InvalidWorkbook", "工作簿中没有工作表");
  const sheets::Table table = sheets::table_from_sheet(wb.sheets.front());
  TextTable out;
  out.headers = table.columns;
  for (const auto& row : table.rows) {
    std::vector<std::string> cells;
    for (const auto& cell : row) cells.push_back(cell.value_or(""));
    // Makes every row exactly as long as the headings: with 3 headings, a row of 2 cells gains an
    // empty one and a row of 5 loses its last two.
    cells.resize(out.headers.size());
    out.rows.push_back(std::move(cells));
  }
  return out;
}

// Names come out stripped, once each, in the order they first appear. Rows too short to have the
// column are passed over, as are blank cells.
std::vector<std::string> absentees(const std::vector<std::vector<std::string>>& rows, std::size_t column) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    if (column >= row.size()) continue;
    std::string name = text::strip(row[column]);
    if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

// ---- the homework folder ----

std::string size_text(std::optional<std::uintmax_t> bytes) {
  // No size means that the file could not be examined. The limits are exact powers of 1024: 1023
  // gives "1023 B", 1536 gives "1.50 KB" and 1048576 gives "1.00 MB".
  if (!bytes) return "未知大小";
  const std::uintmax_t n = *bytes;
  char buf[64];
  if (n < 1024)
    std::snprintf(buf, sizeof buf, "%ju B", n);
  else if (n < 1048576)
    std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(n) / 1024.0);
  else
    std::snprintf(buf, sizeof buf, "%.2f MB", static_cast<double>(n) / 1048576.0);
  return buf;
}

// Appends to out without clearing it. These lines are more than display text: a folder run takes
// them back from the list and cuts name, grade and seat out of them, so a change of format must be
// matched in entry_name and cut_entry.
void list_homework_folder(const fs::path& dir, std::vector<std::string>& out, std::vector<std::string>* same_name_folders) {
  const auto listed = [&](const fs::path& p) {
    struct stat st {};
    // A link to a folder is listed as a folder. A link whose target is gone fails here and is
    // listed as a file of unknown size.
    const bool known = ::stat(p.c_str(), &st) == 0;  // links followed
    if (known && S_ISDIR(st.st_mode)) {
      out.push_back("[文件夹] " + shown_name(p));
    } else {
      std::optional<std::uintmax_t> size;
      if (known) size = static_cast<std::uintmax_t>(st.st_size);
      out.push_back("[文件] " + shown_name(p) + " (" + size_text(size) + ")");
    }
  };
  for_each_entry(dir, listed, same_name_folders);
}

// The steps applied to each name must stay the same as for the keys mark_folder puts into
// seatless_, or the missing pass could no longer strike those entries out.
std::vector<std::string> handed_in_names(const fs::path& dir, std::vector<std::string>* same_name_folders) {
  std::vector<std::string> out;
  for_each_entry(
      dir, [&](const fs::path& p) { out.push_back(plain_brackets(without_extension(shown_name(p)))); },
      same_name_folders);
  return out;
}

// ---- grade files ----

std::optional<WorksheetData> read_grade_csv(const fs::path& path) {
  const auto bytes = platform::read_file(path);
  if (!bytes) return std::nullopt;
  // The first encoding that decodes and yields a record wins, so the order matters. UTF-8 comes
  // first because its strict byte patterns reject most other text, whereas GBK would accept many
  // UTF-8 files and return wrong characters.
  for (sheets::Encoding enc : {sheets::Encoding::Utf8, sheets::Encoding::Gbk, sheets::Encoding::Gb2312,
                               sheets::Encoding::Ansi}) {
    std::vector<std::vector<std::string>> records;
    try {
      records = sheets::parse_csv(sheets::decode(*bytes, enc));
    } catch (const sheets::SheetError&) {
      continue;
    }
    if (records.empty()) continue;  // not even a header row
    WorksheetData sheet;
    sheet.headers = records.front();
    for (std::size_t i = 1; i < records.size(); ++i)
      sheet.data.emplace_back(records[i].begin(), records[i].end());
    // A file with headings only ends the search, and the caller treats it like an unreadable one.
    if (sheet.data.empty()) return std::nullopt;
    return sheet;
  }
  return std::nullopt;
}

GradeWorkbook read_grade_workbook(const fs::path& path) {
  const sheets::Workbook wb = sheets::read_workbook(path, sheets::SheetSelect::all());
  GradeWorkbook out;
  for (const auto& sheet : wb.sheets) {
    sheets::Table table = sheets::table_from_sheet(sheet);
    if (!table.columns.empty() && !table.rows.empty()) out.sheets.set(sheet.name, worksheet_of(table));
  }
  // first_sheet is set only when no sheet qualified, so it may be dereferenced only after finding
  // sheets empty.
  if (out.sheets.empty())
    out.first_sheet = wb.sheets.empty() ? WorksheetData{} : worksheet_of(sheets::table_from_sheet(wb.sheets.front()));
  return out;
}

// A column beyond the row's end, a cell without a value and a blank cell all give an empty string.
std::string cell_text(const sheets::TextRow& row, std::size_t index) {
  if (index >= row.size() || !row[index]) return {};
  return text::strip(*row[index]);
}

// "nan" in any case of letters counts as no score, so both marking passes see it as blank.
std::string score_text(const sheets::TextRow& row, std::size_t index) {
  std::string s = cell_text(row, index);
  return text::lower(s) == "nan" ? std::string() : s;
}

std::string extension_of(const fs::path& path) {
  const std::string name = path.filename().string();
  const std::string stem = without_extension(name);
  // Relies on the stem being the front part of the name: "Marks.XLSX" has the stem "Marks", so the
  // text from position 5 gives ".xlsx".
  return text::lower(name.substr(stem.size()));
}

}  // namespace marking
