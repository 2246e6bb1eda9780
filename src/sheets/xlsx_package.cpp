/*
 * Opens an xlsx package and turns its XML parts into a sheet list, shared strings, cell styles and
 * typed rows. Package fetches the bytes of a part by name; read_workbook_info follows the
 * relationships from the package root to the workbook part and on to the worksheets, strings and
 * styles. A caller then parses the string table and the styles first, since parse_worksheet needs
 * both to turn string indexes into text and styled numbers into dates. The parsers keep no state
 * between calls, and broken input ends in a SheetError of kind "InvalidWorkbook".
 */
#include "sheets/xlsx_package.h"

#include <zip.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <pugixml.hpp>

#include "sheets/error.h"
#include "sheets/xml_names.h"
#include "text/pytext.h"

namespace sheets::xlsx {

namespace {

constexpr std::uint32_t kMaxRow = 1048576;
// The grid is 2^20 rows by 2^14 columns. References are checked against these limits before a
// column number sizes a row's cell vector, so a wild reference cannot demand a huge allocation.
constexpr std::uint32_t kMaxColumn = 16384;
// Compared with the size stated in the archive before read_if_present allocates its buffer.
// read_prefix does without it because max_bytes already bounds what it allocates.
constexpr zip_uint64_t kMaxPartSize = 1ull << 30;  // no real workbook part comes near this

[[noreturn]] void invalid(const std::string& what) { throw SheetError("InvalidWorkbook", what); }

using xml::attr;
using xml::child;
using xml::is;

void load(pugi::xml_document& doc, std::string_view xml, const char* what) {
  // parse_ws_pcdata_single keeps white space that is the sole content of an element, so a cell
  // text of one blank survives while the indentation between elements is dropped. load_buffer
  // copies the input, so `doc` does not depend on `xml` staying alive.
  auto res = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata_single,
                             pugi::encoding_utf8);
  if (!res) invalid(std::string(what) + ": " + res.description() + " at offset " + std::to_string(res.offset));
}

// Relationship types are compared by their last segment because the transitional and strict forms
// of the format use different URI prefixes before it.
bool ends_with_type(const char* type, const char* suffix) { return text::ends_with(type, suffix); }

// `target` is already resolved to a part name by read_rels; it is not the raw attribute text.
struct Rel {
  std::string id, type, target;
};

std::vector<Rel> read_rels(const Package& pkg, const std::string& part) {
  std::vector<Rel> rels;
  auto xml = pkg.read_if_present(rels_part_for(part));
  // A part without relationships is normal, so this gives an empty list and leaves it to the
  // caller to fall back or fail.
  if (!xml) return rels;
  pugi::xml_document doc;
  load(doc, *xml, "relationships");
  pugi::xml_node root = doc.document_element();
  for (pugi::xml_node r = root.first_child(); r; r = r.next_sibling()) {
    if (!is(r, "Relationship")) continue;
    // An external target is a location outside the package and must not be resolved as a part
    // name.
    if (std::strcmp(attr(r, "TargetMode").value(), "External") == 0) continue;
    rels.push_back({attr(r, "Id").value(), attr(r, "Type").value(), resolve_target(part, attr(r, "Target").value())});
  }
  return rels;
}

// Text of an <si> or <is> item: its own <t>, or the <t> of each rich-text run <r>; phonetic
// runs <rPh> are left out.
std::string item_text(const pugi::xml_node& item) {
  std::string out;
  for (pugi::xml_node c = item.first_child(); c; c = c.next_sibling()) {
    if (is(c, "t")) {
      out += c.child_value();
    } else if (is(c, "r")) {
      pugi::xml_node t = child(c, "t");
      if (t) out += t.child_value();
    }
  }
  // Unescaping runs on the joined text, and the search for "_x" spares ordinary strings a second
  // pass.
  return out.find("_x") != std::string::npos ? unescape(out) : out;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

Package::Package(const std::filesystem::path& path) : path_(path.string()) {
  int code = 0;
  zip_ = zip_open(path_.c_str(), ZIP_RDONLY, &code);
  if (!zip_) {
    zip_error_t err;
    // For system errors libzip takes the detail from errno here, so nothing that could change
    // errno may come between zip_open and this call.
    zip_error_init_with_code(&err, code);
    // Copied into a string because zip_error_fini releases the text that zip_error_strerror
    // returned.
    std::string msg = zip_error_strerror(&err);
    int sys = zip_error_code_system(&err);
    bool os = zip_error_system_type(&err) == ZIP_ET_SYS;
    zip_error_fini(&err);
    if (code == ZIP_ER_NOZIP || code == ZIP_ER_INCONS) throw SheetError("BadZipFile", "File is not a zip file");
    // libzip reports a missing file without a system error code, so ENOENT is supplied by hand to
    // give callers the same kind of error as other file failures.
    if (code == ZIP_ER_NOENT) {
      std::error_code ec(ENOENT, std::generic_category());
      throw SheetError("OSError", os_error_text(ec, path_), ec);
    }
    if (os && sys) {
      std::error_code ec(sys, std::generic_category());
      throw SheetError("OSError", os_error_text(ec, path_), ec);
    }
    throw SheetError("BadZipFile", msg);
  }
}

Package::~Package() {
  // zip_discard closes the archive without writing. A handle obtained through raw() ends here too,
  // so the Package must outlive its users.
  if (zip_) zip_discard(zip_);
}

bool Package::has(const std::string& part) const { return zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE) >= 0; }

// Only an absent name gives nullopt. A part that is there but cannot be read in full throws, so
// callers can treat nullopt as "not in the package".
std::optional<std::string> Package::read_if_present(const std::string& part) const {
  zip_int64_t idx = zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    invalid("cannot read part " + part);
  if (st.size > kMaxPartSize) invalid("part " + part + " is too large");
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
  if (!f) invalid("cannot open part " + part + ": " + zip_strerror(zip_));
  std::string data(static_cast<std::size_t>(st.size), '\0');
  zip_uint64_t got = 0;
  // zip_fread may deliver fewer bytes than asked for, hence the loop until the stated size is
  // reached.
  while (got < st.size) {
    zip_int64_t n = zip_fread(f, data.data() + got, st.size - got);
    if (n < 0) {
      std::string msg = zip_file_strerror(f);
      zip_fclose(f);
      invalid("damaged part " + part + ": " + msg);
    }
    // The stream ended before the stated size; leaving the loop avoids spinning forever, and the
    // comparison after it reports the damage.
    if (n == 0) break;
    got += static_cast<zip_uint64_t>(n);
  }
  zip_fclose(f);
  if (got != st.size) invalid("damaged part " + part);
  return data;
}

std::string Package::read_prefix(const std::string& part, std::size_t max_bytes, bool* whole) const {
  zip_int64_t idx = zip_name_locate(zip_, part.c_str(), ZIP_FL_NOCASE);
  if (idx < 0) invalid("There is no item named '" + part + "' in the archive");
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(zip_, static_cast<zip_uint64_t>(idx), 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE))
    invalid("cannot read part " + part);
  // With max_bytes 100, a part of 250 bytes gives want = 100 and `whole` false; a part of 80 bytes
  // gives want = 80 and `whole` true.
  const std::size_t want = static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, max_bytes));
  zip_file_t* f = zip_fopen_index(zip_, static_cast<zip_uint64_t>(idx), 0);
  if (!f) invalid("cannot open part " + part + ": " + zip_strerror(zip_));
  std::string data(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    zip_int64_t n = zip_fread(f, data.data() + got, want - got);
    if (n < 0) {
      std::string msg = zip_file_strerror(f);
      zip_fclose(f);
      invalid("damaged part " + part + ": " + msg);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  zip_fclose(f);
  // A stream that ends early is cut to the bytes received here, which removes the zero padding;
  // `whole` is then false because it compares with the full stated size.
  data.resize(got);
  if (whole) *whole = got == st.size;
  return data;
}

std::string Package::read(const std::string& part) const {
  auto d = read_if_present(part);
  if (!d) invalid("There is no item named '" + part + "' in the archive");
  return std::move(*d);
}

std::vector<std::string> Package::part_names() const {
  std::vector<std::string> names;
  zip_int64_t n = zip_get_num_entries(zip_, 0);
  for (zip_int64_t i = 0; i < n; ++i)
    if (const char* name = zip_get_name(zip_, static_cast<zip_uint64_t>(i), 0)) names.emplace_back(name);
  return names;
}

// An empty `part` stands for the package itself and gives "_rels/.rels", which is how
// read_workbook_info finds the workbook.
std::string rels_part_for(const std::string& part) {
  auto slash = part.rfind('/');
  std::string dir = slash == std::string::npos ? "" : part.substr(0, slash + 1);
  std::string file = slash == std::string::npos ? part : part.substr(slash + 1);
  return dir + "_rels/" + file + ".rels";
}

// "../drawings/drawing1.xml" seen from "xl/worksheets/sheet1.xml" first becomes
// "xl/worksheets/../drawings/drawing1.xml"; the ".." then removes "worksheets", leaving
// "xl/drawings/drawing1.xml".
std::string resolve_target(const std::string& source_part, const std::string& target) {
  std::string path;
  if (!target.empty() && target[0] == '/') {
    path = target.substr(1);
  } else {
    auto slash = source_part.rfind('/');
    path = (slash == std::string::npos ? "" : source_part.substr(0, slash + 1)) + target;
  }
  std::vector<std::string> out;
  for (auto& seg : text::split(path, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // A ".." at the root is dropped, so the result cannot climb above the package.
      if (!out.empty()) out.pop_back();
      continue;
    }
    out.push_back(seg);
  }
  return text::join(out, "/");
}

std::string unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape is exactly seven characters: "_x000D_" becomes a carriage return. "_x005F_x000D_"
    // gives "_" for the first seven and then copies "x000D_" as it stands, since the scan resumes
    // after the consumed underscore; this is how a literal "_x000D_" is stored.
    if (s[i] == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_') {
      int v = 0;
      bool ok = true;
      for (int k = 2; k < 6; ++k) {
        int h = hex_value(s[i + k]);
        if (h < 0) ok = false;
        v = v * 16 + h;
      }
      if (ok) {
        out += text::utf8_encode(static_cast<char32_t>(v));
        // Six here and one from the loop step past the whole escape.
        i += 6;
        continue;
      }
    }
    out += s[i];
  }
  return out;
}

std::vector<std::string> parse_shared_strings(std::string_view xml) {
  pugi::xml_document doc;
  load(doc, xml, "shared strings");
  std::vector<std::string> out;
  pugi::xml_node root = doc.document_element();
  // Order and count matter because cells refer to items by position; an item without text still
  // takes its place as an empty string.
  for (pugi::xml_node si = root.first_child(); si; si = si.next_sibling())
    if (is(si, "si")) out.push_back(item_text(si));
  return out;
}

std::optional<DateStyle> builtin_date_style(int id) {
  if ((id >= 14 && id <= 17) || (id >= 27 && id <= 31) || id == 36 || (id >= 50 && id <= 54) || id == 57 || id == 58)
    return DateStyle::Date;
  if ((id >= 18 && id <= 21) || (id >= 32 && id <= 35) || (id >= 45 && id <= 47) || id == 55 || id == 56)
    return DateStyle::Time;
  if (id == 22) return DateStyle::DateTime;
  return std::nullopt;
}

// Scans the code once and collects flags, skipping whatever is shown literally. The letter m is
// ambiguous, so it is only noted and decides nothing unless no other date or time letter turns up.
std::optional<DateStyle> format_date_style(std::string_view code) {
  bool date = false, time = false, month_or_minute = false;
  for (std::size_t i = 0; i < code.size(); ++i) {
    char c = code[i];
    switch (c) {
      // `continue` belongs to the for loop, not the switch, so moving `i` to the end stops the
      // scan.
      case ';': i = code.size(); continue;  // only the first section decides
      // Quoted text is literal: the d and y of `0 "days"` must not make a number look like a date.
      // An unclosed quote runs to the end of the code.
      case '"': {
        auto end = code.find('"', i + 1);
        i = end == std::string_view::npos ? code.size() : end;
        continue;
      }
      // The character after a backslash, underscore or asterisk is a literal, a width or a fill
      // character, so it is skipped as well.
      case '\\':
      case '_':
      case '*': ++i; continue;
      case '[': {
        auto end = code.find(']', i + 1);
        // Brackets hold colours, conditions and locales as well as elapsed time. Only one letter
        // repeated counts, so "[h]" and "[mm]" set `time` while "[Red]" is ignored.
        std::string inner = text::ascii_lower(code.substr(i + 1, (end == std::string_view::npos ? code.size() : end) - i - 1));
        if (!inner.empty() && inner.find_first_not_of(inner[0]) == std::string::npos &&
            (inner[0] == 'h' || inner[0] == 'm' || inner[0] == 's'))
          time = true;  // elapsed hours, minutes, seconds
        i = end == std::string_view::npos ? code.size() : end;
        continue;
      }
      default: break;
    }
    char l = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    // After "AM/PM" the skip ends at the slash, so the final M still sets month_or_minute; that
    // has no effect because `time` is already set.
    if (l == 'y' || l == 'd') date = true;
    else if (l == 'h' || l == 's') time = true;
    else if (l == 'm') month_or_minute = true;
    else if (l == 'a' && (code.substr(i, 5) == "AM/PM" || code.substr(i, 5) == "am/pm" || code.substr(i, 3) == "A/P" ||
                          code.substr(i, 3) == "a/p"))
      time = true, i += 2;
    else if (l == 'g' && text::ascii_lower(code.substr(i, 7)) == "general")
      i += 6;
  }
  // The Chinese form of AM/PM contains none of the letters the loop looks for.
  if (text::starts_with(code, "上午/下午")) time = true;
  // "m/d/yy h:mm" sets both flags and gives DateTime, "mm:ss" gives Time because of the s, and
  // "mmm" alone falls through to Date.
  if (date) return time ? DateStyle::DateTime : DateStyle::Date;
  if (time) return DateStyle::Time;
  if (month_or_minute) return DateStyle::Date;
  return std::nullopt;
}

Styles parse_styles(std::string_view xml) {
  pugi::xml_document doc;
  load(doc, xml, "styles");
  pugi::xml_node root = doc.document_element();
  // Collected before the cell styles, which refer to formats by id. A format without an id gets
  // -1, so it does not match an xf without one, which counts as 0.
  std::vector<std::pair<int, std::optional<DateStyle>>> custom;
  if (pugi::xml_node fmts = child(root, "numFmts"))
    for (pugi::xml_node f = fmts.first_child(); f; f = f.next_sibling())
      if (is(f, "numFmt")) custom.emplace_back(attr(f, "numFmtId").as_int(-1), format_date_style(attr(f, "formatCode").value()));
  Styles st;
  if (pugi::xml_node xfs = child(root, "cellXfs")) {
    for (pugi::xml_node xf = xfs.first_child(); xf; xf = xf.next_sibling()) {
      if (!is(xf, "xf")) continue;
      int id = attr(xf, "numFmtId").as_int(0);
      // A format defined in the workbook replaces the built-in answer, even with "no date": id 14
      // redefined as "0.00" ends up with nothing. If an id is defined twice, the later definition
      // wins.
      std::optional<DateStyle> ds = builtin_date_style(id);
      for (auto& [cid, cds] : custom)
        if (cid == id) ds = cds;
      // Pushed for non-date styles too, so that the index stays equal to the style number in a
      // cell's "s" attribute.
      st.xf_date.push_back(ds);
    }
  }
  return st;
}

// Dollar signs are accepted, so "$B$12" reads like "B12". `row` and `column` are written only on
// success, which lets callers keep their defaults otherwise.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column) {
  std::size_t i = 0;
  while (i < ref.size() && ref[i] == '$') ++i;
  std::size_t letters = i;
  while (i < ref.size() && ((ref[i] >= 'A' && ref[i] <= 'Z') || (ref[i] >= 'a' && ref[i] <= 'z'))) ++i;
  std::uint32_t col = column_number(ref.substr(letters, i - letters));
  if (i < ref.size() && ref[i] == '$') ++i;
  std::uint32_t r = 0;
  auto [p, ec] = std::from_chars(ref.data() + i, ref.data() + ref.size(), r);
  // The digits must reach the end of the text, so "B12:C3" is refused; a missing number or one too
  // large for 32 bits arrives as an error code.
  if (ec != std::errc() || p != ref.data() + ref.size()) return false;
  if (col == 0 || col > kMaxColumn || r == 0 || r > kMaxRow) return false;
  row = r;
  column = col;
  return true;
}

namespace {

// The whole text must be a number: " +12 " gives 12, while "12 kg" gives nothing. The plus sign is
// removed first because from_chars does not accept it; from_chars also ignores the locale, so the
// decimal point is always a dot.
std::optional<double> parse_number(const char* s) {
  std::string_view v(s);
  while (!v.empty() && (v.front() == ' ' || v.front() == '+')) v.remove_prefix(1);
  while (!v.empty() && v.back() == ' ') v.remove_suffix(1);
  double d = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), d);
  if (ec != std::errc() || p != v.data() + v.size() || v.empty()) return std::nullopt;
  return d;
}

Cell read_cell(const pugi::xml_node& c, const std::vector<std::string>& sst, const Styles& styles, bool date1904) {
  const char* t = attr(c, "t").value();
  pugi::xml_node v = child(c, "v");
  const char* vs = v ? v.child_value() : nullptr;
  // Tested before the check for a missing <v>, because an inline string keeps its text in <is> and
  // usually has no <v>.
  if (std::strcmp(t, "inlineStr") == 0) {
    pugi::xml_node is_node = child(c, "is");
    if (is_node) return Cell::text(item_text(is_node));
    return vs ? Cell::text(vs) : Cell();
  }
  if (!vs) return Cell();
  if (std::strcmp(t, "s") == 0) {
    auto idx = parse_number(vs);
    // The range is checked on the double, before the cast, so an index too large for size_t is
    // refused rather than converted. With three strings, 0 to 2 pass and 3 throws.
    if (!idx || *idx < 0 || *idx >= static_cast<double>(sst.size()))
      invalid(std::string("shared string index out of range: ") + vs);
    return Cell::text(sst[static_cast<std::size_t>(*idx)]);
  }
  if (std::strcmp(t, "str") == 0) return Cell::text(std::strstr(vs, "_x") ? unescape(vs) : std::string(vs));
  if (std::strcmp(t, "b") == 0) return Cell::boolean(std::strcmp(vs, "1") == 0 || std::strcmp(vs, "true") == 0);
  if (std::strcmp(t, "e") == 0) return Cell::error(vs);
  if (std::strcmp(t, "d") == 0) {
    DateStyle ds;
    // A date that cannot be parsed stays as its text instead of being lost.
    if (auto dt = parse_iso_datetime(vs, &ds)) return Cell::date(*dt, ds);
    return Cell::text(vs);
  }
  // Reached by plain numbers, with or without t="n". Text that is no number is kept as text rather
  // than rejected.
  auto num = parse_number(vs);
  if (!num) return Cell::text(vs);
  // Only the style tells a date from a number: 45000 under format id 14 is converted as a date,
  // under id 2 it stays 45000. A missing "s" means style 0, and a serial that cannot be converted
  // falls through to the plain number.
  if (auto ds = styles.date_style(attr(c, "s").as_uint(0)))
    if (auto dt = from_excel_serial(*num, date1904)) return Cell::date(*dt, *ds);
  return Cell::number(*num);
}

}  // namespace

Sheet parse_worksheet(std::string_view xml, const std::vector<std::string>& sst, const Styles& styles, bool date1904) {
  pugi::xml_document doc;
  load(doc, xml, "worksheet");
  Sheet sheet;
  // Without a <sheetData> element this node is null, the loop below does not run and the sheet
  // comes out empty.
  pugi::xml_node data = child(doc.document_element(), "sheetData");
  std::uint32_t prev_row = 0;
  bool sorted = true;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || !is(r, "row")) continue;
    Row row;
    pugi::xml_attribute ra = attr(r, "r");
    // The row number is optional: after row 5, an unnumbered row is row 6. An attribute that is no
    // number reads as 0 and is rejected by the next check.
    row.number = ra ? ra.as_uint(0) : prev_row + 1;
    if (row.number == 0 || row.number > kMaxRow) invalid(std::string("row number out of range: ") + ra.value());
    // Equal numbers clear the flag as well, so that duplicate rows reach the merge below.
    if (row.number <= prev_row) sorted = false;
    prev_row = row.number;
    std::uint32_t prev_col = 0;
    std::size_t width = 0;
    for (pugi::xml_node c = r.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || !is(c, "c")) continue;
      // A cell without a reference stands right of the previous one, so after C3 it is in column
      // D. `rr` only serves the name put in unreadable_cells; values are stored under the number
      // of the enclosing row.
      std::uint32_t col = prev_col + 1, rr = row.number;
      if (pugi::xml_attribute ref = attr(c, "r")) {
        if (!parse_cell_ref(ref.value(), rr, col)) invalid(std::string("bad cell reference: ") + ref.value());
      } else if (col > kMaxColumn) {
        invalid("too many cells in row " + std::to_string(row.number));
      }
      // Updated before empty cells are skipped, since a styled blank still shifts the unreferenced
      // cells after it.
      prev_col = col;
      Cell cell = read_cell(c, sst, styles, date1904);
      if (cell.is_empty()) {
        // A formula saved without its result (as some generators write them).
        if (child(c, "f") && !child(c, "v") && !child(c, "is"))
          sheet.unreadable_cells.push_back(column_letters(col) + std::to_string(rr));
        continue;
      }
      // The vector is indexed by column minus one, so a value in D grows it to four and leaves
      // empty cells in any gap before it.
      if (row.cells.size() < col) row.cells.resize(col);
      row.cells[col - 1] = std::move(cell);
      width = std::max<std::size_t>(width, col);
    }
    row.cells.resize(width);
    // Rows without values are kept, with an empty cell list.
    sheet.rows.push_back(std::move(row));
  }
  if (!sorted) {
    // The sort must be stable: rows with the same number have to stay in file order for the merge
    // to let the later one win.
    std::stable_sort(sheet.rows.begin(), sheet.rows.end(), [](const Row& a, const Row& b) { return a.number < b.number; });
    // Two elements for one row: the later one's cells win, as when the file is read in order.
    std::vector<Row> merged;
    for (auto& row : sheet.rows) {
      if (!merged.empty() && merged.back().number == row.number) {
        auto& into = merged.back().cells;
        // Row 5 with A=1, B=2 followed by another row 5 with B=9 gives A=1, B=9; empty cells in
        // the later row erase nothing.
        if (into.size() < row.cells.size()) into.resize(row.cells.size());
        for (std::size_t i = 0; i < row.cells.size(); ++i)
          if (!row.cells[i].is_empty()) into[i] = std::move(row.cells[i]);
      } else {
        merged.push_back(std::move(row));
      }
    }
    sheet.rows = std::move(merged);
  }
  return sheet;
}

WorkbookInfo read_workbook_info(const Package& pkg) {
  WorkbookInfo info;
  // Stands when the package relationships name no workbook part; otherwise the first such
  // relationship replaces it.
  info.workbook_part = "xl/workbook.xml";
  for (auto& rel : read_rels(pkg, ""))
    if (ends_with_type(rel.type.c_str(), "/officeDocument")) {
      info.workbook_part = rel.target;
      break;
    }
  std::string xml = pkg.read(info.workbook_part);
  pugi::xml_document doc;
  load(doc, xml, "workbook");
  pugi::xml_node wb = doc.document_element();
  if (pugi::xml_node pr = child(wb, "workbookPr")) info.date1904 = attr(pr, "date1904").as_bool(false);

  auto rels = read_rels(pkg, info.workbook_part);
  for (auto& rel : rels) {
    if (ends_with_type(rel.type.c_str(), "/sharedStrings")) info.shared_strings_part = rel.target;
    if (ends_with_type(rel.type.c_str(), "/styles")) info.styles_part = rel.target;
  }
  // The folder with its slash, "xl/" for "xl/workbook.xml". Without a slash, npos + 1 wraps to 0
  // and the folder is empty, as needed for a workbook at the root.
  std::string dir = info.workbook_part.substr(0, info.workbook_part.rfind('/') + 1);
  // The relationship has priority; the usual file name is tried only when there is none.
  if (info.shared_strings_part.empty() && pkg.has(dir + "sharedStrings.xml")) info.shared_strings_part = dir + "sharedStrings.xml";
  if (info.styles_part.empty() && pkg.has(dir + "styles.xml")) info.styles_part = dir + "styles.xml";

  std::size_t position = 0;
  for (pugi::xml_node s = child(child(wb, "sheets"), "sheet"); s; s = s.next_sibling()) {
    if (!is(s, "sheet")) continue;
    // Counts every sheet element, including those left out of the result, because the guessed part
    // name below depends on the place in the workbook: the second sheet maps to "sheet2.xml".
    ++position;
    SheetRef ref;
    ref.name = attr(s, "name").value();
    ref.state = attr(s, "state").value();
    ref.rel_id = attr(s, "id").value();
    // Separates two cases with an empty part: a relationship of another type, such as a chart
    // sheet, is quietly left out, while a sheet with no relationship at all needs the guessed name
    // or is an error.
    bool found = false;
    for (auto& rel : rels) {
      if (rel.id != ref.rel_id) continue;
      found = true;
      if (ends_with_type(rel.type.c_str(), "/worksheet")) ref.part = rel.target;
    }
    if (!found) {
      // A package without a relationship for the sheet: the conventional part name.
      std::string guess = dir + "worksheets/sheet" + std::to_string(position) + ".xml";
      if (pkg.has(guess)) ref.part = guess;
      else invalid("no worksheet part for sheet '" + ref.name + "'");
    }
    if (!ref.part.empty()) info.sheets.push_back(std::move(ref));
  }
  return info;
}

}  // namespace sheets::xlsx
