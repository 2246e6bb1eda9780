/*
 * Edits a workbook package in memory and writes the result out as a new zip. Reads ask the removed
 * parts first, then the changed bytes, then the opened package, so each edit sees the ones before
 * it. Adding a sheet or setting cells parses the affected parts into XML trees, alters the trees
 * and hands the serialised bytes to put. Replacing a formula also takes its cell out of the
 * calculation chain, which is dropped once it has no entries left. Only save writes to disk: it
 * copies untouched entries still compressed, swaps in changed ones and appends new ones.
 */
#include "sheets/xlsx_edit.h"

#include <zip.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <tuple>
#include <cstring>
#include <pugixml.hpp>

#include "platform/files.h"
#include "sheets/error.h"
#include "sheets/xml_names.h"
#include "text/pytext.h"

namespace sheets::xlsx {

namespace {

using xml::attr;
using xml::child;
using xml::is;

constexpr const char* kWorksheetType = "application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml";
constexpr const char* kRelsNs = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kTypesNs = "http://schemas.openxmlformats.org/package/2006/content-types";
constexpr const char* kMainNs = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
constexpr const char* kDocRelsNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kStrictDocRelsNs = "http://purl.oclc.org/ooxml/officeDocument/relationships";
// The last cell of a worksheet is XFD1048576; set_cells refuses edits past either limit, and rows
// numbered beyond the first.
constexpr std::uint32_t kMaxRow = 1048576;
constexpr std::uint32_t kMaxColumn = 16384;

[[noreturn]] void write_error(const std::string& what) { throw SheetError("WriteError", what); }
[[noreturn]] void invalid(const std::string& what) { throw SheetError("InvalidWorkbook", what); }

// Keeping the declaration lets to_bytes write it back. The whitespace flag keeps a blank text that
// is an element's only content, as in a cell text of one space, while indentation between elements
// is still dropped.
constexpr unsigned kParse = pugi::parse_default | pugi::parse_declaration | pugi::parse_ws_pcdata_single;

// load_buffer copies the bytes, so callers may pass a temporary such as the result of current().
void load(pugi::xml_document& doc, const std::string& bytes, const std::string& part) {
  auto res = doc.load_buffer(bytes.data(), bytes.size(), kParse, pugi::encoding_utf8);
  if (!res) invalid(part + ": " + res.description() + " at offset " + std::to_string(res.offset));
}

// The part's document, or a new one with just its root element when the package lacks it.
void load_or_start(pugi::xml_document& doc, const std::optional<std::string>& bytes, const std::string& part,
                   const char* root, const char* ns) {
  // A root started here uses the default namespace, so prefix_of gives "" for it and children
  // added without a prefix fall into `ns`.
  if (bytes) load(doc, *bytes, part);
  else doc.append_child(root).append_attribute("xmlns") = ns;
}

std::string to_bytes(const pugi::xml_document& doc) {
  struct Out : pugi::xml_writer {
    std::string s;
    void write(const void* data, size_t size) override { s.append(static_cast<const char*>(data), size); }
  } out;
  // Without a declaration in the tree the header is written by hand, and format_no_declaration
  // stops pugixml from adding a second one. Raw format matters in both branches: indentation would
  // add whitespace to the part.
  if (!doc.first_child() || doc.first_child().type() != pugi::node_declaration) {
    out.s = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
    doc.save(out, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  } else {
    doc.save(out, "", pugi::format_raw, pugi::encoding_utf8);
  }
  return out.s;
}

// "x:" for an element named "x:sheetData", "" without a prefix.
std::string prefix_of(const pugi::xml_node& n) {
  const char* name = n.name();
  const char* colon = std::strrchr(name, ':');
  return colon ? std::string(name, colon + 1) : std::string();
}

// The namespace an element's name is in, from the declarations on the element itself.
std::string namespace_of(const pugi::xml_node& n) {
  std::string p = prefix_of(n);
  // For "x:workbook" the prefix is "x:", and dropping its colon gives the attribute "xmlns:x".
  // Ancestors are not searched, which is enough for add_sheet because it passes the root element.
  std::string decl = p.empty() ? "xmlns" : "xmlns:" + p.substr(0, p.size() - 1);
  pugi::xml_attribute a = n.attribute(decl.c_str());
  return a ? a.value() : std::string();
}

// The lowered name is the key of a part in changed_ and removed_, so spellings that differ only in
// ASCII case reach the same entry.
std::string lower(const std::string& s) { return text::ascii_lower(s); }

std::string ref_of(std::uint32_t row, std::uint32_t column) { return column_letters(column) + std::to_string(row); }

// Text as a cell holds it: control characters and literal "_xHHHH_" runs in the package's
// escape form, invalid UTF-8 dropped.
std::string escape_cell_text(std::string_view in) {
  std::string s = text::utf8_valid(in) ? std::string(in) : text::utf8_drop_invalid(in);
  std::string out;
  out.reserve(s.size());
  auto hex4 = [](unsigned v) {
    char buf[8];
    // The longest code passed in is 0x7F, so the result has seven characters, as in "_x000D_", and
    // fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "_x%04X_", v);
    return std::string(buf);
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Tab and newline stay as they are. A carriage return is escaped to "_x000D_", since an XML
    // parser would turn a raw one into a newline. Bytes of 0x80 and above match no test here and
    // pass through, which keeps multi-byte characters whole.
    if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
      out += hex4(c);
    } else if (c == '_' && i + 6 < s.size() && s[i + 1] == 'x' && s[i + 6] == '_' &&
               std::all_of(s.begin() + static_cast<long>(i) + 2, s.begin() + static_cast<long>(i) + 6,
                           [](char h) { return std::isxdigit(static_cast<unsigned char>(h)) != 0; })) {
      // Only the underscore is escaped; the characters after it follow in later rounds. The
      // literal text "_x0041_" becomes "_x005F_x0041_", which reads back as typed instead of as
      // "A".
      out += "_x005F_";
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Tells whether a text has blanks that a reader may trim or collapse unless xml:space says
// otherwise: "a b" needs no mark, while " a", a double space or a line break does.
bool needs_preserve(std::string_view s) {
  if (s.empty()) return false;
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  return blank(s.front()) || blank(s.back()) || s.find("  ") != std::string_view::npos || s.find('\n') != std::string_view::npos;
}

std::string number_value(double v) {
  char buf[64];
  // Without a format argument to_chars gives the shortest text that reads back as the same double,
  // whatever the locale: 0.1 is written "0.1".
  auto res = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, res.ptr);
}

// An empty text counts as no value, just like monostate, but the number 0 does not. set_cells uses
// this to avoid creating rows and cells that would hold nothing.
bool is_empty_value(const OutCell& v) {
  if (std::holds_alternative<std::monostate>(v)) return true;
  if (auto* s = std::get_if<std::string>(&v)) return s->empty();
  return false;
}

// Replaces everything a cell holds by `value`; its reference and style stay.
void fill_cell(pugi::xml_node c, const std::string& p, const OutCell& value) {
  while (pugi::xml_node k = c.first_child()) c.remove_child(k);
  // The next attribute is fetched before the current one may be removed. The old type has to go:
  // with t="s" left in place, a new number 5 would be read as an index into the shared strings.
  for (pugi::xml_attribute a = c.first_attribute(); a;) {
    pugi::xml_attribute next = a.next_attribute();
    const char* name = xml::local(a.name());
    if (std::strcmp(name, "r") != 0 && std::strcmp(name, "s") != 0) c.remove_attribute(a);
    a = next;
  }
  if (auto* s = std::get_if<std::string>(&value)) {
    // The cell is now bare and keeps its style. A monostate value ends the same way, by matching
    // neither branch.
    if (s->empty()) return;
    // The text is stored in the cell itself, so the shared string table needs no change and the
    // indexes other cells hold into it stay valid.
    c.append_attribute("t") = "inlineStr";
    pugi::xml_node t = c.append_child((p + "is").c_str()).append_child((p + "t").c_str());
    std::string text = escape_cell_text(*s);
    if (needs_preserve(text)) t.append_attribute("xml:space") = "preserve";
    t.append_child(pugi::node_pcdata).set_value(text.c_str());
  } else if (auto* d = std::get_if<double>(&value)) {
    c.append_child((p + "v").c_str()).append_child(pugi::node_pcdata).set_value(number_value(*d).c_str());
  }
}

// A cell rectangle with inclusive, 1-based bounds. Row 0 does not exist, so r1 == 0 can stand for
// "no cells yet"; add must never be given row 0.
struct Extent {
  std::uint32_t r1 = 0, c1 = 0, r2 = 0, c2 = 0;
  bool empty() const { return r1 == 0; }
  void add(std::uint32_t r, std::uint32_t c) {
    if (empty()) {
      r1 = r2 = r;
      c1 = c2 = c;
      return;
    }
    r1 = std::min(r1, r);
    r2 = std::max(r2, r);
    c1 = std::min(c1, c);
    c2 = std::max(c2, c);
  }
};

// The range of a dimension reference ("A1:I64", "B2"); empty for no usable reference.
Extent parse_range(std::string_view ref) {
  Extent e;
  // Without a colon the first substr takes the whole text, so "B2" gives a single cell. Both
  // corners go through add, so a reversed "I64:A1" comes out as A1 to I64.
  auto colon = ref.find(':');
  std::uint32_t r = 0, c = 0;
  if (!parse_cell_ref(ref.substr(0, colon), r, c)) return {};
  e.add(r, c);
  if (colon != std::string_view::npos) {
    if (!parse_cell_ref(ref.substr(colon + 1), r, c)) return {};
    e.add(r, c);
  }
  return e;
}

std::string range_text(const Extent& e) {
  std::string a = ref_of(e.r1, e.c1), b = ref_of(e.r2, e.c2);
  return a == b ? a : a + ":" + b;
}

// The relationship type for `kind` ("worksheet") in the vocabulary the workbook already uses.
std::string rel_type_like(const pugi::xml_node& rels_root, const char* kind) {
  for (pugi::xml_node r = rels_root.first_child(); r; r = r.next_sibling()) {
    if (!is(r, "Relationship")) continue;
    std::string type = attr(r, "Type").value();
    auto slash = type.rfind('/');
    // The first relationship in the strict vocabulary decides: its type up to the last slash is
    // kept and `kind` appended, so ".../relationships/styles" gives ".../relationships/worksheet".
    // If there is none, the transitional prefix is used.
    if (slash != std::string::npos && text::starts_with(type, "http://purl.oclc.org/"))
      return type.substr(0, slash + 1) + kind;
  }
  return std::string(kDocRelsNs) + "/" + kind;
}

}  // namespace

std::size_t utf16_length(std::string_view s) {
  std::size_t n = 0;
  // A code point above 0xFFFF takes a surrogate pair and counts as two, so an emoji adds 2 and "é"
  // adds 1.
  for (char32_t c : text::utf8_decode(s)) n += c > 0xFFFF ? 2 : 1;
  return n;
}

// Checks run in order and the first that fails sets `why`, which may be null. UTF-8 validity is
// tested before the length because the length is found by decoding the text.
bool is_valid_sheet_name(std::string_view name, std::string* why) {
  auto fail = [&](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (name.empty()) return fail("a sheet name cannot be empty");
  if (!text::utf8_valid(name)) return fail("a sheet name must be valid UTF-8 text");
  // The limit is in UTF-16 units, not characters on screen: 16 emoji make 32 units and are
  // refused.
  if (utf16_length(name) > 31) return fail("a sheet name holds at most 31 characters");
  if (name.find_first_of("\\/?*:[]") != std::string_view::npos)
    return fail("a sheet name cannot contain any of \\ / ? * : [ ]");
  if (name.front() == '\'' || name.back() == '\'') return fail("a sheet name cannot begin or end with an apostrophe");
  if (text::ascii_lower(name) == "history") return fail("the sheet name History is reserved");
  return true;
}

// info_ is read from pkg_, so pkg_ must stay declared before info_ in the class; members are
// initialised in declaration order, whatever the order written here.
Editor::Editor(const std::filesystem::path& path) : pkg_(path), info_(read_workbook_info(pkg_)) {
  pugi::xml_document wb;
  load(wb, pkg_.read(info_.workbook_part), info_.workbook_part);
  // Every worksheet with its sheetId (the calculation chain names sheets by it).
  std::map<std::string, unsigned> ids;
  for (pugi::xml_node s = child(child(wb.document_element(), "sheets"), "sheet"); s; s = s.next_sibling())
    if (is(s, "sheet")) ids[attr(s, "name").value()] = attr(s, "sheetId").as_uint(0);
  // Sheets are matched to their ids by name. A sheet without a usable sheetId gets 0.
  for (auto& ref : info_.sheets) sheets_.push_back({ref.name, ref.part, ids[ref.name]});
}

Editor::~Editor() = default;

std::vector<std::string> Editor::sheet_names() const {
  std::vector<std::string> out;
  for (auto& s : sheets_) out.push_back(s.name);
  return out;
}

// Compares names exactly. The pointer goes into sheets_, so it must not be kept across add_sheet,
// whose push_back can move the entries.
const Editor::SheetEntry* Editor::find(const std::string& name) const {
  for (auto& s : sheets_)
    if (s.name == name) return &s;
  return nullptr;
}

bool Editor::has_sheet(const std::string& name) const { return find(name) != nullptr; }

std::optional<std::string> Editor::sheet_named_nocase(const std::string& name) const {
  std::string want = text::lower(name);
  for (auto& s : sheets_)
    if (text::lower(s.name) == want) return s.name;
  return std::nullopt;
}

// removed_ has to be asked first: a part dropped by an edit is still present in the opened
// package.
bool Editor::part_exists(const std::string& part) const {
  std::string key = lower(part);
  if (removed_.count(key)) return false;
  return changed_.count(key) || pkg_.has(part);
}

std::optional<std::string> Editor::current_if_present(const std::string& part) const {
  std::string key = lower(part);
  if (removed_.count(key)) return std::nullopt;
  if (auto it = changed_.find(key); it != changed_.end()) return it->second;
  return pkg_.read_if_present(part);
}

std::string Editor::current(const std::string& part) const {
  auto bytes = current_if_present(part);
  if (!bytes) invalid("There is no item named '" + part + "' in the archive");
  return std::move(*bytes);
}

// Storing a part also revives one removed earlier. added_ lists the parts the opened package
// lacks, and save appends them after the original entries; the search keeps a part that is put
// twice from being listed, and so written, twice.
void Editor::put(const std::string& part, std::string bytes) {
  std::string key = lower(part);
  removed_.erase(key);
  if (!pkg_.has(part) && std::find(added_.begin(), added_.end(), part) == added_.end()) added_.push_back(part);
  changed_[key] = std::move(bytes);
}

Sheet Editor::read_sheet(const std::string& name) const {
  const SheetEntry* s = find(name);
  if (!s) throw SheetError("KeyError", "Worksheet named '" + name + "' not found");
  // Shared strings and styles are parsed on the first read and kept. That stays correct because
  // set_cells and add_sheet never write either part. The worksheet itself is parsed on every call,
  // so it shows the latest edits.
  if (!shared_strings_) {
    shared_strings_.emplace();
    if (!info_.shared_strings_part.empty())
      if (auto x = current_if_present(info_.shared_strings_part)) *shared_strings_ = parse_shared_strings(*x);
  }
  if (!styles_) {
    styles_.emplace();
    if (!info_.styles_part.empty())
      if (auto x = current_if_present(info_.styles_part)) *styles_ = parse_styles(*x);
  }
  Sheet sheet = parse_worksheet(current(s->part), *shared_strings_, *styles_, info_.date1904);
  sheet.name = s->name;
  return sheet;
}

void Editor::add_sheet(const std::string& name) {
  std::string why;
  if (!is_valid_sheet_name(name, &why)) write_error("invalid sheet name '" + name + "': " + why);
  if (auto taken = sheet_named_nocase(name)) write_error("a sheet named '" + *taken + "' exists already");

  const std::string& wb_part = info_.workbook_part;
  // "xl/workbook.xml" gives "xl/". For a workbook part at the package root rfind returns npos,
  // which wraps to 0 when 1 is added, and the directory is empty.
  std::string dir = wb_part.substr(0, wb_part.rfind('/') + 1);
  unsigned n = 1;
  while (part_exists(dir + "worksheets/sheet" + std::to_string(n) + ".xml")) ++n;
  const std::string target = "worksheets/sheet" + std::to_string(n) + ".xml";
  const std::string part = dir + target;

  // The workbook's relationships: a fresh id for the new worksheet.
  const std::string rels_part = rels_part_for(wb_part);
  pugi::xml_document rels;
  load_or_start(rels, current_if_present(rels_part), rels_part, "Relationships", kRelsNs);
  pugi::xml_node rels_root = rels.document_element();
  std::set<std::string> ids;
  for (pugi::xml_node r = rels_root.first_child(); r; r = r.next_sibling())
    if (is(r, "Relationship")) ids.insert(attr(r, "Id").value());
  unsigned k = 1;
  while (ids.count("rId" + std::to_string(k))) ++k;
  const std::string rel_id = "rId" + std::to_string(k);
  // New elements take the prefix of the element they are added to; without it they would fall
  // outside its namespace.
  std::string rp = prefix_of(rels_root);
  pugi::xml_node rel = rels_root.append_child((rp + "Relationship").c_str());
  rel.append_attribute("Id") = rel_id.c_str();
  rel.append_attribute("Type") = rel_type_like(rels_root, "worksheet").c_str();
  rel.append_attribute("Target") = target.c_str();

  // The workbook: the new sheet after the others, with the next sheetId.
  pugi::xml_document wb;
  load(wb, current(wb_part), wb_part);
  pugi::xml_node wb_root = wb.document_element();
  pugi::xml_node sheets = child(wb_root, "sheets");
  if (!sheets) invalid(wb_part + ": no sheet list");
  // The new id is one above the highest in use, so ids 1, 2 and 7 lead to 8 and gaps are not
  // filled.
  unsigned max_id = 0;
  std::string id_attr, id_decl, id_ns;
  for (pugi::xml_node s = sheets.first_child(); s; s = s.next_sibling()) {
    if (!is(s, "sheet")) continue;
    max_id = std::max(max_id, attr(s, "sheetId").as_uint(0));
    if (id_attr.empty())
      if (pugi::xml_attribute a = attr(s, "id")) {
        // The full attribute name, such as "r:id", is taken from the first sheet that has one, so
        // the new element refers to its relationship the way its siblings do.
        id_attr = a.name();
        // Some writers declare the prefix on every sheet element rather than on the root.
        auto colon = id_attr.find(':');
        if (colon != std::string::npos) {
          id_decl = "xmlns:" + id_attr.substr(0, colon);
          if (pugi::xml_attribute d = s.attribute(id_decl.c_str())) id_ns = d.value();
        }
      }
  }
  pugi::xml_node sheet = sheets.append_child((prefix_of(sheets) + "sheet").c_str());
  // When the sibling declared the prefix on itself, the new element must do so too, or its
  // relationship attribute would have an unbound prefix.
  if (!id_ns.empty()) sheet.append_attribute(id_decl.c_str()) = id_ns.c_str();
  sheet.append_attribute("name") = name.c_str();
  sheet.append_attribute("sheetId") = max_id + 1;
  if (id_attr.empty() || id_attr.find(':') == std::string::npos) {
    // No sheet to copy the relationship prefix from: declare one on the element itself.
    std::string ns = kDocRelsNs;
    for (pugi::xml_attribute a = wb_root.first_attribute(); a; a = a.next_attribute())
      if (std::strstr(a.value(), "purl.oclc.org/ooxml/officeDocument/relationships")) ns = kStrictDocRelsNs;
    sheet.append_attribute("xmlns:r") = ns.c_str();
    id_attr = "r:id";
  }
  sheet.append_attribute(id_attr.c_str()) = rel_id.c_str();

  // The content types: an override for the new part.
  const std::string types_part = "[Content_Types].xml";
  pugi::xml_document types;
  load_or_start(types, current_if_present(types_part), types_part, "Types", kTypesNs);
  pugi::xml_node types_root = types.document_element();
  pugi::xml_node ov = types_root.append_child((prefix_of(types_root) + "Override").c_str());
  ov.append_attribute("PartName") = ("/" + part).c_str();
  ov.append_attribute("ContentType") = kWorksheetType;

  // The worksheet itself, in the workbook's own namespace.
  std::string main_ns = namespace_of(wb_root);
  if (main_ns.empty()) main_ns = kMainNs;
  std::string sheet_xml = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet xmlns=\"" + main_ns +
                          "\"><dimension ref=\"A1\"/><sheetData/></worksheet>";

  // Parts are stored only after the existing ones have been parsed and changed. A part that does
  // not parse throws before this point and leaves the editor as it was.
  put(rels_part, to_bytes(rels));
  put(wb_part, to_bytes(wb));
  put(types_part, to_bytes(types));
  put(part, std::move(sheet_xml));
  sheets_.push_back({name, part, max_id + 1});
}

void Editor::set_cells(const std::string& sheet_name, const std::vector<CellEdit>& edits_in) {
  const SheetEntry* entry = find(sheet_name);
  if (!entry) throw SheetError("KeyError", "Worksheet named '" + sheet_name + "' not found");
  for (auto& e : edits_in)
    if (e.row == 0 || e.row > kMaxRow || e.column == 0 || e.column > kMaxColumn)
      write_error("cell row " + std::to_string(e.row) + ", column " + std::to_string(e.column) + " lies outside a worksheet");
  // In sheet order; of two edits of one cell the later wins.
  std::vector<CellEdit> edits = edits_in;
  // The sort must be stable: it keeps edits of one cell in the order given, and the loop below
  // drops the earlier of each equal pair. With B2=1 and then B2=5, the 5 remains.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const CellEdit& a, const CellEdit& b) { return std::tie(a.row, a.column) < std::tie(b.row, b.column); });
  for (std::size_t i = 0; i + 1 < edits.size();) {
    if (edits[i].row == edits[i + 1].row && edits[i].column == edits[i + 1].column) edits.erase(edits.begin() + static_cast<long>(i));
    else ++i;
  }

  pugi::xml_document doc;
  load(doc, current(entry->part), entry->part);
  pugi::xml_node ws = doc.document_element();
  pugi::xml_node data = child(ws, "sheetData");
  if (!data) invalid(entry->part + ": no sheetData");
  const std::string p = prefix_of(data);

  // The rows as they stand, every one with its number written out.
  std::vector<std::pair<std::uint32_t, pugi::xml_node>> rows;
  std::uint32_t prev = 0;
  for (pugi::xml_node r = data.first_child(); r; r = r.next_sibling()) {
    if (r.type() != pugi::node_element || !is(r, "row")) continue;
    // A row without a number follows the one before it: after row 5 it is row 6. The number is
    // written out because a row inserted ahead of it would otherwise shift it.
    std::uint32_t num = prev + 1;
    if (pugi::xml_attribute a = attr(r, "r")) num = a.as_uint(0);
    else r.append_attribute("r") = num;
    if (num == 0 || num > kMaxRow) invalid(entry->part + ": row number out of range");
    prev = num;
    rows.emplace_back(num, r);
  }
  const bool had_rows = !rows.empty();
  bool sorted = std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.first < b.first; });

  std::set<std::string> replaced_formulas;
  Extent touched;
  for (std::size_t i = 0; i < edits.size();) {
    const std::uint32_t rownum = edits[i].row;
    std::size_t j = i;
    while (j < edits.size() && edits[j].row == rownum) ++j;

    pugi::xml_node row;
    // Ascending rows allow a binary search and an insertion in place. In a sheet with unordered
    // rows there is no right position, so a new row goes to the end.
    if (sorted) {
      auto it = std::lower_bound(rows.begin(), rows.end(), rownum, [](auto& a, std::uint32_t n) { return a.first < n; });
      if (it != rows.end() && it->first == rownum) {
        row = it->second;
      } else {
        bool any = false;
        // Clearing cells in a row that does not exist needs no row, so one is created only if some
        // edit in it has a value.
        for (std::size_t k = i; k < j; ++k) any = any || !is_empty_value(edits[k].value);
        if (!any) {
          i = j;
          continue;
        }
        // With rows 1 and 4, an edit in row 3 inserts before row 4. `rows` gets the same entry at
        // the same position, so the search for the next row still works.
        row = it == rows.end() ? data.append_child((p + "row").c_str()) : data.insert_child_before((p + "row").c_str(), it->second);
        row.append_attribute("r") = rownum;
        rows.insert(it, {rownum, row});
      }
    } else {
      for (auto& [n, node] : rows)
        if (n == rownum) row = node;  // the last element of a row number is the one readers keep
      if (!row) {
        row = data.append_child((p + "row").c_str());
        row.append_attribute("r") = rownum;
        rows.emplace_back(rownum, row);
      }
    }
    row.remove_attribute("spans");  // a hint of the cell range, no longer right

    // The cells of the row with their columns.
    std::vector<std::pair<std::uint32_t, pugi::xml_node>> cells;
    std::uint32_t pc = 0;
    for (pugi::xml_node c = row.first_child(); c; c = c.next_sibling()) {
      if (c.type() != pugi::node_element || !is(c, "c")) continue;
      // A cell without a reference sits one column after its predecessor, so the one after C is D.
      // As with rows, the reference is written out before anything is inserted.
      std::uint32_t col = pc + 1, rr = rownum;
      if (pugi::xml_attribute a = attr(c, "r")) {
        if (!parse_cell_ref(a.value(), rr, col)) invalid(entry->part + ": bad cell reference " + a.value());
      } else {
        c.append_attribute("r") = ref_of(rownum, col).c_str();
      }
      pc = col;
      cells.emplace_back(col, c);
    }
    for (std::size_t k = i; k < j; ++k) {
      const CellEdit& e = edits[k];
      const std::string ref = ref_of(e.row, e.column);
      pugi::xml_node cell;
      for (auto& [col, node] : cells)
        if (col == e.column) cell = node;
      if (cell) {
        if (pugi::xml_node f = child(cell, "f")) {
          std::string t = attr(f, "t").value();
          // The cell that carries `ref` holds the formula for the whole range, and overwriting it
          // would break the other cells. A shared formula's dependent cell has no `ref` and may be
          // replaced. The tree is local, so throwing here discards the edits already made in this
          // call and the stored sheet stays unchanged.
          if ((t == "shared" || t == "array" || t == "dataTable") && attr(f, "ref"))
            write_error("cell " + ref + " of sheet '" + sheet_name + "' holds a formula that other cells share");
          replaced_formulas.insert(ref);
        }
      } else {
        // An empty value creates no cell here, whereas an existing cell is emptied and keeps its
        // style.
        if (is_empty_value(e.value)) continue;
        pugi::xml_node before;
        // Cells must stay in column order: with A and D present, B goes before D. If no column is
        // higher, the cell still has to precede the row's extLst.
        for (auto& [col, node] : cells)
          if (col > e.column) {
            before = node;
            break;
          }
        if (!before) before = child(row, "extLst");
        cell = before ? row.insert_child_before((p + "c").c_str(), before) : row.append_child((p + "c").c_str());
        cell.append_attribute("r") = ref.c_str();
        cells.emplace_back(e.column, cell);
        std::sort(cells.begin(), cells.end(), [](auto& a, auto& b) { return a.first < b.first; });
      }
      fill_cell(cell, p, e.value);
      touched.add(e.row, e.column);
    }
    i = j;
  }

  if (!touched.empty()) {
    if (pugi::xml_node dim = child(ws, "dimension")) {
      pugi::xml_attribute ref = attr(dim, "ref");
      Extent e = parse_range(ref ? ref.value() : "");
      // "A1" is what an empty sheet says; it covers nothing.
      bool empty_sheet = e.empty() || (e.r1 == 1 && e.r2 == 1 && e.c1 == 1 && e.c2 == 1 && !had_rows);
      // The range only grows. "A1:D10" with an edit in F3 becomes "A1:F10", and the two corners of
      // `touched` are enough to cover every edit. In a sheet made by add_sheet, a first edit in C5
      // gives "C5" rather than "A1:C5".
      Extent out = empty_sheet ? Extent{} : e;
      out.add(touched.r1, touched.c1);
      out.add(touched.r2, touched.c2);
      if (!ref) ref = dim.append_attribute("ref");
      ref = range_text(out).c_str();
    }
  }
  std::string bytes = to_bytes(doc);
  // The chain is handled before the sheet is stored, so if the chain does not parse, the exception
  // leaves the sheet's bytes as they were.
  if (!replaced_formulas.empty()) drop_from_calc_chain(entry->sheet_id, replaced_formulas);
  put(entry->part, std::move(bytes));
}

// Removes the entries of cells that no longer hold a formula. The chain is found through the
// workbook's relationships, and a package without one needs no work. `cells` must hold references
// as ref_of writes them.
void Editor::drop_from_calc_chain(unsigned sheet_id, const std::set<std::string>& cells) {
  const std::string& wb_part = info_.workbook_part;
  const std::string rels_part = rels_part_for(wb_part);
  auto rels_bytes = current_if_present(rels_part);
  if (!rels_bytes) return;
  pugi::xml_document rels;
  load(rels, *rels_bytes, rels_part);
  pugi::xml_node rel_node;
  std::string calc_part;
  for (pugi::xml_node r = rels.document_element().first_child(); r; r = r.next_sibling()) {
    if (!is(r, "Relationship") || !text::ends_with(attr(r, "Type").value(), "/calcChain")) continue;
    rel_node = r;
    calc_part = resolve_target(wb_part, attr(r, "Target").value());
  }
  if (calc_part.empty()) return;
  auto calc_bytes = current_if_present(calc_part);
  if (!calc_bytes) return;

  pugi::xml_document calc;
  load(calc, *calc_bytes, calc_part);
  pugi::xml_node root = calc.document_element();
  // An entry without a sheet index belongs to the sheet of the entry before it: write every
  // index out, so that removing an entry changes no other entry's sheet.
  unsigned current_sheet = 0;
  std::size_t left = 0;
  for (pugi::xml_node c = root.first_child(); c;) {
    pugi::xml_node next = c.next_sibling();
    if (c.type() == pugi::node_element && is(c, "c")) {
      // For entries A1 with i=2 followed by B1 without an index, B1 is given i=2 before A1 can go.
      if (pugi::xml_attribute i = attr(c, "i")) current_sheet = i.as_uint(0);
      else c.append_attribute("i") = current_sheet;
      std::uint32_t r = 0, col = 0;
      std::string ref = attr(c, "r").value();
      // The entry's reference is parsed and written again with ref_of, the way set_cells built the
      // set, so both sides are spelled alike.
      bool hit = current_sheet == sheet_id && parse_cell_ref(ref, r, col) && cells.count(ref_of(r, col));
      if (hit) root.remove_child(c);
      else ++left;
    }
    c = next;
  }
  if (left > 0) {
    put(calc_part, to_bytes(calc));
    return;
  }
  // An empty chain is no valid part: it goes, with its relationship and content type.
  rels.document_element().remove_child(rel_node);
  put(rels_part, to_bytes(rels));
  // Marking the part removed hides it from later reads and makes save skip it; its changed bytes,
  // if any, are no longer needed.
  removed_.insert(lower(calc_part));
  changed_.erase(lower(calc_part));
  const std::string types_part = "[Content_Types].xml";
  if (auto x = current_if_present(types_part)) {
    pugi::xml_document types;
    load(types, *x, types_part);
    pugi::xml_node troot = types.document_element();
    for (pugi::xml_node o = troot.first_child(); o;) {
      pugi::xml_node next = o.next_sibling();
      // Part names in the content types begin with a slash and calc_part does not, so one is
      // added; both sides are lowered for the comparison.
      if (is(o, "Override") && lower(attr(o, "PartName").value()) == "/" + lower(calc_part)) troot.remove_child(o);
      o = next;
    }
    put(types_part, to_bytes(types));
  }
}

void Editor::save(const std::filesystem::path& path) const {
  std::string why;
  auto build = [&](const std::filesystem::path& tmp, std::error_code*) {
    int code = 0;
    zip_t* out = zip_open(tmp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!out) {
      zip_error_t err;
      zip_error_init_with_code(&err, code);
      why = std::string("cannot create the package: ") + zip_error_strerror(&err);
      zip_error_fini(&err);
      return false;
    }
    auto fail = [&](const std::string& what) {
      // The error text belongs to `out`, so it has to be copied before zip_discard frees the
      // archive.
      why = what + ": " + zip_strerror(out);
      zip_discard(out);
      return false;
    };
    // This handle belongs to pkg_ and is not closed here. It must stay open until zip_close(out),
    // which is when libzip reads the copied entries.
    zip_t* in = pkg_.raw();
    zip_int64_t n = zip_get_num_entries(in, 0);
    for (zip_int64_t i = 0; i < n; ++i) {
      // The decoded name finds the part in the maps, while the raw bytes name the new entry, so
      // the stored spelling is carried over.
      const char* raw_name = zip_get_name(in, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
      const char* name = zip_get_name(in, static_cast<zip_uint64_t>(i), 0);
      if (!raw_name || !name) return fail("cannot read the package's entry list");
      std::string key = lower(name);
      if (removed_.count(key)) continue;
      zip_source_t* src = nullptr;
      auto changed = changed_.find(key);
      if (changed != changed_.end()) {
        // The buffer is neither copied nor freed by libzip, which reads it during zip_close; the
        // strings in changed_ must stay untouched until then.
        src = zip_source_buffer(out, changed->second.data(), changed->second.size(), 0);
      } else {
        // Unchanged parts go over as they are stored, without being unpacked.
        src = zip_source_zip(out, in, static_cast<zip_uint64_t>(i), ZIP_FL_COMPRESSED, 0, -1);
      }
      if (!src) return fail(std::string("cannot copy part ") + name);
      zip_int64_t idx = zip_file_add(out, raw_name, src, ZIP_FL_ENC_GUESS);
      if (idx < 0) {
        // libzip takes ownership of a source only when the add succeeds, so after a failure it is
        // freed here.
        zip_source_free(src);
        return fail(std::string("cannot add part ") + name);
      }
      if (changed != changed_.end()) zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
    for (const std::string& part : added_) {
      std::string key = lower(part);
      // This test must come before the lookup below: a removed part has no entry in changed_, and
      // at() would throw.
      if (removed_.count(key)) continue;
      const std::string& bytes = changed_.at(key);
      zip_source_t* src = zip_source_buffer(out, bytes.data(), bytes.size(), 0);
      if (!src) return fail("cannot add part " + part);
      zip_int64_t idx = zip_file_add(out, part.c_str(), src, ZIP_FL_ENC_UTF_8);
      if (idx < 0) {
        zip_source_free(src);
        return fail("cannot add part " + part);
      }
      zip_set_file_compression(out, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 6);
    }
    // The package is actually written here. A failed zip_close leaves the archive open, so fail
    // can still read its error and discard it.
    if (zip_close(out) != 0) return fail("cannot write the package");
    return true;
  };
  std::error_code ec;
  if (platform::write_file_via(path, build, &ec)) return;
  // A message in `why` means building the package failed; otherwise the failure came from the file
  // system and is described by `ec`.
  if (!why.empty()) throw SheetError("WriteError", why);
  throw SheetError("WriteError", os_error_text(ec, path.string()), ec);
}

}  // namespace sheets::xlsx
