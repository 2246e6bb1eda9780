/*
 * Turns the stamped blocks of ledger sheets into two kinds of report and writes each as a
 * one-sheet workbook. Both computations first locate the stamp rows, keep those whose calendar day
 * lies in the range, and then cut out the rows between one stamp and the next. Columns are looked
 * up by header text block by block, so blocks of one sheet may order them differently. Each
 * compute function returns plain data that the matching write function lays out. Blocks and stamps
 * refer into the loaded sheets, which must stay unchanged while a report is computed.
 */
#include "records/reports.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <thread>

#include "records/ledger.h"
#include "sheets/error.h"
#include "sheets/xlsx_package.h"
#include "sheets/xlsx_writer.h"
#include "text/pytext.h"

namespace records {

std::string Date::iso() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", year, month, day);
  return buf;
}

std::string Date::compact() const {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d%02d%02d", year, month, day);
  return buf;
}

Date date_of(const sheets::DateTime& dt) { return {dt.year, dt.month, dt.day}; }

// Text the parser rejects gives nullopt; the time of day in an accepted result is dropped.
std::optional<Date> parse_ymd(const std::string& text) {
  auto dt = parse_datetime_format(text, "%Y-%m-%d");
  if (!dt) return std::nullopt;
  return date_of(*dt);
}

Date today_local() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  // The C calendar counts years from 1900 and months from 0, so 125 and 2 mean March 2025.
  return {tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday};
}

DateRange school_year_around(const Date& today) {
  // September opens a new school year: 2025-03-01 gives 2024-09-01 to 2025-08-31, while 2025-09-01
  // gives 2025-09-01 to 2026-08-31.
  int first = today.month >= 9 ? today.year : today.year - 1;
  return {{first, 9, 1}, {first + 1, 8, 31}};
}

bool report_name_cell(const std::string& t) {
  if (t.empty() || text::strip(t).empty()) return false;
  // Lower-casing makes "NaN" and "None" match the placeholders, which would otherwise show up as
  // students.
  std::string l = text::lower(t);
  return !(l == "nan" || l == "none" || l == "未知" || l == "unknown");
}

namespace {

// The index and the row number drift apart when the sheet stores no entry for some rows. The index
// bounds the loops; the number tells whether a header sits directly below.
struct Stamp {
  std::size_t index;     // position in sheet.rows
  std::uint32_t number;  // row number in the sheet
  sheets::DateTime when;
};

std::vector<Stamp> find_stamps(const sheets::Sheet& sheet) {
  std::vector<Stamp> out;
  for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
    const auto& cells = sheet.rows[i].cells;
    if (cells.empty()) continue;
    if (auto dt = parse_block_stamp(cells[0])) out.push_back({i, sheet.rows[i].number, *dt});
  }
  return out;
}

// One block: its header row (the row right below the stamp, maybe absent) and the record rows
// below that up to the next stamp, without the rows that hold nothing.
struct Block {
  const sheets::Row* header = nullptr;
  std::vector<const sheets::Row*> records;

  // The first header cell with exactly this text wins if a name occurs twice. Without a header the
  // result is nullopt, which cell_text in turn reports as no text.
  std::optional<std::size_t> column(const char* name) const {
    if (!header) return std::nullopt;
    for (std::size_t i = 0; i < header->cells.size(); ++i)
      if (!header->cells[i].is_empty() && header->cells[i].to_text() == name) return i;
    return std::nullopt;
  }
};

Block block_at(const sheets::Sheet& sheet, const std::vector<Stamp>& stamps, std::size_t k) {
  Block b;
  const Stamp& s = stamps[k];
  // The last block runs to the end of the sheet, the others stop just before the next stamp row.
  const std::size_t end = k + 1 < stamps.size() ? stamps[k + 1].index : sheet.rows.size();
  for (std::size_t i = s.index + 1; i < end; ++i) {
    const sheets::Row& row = sheet.rows[i];
    // Compares row numbers, not positions. With a stamp in row 5, row 6 is the header; if the next
    // stored row is 7, the block has no header and row 7 counts as a record.
    if (row.number == s.number + 1) {
      b.header = &row;
      continue;
    }
    bool any = false;
    for (auto& c : row.cells) any = any || !c.is_empty();
    if (any) b.records.push_back(&row);
  }
  return b;
}

// The cell's text in a column, nothing for an empty cell or a column the block lacks. Text
// cells are handed out without a copy; other kinds are written into `scratch`.
const std::string* cell_text(const sheets::Row* row, const std::optional<std::size_t>& col, std::string& scratch) {
  // A record row can be shorter than its header row, so the index is checked against this row
  // before the cell is read.
  if (!col || *col >= row->cells.size() || row->cells[*col].is_empty()) return nullptr;
  const sheets::Cell& c = row->cells[*col];
  if (c.kind() == sheets::CellKind::Text) return &c.str();
  // From here the returned pointer refers to scratch, so the caller has to finish with the text
  // before passing the same scratch again.
  scratch = c.to_text();
  return &scratch;
}
std::optional<std::string> cell_text(const sheets::Row* row, const std::optional<std::size_t>& col) {
  // The scratch text dies with this call, hence the copy in the returned optional.
  std::string scratch;
  const std::string* t = cell_text(row, col, scratch);
  return t ? std::optional<std::string>(*t) : std::nullopt;
}

// Compares days and ignores the time, and both ends count: a stamp at 23:59 on the end date is
// still in range.
bool in_range(const sheets::DateTime& dt, const Date& start, const Date& end) {
  Date d = date_of(dt);
  return start <= d && d <= end;
}

}  // namespace

std::string attendance_rate_text(int present, int sessions) {
  // Needs at least one session. compute_class_report meets this, since a name can only come from a
  // block it has already counted. For 2 of 3 sessions the rate is 66.66..., shown as 66.7%.
  double rate = static_cast<double>(present) / sessions * 100;
  return text::format_float(text::round_half_even(rate, 1)) + "%";
}

// Works in two passes: collect the texts of all blocks in range, then derive the set of students
// and count each one's cells.
ClassReport compute_class_report(const sheets::Sheet& sheet, const Date& start, const Date& end) {
  struct Rec {
    std::optional<std::string> name, normal, transfer, absent;
  };
  ClassReport report;
  std::vector<Rec> recs;
  const auto stamps = find_stamps(sheet);
  for (std::size_t k = 0; k < stamps.size(); ++k) {
    if (!in_range(stamps[k].when, start, end)) continue;
    // Counted before the block's rows are looked at, so a session without records still enlarges
    // the divisor of every rate.
    ++report.sessions;
    Block b = block_at(sheet, stamps, k);
    auto name = b.column("姓名"), normal = b.column("正常签到"), transfer = b.column("换座签到"), absent = b.column("未签到");
    for (const sheets::Row* row : b.records)
      recs.push_back({cell_text(row, name), cell_text(row, normal), cell_text(row, transfer), cell_text(row, absent)});
  }
  // The absent column feeds the set too, so a student who missed every session still gets a row,
  // with both counts at zero.
  std::set<std::string> names;
  for (auto& r : recs)
    for (auto* v : {&r.name, &r.normal, &r.transfer, &r.absent})
      if (*v && report_name_cell(**v)) names.insert(**v);
  // The session count is already set here, so a caller can tell "no sessions" from "sessions but
  // no student".
  if (names.empty()) return report;
  std::map<std::string, int> normal_count, transfer_count;
  for (auto& r : recs) {
    // Placeholder texts may be counted here as well; they do no harm because the counts are read
    // only for members of names.
    if (r.normal) ++normal_count[*r.normal];
    if (r.transfer) ++transfer_count[*r.transfer];
  }
  for (const std::string& n : names) {  // std::set of UTF-8 texts: code point order
    ClassReportRow row;
    row.name = n;
    row.normal = normal_count.count(n) ? normal_count[n] : 0;
    row.transfer = transfer_count.count(n) ? transfer_count[n] : 0;
    row.rate = attendance_rate_text(row.normal + row.transfer, report.sessions);
    report.rows.push_back(std::move(row));
  }
  return report;
}

std::string class_report_file_name(const std::string& class_name, const Date& start, const Date& end) {
  return class_name + "_" + start.compact() + "到" + end.compact() + "统计表.xlsx";
}

void write_class_report(const fs::path& path, const std::string& class_name, const ClassReport& report) {
  sheets::OutSheet out;
  out.name = "统计报告";
  out.rows.push_back({std::string("班级"), std::string("姓名"), std::string("正常签到次数"), std::string("换座签到次数"),
                      std::string("时间段内班级上课次数"), std::string("出勤率")});
  for (auto& r : report.rows)
    out.rows.push_back({class_name, r.name, static_cast<double>(r.normal), static_cast<double>(r.transfer),
                        static_cast<double>(report.sessions), r.rate});
  sheets::write_xlsx(path, {out});
}

// Gathers the lessons of all sheets first and sorts them, because the rows must follow time across
// sheets.
UsageReport compute_usage_report(const LedgerBook& book, const Date& start, const Date& end) {
  struct Lesson {
    sheets::DateTime when;
    const sheets::Sheet* sheet;
    std::size_t stamp;  // index into that sheet's stamps
  };
  UsageReport report;
  // Kept for every sheet so that block_at can later find the stamp that follows, even one outside
  // the date range.
  std::vector<std::vector<Stamp>> stamps_of(book.sheets.size());
  std::vector<Lesson> lessons;
  for (std::size_t s = 0; s < book.sheets.size(); ++s) {
    stamps_of[s] = find_stamps(book.sheets[s]);
    for (std::size_t k = 0; k < stamps_of[s].size(); ++k)
      if (in_range(stamps_of[s][k].when, start, end)) lessons.push_back({stamps_of[s][k].when, &book.sheets[s], k});
  }
  // Taken before blocks without records are dropped, so it can exceed the number of report rows.
  report.stamps_in_range = static_cast<int>(lessons.size());
  auto key = [](const sheets::DateTime& d) { return std::tie(d.year, d.month, d.day, d.hour, d.minute, d.second); };
  // Stability matters: lessons were added sheet by sheet and row by row, and that order decides
  // between equal times.
  std::stable_sort(lessons.begin(), lessons.end(), [&](const Lesson& a, const Lesson& b) { return key(a.when) < key(b.when); });
  for (const Lesson& l : lessons) {
    // The pointer's distance from the first sheet recovers the sheet's index, and with it the
    // right list of stamps.
    const auto& stamps = stamps_of[static_cast<std::size_t>(l.sheet - book.sheets.data())];
    Block b = block_at(*l.sheet, stamps, l.stamp);
    if (b.records.empty()) continue;
    auto normal = b.column("正常签到"), transfer = b.column("换座签到"), reason = b.column("换座原因");
    UsageRow row;
    row.date = date_of(l.when);
    row.sheet_name = l.sheet->name;
    std::vector<std::string> remarks;
    std::string scratch;
    for (const sheets::Row* r : b.records) {
      // Each usable name in either column adds one. The text is consumed within the condition, so
      // sharing scratch with the next lookup is fine.
      for (auto& col : {normal, transfer})
        if (const std::string* t = cell_text(r, col, scratch); t && report_name_cell(*t)) ++row.attendance;
      if (const std::string* t = cell_text(r, reason, scratch)) {
        std::string l_text = text::lower(*t), trimmed = text::strip(*t);
        // Blank cells and the placeholders are left out, which keeps empty pieces from appearing
        // between the "; " separators.
        if (!trimmed.empty() && l_text != "nan" && l_text != "none") remarks.push_back(trimmed);
      }
    }
    row.remarks = text::join(remarks, "; ");
    report.rows.push_back(std::move(row));
  }
  return report;
}

// Only removes hyphens and does not parse: "2025-03-01" becomes "20250301", and "2025-3-1" becomes
// "202531".
std::string usage_report_file_name(const std::string& start_text, const std::string& end_text) {
  return text::replace_all(start_text, "-", "") + "-" + text::replace_all(end_text, "-", "") + "计算机教室使用情况统计.xlsx";
}

// Each lesson gets the fixed text 正常 in the fourth column and an empty cell for the signature;
// neither comes from the ledger.
void write_usage_report(const fs::path& path, const UsageReport& report) {
  sheets::OutSheet out;
  out.name = "使用情况统计";
  out.rows.push_back({std::string("使用时间"), std::string("授课班级"), std::string("到课人数"), std::string("是否正常"),
                      std::string("备注"), std::string("教师签名")});
  for (auto& r : report.rows)
    out.rows.push_back({r.date.iso(), r.sheet_name, static_cast<double>(r.attendance), std::string("正常"), r.remarks,
                        std::string()});
  sheets::write_xlsx(path, {out});
}

}  // namespace records
