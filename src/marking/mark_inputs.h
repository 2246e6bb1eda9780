// What the marking window reads: last lesson's sign-in workbook, the entries of a homework
// folder, and grade files (CSV, xlsx, xls) with their sheets.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "sheets/table.h"
#include "text/ordered_map.h"

namespace marking {

// ---- last lesson's sign-in workbook ----

// The first sheet of a workbook with every cell as text: the headings and the data rows
// (each as long as the headings, an empty cell as the empty text).
struct TextTable {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;
};
// Throws sheets::SheetError when the workbook cannot be read.
TextTable read_attendance_workbook(const std::filesystem::path& path);

// The distinct non-empty trimmed texts at `column` of the rows, in order of first occurrence
// (rows too short for the column are passed over).
std::vector<std::string> absentees(const std::vector<std::vector<std::string>>& rows, std::size_t column);

// ---- the homework folder ----

// "0 B", "1023 B", "1.50 KB", "1024.00 KB", "3072.00 MB"; nothing gives "未知大小".
std::string size_text(std::optional<std::uintmax_t> bytes);

// The listing of a homework folder, one entry per name in the folder itself that holds
// homework (the console's own index of senders and later senders' "同名_" subfolders left
// out: homework::folder_entry_kind), sorted by name: "[文件夹] name" for a folder (or a link to one), "[文件] name (size)" for
// anything else. Each entry goes to `out` as it is read; a failure to read the folder throws
// std::filesystem::filesystem_error, leaving the entries read so far in `out`. The subfolders
// left out go by name to `same_name_folders`, when given.
void list_homework_folder(const std::filesystem::path& dir, std::vector<std::string>& out,
                          std::vector<std::string>* same_name_folders = nullptr);

// The names in a folder, sorted, without their extensions and with full-width brackets made plain
// (what a student's name is looked for in). The "同名_" subfolders of later senders are left
// out (their names go to `same_name_folders`). Throws std::filesystem::filesystem_error.
std::vector<std::string> handed_in_names(const std::filesystem::path& dir,
                                         std::vector<std::string>* same_name_folders = nullptr);

// ---- grade files ----

// One sheet of a grade file: its first row and the rows taken below it. A cell is text or
// missing; CSV rows may differ in length.
struct WorksheetData {
  std::vector<std::string> headers;
  std::vector<sheets::TextRow> data;
};
using WorksheetsData = text::OrderedMap<std::string, WorksheetData>;

// A CSV grade file read in utf-8 (a byte-order mark stays in the first heading), gbk, gb2312
// and the ANSI code page in turn; the first that decodes and parses wins. Nothing when no
// attempt succeeds or the winner holds no data row.
std::optional<WorksheetData> read_grade_csv(const std::filesystem::path& path);

// A grade workbook: the sheets that hold at least one column and one data row, in workbook
// order; when none does, the first sheet as it is (for the preview). Throws sheets::SheetError.
struct GradeWorkbook {
  WorksheetsData sheets;
  std::optional<WorksheetData> first_sheet;  // set only when no sheet qualified
};
GradeWorkbook read_grade_workbook(const std::filesystem::path& path);

// A cell as the marking compares it: missing is the empty text, anything else trimmed.
std::string cell_text(const sheets::TextRow& row, std::size_t index);
// A score cell: the same, and "nan" in any case reads as empty too.
std::string score_text(const sheets::TextRow& row, std::size_t index);

// The extension of a file name with its dot, lower-cased ("" for ".bashrc" or "name").
std::string extension_of(const std::filesystem::path& path);

}  // namespace marking
