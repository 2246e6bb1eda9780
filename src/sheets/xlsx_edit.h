// Editing an existing xlsx workbook in place: cells of one worksheet are set (rows added
// below, cells replaced), or a worksheet is added, and the package is written again with every
// part that the edit does not concern kept byte for byte. Sheets the teacher made by hand keep
// their styles, formulas, charts and everything else.
//
// What an edit touches:
//   - the edited worksheet's own part (its cells, its dimension);
//   - for a new worksheet: its part, the workbook part, the workbook's relationships and
//     [Content_Types].xml;
//   - the calculation chain, when a cell that held a formula is replaced (its entry goes; an
//     empty chain goes with its relationship and content type).
// Text is written as inline strings, so the shared string table stays as it is.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "sheets/workbook.h"
#include "sheets/xlsx_package.h"
#include "sheets/xlsx_writer.h"

namespace sheets::xlsx {

// True when `name` can stand as a worksheet name: 1 to 31 characters (UTF-16 units, as the
// workbook counts them), none of \ / ? * : [ ], not beginning or ending with an apostrophe,
// and not "History" (any case), which the workbook reserves. `why` gets the reason.
bool is_valid_sheet_name(std::string_view name, std::string* why = nullptr);

// Number of UTF-16 units of a UTF-8 text.
std::size_t utf16_length(std::string_view s);

// One cell to set: 1-based row and column, and the value (no value clears the cell but keeps
// its style).
struct CellEdit {
  std::uint32_t row = 0;
  std::uint32_t column = 0;
  OutCell value;
};

class Editor {
 public:
  // Opens an existing workbook. Throws SheetError ("OSError", "BadZipFile", "InvalidWorkbook").
  explicit Editor(const std::filesystem::path& path);
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  // Worksheet names in workbook order.
  std::vector<std::string> sheet_names() const;
  bool has_sheet(const std::string& name) const;
  // The name of the sheet that equals `name` without regard to case, if any.
  std::optional<std::string> sheet_named_nocase(const std::string& name) const;

  // The worksheet's cells as they stand now, edits included. Throws SheetError.
  Sheet read_sheet(const std::string& name) const;

  // Adds an empty worksheet after the existing ones. Throws SheetError ("WriteError") when the
  // name is no valid sheet name or is taken (without regard to case).
  void add_sheet(const std::string& name);

  // Sets cells of the worksheet. Throws SheetError: "KeyError" for a missing sheet,
  // "WriteError" for a cell outside the sheet or the first cell of a shared or array formula
  // (which other cells depend on), "InvalidWorkbook" for a damaged part. Nothing is changed
  // when it throws.
  void set_cells(const std::string& sheet, const std::vector<CellEdit>& edits);

  // Writes the edited package to `path` (normally the file it was opened from) through a
  // temporary sibling moved over the target once complete. Throws SheetError ("WriteError",
  // with `code()` set when a file operation failed); the target is then untouched.
  void save(const std::filesystem::path& path) const;

 private:
  struct SheetEntry {
    std::string name;
    std::string part;
    unsigned sheet_id = 0;
  };

  std::string current(const std::string& part) const;
  std::optional<std::string> current_if_present(const std::string& part) const;
  void put(const std::string& part, std::string bytes);
  bool part_exists(const std::string& part) const;
  const SheetEntry* find(const std::string& name) const;
  void drop_from_calc_chain(unsigned sheet_id, const std::set<std::string>& cells);

  Package pkg_;
  WorkbookInfo info_;
  std::vector<SheetEntry> sheets_;
  std::map<std::string, std::string> changed_;   // lower-cased part name -> new content
  std::vector<std::string> added_;               // new parts, in the order they were added
  std::set<std::string> removed_;                // lower-cased names of parts that go
  mutable std::optional<std::vector<std::string>> shared_strings_;
  mutable std::optional<Styles> styles_;
};

}  // namespace sheets::xlsx
