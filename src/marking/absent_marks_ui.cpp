// Tab 1 of the marking window: last lesson's sign-in workbook in a table, and a red "未到" box
// on the seat of every current student named in its "未签到" column.
#include <algorithm>

#include "marking/mark_inputs.h"
#include "marking/marking.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"

namespace marking {

namespace {
const char* kUnsigned = "未签到";
}

// Fills the table and last_attendance_headers from one workbook, so that a heading's position is
// also the index of its values in each row; mark_absent_students relies on that.
void Marking::import_last_class_attendance() {
  tk::Interp& tcl = app_.interp();
  tk::DialogRequest ask;
  ask.kind = tk::DialogKind::OpenFile;
  ask.title = "选择上节课的学生签到信息Excel文件";
  ask.file_types = {{"Excel文件", {".xlsx", ".xls"}}};
  ask.parent = mark_window;
  const auto chosen = tk::show_dialog(tcl, ask);
  if (!chosen || chosen->empty()) return;
  const std::string path = *chosen;

  tcl(file_path_label, "configure", "-text", path);
  // The old rows go before the new file is checked, so a refused or unreadable file does not leave
  // the previous lesson's rows under the new path.
  tcl(attendance_tree, "delete", tcl.call_list({attendance_tree, "children", ""}));
  const std::string ext = extension_of(path);
  if (ext != ".xlsx" && ext != ".xls") {
    tk::show_error(tcl, "错误", "仅支持导入 .xlsx 或 .xls 文件", mark_window);
    return;
  }
  try {
    const TextTable table = read_attendance_workbook(path);
    last_attendance_headers = table.headers;
    // Column ids of our own, so that no heading can be taken for a column reference ("#1").
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < table.headers.size(); ++i) ids.push_back("c" + std::to_string(i));
    // The columns must exist before their widths and headings can be set. Three headings give the
    // ids c0, c1 and c2.
    tcl(attendance_tree, "configure", "-columns", ids);
    // Column #0 is the Treeview's built-in tree column; at zero width only the data columns show.
    tcl(attendance_tree, "column", "#0", "-width", 0, "-stretch", 0);
    for (std::size_t i = 0; i < ids.size(); ++i) {
      tcl(attendance_tree, "column", ids[i], "-width", 100, "-anchor", "center");
      tcl(attendance_tree, "heading", ids[i], "-text", table.headers[i]);
    }
    for (const auto& row : table.rows) tcl(attendance_tree, "insert", "", "end", "-values", row);
    tk::fit_columns(tcl, attendance_tree, 100);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("文件读取失败：") + e.what(), mark_window);
  }
  // The window can be closed while a dialog is open, so it is looked up again before being raised.
  if (!mark_window.empty() && tcl.exists(mark_window)) {
    tcl.try_call({"raise", mark_window});
    tcl.try_call({"focus", "-force", mark_window});
  }
}

// Clears one kind of mark from all seats and leaves the other kind in place.
void Marking::remove_marks(bool absent) {
  for (auto& [id, items] : app_.seatmap->computer_texts)
    app_.seatmap->delete_items(absent ? items.absent_mark : items.unqualified_mark);
}

void Marking::mark_absent_students() {
  tk::Interp& tcl = app_.interp();
  try {
    // An imported workbook takes precedence; the roster's own headings serve only when no headings
    // have been imported.
    const std::vector<std::string>& headers =
        !last_attendance_headers.empty() ? last_attendance_headers : app_.roster->csv_headers;
    auto at = std::find(headers.begin(), headers.end(), kUnsigned);
    if (at == headers.end()) {
      // Without the column nothing is known about absences, so marks already on the seats stay as
      // they are.
      on_mark_window_close();
      return;
    }
    // With the headings 姓名, 已签到, 未签到 this is 2, and the third value of each table row is the one
    // that counts.
    const auto unsigned_idx = static_cast<std::size_t>(at - headers.begin());

    std::vector<std::vector<std::string>> rows;
    if (!attendance_tree.empty() && tcl.exists(attendance_tree)) {
      try {
        for (const auto& item : tcl.call_list({attendance_tree, "children", ""}))
          rows.push_back(tcl.call_list({attendance_tree, "item", item, "-values"}));
      } catch (const std::exception&) {
        // the rows read so far count
      }
    }
    const std::vector<std::string> names = absentees(rows, unsigned_idx);

    // Done before the test for names, so that a list without absentees still clears the marks of
    // an earlier run.
    remove_marks(true);
    if (names.empty()) {
      on_mark_window_close();
      return;
    }
    seatmap::SeatMap& seats = *app_.seatmap;
    const std::string& canvas = seats.canvas;
    // The loop runs over the roster and not over the names: an absentee who is no longer in the
    // class gets no mark, and two students sharing a name are both marked.
    for (const auto& row : app_.roster->student_info) {
      const std::string stu_name = text::strip(row->get("姓名"));
      if (std::find(names.begin(), names.end(), stu_name) == names.end()) continue;
      const std::string seat_number = text::strip(row->get("座位号"));
      if (seat_number.empty()) continue;
      seatmap::SeatItems* items = app_.seatmap->computer_texts.get(seatmap::seat_id_of(seat_number));
      if (!items) continue;
      // Two absentees on one seat: the box is drawn once, and stays one that can be cleared.
      seats.delete_items(items->absent_mark);

      const double c = items->cell_size;
      // Offsets from the seat's corner, scaled by the cell size. For a cell of 100, the box starts
      // at 10, 10 and is 25 wide and 20 high, which puts the label's centre at 22.5, 20.
      const double mark_x = 0.45 * c - 0.35 * c, mark_y = 0.2 * c - 0.05 * c - 5;
      const double mark_width = 0.25 * c, mark_height = 0.2 * c;
      const int rect = std::stoi(tcl(canvas, "create", "rectangle", items->x + mark_x, items->y + mark_y,
                                     items->x + mark_x + mark_width, items->y + mark_y + mark_height, "-fill", "red",
                                     "-outline", "red"));
      const int label = seats.add_seat_text(*items, mark_x + mark_width / 2, mark_y + mark_height / 2, "未到", "white",
                                            {"Arial", 10, true});
      // The red box holds its label whole, as far as the seat's box lets it.
      const std::vector<std::string> around = tcl.call_list({canvas, "bbox", label});
      // Tk returns an empty list when the item has no visible area; the box then keeps its first
      // size.
      if (around.size() == 4) {
        const double side = 0.9 * c;
        auto inside = [](double v, double lo, double hi) { return std::clamp(v, lo, hi); };
        // The box grows to the label's bounds but never shrinks. In a cell of 100, a label from 5
        // to 40 across moves the sides from 10 and 35 to 4 and 41, and the clamp keeps both
        // between 1 and 89.
        tcl(canvas, "coords", rect,
            inside(std::min(items->x + mark_x, std::stod(around[0]) - 1), items->x + 1, items->x + side - 1),
            inside(std::min(items->y + mark_y, std::stod(around[1])), items->y + 1, items->y + side - 1),
            inside(std::max(items->x + mark_x + mark_width, std::stod(around[2]) + 1), items->x + 1, items->x + side - 1),
            inside(std::max(items->y + mark_y + mark_height, std::stod(around[3])), items->y + 1, items->y + side - 1));
      }
      // Both item ids are kept together, so that remove_marks can later delete the box along with
      // its label.
      items->absent_mark = {rect, label};
      // The box is raised first and the label second; the other way round the red fill would cover
      // the text.
      tcl(canvas, "raise", rect);
      tcl(canvas, "raise", label);
    }
  } catch (const std::exception& e) {
    // Marks drawn before the failure stay on the canvas, and the window closes after the message
    // as it does on success.
    shell::print(std::string("标记未到课学生失败: ") + e.what());
    tk::show_error(tcl, "错误", std::string("标记未到课学生失败: ") + e.what(), mark_window);
  }
  on_mark_window_close();
}

}  // namespace marking
