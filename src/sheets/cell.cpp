/*
 * Holds a typed cell value, turns it into text, and converts between spreadsheet notation and
 * plain numbers. The static factories fill the field their kind uses, and to_text later picks that
 * field by kind. DateTime values are built either from an Excel serial, which passes through a day
 * count from 1970-01-01, or from ISO text, read left to right by small helpers that share a
 * cursor. Column letters and numbers convert independently of the rest.
 */
#include "sheets/cell.h"

#include <cmath>
#include <cstdio>

#include "text/pytext.h"

namespace sheets {

Cell Cell::text(std::string s) {
  Cell c;
  c.kind_ = CellKind::Text;
  c.str_ = std::move(s);
  return c;
}

Cell Cell::number(double v) {
  Cell c;
  c.kind_ = CellKind::Number;
  c.num_ = v;
  return c;
}

Cell Cell::boolean(bool v) {
  Cell c;
  c.kind_ = CellKind::Bool;
  // Booleans share num_ with numbers, so kind_ alone tells a true flag from the number 1.
  c.num_ = v ? 1 : 0;
  return c;
}

Cell Cell::date(DateTime dt, DateStyle style) {
  Cell c;
  c.kind_ = CellKind::Date;
  c.dt_ = dt;
  c.style_ = style;
  return c;
}

Cell Cell::error(std::string code) {
  Cell c;
  c.kind_ = CellKind::Error;
  c.str_ = std::move(code);
  return c;
}

std::string Cell::to_text() const {
  switch (kind_) {
    case CellKind::Empty: return {};
    case CellKind::Text:
    case CellKind::Error: return str_;
    case CellKind::Number: return number_text(num_);
    case CellKind::Bool: return num_ != 0 ? "TRUE" : "FALSE";
    case CellKind::Date: return datetime_text(dt_, style_);
  }
  return {};
}

std::string number_text(double v) {
  // Fractions, infinities, NaN and whole values from 1e16 up go to format_float. What stays here
  // needs at most a sign and 16 digits, so it fits buf.
  if (std::isfinite(v) && v == std::floor(v) && std::fabs(v) < 1e16) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.0f", v == 0 ? 0.0 : v);  // no "-0"
    return buf;
  }
  return text::format_float(v);
}

std::string datetime_text(const DateTime& dt, DateStyle style) {
  char buf[40];
  switch (style) {
    case DateStyle::Date:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", dt.year, dt.month, dt.day);
      break;
    case DateStyle::Time:
      std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", dt.hour, dt.minute, dt.second);
      break;
    case DateStyle::DateTime:
      std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d:%02d:%02d", dt.year, dt.month, dt.day, dt.hour, dt.minute,
                    dt.second);
      break;
  }
  return buf;
}

namespace {

// Days since 1970-01-01 to a civil date (proleptic Gregorian).
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Shifts the origin to 0000-03-01, so that a leap day is the last day of its counted year. Day 0
  // becomes 719468: era 4, day 135080 of the era, year 369 of the era, day 306 of the year, which
  // comes out as 1970-01-01.
  z += 719468;
  // Division truncates toward zero, so negative values are lowered first to round down; era is
  // then the 400-year block of 146097 days.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February were counted at the end of the previous March-based year, so they move on
  // by one.
  y = static_cast<int>(yy + (m <= 2));
}

std::int64_t days_from_civil(int y, int m, int d) {
  // The inverse of civil_from_days, with the same March-based year: January and February belong to
  // the year before.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * static_cast<unsigned>(m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<unsigned>(d) - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

}  // namespace

std::optional<DateTime> from_excel_serial(double serial, bool date1904) {
  if (!std::isfinite(serial) || serial < 0 || serial > 2958466) return std::nullopt;
  // Rounding the whole serial to seconds before splitting lets a carry reach the day: 1.999999
  // becomes 172800 seconds, which is day 2 at 00:00:00, never 24:00:00.
  std::int64_t secs = std::llround(serial * 86400.0);
  std::int64_t days = secs / 86400;
  std::int64_t rest = secs % 86400;
  std::int64_t base;
  if (date1904) {
    // The base is the date of serial 0. Serial 59 counts from 1899-12-31 to 1900-02-28, and 61
    // counts from 1899-12-30 to 1900-03-01.
    base = days_from_civil(1904, 1, 1);
  } else if (days < 60) {
    base = days_from_civil(1899, 12, 31);  // serial 1 is 1900-01-01
  } else if (days == 60) {
    base = days_from_civil(1900, 2, 28) - 60;  // Excel's 29 February 1900, which never was
  } else {
    base = days_from_civil(1899, 12, 30);  // past the phantom leap day
  }
  DateTime dt;
  civil_from_days(base + days, dt.year, dt.month, dt.day);
  // The serial limit above still lets through 10000-01-01, and the 1904 system gets there 1462
  // days sooner, so the year is checked as well.
  if (dt.year > 9999) return std::nullopt;
  dt.hour = static_cast<int>(rest / 3600);
  dt.minute = static_cast<int>(rest / 60 % 60);
  dt.second = static_cast<int>(rest % 60);
  return dt;
}

namespace {
// Needs exactly n digits; on failure neither the cursor nor out has changed.
bool take_digits(std::string_view s, std::size_t& i, std::size_t n, int& out) {
  if (i + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  i += n;
  return true;
}
bool take_char(std::string_view s, std::size_t& i, char c) {
  if (i < s.size() && s[i] == c) {
    ++i;
    return true;
  }
  return false;
}
bool parse_time_part(std::string_view s, std::size_t& i, DateTime& dt) {
  if (!take_digits(s, i, 2, dt.hour) || !take_char(s, i, ':') || !take_digits(s, i, 2, dt.minute)) return false;
  // Seconds are optional, but once the second colon is taken two digits must follow.
  if (take_char(s, i, ':') && !take_digits(s, i, 2, dt.second)) return false;
  if (take_char(s, i, '.'))
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
  return dt.hour < 24 && dt.minute < 60 && dt.second < 60;
}
}  // namespace

std::optional<DateTime> parse_iso_datetime(std::string_view s, DateStyle* style) {
  DateTime dt;
  std::size_t i = 0;
  DateStyle st;
  // A colon in third place marks a bare time, since a date has a year digit there. The date fields
  // then keep their default of 1900-01-01.
  if (s.size() >= 5 && s[2] == ':') {
    if (!parse_time_part(s, i, dt)) return std::nullopt;
    st = DateStyle::Time;
  } else {
    if (!take_digits(s, i, 4, dt.year) || !take_char(s, i, '-') || !take_digits(s, i, 2, dt.month) ||
        !take_char(s, i, '-') || !take_digits(s, i, 2, dt.day))
      return std::nullopt;
    if (dt.month < 1 || dt.month > 12 || dt.day < 1 || dt.day > 31) return std::nullopt;
    st = DateStyle::Date;
    if (take_char(s, i, 'T') || take_char(s, i, ' ')) {
      if (!parse_time_part(s, i, dt)) return std::nullopt;
      st = DateStyle::DateTime;
    }
  }
  // Written on success only; a caller's style is untouched when parsing fails.
  if (style) *style = st;
  return dt;
}

std::string column_letters(std::uint32_t column) {
  std::string out;
  while (column > 0) {
    // There is no zero digit, so each step works on column - 1: 28 gives 27, hence 'B' with 1 left
    // over, then 'A', making "AB".
    --column;
    out.insert(out.begin(), static_cast<char>('A' + column % 26));
    column /= 26;
  }
  return out;
}

std::uint32_t column_number(std::string_view letters) {
  if (letters.empty() || letters.size() > 7) return 0;
  std::uint32_t n = 0;
  for (char c : letters) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c < 'A' || c > 'Z') return 0;
    // Letters count from 1, the reverse of column_letters: "AB" is 1 * 26 + 2 = 28.
    n = n * 26 + static_cast<std::uint32_t>(c - 'A' + 1);
  }
  return n;
}

}  // namespace sheets
