#include "sheets/xls_reader.h"

#include <cmath>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "sheets/cfb.h"
#include "sheets/error.h"
#include "sheets/xlsx_package.h"
#include "text/pytext.h"

namespace sheets::xls {

namespace {

using cfb::damaged;

// Record types.
constexpr std::uint16_t kBof = 0x0809, kEof = 0x000A, kContinue = 0x003C, kBoundSheet = 0x0085, kSst = 0x00FC,
                        kFilePass = 0x002F, kDateMode = 0x0022, kFormat = 0x041E, kXf = 0x00E0, kLabelSst = 0x00FD,
                        kLabel = 0x0204, kRString = 0x00D6, kNumber = 0x0203, kRk = 0x027E, kMulRk = 0x00BD,
                        kBoolErr = 0x0205, kFormula = 0x0006, kString = 0x0207, kShrFmla = 0x04BC, kArray = 0x0221,
                        kTable = 0x0236;
// Beginnings of files of Excel 2.x to 4.0, which have no compound file around their records.
constexpr std::uint16_t kOldBofs[] = {0x0009, 0x0209, 0x0409};
constexpr std::uint16_t kBiff8 = 0x0600, kBiff5 = 0x0500;
constexpr std::uint32_t kMaxColumns = 256;

using cfb::u16;
using cfb::u32;

double f64(std::string_view d, std::size_t at) {
  const std::uint64_t bits = cfb::u64(d, at);
  double v;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

[[noreturn]] void old_format(const std::string& which) {
  throw SheetError("XlsError", "cannot read the .xls file: it was saved in the " + which +
                                   " format, which is not read here; open it in a spreadsheet program and save it "
                                   "as .xlsx");
}

// One record with the bodies of the CONTINUE records that follow it.
struct Record {
  std::uint16_t type = 0;
  std::string_view body;
  std::vector<std::string_view> more;
};

class Records {
 public:
  Records(std::string_view stream, std::size_t at) : s_(stream), at_(at) {}
  // False at the end of the stream.
  bool next(Record& r) {
    if (at_ >= s_.size() || s_.size() - at_ < 4) return false;
    r.type = u16(s_, at_);
    r.body = body();
    r.more.clear();
    while (s_.size() - at_ >= 4 && u16(s_, at_) == kContinue) r.more.push_back(body());
    return true;
  }

 private:
  std::string_view body() {
    const std::size_t len = u16(s_, at_ + 2);
    if (len > s_.size() - at_ - 4) damaged("a record runs past the end of the workbook stream");
    std::string_view b = s_.substr(at_ + 4, len);
    at_ += 4 + len;
    return b;
  }
  std::string_view s_;
  std::size_t at_;
};

// The bytes of a record and its continuations, read in order.
class Pieces {
 public:
  explicit Pieces(const Record& r) {
    parts_.push_back(r.body);
    parts_.insert(parts_.end(), r.more.begin(), r.more.end());
  }
  explicit Pieces(std::string_view body) { parts_.push_back(body); }

  bool done() {
    settle();
    return part_ >= parts_.size();
  }
  std::uint8_t byte() {
    if (done()) damaged("a record is shorter than what it holds");
    return static_cast<std::uint8_t>(parts_[part_][at_++]);
  }
  std::uint16_t u16() {
    std::uint16_t lo = byte();
    return static_cast<std::uint16_t>(lo | byte() << 8);
  }
  std::uint32_t u32() {
    std::uint32_t lo = u16();
    return lo | static_cast<std::uint32_t>(u16()) << 16;
  }
  void skip(std::size_t n) {
    while (n > 0) {
      if (done()) damaged("a record is shorter than what it holds");
      const std::size_t take = std::min(n, parts_[part_].size() - at_);
      at_ += take;
      n -= take;
    }
  }
  // `count` characters, one byte each (the low bytes of UTF-16 units) or two when `wide`. A
  // text that goes on in the next continuation starts it with a new flags byte.
  std::string chars(std::size_t count, bool wide) {
    std::u32string out;
    char32_t high = 0;  // a leading surrogate waiting for its pair
    for (std::size_t i = 0; i < count; ++i) {
      if (part_ < parts_.size() && at_ == parts_[part_].size()) {
        ++part_;
        at_ = 0;
        wide = byte() & 1;
      }
      char32_t c = wide ? u16() : byte();
      if (c >= 0xD800 && c <= 0xDBFF) {
        if (high) out.push_back(0xFFFD);
        high = c;
        continue;
      }
      if (c >= 0xDC00 && c <= 0xDFFF) {
        if (high) {
          out.push_back(0x10000 + ((high - 0xD800) << 10) + (c - 0xDC00));
          high = 0;
        } else {
          out.push_back(0xFFFD);
        }
        continue;
      }
      if (high) out.push_back(0xFFFD);
      high = 0;
      out.push_back(c);
    }
    if (high) out.push_back(0xFFFD);
    return text::utf8_encode(out);
  }

 private:
  void settle() {
    while (part_ < parts_.size() && at_ == parts_[part_].size()) {
      ++part_;
      at_ = 0;
    }
  }
  std::vector<std::string_view> parts_;
  std::size_t part_ = 0, at_ = 0;
};

// A text with a one-byte (sheet names) or two-byte count, its flags and its characters;
// the rich-text runs and phonetic data of shared texts are passed over.
std::string unicode_text(Pieces& p, bool byte_count) {
  const std::size_t count = byte_count ? p.byte() : p.u16();
  if (count == 0 && p.done()) return {};
  const std::uint8_t flags = p.byte();
  const std::size_t runs = flags & 0x08 ? p.u16() : 0;
  const std::size_t phonetic = flags & 0x04 ? p.u32() : 0;
  std::string s = p.chars(count, flags & 0x01);
  p.skip(4 * runs);
  p.skip(phonetic);
  return s;
}

std::optional<std::string> error_text(std::uint8_t code) {
  switch (code) {
    case 0x00: return "#NULL!";
    case 0x07: return "#DIV/0!";
    case 0x0F: return "#VALUE!";
    case 0x17: return "#REF!";
    case 0x1D: return "#NAME?";
    case 0x24: return "#NUM!";
    case 0x2A: return "#N/A";
    case 0x2B: return "#GETTING_DATA";
    default: return std::nullopt;
  }
}

double rk_value(std::uint32_t rk) {
  double v;
  if (rk & 0x02) {
    v = static_cast<double>(static_cast<std::int32_t>(rk) >> 2);
  } else {
    std::uint64_t bits = static_cast<std::uint64_t>(rk & 0xFFFFFFFCu) << 32;
    std::memcpy(&v, &bits, sizeof v);
  }
  return rk & 0x01 ? v / 100 : v;
}

// Functions that give text whatever their arguments: DOLLAR, FIXED, REPT, MID, TEXT, CHAR,
// LOWER, UPPER, PROPER, LEFT, RIGHT, TRIM, REPLACE, SUBSTITUTE, CONCATENATE.
bool text_function(std::uint16_t id) {
  switch (id) {
    case 13: case 14: case 30: case 31: case 48: case 111: case 112: case 113: case 114: case 115: case 116:
    case 118: case 119: case 120: case 336: return true;
    default: return false;
  }
}

// What a formula's parsed expression says about its result.
struct FormulaShape {
  bool text = false;                   // its last operation can only give text
  std::optional<std::pair<std::uint16_t, std::uint16_t>> shared;  // it is the shared formula of this cell
};

// Walks the tokens of an expression to its last operation. Tokens this pass does not know end
// the walk with "not known to be text", so an unusual formula keeps its stored value.
FormulaShape formula_shape(std::string_view e) {
  FormulaShape shape;
  if (e.size() >= 5 && e[0] == 0x01) {
    shape.shared = std::make_pair(u16(e, 1), u16(e, 3));
    return shape;
  }
  bool text = false;
  std::size_t i = 0;
  auto need = [&](std::size_t n) { return e.size() - i >= n; };
  while (i < e.size()) {
    const std::uint8_t t = static_cast<std::uint8_t>(e[i++]);
    const std::uint8_t base = t < 0x20 ? t : static_cast<std::uint8_t>(((t - 0x20) & 0x1F) + 0x20);
    if (t >= 0x80) return {};
    std::size_t size = 0;
    bool transparent = false, is_text = false;
    switch (base) {
      case 0x03: case 0x04: case 0x05: case 0x06: case 0x07: case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
      case 0x0E: case 0x0F: case 0x10: case 0x11: case 0x12: case 0x13: case 0x14: case 0x16: break;
      case 0x08: is_text = true; break;  // "&"
      case 0x15: transparent = true; break;  // parentheses
      case 0x17: {                           // a text constant
        if (!need(2)) return {};
        const std::size_t count = static_cast<std::uint8_t>(e[i]);
        size = 2 + count * (e[i + 1] & 0x01 ? 2 : 1);
        is_text = true;
        break;
      }
      case 0x19: {  // attributes: spaces, IF and CHOOSE jumps, volatility, a one-argument SUM
        if (!need(3)) return {};
        const std::uint8_t kind = static_cast<std::uint8_t>(e[i]);
        size = 3;
        if (kind & 0x04) size += 2 * (static_cast<std::size_t>(u16(e, i + 1)) + 1);
        transparent = !(kind & 0x10);
        break;
      }
      case 0x1C: case 0x1D: size = 1; break;
      case 0x1E: size = 2; break;
      case 0x1F: size = 8; break;
      case 0x21:  // a function with a fixed number of arguments
        if (!need(2)) return {};
        is_text = text_function(u16(e, i));
        size = 2;
        break;
      case 0x22:  // a function with a variable number of arguments
        if (!need(3)) return {};
        is_text = text_function(u16(e, i + 1) & 0x7FFF);
        size = 3;
        break;
      case 0x26: case 0x27: case 0x28: size = 6; transparent = true; break;
      case 0x29: size = 2; transparent = true; break;
      case 0x24: case 0x2A: case 0x2C: size = 4; break;
      case 0x25: case 0x2B: case 0x2D: size = 8; break;
      case 0x23: size = 4; break;
      case 0x39: case 0x3A: case 0x3C: size = 6; break;
      case 0x3B: case 0x3D: size = 10; break;
      default: return {};
    }
    if (!need(size)) return {};
    i += size;
    if (!transparent) text = is_text;
  }
  shape.text = text;
  return shape;
}

// The parsed expression of a formula record: its length at `at`, its tokens after it (as far
// as the record holds them).
std::string_view expression(std::string_view b, std::size_t at) {
  if (b.size() < at + 2) return {};
  return b.substr(at + 2, std::min<std::size_t>(u16(b, at), b.size() - at - 2));
}

struct Globals {
  struct SheetEntry {
    std::string name;
    std::uint32_t offset = 0;
  };
  std::vector<SheetEntry> sheets;
  std::vector<std::string> sst;
  std::vector<std::uint16_t> xf_format;                 // number format id of each cell style
  std::map<std::uint16_t, std::optional<DateStyle>> formats;  // the file's own number formats
  bool date1904 = false;

  std::optional<DateStyle> date_style(std::uint16_t xf) const {
    if (xf >= xf_format.size()) return std::nullopt;
    const std::uint16_t id = xf_format[xf];
    if (auto it = formats.find(id); it != formats.end()) return it->second;
    return xlsx::builtin_date_style(id);
  }
};

// The BOF record that opens a substream, checked to be one of BIFF8.
void expect_bof(const Record& r, const char* where) {
  if (r.type != kBof || r.body.size() < 4) damaged(std::string(where) + " does not begin with a BOF record");
  const std::uint16_t version = u16(r.body, 0);
  if (version == kBiff5) old_format("Excel 5.0/95");
  if (version != kBiff8) damaged("unknown BIFF version " + std::to_string(version));
}

Globals read_globals(std::string_view stream, bool names_only) {
  Records records(stream, 0);
  Record r;
  if (!records.next(r)) damaged("the workbook stream is empty");
  for (std::uint16_t old : kOldBofs)
    if (r.type == old) old_format("Excel 2.x-4.0");
  expect_bof(r, "the workbook stream");
  Globals g;
  while (records.next(r)) {
    const std::string_view b = r.body;
    switch (r.type) {
      case kEof: return g;
      case kFilePass: throw SheetError("XlsError", "the workbook is password protected");
      case kBoundSheet: {
        if (b.size() < 8) damaged("a sheet entry is cut short");
        if (b[5] != 0) break;  // chart sheets, macro sheets and modules hold no cells of ours
        Pieces p(b.substr(6));
        g.sheets.push_back({unicode_text(p, true), u32(b, 0)});
        break;
      }
      case kDateMode:
        if (b.size() >= 2) g.date1904 = u16(b, 0) == 1;
        break;
      case kSst: {
        if (names_only) break;
        Pieces p(r);
        p.skip(4);
        const std::uint32_t unique = p.u32();
        while (g.sst.size() < unique && !p.done()) g.sst.push_back(unicode_text(p, false));
        break;
      }
      case kFormat: {
        if (names_only || b.size() < 2) break;
        Pieces p(r);
        const std::uint16_t id = p.u16();
        g.formats[id] = xlsx::format_date_style(unicode_text(p, false));
        break;
      }
      case kXf:
        if (!names_only && b.size() >= 4) g.xf_format.push_back(u16(b, 2));
        break;
      default: break;
    }
  }
  return g;  // a stream that ends without EOF: what it held
}

// The cells of one sheet while its records are read.
class SheetCells {
 public:
  void set(std::uint16_t row, std::uint16_t col, Cell c) {
    if (col >= kMaxColumns) damaged("a cell lies beyond the last column");
    auto& cells = rows_[row];
    if (cells.size() <= col) cells.resize(col + 1u);
    cells[col] = std::move(c);
    unreadable_.erase({row, col});
  }
  void unreadable(std::uint16_t row, std::uint16_t col) {
    set(row, col, Cell());
    unreadable_.insert({row, col});
  }
  void into(Sheet& sheet) {
    for (auto& [number, cells] : rows_) {
      while (!cells.empty() && cells.back().is_empty()) cells.pop_back();
      if (!cells.empty()) sheet.rows.push_back(Row{number + 1u, std::move(cells)});
    }
    for (auto [row, col] : unreadable_) sheet.unreadable_cells.push_back(column_letters(col + 1u) + std::to_string(row + 1u));
  }

 private:
  std::map<std::uint32_t, std::vector<Cell>> rows_;
  std::set<std::pair<std::uint32_t, std::uint32_t>> unreadable_;
};

void read_sheet(std::string_view stream, const Globals& g, std::uint32_t offset, Sheet& sheet) {
  if (offset >= stream.size()) damaged("a sheet lies outside the workbook stream");
  Records records(stream, offset);
  Record r;
  if (!records.next(r)) damaged("a sheet lies outside the workbook stream");
  expect_bof(r, "a sheet");

  SheetCells cells;
  auto number = [&](std::uint16_t row, std::uint16_t col, std::uint16_t xf, double v) {
    if (!std::isfinite(v)) return cells.unreadable(row, col);
    if (auto style = g.date_style(xf))
      if (auto dt = from_excel_serial(v, g.date1904)) return cells.set(row, col, Cell::date(*dt, *style));
    cells.set(row, col, Cell::number(v));
  };
  auto need = [](std::string_view b, std::size_t n) {
    if (b.size() < n) damaged("a cell record is cut short");
  };
  // A formula whose text result is in the STRING record that follows it.
  struct Awaiting {
    bool on = false;
    std::uint16_t row = 0, col = 0;
  } awaiting_text;
  // Formula cells with a stored number or boolean whose expression is a shared one: kept when
  // the shared expression is not one that gives text.
  struct SharedUse {
    std::uint16_t row, col;
    std::pair<std::uint16_t, std::uint16_t> base;
  };
  std::vector<SharedUse> shared_uses;
  std::set<std::pair<std::uint16_t, std::uint16_t>> text_shared;  // shared expressions that give text
  int depth = 1;  // embedded charts bring their own BOF ... EOF

  while (depth > 0 && records.next(r)) {
    const std::string_view b = r.body;
    if (r.type == kBof) {
      ++depth;
      continue;
    }
    if (r.type == kEof) {
      --depth;
      continue;
    }
    if (depth > 1) continue;
    if (awaiting_text.on && r.type != kString && r.type != kShrFmla && r.type != kArray && r.type != kTable) {
      cells.unreadable(awaiting_text.row, awaiting_text.col);
      awaiting_text.on = false;
    }
    switch (r.type) {
      case kLabelSst: {
        need(b, 10);
        const std::uint32_t index = u32(b, 6);
        if (index < g.sst.size()) cells.set(u16(b, 0), u16(b, 2), Cell::text(g.sst[index]));
        else cells.unreadable(u16(b, 0), u16(b, 2));
        break;
      }
      case kLabel:
      case kRString: {
        need(b, 8);
        Record text{r.type, b.substr(6), r.more};
        Pieces p(text);
        cells.set(u16(b, 0), u16(b, 2), Cell::text(unicode_text(p, false)));
        break;
      }
      case kNumber:
        need(b, 14);
        number(u16(b, 0), u16(b, 2), u16(b, 4), f64(b, 6));
        break;
      case kRk:
        need(b, 10);
        number(u16(b, 0), u16(b, 2), u16(b, 4), rk_value(u32(b, 6)));
        break;
      case kMulRk: {
        need(b, 6);
        const std::uint16_t row = u16(b, 0), first = u16(b, 2);
        const std::size_t count = (b.size() - 6) / 6;
        if (first + count > kMaxColumns) damaged("a cell lies beyond the last column");
        for (std::size_t k = 0; k < count; ++k)
          number(row, static_cast<std::uint16_t>(first + k), u16(b, 4 + 6 * k), rk_value(u32(b, 6 + 6 * k)));
        break;
      }
      case kBoolErr: {
        need(b, 8);
        const std::uint8_t value = static_cast<std::uint8_t>(b[6]);
        if (b[7] == 0) cells.set(u16(b, 0), u16(b, 2), Cell::boolean(value != 0));
        else if (auto code = error_text(value)) cells.set(u16(b, 0), u16(b, 2), Cell::error(*code));
        else cells.unreadable(u16(b, 0), u16(b, 2));
        break;
      }
      case kFormula: {
        need(b, 22);
        const std::uint16_t row = u16(b, 0), col = u16(b, 2);
        const std::string_view result = b.substr(6, 8);
        const FormulaShape shape = formula_shape(expression(b, 20));
        bool stored_text = false;
        if (static_cast<std::uint8_t>(result[6]) == 0xFF && static_cast<std::uint8_t>(result[7]) == 0xFF) {
          const std::uint8_t kind = static_cast<std::uint8_t>(result[0]), value = static_cast<std::uint8_t>(result[2]);
          if (kind == 0) {  // text, in the STRING record that follows
            cells.unreadable(row, col);
            awaiting_text = {true, row, col};
            break;
          }
          if (kind == 1) {
            cells.set(row, col, Cell::boolean(value != 0));
          } else if (kind == 2 && error_text(value)) {
            cells.set(row, col, Cell::error(*error_text(value)));
            break;  // an error is a result of any formula
          } else if (kind == 3) {
            cells.set(row, col, Cell::text(""));
            stored_text = true;
          } else {
            cells.unreadable(row, col);
            break;
          }
        } else {
          number(row, col, u16(b, 4), f64(b, 6));
        }
        if (stored_text) break;
        // A number or boolean stored for a formula that can only give text is not its value.
        if (shape.text) cells.unreadable(row, col);
        else if (shape.shared) shared_uses.push_back({row, col, *shape.shared});
        break;
      }
      case kString:
        if (awaiting_text.on) {
          Pieces p(r);
          cells.set(awaiting_text.row, awaiting_text.col, Cell::text(unicode_text(p, false)));
          awaiting_text.on = false;
        }
        break;
      case kShrFmla:
      case kArray:
        // The expression of a range of formula cells, known by the range's first cell.
        if (b.size() >= 6 && formula_shape(expression(b, r.type == kShrFmla ? 8 : 12)).text)
          text_shared.insert({u16(b, 0), static_cast<std::uint8_t>(b[4])});
        break;
      default: break;
    }
  }
  if (awaiting_text.on) cells.unreadable(awaiting_text.row, awaiting_text.col);
  for (const SharedUse& use : shared_uses)
    if (text_shared.count(use.base)) cells.unreadable(use.row, use.col);
  cells.into(sheet);
}

// The record stream of the workbook: the "Workbook" stream of a compound file, or the bytes
// themselves when they are a bare record stream.
std::string_view workbook_stream(std::string_view bytes, std::optional<std::string>& holder) {
  if (bytes.substr(0, cfb::kSignature.size()) != cfb::kSignature) {
    if (bytes.size() >= 4) {
      const std::uint16_t type = u16(bytes, 0);
      for (std::uint16_t old : kOldBofs)
        if (type == old) old_format("Excel 2.x-4.0");
      if (type == kBof) return bytes;
    }
    throw SheetError("XlsError", "cannot read the .xls file: it is not an Excel workbook (no compound file header)");
  }
  cfb::File file(bytes);
  holder = file.root_stream("Workbook");
  if (!holder) {
    if (file.root_stream("Book")) old_format("Excel 5.0/95");
    throw SheetError("XlsError", "cannot read the .xls file: it holds no workbook stream");
  }
  return *holder;
}

}  // namespace

Workbook parse(std::string_view bytes, const std::function<bool(std::size_t, const std::string&)>& wanted) {
  std::optional<std::string> holder;
  const std::string_view stream = workbook_stream(bytes, holder);
  const Globals g = read_globals(stream, false);
  Workbook wb;
  wb.date1904 = g.date1904;
  for (std::size_t i = 0; i < g.sheets.size(); ++i) {
    Sheet sheet;
    sheet.name = g.sheets[i].name;
    if (wanted(i, sheet.name)) read_sheet(stream, g, g.sheets[i].offset, sheet);
    wb.sheets.push_back(std::move(sheet));
  }
  return wb;
}

std::vector<std::string> sheet_names(std::string_view bytes) {
  std::optional<std::string> holder;
  const Globals g = read_globals(workbook_stream(bytes, holder), true);
  std::vector<std::string> names;
  for (const auto& s : g.sheets) names.push_back(s.name);
  return names;
}

}  // namespace sheets::xls
