// The two reports built from the attendance ledger: the class attendance report (per student
// of one class, over a range of dates) and the room usage report (one row per captured lesson
// of every class). Each report reads the ledger once and works on its sheets in memory.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sheets/cell.h"
#include "records/ledger.h"
#include "sheets/workbook.h"

namespace records {

namespace fs = std::filesystem;

struct Date {
  int year = 1970, month = 1, day = 1;
  auto operator<=>(const Date&) const = default;
  std::string iso() const;      // "2025-03-01"
  std::string compact() const;  // "20250301"
};
Date date_of(const sheets::DateTime& dt);
// A "%Y-%m-%d" date as Python's strptime reads it ("2025-3-1" too); nothing otherwise.
std::optional<Date> parse_ymd(const std::string& text);
Date today_local();

// The school year that holds `today`: 1 September to 31 August.
struct DateRange {
  Date start, end;
};
DateRange school_year_around(const Date& today);

// A cell that names a student in the reports: not empty, not blank, and in lower case none of
// "nan", "none", "未知", "unknown".
bool report_name_cell(const std::string& text);

// ---- class attendance report ----

struct ClassReportRow {
  std::string name;
  int normal = 0;
  int transfer = 0;
  std::string rate;  // "66.7%"
};
struct ClassReport {
  int sessions = 0;                  // blocks stamped within the range
  std::vector<ClassReportRow> rows;  // one per student, by name; empty: no student found
};
ClassReport compute_class_report(const sheets::Sheet& sheet, const Date& start, const Date& end);
// "66.7%": (normal + transfer) / sessions × 100, one decimal, ties to even.
std::string attendance_rate_text(int present, int sessions);
// "初二（5）班_20250301到20250630统计表.xlsx".
std::string class_report_file_name(const std::string& class_name, const Date& start, const Date& end);
// Sheet "统计报告": 班级, 姓名, 正常签到次数, 换座签到次数, 时间段内班级上课次数, 出勤率. Throws
// sheets::SheetError.
void write_class_report(const fs::path& path, const std::string& class_name, const ClassReport& report);

// ---- room usage report ----

struct UsageRow {
  Date date;
  std::string sheet_name;
  int attendance = 0;
  std::string remarks;
};
struct UsageReport {
  int stamps_in_range = 0;
  std::vector<UsageRow> rows;  // by stamp time; equal times in sheet, then row order
};
UsageReport compute_usage_report(const LedgerBook& book, const Date& start, const Date& end);
// "20250301-20250630计算机教室使用情况统计.xlsx" from the two date texts as given.
std::string usage_report_file_name(const std::string& start_text, const std::string& end_text);
// Sheet "使用情况统计": 使用时间, 授课班级, 到课人数, 是否正常, 备注, 教师签名. Throws sheets::SheetError.
void write_usage_report(const fs::path& path, const UsageReport& report);

}  // namespace records
