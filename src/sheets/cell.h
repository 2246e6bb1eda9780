// One spreadsheet cell and its text form.
//
// Workbook readers give typed cells (text, number, boolean, date-time, error, or no value);
// most of the console works with text and asks a cell for `text()`:
//   - a whole number reads without a fraction ("5", "20240101"), other numbers as the shortest
//     decimal that reads back to the same value ("58.5", "0.1");
//   - a date cell reads "2025-03-04", a date-time cell "2025-03-04 09:30:00", a time cell
//     "09:30:00" (the kind follows the cell's number format);
//   - booleans read "TRUE" / "FALSE", errors as their code ("#N/A"), no value as "".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sheets {

struct DateTime {
  int year = 1900, month = 1, day = 1;
  int hour = 0, minute = 0, second = 0;
  bool operator==(const DateTime&) const = default;
};

// What part of a date-time a cell's number format shows.
enum class DateStyle { Date, Time, DateTime };

enum class CellKind { Empty, Text, Number, Bool, Date, Error };

class Cell {
 public:
  Cell() = default;
  static Cell text(std::string s);
  static Cell number(double v);
  static Cell boolean(bool v);
  static Cell date(DateTime dt, DateStyle style);
  static Cell error(std::string code);

  CellKind kind() const { return kind_; }
  bool is_empty() const { return kind_ == CellKind::Empty; }
  // No value, or a text cell holding the empty text.
  bool is_blank() const { return kind_ == CellKind::Empty || (kind_ == CellKind::Text && str_.empty()); }

  const std::string& str() const { return str_; }  // Text and Error
  double num() const { return num_; }              // Number
  bool flag() const { return num_ != 0; }          // Bool
  const DateTime& datetime() const { return dt_; } // Date
  DateStyle date_style() const { return style_; }  // Date

  std::string to_text() const;

 private:
  CellKind kind_ = CellKind::Empty;
  DateStyle style_ = DateStyle::DateTime;
  double num_ = 0;
  DateTime dt_{};
  std::string str_;
};

// "5" for whole numbers (below 1e16 in size), else the shortest round-trip decimal.
std::string number_text(double v);
// "%Y-%m-%d", "%H:%M:%S" or "%Y-%m-%d %H:%M:%S".
std::string datetime_text(const DateTime& dt, DateStyle style);

// An Excel serial day number (1900 or 1904 date system) as a date-time, rounded to the second.
// Nothing for values outside the years 1900 (1904) to 9999.
std::optional<DateTime> from_excel_serial(double serial, bool date1904);
// ISO 8601 text as written in an xlsx cell of type "d" ("2025-03-04T09:30:00", "2025-03-04",
// "09:30:00"); fractions of a second and a time zone suffix are ignored.
std::optional<DateTime> parse_iso_datetime(std::string_view s, DateStyle* style = nullptr);

// Column letters: 1 -> "A", 26 -> "Z", 27 -> "AA"; and back (0 when `letters` is no column).
std::string column_letters(std::uint32_t column);
std::uint32_t column_number(std::string_view letters);

}  // namespace sheets
