// The attendance ledger stu_attendance.xlsx: one sheet per class, one block per eligible
// capture (a stamp row, a header row, one row per roster row), only ever appended to.
#pragma once

#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "roster/student_record.h"
#include "sheets/cell.h"
#include "sheets/workbook.h"

namespace records {

namespace fs = std::filesystem;

// The ledger's file in the class database folder below the working folder.
fs::path ledger_path(const fs::path& work_dir);

// The class a block belongs to: the class database name, else the write-back file's name
// without extension, else "未命名班级".
std::string ledger_class_name(const std::string& class_db_main_name, const std::optional<std::string>& file_path);

// The sheet that holds a class's blocks, given the sheets the ledger has. A name that can
// stand as a sheet name is used as it is; one that cannot ("初一[2]班", more than 31
// characters), or one that only differs in case from another class's sheet, gets a sheet name
// of its own made from it: the characters a sheet name may not hold in their full-width form,
// shortened, and a short code of the whole name ("初一［2］班~3fa2c1"). The same class always
// maps to the same sheet, and two classes never to one.
std::string ledger_sheet_name(const std::string& class_name, const std::vector<std::string>& existing_sheets);

// Appends one block for `rows` to the class's sheet (made after the others when new), or
// starts the ledger with it; the folder is made when missing. The ledger is replaced through
// a temporary sibling, and every other sheet of it stays as it was. Throws std::runtime_error
// (the message says why); the ledger is then unchanged.
void append_attendance_block(const fs::path& ledger, const std::string& class_name,
                             const std::vector<std::string>& headers, const roster::StudentInfo& rows,
                             const std::string& stamp);

// A block stamp cell: its date and time when the cell's text (trimmed) has one of the forms
// "%Y-%m-%d %H:%M:%S", "%Y-%m-%d-%H%M", "%Y-%m-%d", "%Y/%m/%d %H:%M:%S", "%Y/%m/%d" (or the
// cell is a date), nothing otherwise; a class code such as "2301" is no stamp.
std::optional<sheets::DateTime> parse_block_stamp(const sheets::Cell& cell);
std::optional<sheets::DateTime> parse_block_stamp_text(const std::string& text);
// One of those forms, as Python's strptime reads it (one-digit fields allowed).
std::optional<sheets::DateTime> parse_datetime_format(const std::string& text, const std::string& format);

// The ledger as the reports read it: the sheets that could be read, in workbook order, and
// the ones that could not, with the reason. The sheets are parsed side by side.
struct LedgerBook {
  std::vector<sheets::Sheet> sheets;
  std::vector<std::pair<std::string, std::string>> unreadable;  // sheet name, error text
};
// Reads every sheet, or only `only_sheet` (a missing one throws sheets::SheetError "KeyError").
// Throws sheets::SheetError when the file is no readable workbook.
LedgerBook read_ledger(const fs::path& ledger, const std::optional<std::string>& only_sheet = std::nullopt);

// The ledger's sheets that hold data below their first row, in workbook order; empty for a
// missing or unreadable ledger (an unreadable one is reported through `error`).
std::vector<std::string> attendance_sheet_names(const fs::path& ledger, std::string* error = nullptr);

}  // namespace records
