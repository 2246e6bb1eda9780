// Seat files and class files (CSV, xlsx, xls) read into tables, and tables turned into roster
// rows by recognising their columns from the header texts.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roster/student_record.h"
#include "sheets/table.h"

namespace roster {

// A seat or class file's table: the header texts as column names, cells text or missing.
using SeatTable = sheets::Table;

// The extension of a path: from the last dot of its file name, lower-cased; empty without one.
std::string file_extension(const std::string& path);

// Reads a seat file: (table, nothing) on success, (nothing, message) on failure. ".csv" is
// tried in the encodings utf-8-sig, utf-8, gbk, gb2312, ansi; ".xlsx" and ".xls" are read
// from their first worksheet. Never throws.
std::pair<std::optional<SeatTable>, std::optional<std::string>> _read_seat_file_to_df(const std::string& file_path);

// What the teacher is told when cells of a seat file could not be read (formula cells saved
// without a usable result): they are read as empty, and these cells are named. Nothing when
// there are none.
std::optional<std::string> unreadable_cells_note(const std::vector<std::string>& cells);

// The column for a field: the leftmost column whose trimmed, lower-cased name equals the first
// candidate (lower-cased) that matches anywhere; else the leftmost column whose name contains
// one of the keywords. `columns` are the table's column names as they stand.
std::optional<std::size_t> find_col(const std::vector<std::string>& columns, const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& fallback_keywords);

// One roster row with the nine roster fields per table row, in row order.
StudentInfo _normalize_seat_df_to_student_info(const SeatTable& table);

// One row per table row keyed by the table's own column names, missing cells as empty text,
// without normalising (what the seat map takes after re-reading the roster file).
StudentInfo table_to_student_info(const SeatTable& table);

}  // namespace roster
