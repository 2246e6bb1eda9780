#include "records/ledger.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <system_error>

#include "roster/class_db.h"
#include "sheets/error.h"
#include "sheets/xlsx_edit.h"
#include "sheets/xlsx_package.h"
#include "sheets/xlsx_writer.h"
#include "text/pytext.h"

namespace records {

fs::path ledger_path(const fs::path& work_dir) { return roster::class_db_folder(work_dir) / roster::kAttendanceLedgerName; }

std::string ledger_class_name(const std::string& class_db_main_name, const std::optional<std::string>& file_path) {
  if (!class_db_main_name.empty()) return class_db_main_name;
  if (file_path && !file_path->empty()) {
    std::string stem = fs::path(*file_path).stem().string();
    if (!stem.empty()) return stem;
  }
  return "未命名班级";
}

namespace {

// FNV-1a over the name's bytes: a short code that tells two names apart.
std::string name_code(const std::string& name) {
  std::uint32_t h = 2166136261u;
  for (unsigned char c : name) {
    h ^= c;
    h *= 16777619u;
  }
  char buf[16];
  std::snprintf(buf, sizeof buf, "%06x", h & 0xFFFFFFu);
  return buf;
}

// A sheet name of the class's own: the characters a sheet name may not hold in their
// full-width form, shortened to leave room for the code of the whole name.
std::string coded_sheet_name(const std::string& class_name) {
  std::u32string in = text::utf8_decode(class_name);
  std::u32string base;
  for (char32_t c : in) {
    switch (c) {
      case U'\\': base += U'＼'; break;
      case U'/': base += U'／'; break;
      case U'?': base += U'？'; break;
      case U'*': base += U'＊'; break;
      case U':': base += U'：'; break;
      case U'[': base += U'［'; break;
      case U']': base += U'］'; break;
      default: base += (c < 0x20 || c == 0x7F) ? U'_' : c;
    }
  }
  if (!base.empty() && base.front() == U'\'') base.front() = U'＇';
  const std::string code = "~" + name_code(class_name);
  std::size_t room = 31 - code.size(), used = 0, keep = 0;
  for (; keep < base.size(); ++keep) {
    std::size_t w = base[keep] > 0xFFFF ? 2 : 1;
    if (used + w > room) break;
    used += w;
  }
  base.resize(keep);
  return text::utf8_encode(base) + code;
}

bool same_nocase(const std::string& a, const std::string& b) { return text::lower(a) == text::lower(b); }

}  // namespace

std::string ledger_sheet_name(const std::string& class_name, const std::vector<std::string>& existing) {
  auto exact = [&](const std::string& n) {
    for (auto& s : existing)
      if (s == n) return true;
    return false;
  };
  auto taken_by_other = [&](const std::string& n) {
    for (auto& s : existing)
      if (s != n && same_nocase(s, n)) return true;
    return false;
  };
  if (sheets::xlsx::is_valid_sheet_name(class_name) && (exact(class_name) || !taken_by_other(class_name))) return class_name;
  std::string coded = coded_sheet_name(class_name);
  if (!exact(coded) && taken_by_other(coded))
    throw std::runtime_error("no sheet name is free for the class '" + class_name + "'");
  return coded;
}

void append_attendance_block(const fs::path& ledger, const std::string& class_name,
                             const std::vector<std::string>& headers, const roster::StudentInfo& rows,
                             const std::string& stamp) {
  std::error_code ec;
  fs::create_directories(ledger.parent_path(), ec);
  if (ec) throw std::runtime_error(sheets::os_error_text(ec, ledger.parent_path().string()));

  std::vector<std::vector<sheets::OutCell>> block;
  block.push_back({stamp});
  block.emplace_back(headers.begin(), headers.end());
  for (auto& row : rows) {
    std::vector<sheets::OutCell> cells;
    for (auto& h : headers) cells.emplace_back(row ? row->get(h) : std::string());
    block.push_back(std::move(cells));
  }

  try {
    if (!fs::exists(ledger, ec)) {
      // A new ledger holds just the class's sheet.
      sheets::write_xlsx(ledger, {sheets::OutSheet{ledger_sheet_name(class_name, {}), std::move(block)}});
      return;
    }
    sheets::xlsx::Editor ed(ledger);
    const std::string sheet = ledger_sheet_name(class_name, ed.sheet_names());
    if (!ed.has_sheet(sheet)) ed.add_sheet(sheet);
    const std::uint32_t first = ed.read_sheet(sheet).last_used_row() + 1;
    std::vector<sheets::xlsx::CellEdit> edits;
    for (std::size_t r = 0; r < block.size(); ++r)
      for (std::size_t c = 0; c < block[r].size(); ++c)
        edits.push_back({first + static_cast<std::uint32_t>(r), static_cast<std::uint32_t>(c + 1), block[r][c]});
    ed.set_cells(sheet, edits);
    ed.save(ledger);
  } catch (const sheets::SheetError& e) {
    throw std::runtime_error(e.what());
  }
}

// ---- block stamps ----

namespace {

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

// The alternatives Python's strptime tries for a directive, in its order: each is a list of
// character classes ('d' a digit, or the character itself).
const std::vector<std::string>& alternatives(char directive) {
  static const std::vector<std::string> Y = {"dddd"};
  // Digit classes restricted by their leading character are checked after the match.
  static const std::vector<std::string> two_one = {"dd", "d"};
  static const std::vector<std::string> day = {"dd", "d", " d"};
  static const std::vector<std::string> none;
  switch (directive) {
    case 'Y': return Y;
    case 'm':
    case 'H':
    case 'M':
    case 'S': return two_one;
    case 'd': return day;
    default: return none;
  }
}

// Whether a field of Python's strptime regex would accept these digits (for example %m takes
// "1[0-2]|0[1-9]|[1-9]", so "13" is no month, "00" neither).
bool field_accepts(char directive, const std::string& digits) {
  int v = std::stoi(digits);
  bool two = digits.size() == 2;
  switch (directive) {
    case 'Y': return true;
    case 'm': return two ? (v >= 1 && v <= 12) : v >= 1;
    case 'd': return two ? (v >= 1 && v <= 31) : v >= 1;
    case 'H': return v <= 23;
    case 'M': return v <= 59;
    case 'S': return v <= 61;
    default: return false;
  }
}

struct Fields {
  int Y = 1900, m = 1, d = 1, H = 0, M = 0, S = 0;
};

// The first match of the format's pattern at the start of `s` (alternatives in order, as a
// regular expression engine would find it); the end position, or -1.
long match_at(const std::string& fmt, std::size_t fi, const std::string& s, std::size_t si, Fields& f) {
  if (fi == fmt.size()) return static_cast<long>(si);
  char fc = fmt[fi];
  if (fc == '%' && fi + 1 < fmt.size()) {
    char dir = fmt[fi + 1];
    for (const std::string& alt : alternatives(dir)) {
      if (si + alt.size() > s.size()) continue;
      std::string digits;
      bool ok = true;
      for (std::size_t k = 0; k < alt.size() && ok; ++k) {
        char c = s[si + k];
        if (alt[k] == 'd') {
          ok = ascii_digit(c);
          digits += c;
        } else {
          ok = c == alt[k];
        }
      }
      if (!ok || !field_accepts(dir, digits)) continue;
      Fields saved = f;
      int v = std::stoi(digits);
      switch (dir) {
        case 'Y': f.Y = v; break;
        case 'm': f.m = v; break;
        case 'd': f.d = v; break;
        case 'H': f.H = v; break;
        case 'M': f.M = v; break;
        case 'S': f.S = v; break;
      }
      long end = match_at(fmt, fi + 2, s, si + alt.size(), f);
      if (end >= 0) return end;
      f = saved;
    }
    return -1;
  }
  if (fc == ' ') {
    // A blank in the format takes one or more white space characters, as many as it can.
    std::size_t n = 0;
    while (si + n < s.size() && (s[si + n] == ' ' || s[si + n] == '\t' || s[si + n] == '\n' || s[si + n] == '\r' ||
                                 s[si + n] == '\f' || s[si + n] == '\v'))
      ++n;
    for (std::size_t k = n; k >= 1; --k) {
      long end = match_at(fmt, fi + 1, s, si + k, f);
      if (end >= 0) return end;
    }
    return -1;
  }
  if (si < s.size() && s[si] == fc) return match_at(fmt, fi + 1, s, si + 1, f);
  return -1;
}

bool valid_date(int y, int m, int d) {
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (y < 1 || y > 9999 || m < 1 || m > 12 || d < 1) return false;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = days[m - 1] + (m == 2 && leap ? 1 : 0);
  return d <= max;
}

}  // namespace

std::optional<sheets::DateTime> parse_datetime_format(const std::string& text, const std::string& format) {
  Fields f;
  long end = match_at(format, 0, text, 0, f);
  // Python takes the first match and refuses it when text remains behind it.
  if (end < 0 || static_cast<std::size_t>(end) != text.size()) return std::nullopt;
  if (!valid_date(f.Y, f.m, f.d) || f.S > 59) return std::nullopt;
  return sheets::DateTime{f.Y, f.m, f.d, f.H, f.M, f.S};
}

std::optional<sheets::DateTime> parse_block_stamp_text(const std::string& raw) {
  // Every form begins with the year's digits, after white space: most cells (class names,
  // headers) end here. Non-ASCII white space begins with one of the bytes C2, E1, E2, E3.
  std::size_t first = raw.find_first_not_of(" \t\r\n\f\v\x1c\x1d\x1e\x1f");
  if (first == std::string::npos) return std::nullopt;
  unsigned char lead = static_cast<unsigned char>(raw[first]);
  if (!ascii_digit(raw[first]) && lead != 0xC2 && (lead < 0xE1 || lead > 0xE3)) return std::nullopt;
  std::string t = text::strip(raw);
  if (t.empty() || t == "nan") return std::nullopt;
  for (const char* fmt : {"%Y-%m-%d %H:%M:%S", "%Y-%m-%d-%H%M", "%Y-%m-%d", "%Y/%m/%d %H:%M:%S", "%Y/%m/%d"})
    if (auto dt = parse_datetime_format(t, fmt)) return dt;
  return std::nullopt;
}

std::optional<sheets::DateTime> parse_block_stamp(const sheets::Cell& cell) {
  if (cell.is_empty()) return std::nullopt;
  if (cell.kind() == sheets::CellKind::Date) {
    if (cell.date_style() == sheets::DateStyle::Time) return std::nullopt;
    return cell.datetime();
  }
  if (cell.kind() != sheets::CellKind::Text) return std::nullopt;
  return parse_block_stamp_text(cell.str());
}

LedgerBook read_ledger(const fs::path& ledger, const std::optional<std::string>& only_sheet) {
  namespace x = sheets::xlsx;
  x::Package pkg(ledger);
  x::WorkbookInfo info = x::read_workbook_info(pkg);
  std::vector<const x::SheetRef*> wanted;
  for (auto& ref : info.sheets)
    if (!only_sheet || ref.name == *only_sheet) wanted.push_back(&ref);
  if (only_sheet && wanted.empty()) throw sheets::SheetError("KeyError", "Worksheet named '" + *only_sheet + "' not found");
  std::vector<std::string> sst;
  x::Styles styles;
  if (!wanted.empty()) {
    if (!info.shared_strings_part.empty())
      if (auto s = pkg.read_if_present(info.shared_strings_part)) sst = x::parse_shared_strings(*s);
    if (!info.styles_part.empty())
      if (auto s = pkg.read_if_present(info.styles_part)) styles = x::parse_styles(*s);
  }

  // The sheets are unpacked and parsed side by side, each worker with its own handle on the
  // package; a sheet that fails is only that sheet.
  struct Result {
    std::optional<sheets::Sheet> sheet;
    std::string error;
  };
  std::vector<Result> results(wanted.size());
  std::atomic<std::size_t> next{0};
  auto work = [&](const x::Package& own) {
    for (std::size_t i; (i = next++) < wanted.size();) {
      try {
        sheets::Sheet sheet = x::parse_worksheet(own.read(wanted[i]->part), sst, styles, info.date1904);
        sheet.name = wanted[i]->name;
        results[i].sheet = std::move(sheet);
      } catch (const std::exception& e) {
        results[i].error = e.what();
      }
    }
  };
  const std::size_t workers = std::min<std::size_t>(wanted.size(), std::clamp(std::thread::hardware_concurrency(), 1u, 8u));
  std::vector<std::thread> threads;
  for (std::size_t w = 1; w < workers; ++w)
    threads.emplace_back([&] {
      try {
        x::Package own(ledger);
        work(own);
      } catch (...) {
        // The file could not be opened again: the other workers take its sheets.
      }
    });
  work(pkg);
  for (auto& t : threads) t.join();

  LedgerBook book;
  for (std::size_t i = 0; i < wanted.size(); ++i) {
    if (results[i].sheet) {
      book.sheets.push_back(std::move(*results[i].sheet));
    } else {
      if (only_sheet) throw sheets::SheetError("InvalidWorkbook", results[i].error);
      book.unreadable.emplace_back(wanted[i]->name, results[i].error);
    }
  }
  return book;
}

namespace {

int rows_with_values(const sheets::Sheet& sheet, int enough) {
  int n = 0;
  for (auto& row : sheet.rows) {
    bool any = false;
    for (auto& c : row.cells) any = any || !c.is_empty();
    if (any && ++n >= enough) break;
  }
  return n;
}

// The qualified name of the first element whose local name is `local` ("x:sheetData").
std::string element_name(const std::string& xml, const std::string& local) {
  for (std::size_t lt = xml.find('<'); lt != std::string::npos; lt = xml.find('<', lt + 1)) {
    if (lt + 1 >= xml.size() || xml[lt + 1] == '?' || xml[lt + 1] == '!' || xml[lt + 1] == '/') continue;
    std::size_t end = xml.find_first_of(" \t\r\n/>", lt + 1);
    if (end == std::string::npos) return {};
    std::string name = xml.substr(lt + 1, end - lt - 1);
    auto colon = name.rfind(':');
    if (local.empty() || (colon == std::string::npos ? name : name.substr(colon + 1)) == local) return name;
  }
  return {};
}

// The first rows of a worksheet from the beginning of its part: the text up to the last whole
// row, closed again; nothing when no row is whole in it.
std::optional<std::string> first_rows_document(const std::string& head) {
  const std::string root = element_name(head, ""), data = element_name(head, "sheetData");
  if (root.empty() || data.empty()) return std::nullopt;
  const std::string row = element_name(head, "row");
  if (row.empty()) return std::nullopt;
  std::size_t close = head.rfind("</" + row + ">");
  if (close == std::string::npos) return std::nullopt;
  return head.substr(0, close + row.size() + 3) + "</" + data + "></" + root + ">";
}

}  // namespace

std::vector<std::string> attendance_sheet_names(const fs::path& ledger, std::string* error) {
  std::vector<std::string> out;
  std::error_code ec;
  if (!fs::exists(ledger, ec)) return out;
  namespace x = sheets::xlsx;
  try {
    x::Package pkg(ledger);
    x::WorkbookInfo info = x::read_workbook_info(pkg);
    std::vector<std::string> sst;
    x::Styles styles;
    if (!info.shared_strings_part.empty())
      if (auto s = pkg.read_if_present(info.shared_strings_part)) sst = x::parse_shared_strings(*s);
    if (!info.styles_part.empty())
      if (auto s = pkg.read_if_present(info.styles_part)) styles = x::parse_styles(*s);
    for (auto& ref : info.sheets) {
      try {
        // Two rows are enough to know: the beginning of the sheet mostly tells.
        bool whole = false;
        std::string head = pkg.read_prefix(ref.part, 64 * 1024, &whole);
        int rows = 0;
        if (whole) {
          rows = rows_with_values(x::parse_worksheet(head, sst, styles, info.date1904), 2);
        } else {
          if (auto doc = first_rows_document(head)) rows = rows_with_values(x::parse_worksheet(*doc, sst, styles, info.date1904), 2);
          if (rows < 2) rows = rows_with_values(x::parse_worksheet(pkg.read(ref.part), sst, styles, info.date1904), 2);
        }
        if (rows >= 2) out.push_back(ref.name);
      } catch (const sheets::SheetError&) {
        // A sheet that cannot be read is not offered.
      }
    }
  } catch (const std::exception& e) {
    if (error) *error = e.what();
    out.clear();
  }
  return out;
}

}  // namespace records
