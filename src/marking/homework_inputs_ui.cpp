// Tab 2's sources: the listing of a homework folder, and a grade file (CSV, xlsx, xls) shown
// sheet by sheet with column letters as headings.
#include <algorithm>
#include <filesystem>

#include "marking/mark_inputs.h"
#include "marking/marking.h"
#include "sheets/cell.h"
#include "sheets/error.h"
#include "shell/app.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"

namespace marking {

namespace fs = std::filesystem;

namespace {

// A cell without a value becomes an empty string instead of being dropped, because the tree
// assigns values to columns by position: a skipped cell would shift everything after it one column
// to the left.
std::vector<std::string> cell_texts(const sheets::TextRow& row) {
  std::vector<std::string> out;
  for (const auto& cell : row) out.push_back(cell.value_or(""));
  return out;
}

}  // namespace

// Cancelling the dialog returns before anything is touched. After that the path goes to
// selected_dir_path, which mark_folder_missing reads the folder from again, while directory_list
// gets the lines that a folder run later takes as its items.
void Marking::select_directory() {
  tk::Interp& tcl = app_.interp();
  try {
    tk::DialogRequest ask;
    ask.kind = tk::DialogKind::ChooseDir;
    ask.parent = mark_window;
    const auto chosen = tk::show_dialog(tcl, ask);
    if (!chosen || chosen->empty()) return;
    tcl(selected_dir_label, "configure", "-text", *chosen);
    selected_dir_path = *chosen;
    // The widgets are swapped only while the folder mode is selected; in the other mode the list
    // is filled but stays out of sight. The scrollbar has to be pointed at the list as well, or it
    // would go on driving another widget.
    if (tcl.get_var(mark_var) == "dir") {
      tcl("pack", "forget", tree_container);
      tcl("pack", directory_list, "-fill", "both", "-expand", 1);
      tcl(scrollbar, "configure", "-command", std::vector<std::string>{directory_list, "yview"});
    }
    tcl(attendance_file_tree, "delete", tcl.call_list({attendance_file_tree, "children", ""}));
    tcl(directory_list, "delete", 0, "end");

    std::vector<std::string> entries;
    listed_same_name_folders_.clear();
    // The listing has its own try block so that a failure halfway keeps what was read: entries is
    // filled by reference, its lines are inserted first, and only then does the error box appear.
    std::string failure;
    try {
      list_homework_folder(*chosen, entries, &listed_same_name_folders_);
    } catch (const std::exception& e) {
      failure = e.what();
    }
    for (const auto& entry : entries) tcl(directory_list, "insert", "end", entry);
    if (!failure.empty()) tk::show_error(tcl, "错误", "读取目录内容失败: " + failure, mark_window);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("选择目录失败: ") + e.what(), mark_window);
  }
}

// The letters serve both as column identifiers and as headings, so what the teacher reads above a
// column is what can be typed into the column fields. Counting starts at 1: a count of 3 asks
// column_letters for 1, 2 and 3.
void Marking::set_preview_columns(std::size_t count) {
  tk::Interp& tcl = app_.interp();
  std::vector<std::string> letters;
  for (std::size_t i = 1; i <= count; ++i) letters.push_back(sheets::column_letters(static_cast<std::uint32_t>(i)));
  tcl(attendance_file_tree, "configure", "-columns", letters);
  for (const auto& l : letters) {
    // If the call with an anchor is refused, the column still gets its width from the simpler
    // call.
    if (!tcl.try_call({attendance_file_tree, "column", l, "-width", 100, "-anchor", "w"}))
      tcl(attendance_file_tree, "column", l, "-width", 100);
    tcl(attendance_file_tree, "heading", l, "-text", l);
  }
}

// Replaces the preview with at most 100 rows. The columns are configured before any row goes in,
// since they decide where the values land. With 250 data rows, 100 are shown and the box reports
// 150 more; with exactly 100 there is no box.
void Marking::fill_preview(const WorksheetData& sheet) {
  tk::Interp& tcl = app_.interp();
  tcl(attendance_file_tree, "delete", tcl.call_list({attendance_file_tree, "children", ""}));
  // Column #0 is the tree's built-in label column. It gets no width here, whereas on_sheet_change
  // opens it again for row numbers.
  tcl(attendance_file_tree, "column", "#0", "-width", 0, "-stretch", 0);
  set_preview_columns(sheet.headers.size());
  const std::size_t shown = std::min<std::size_t>(100, sheet.data.size());
  for (std::size_t i = 0; i < shown; ++i)
    tcl(attendance_file_tree, "insert", "", "end", "-values", cell_texts(sheet.data[i]));
  tk::fit_columns(tcl, attendance_file_tree, 100);
  if (sheet.data.size() > 100)
    tk::show_info(tcl, "提示", "显示前100行数据,还有 " + std::to_string(sheet.data.size() - 100) + " 行未显示", mark_window);
}

// Needs at least one name, because selecting index 0 of an empty list is an error in Tk. Selecting
// by code does not raise the combobox's selection event, so the callers fill the preview
// themselves.
void Marking::show_sheet_selector(const std::vector<std::string>& names) {
  tk::Interp& tcl = app_.interp();
  tcl(sheet_selector, "configure", "-values", names);
  tcl(sheet_selector, "current", 0);
  tcl("pack", sheet_selector, "-side", "top", "-anchor", "w", "-padx", 5, "-pady", 5);
}

// Returns the number of data rows in the sheet shown, or nullopt when the workbook could not be
// read and the user has already been told. The stored sheets are emptied first, so a failed read
// cannot leave the previous file's grades to be marked.
std::optional<std::size_t> Marking::load_grade_workbook(const fs::path& path) {
  tk::Interp& tcl = app_.interp();
  worksheets_data = WorksheetsData{};
  GradeWorkbook book;
  try {
    book = read_grade_workbook(path);
  } catch (const sheets::SheetError& e) {
    tk::show_info(tcl, "提示", std::string("无法读取Excel文件: ") + e.what() + "\n请将文件另存为CSV格式后再尝试", mark_window);
    return std::nullopt;
  }
  // No sheet has both headings and rows. The first one is shown anyway, but worksheets_data stays
  // empty, so a later marking run asks for a grade file instead of using it.
  if (book.sheets.empty()) {
    fill_preview(*book.first_sheet);
    tcl("pack", "forget", sheet_selector);
    return 0;
  }
  worksheets_data = book.sheets;
  const auto names = book.sheets.keys();
  show_sheet_selector(names);
  const WorksheetData& first = book.sheets.begin()->second;
  // read_mark_run takes the sheet name from this entry, so it must name the sheet on display.
  set_entry_text(sheet_entry, names.front());
  fill_preview(first);
  return first.data.size();
}

void Marking::select_attendance_file() {
  tk::Interp& tcl = app_.interp();
  try {
    tk::DialogRequest ask;
    ask.kind = tk::DialogKind::OpenFile;
    ask.title = "选择成绩登记文件";
    ask.file_types = {{"Excel files", {".xlsx", ".xls"}}, {"All files", {"*"}}};
    ask.parent = mark_window;
    const auto chosen = tk::show_dialog(tcl, ask);
    if (!chosen || chosen->empty()) return;
    const fs::path path = *chosen;
    tcl(selected_file_label, "configure", "-text", *chosen);
    tcl(directory_list, "delete", 0, "end");
    if (tcl.get_var(mark_var) == "file") {
      tcl("pack", "forget", directory_list);
      tcl("pack", tree_container, "-fill", "both", "-expand", 1);
      tcl("pack", attendance_file_tree, "-fill", "both", "-expand", 1);
    }

    // extension_of returns lower case, so a name ending in ".XLSX" takes the workbook branch too.
    const std::string ext = extension_of(path);
    std::size_t rows = 0;
    if (ext == ".csv") {
      // A CSV file has no sheet names. The same "Sheet1" has to stand in the entry, the selector
      // and the map, because the sheet is looked up by that text.
      set_entry_text(sheet_entry, "Sheet1");
      auto sheet = read_grade_csv(path);
      if (!sheet) {
        tk::show_error(tcl, "错误", "无法读取CSV文件,请检查文件编码格式", mark_window);
        return;
      }
      // The preview and the row count come before the move into worksheets_data, which leaves the
      // local sheet without its rows.
      fill_preview(*sheet);
      rows = sheet->data.size();
      worksheets_data = WorksheetsData{};
      worksheets_data->set("Sheet1", std::move(*sheet));
      show_sheet_selector({"Sheet1"});
    } else if (ext == ".xlsx" || ext == ".xls") {
      auto shown = load_grade_workbook(path);
      // load_grade_workbook has already shown its message, so no second box follows.
      if (!shown) return;
      rows = *shown;
    } else {
      tk::show_error(tcl, "错误", "不支持的文件格式,请选择.xls,.xlsx或.csv文件", mark_window);
      return;
    }
    tk::show_info(tcl, "成功", "成功读取文件,共 " + std::to_string(rows) + " 行数据", mark_window);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("处理文件时出错: ") + e.what(), mark_window);
  }
}

// Shows the chosen sheet with numbered rows, up to 200 and without a note about the rest. The
// entry is updated even when no such sheet is loaded; the preview then stays as it was.
void Marking::on_sheet_change() {
  tk::Interp& tcl = app_.interp();
  const std::string name = tcl(sheet_selector, "get");
  set_entry_text(sheet_entry, name);
  WorksheetData* sheet = worksheets_data ? worksheets_data->get(name) : nullptr;
  if (!sheet) return;
  tcl(attendance_file_tree, "delete", tcl.call_list({attendance_file_tree, "children", ""}));
  tcl(attendance_file_tree, "configure", "-columns", std::vector<std::string>{});
  tcl(attendance_file_tree, "column", "#0", "-width", 50);
  tcl(attendance_file_tree, "heading", "#0", "-text", "序号");
  set_preview_columns(sheet->headers.size());
  const std::size_t shown = std::min<std::size_t>(200, sheet->data.size());
  for (std::size_t i = 0; i < shown; ++i) {
    // A non-const reference is what lets the padding reach the stored sheet. Only the rows shown
    // are padded, so code that reads the sheet must still check each row's length.
    sheets::TextRow& row = sheet->data[i];
    // Short rows are made as long as the headings, in the stored sheet too.
    while (row.size() < sheet->headers.size()) row.emplace_back(std::string());
    tcl(attendance_file_tree, "insert", "", "end", "-text", std::to_string(i + 1), "-values", cell_texts(row));
  }
  tk::fit_columns(tcl, attendance_file_tree, 100);
}

}  // namespace marking
