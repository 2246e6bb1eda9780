// The parts of an xlsx package: the zip container, the workbook's sheet list and the pieces a
// worksheet needs to be read (shared strings, the date formats of the cell styles). The reader
// of whole workbooks (workbook.h) is built on these; so can an editor of existing workbooks,
// which rewrites single parts and keeps the rest of the package as it is.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/cell.h"
#include "sheets/workbook.h"

struct zip;

namespace sheets::xlsx {

// A zip package opened read-only. Part names are matched without regard to case, as the
// package format asks. Throws SheetError ("OSError", "BadZipFile").
class Package {
 public:
  explicit Package(const std::filesystem::path& path);
  ~Package();
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  bool has(const std::string& part) const;
  // The part's bytes; throws SheetError ("InvalidWorkbook") when it is missing or damaged.
  std::string read(const std::string& part) const;
  std::optional<std::string> read_if_present(const std::string& part) const;
  std::vector<std::string> part_names() const;
  // The first `max_bytes` of the part (all of it when it is shorter), unpacking no more than
  // that; `whole` tells whether that is the whole part. Throws like read().
  std::string read_prefix(const std::string& part, std::size_t max_bytes, bool* whole = nullptr) const;
  // The open archive, for an editor that copies parts unchanged into a new package.
  struct zip* raw() const { return zip_; }

 private:
  struct zip* zip_ = nullptr;
  std::string path_;
};

struct SheetRef {
  std::string name;
  std::string rel_id;  // r:id in the workbook
  std::string part;    // the worksheet part, e.g. "xl/worksheets/sheet1.xml"
  std::string state;   // "", "hidden" or "veryHidden"
};

struct WorkbookInfo {
  std::string workbook_part;        // normally "xl/workbook.xml"
  std::vector<SheetRef> sheets;     // worksheets in workbook order (chart sheets left out)
  bool date1904 = false;
  std::string shared_strings_part;  // empty when the package has none
  std::string styles_part;          // empty when the package has none
};

// The workbook's sheet list, date system and related parts, from its relationships.
WorkbookInfo read_workbook_info(const Package& pkg);

// The relationships part of `part` ("xl/workbook.xml" -> "xl/_rels/workbook.xml.rels").
std::string rels_part_for(const std::string& part);
// A relationship target, relative to the folder of `source_part` or absolute ("/xl/..."), as
// a part name.
std::string resolve_target(const std::string& source_part, const std::string& target);

// Text with the package's _xHHHH_ escapes of control characters undone.
std::string unescape(std::string_view s);

// The shared string table: each item's text, rich-text runs joined, phonetic runs left out.
std::vector<std::string> parse_shared_strings(std::string_view xml);

// For every cell style (index of the "s" attribute) whether its number format shows a date,
// a time or both; nothing for the others.
struct Styles {
  std::vector<std::optional<DateStyle>> xf_date;
  std::optional<DateStyle> date_style(std::size_t xf) const {
    return xf < xf_date.size() ? xf_date[xf] : std::nullopt;
  }
};
Styles parse_styles(std::string_view xml);

// Whether a number format code shows dates or times ("yyyy-mm-dd", "h:mm", "m/d/yy h:mm").
std::optional<DateStyle> format_date_style(std::string_view code);
// The same for the built-in format ids (14-22, 45-47, and the Chinese-locale 27-36, 50-58).
std::optional<DateStyle> builtin_date_style(int id);

// "B12" -> row 12, column 2. False for text that is no cell reference in the sheet's range.
bool parse_cell_ref(std::string_view ref, std::uint32_t& row, std::uint32_t& column);

// One worksheet part as rows of typed cells. Throws SheetError ("InvalidWorkbook").
Sheet parse_worksheet(std::string_view xml, const std::vector<std::string>& shared_strings, const Styles& styles,
                      bool date1904);

}  // namespace sheets::xlsx
