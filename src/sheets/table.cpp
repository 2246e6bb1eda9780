/*
 * Turns ragged records of optional texts into tables whose rows all have one cell per column. A
 * sheet is first reduced to such records and then takes the same path as others: skip to the
 * header, settle the width, name the columns, pad the rows. Lookups on the finished table answer
 * an absent column or cell with an empty result.
 */
#include "sheets/table.h"

#include <algorithm>
#include <unordered_set>

namespace sheets {

std::optional<std::size_t> Table::column_index(std::string_view name) const {
  for (std::size_t i = 0; i < columns.size(); ++i)
    if (columns[i] == name) return i;
  return std::nullopt;
}

std::string Table::text(std::size_t row, std::size_t column) const {
  if (row >= rows.size() || column >= rows[row].size() || !rows[row][column]) return {};
  return *rows[row][column];
}

std::vector<std::string> unique_column_names(const TextRow& header) {
  std::vector<std::string> names;
  names.reserve(header.size());
  for (std::size_t i = 0; i < header.size(); ++i)
    names.push_back(header[i] && !header[i]->empty() ? *header[i] : "Unnamed: " + std::to_string(i));
  // Every header name is reserved before any suffix is tried, so "a", "a", "a.1" becomes "a",
  // "a.2", "a.1".
  std::unordered_set<std::string> taken;
  for (auto& n : names) taken.insert(n);
  std::unordered_set<std::string> seen;
  for (auto& n : names) {
    if (seen.insert(n).second) continue;
    for (int k = 1;; ++k) {
      std::string candidate = n + "." + std::to_string(k);
      if (!taken.count(candidate)) {
        n = candidate;
        taken.insert(n);
        seen.insert(n);
        break;
      }
    }
  }
  return names;
}

namespace {
bool all_missing(const TextRow& r) {
  return std::all_of(r.begin(), r.end(), [](const TextCell& c) { return !c || c->empty(); });
}
}  // namespace

Table table_from_records(std::vector<TextRow> records) {
  Table t;
  std::size_t first = 0;
  while (first < records.size() && all_missing(records[first])) ++first;
  if (first == records.size()) return t;
  std::size_t width = 0;
  for (std::size_t r = first; r < records.size(); ++r) width = std::max(width, records[r].size());
  TextRow header = std::move(records[first]);
  // The width counts the data records too: a 2-cell header over a 4-cell record gains "Unnamed: 2"
  // and "Unnamed: 3".
  header.resize(width);
  t.columns = unique_column_names(header);
  for (std::size_t r = first + 1; r < records.size(); ++r) {
    TextRow& row = records[r];
    if (all_missing(row)) continue;
    for (auto& c : row)
      if (c && c->empty()) c.reset();
    row.resize(width);
    t.rows.push_back(std::move(row));
  }
  return t;
}

Table table_from_sheet(const Sheet& sheet) {
  std::vector<TextRow> records;
  records.reserve(sheet.rows.size());
  for (const Row& row : sheet.rows) {
    TextRow r;
    std::size_t width = row.cells.size();
    while (width > 0 && row.cells[width - 1].is_blank()) --width;
    r.reserve(width);
    for (std::size_t i = 0; i < width; ++i) {
      const Cell& c = row.cells[i];
      if (c.is_blank()) r.emplace_back(std::nullopt);
      else r.emplace_back(c.to_text());
    }
    // A blank row goes in as an empty record, which all_missing accepts, so table_from_records
    // drops it.
    records.push_back(std::move(r));
  }
  Table t = table_from_records(std::move(records));
  // These stay sheet positions; they do not follow the table's row numbers.
  t.unreadable_cells = sheet.unreadable_cells;
  return t;
}

}  // namespace sheets
