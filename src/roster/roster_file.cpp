#include "roster/roster_file.h"

#include <algorithm>

#include "platform/files.h"
#include "roster/seat_file.h"
#include "sheets/csv.h"
#include "sheets/error.h"
#include "sheets/workbook.h"
#include "sheets/xlsx_writer.h"

namespace roster {

bool is_in_use_error(std::error_code code) {
  if (code.category() != std::generic_category() && code.category() != std::system_category()) return false;
  switch (code.value()) {
    case EACCES:
    case EPERM:
    case EBUSY:
    case ETXTBSY: return true;
    default: return false;
  }
}

std::vector<std::vector<std::string>> roster_rows(const std::vector<std::string>& headers, const StudentInfo& rows) {
  std::vector<std::vector<std::string>> out;
  out.reserve(rows.size() + 1);
  out.push_back(headers);
  for (const auto& row : rows) {
    std::vector<std::string> line;
    line.reserve(headers.size());
    for (const auto& h : headers) line.push_back(row ? row->get(h) : std::string());
    out.push_back(std::move(line));
  }
  return out;
}

void write_roster_file(const fs::path& path, const std::string& format, const std::vector<std::string>& headers,
                       const StudentInfo& rows) {
  try {
    if (format == ".csv") {
      for (const auto& row : rows) {
        if (!row) continue;
        for (const auto& [key, value] : row->fields())
          if (std::find(headers.begin(), headers.end(), key) == headers.end())
            throw RosterWriteError("学生信息中有表头以外的列: '" + key + "'");
      }
      sheets::write_csv(path, roster_rows(headers, rows));
    } else if (format == ".xlsx") {
      sheets::write_xlsx_text(path, roster_rows(headers, rows));
    } else {
      throw RosterWriteError("不支持的文件扩展名: " + format);
    }
  } catch (const sheets::SheetError& e) {
    throw RosterWriteError(e.what(), e.code());
  }
}

bool holds_more_than_roster(const fs::path& path, const std::vector<std::string>& kept) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const std::string ext = file_extension(path.string());
  try {
    if (ext == ".xlsx" || ext == ".xls") {
      if (sheets::sheet_names(path).size() > 1) return true;
    }
    auto [table, message] = _read_seat_file_to_df(path.string());
    if (!table) return true;
    for (const auto& c : table->columns)
      if (std::find(kept.begin(), kept.end(), c) == kept.end()) return true;
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

KeptCopy keep_original_copy(const fs::path& path) {
  std::error_code ec;
  auto bytes = platform::read_file(path, &ec);
  if (!bytes) throw RosterWriteError("无法保留原文件的副本: " + sheets::os_error_text(ec, path.string()), ec);
  for (int n = 1;; ++n) {
    fs::path copy = path;
    copy += n == 1 ? std::string(".orig") : ".orig." + std::to_string(n);
    if (platform::write_file_new(copy, *bytes, &ec)) return {copy, true};
    if (ec.value() == EEXIST && platform::read_file(copy) == bytes) return {copy, false};
    if (ec.value() != EEXIST || n >= 10000)
      throw RosterWriteError("无法保留原文件的副本: " + sheets::os_error_text(ec, copy.string()), ec);
  }
}

fs::path xlsx_sibling(const fs::path& path) {
  fs::path p = path;
  p.replace_extension(".xlsx");
  return p;
}

fs::path free_numbered_name(const fs::path& path) {
  const fs::path dir = path.parent_path();
  const std::string stem = path.stem().string(), ext = path.extension().string();
  for (int n = 1;; ++n) {
    fs::path candidate = dir / (stem + " (" + std::to_string(n) + ")" + ext);
    std::error_code ec;
    if (!fs::exists(candidate, ec) && !ec) return candidate;
  }
}

}  // namespace roster
