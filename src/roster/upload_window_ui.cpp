// The upload window: picking and previewing a seat file on the left, the class database on the
// right (class_db_ui.cpp), the imports under both (class_import_ui.cpp).
#include <filesystem>

#include "roster/class_db.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "shell/app.h"
#include "shell/print.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace roster {

using tk::grab_when_viewable;
using tk::widget_size;

// Wraps a handler as a named Tcl command for use in widget options. A std::exception from the
// handler is printed here and does not travel on into the interpreter. The name is also recorded,
// because the close handler has to delete each command made for the window.
std::string Roster::window_command(std::function<void()> fn) {
  std::string name = app_.interp().callback([this, fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      shell::print(std::string("上传窗口操作失败: ") + e.what());
    }
  });
  window_commands_.push_back(name);
  return name;
}

// Dialogs get the empty text as parent when the window was never made or is already gone, so that
// they are not tied to a dead widget path.
std::string Roster::dialog_parent() {
  return !upload_window.empty() && app_.interp().exists(upload_window) ? upload_window : std::string();
}

void Roster::set_button_state(const std::string& button, bool enabled) {
  // An empty path means the button has not been created. The result of try_call is ignored, so a
  // failed change of state does not stop the caller.
  if (button.empty()) return;
  app_.interp().try_call({button, "configure", "-state", enabled ? "normal" : "disabled"});
}

void Roster::upload_student_info() {
  tk::Interp& tcl = app_.interp();
  // One window at a time: its widget path is fixed, and Tk refuses to create a second widget at
  // the same path. An existing window is brought back to the front, and an iconified one must be
  // deiconified first.
  if (!upload_window.empty() && tcl.exists(upload_window)) {
    std::string state;
    if (tcl.try_call({"wm", "state", upload_window}, &state) && state == "iconic")
      tcl.try_call({"wm", "deiconify", upload_window});
    tcl.try_call({"raise", upload_window});
    tcl.try_call({"focus", "-force", upload_window});
    set_button_state(app_.upload_btn, false);
    return;
  }
  try {
    build_upload_window();
  } catch (const std::exception& e) {
    // Showing the error can fail as well, so that failure is swallowed and nothing leaves this
    // method from here.
    try {
      tk::show_error(tcl, "错误", std::string("打开上传窗口失败: ") + e.what(), dialog_parent());
    } catch (...) {
    }
  }
}

void Roster::build_upload_window() {
  tk::Interp& tcl = app_.interp();
  const std::string w = ".upload_window";
  tcl("toplevel", w);
  // Stored as soon as the widget exists, so that an error in a later step still finds a parent for
  // its message and a second click finds the window.
  upload_window = w;
  // Hidden while it is titled, sized and placed, so that it is not seen jumping into position.
  tcl("wm", "withdraw", w);
  tcl("wm", "title", w, "上传学生座位信息");
  app_._center_child_window(w, 975, 607);
  tcl("wm", "resizable", w, 0, 0);
  tcl("wm", "transient", w, ".");
  tcl("wm", "deiconify", w);
  // Lets Tk carry out the pending layout work before the grab, which Tk refuses for a window that
  // is not viewable.
  tcl("update", "idletasks");
  grab_when_viewable(tcl, w, 250);
  set_button_state(app_.upload_btn, false);
  // Closing must go through this handler: Tk's default would destroy the window but leave the
  // upload button disabled and the commands registered.
  tcl("wm", "protocol", w, "WM_DELETE_WINDOW", window_command([this] { _on_upload_window_close(); }));

  // Two equal halves; once laid out, neither the window nor the halves change size again.
  const std::string left = w + ".left", right = w + ".right";
  tcl("labelframe", left, "-text", "上传文件");
  tcl("labelframe", right, "-text", "班级库管理");
  tcl("pack", left, "-side", "left", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8);
  tcl("pack", right, "-side", "left", "-fill", "both", "-expand", 1, "-padx", 8, "-pady", 8);
  // The two halves have to be laid out before their sizes are read below.
  tcl("update", "idletasks");
  const int ww = widget_size(tcl, "width", w, 975), wh = widget_size(tcl, "height", w, 607);
  // Equal smallest and largest sizes fix the window.
  tcl("wm", "minsize", w, ww, wh);
  tcl("wm", "maxsize", w, ww, wh);
  for (const std::string& half : {left, right}) {
    // For a 975 by 607 window the last arguments are 471 and 591: half the width, and the height,
    // each less the 8 pixels of padding on both sides.
    const int fw = widget_size(tcl, "width", half, ww / 2 - 16), fh = widget_size(tcl, "height", half, wh - 16);
    tcl(half, "configure", "-width", fw, "-height", fh);
    // Without this a half would shrink or grow to fit the widgets packed into it later.
    tcl("pack", "propagate", half, 0);
  }

  // Left: the upload button and the file name, the preview, the buttons under it.
  const std::string row = left + ".pick";
  tcl("frame", row);
  tcl("pack", row, "-side", "top", "-fill", "x");
  // Both paths are set before their widgets exist. The button's handler reads the members when it
  // is clicked, by which time the tree and the label have been created.
  upload_tree_left = left + ".preview.tree";
  upload_file_label = row + ".name";
  tcl("button", row + ".upload", "-text", "上传学生座位信息（支持xlsx和xls）", "-height", 1, "-command",
      window_command([this] { _select_student_seat_file(upload_tree_left, upload_file_label); }));
  tcl("pack", row + ".upload", "-side", "left", "-padx", 5, "-pady", 5);
  tcl("label", upload_file_label, "-text", "未选择文件", "-anchor", "w");
  tcl("pack", upload_file_label, "-side", "left", "-padx", 5);

  bottom_btn_frame = left + ".buttons";
  tcl("frame", bottom_btn_frame);
  // Packed before the preview: pack hands out space in order, and the expanding preview would
  // otherwise leave this row short.
  tcl("pack", bottom_btn_frame, "-side", "bottom", "-fill", "x", "-pady", 6);
  add_to_db_btn = bottom_btn_frame + ".add";
  direct_import_btn = bottom_btn_frame + ".import";
  // Disabled until a file has been read; _select_student_seat_file enables it.
  tcl("button", add_to_db_btn, "-text", "添加到班级库（方便使用）", "-state", "disabled", "-command",
      window_command([this] { _add_to_class_database(); }));
  tcl("button", direct_import_btn, "-text", "不入库,导入以上数据", "-state", "normal", "-command",
      window_command([this] { _direct_import_from_tree(); }));
  tcl("pack", add_to_db_btn, "-side", "left", "-padx", 5);
  tcl("pack", direct_import_btn, "-side", "left", "-padx", 5);

  const std::string preview = left + ".preview";
  tcl("frame", preview, "-width", 900, "-height", 420);
  tcl("pack", preview, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5);
  // Keeps the frame from resizing to its contents, so a table with many columns scrolls inside it.
  tcl("grid", "propagate", preview, 0);
  // Each scroll command is passed as one list, because Tk appends its own arguments to it. Tree
  // and scrollbars refer to each other, so the bars may be named here before they exist.
  tcl("ttk::treeview", upload_tree_left, "-show", "headings", "-yscrollcommand",
      std::vector<std::string>{preview + ".vsb", "set"}, "-xscrollcommand", std::vector<std::string>{preview + ".hsb", "set"});
  tcl("ttk::scrollbar", preview + ".vsb", "-orient", "vertical", "-command",
      std::vector<std::string>{upload_tree_left, "yview"});
  tcl("ttk::scrollbar", preview + ".hsb", "-orient", "horizontal", "-command",
      std::vector<std::string>{upload_tree_left, "xview"});
  tcl("grid", upload_tree_left, "-row", 0, "-column", 0, "-sticky", "nsew");
  tcl("grid", preview + ".vsb", "-row", 0, "-column", 1, "-sticky", "ns");
  tcl("grid", preview + ".hsb", "-row", 1, "-column", 0, "-sticky", "ew");
  // Only the tree's cell has weight, so it takes all spare room and the scrollbars keep their
  // thickness.
  tcl("grid", "rowconfigure", preview, 0, "-weight", 1);
  tcl("grid", "columnconfigure", preview, 0, "-weight", 1);

  // Right: the maintenance buttons, the class database list, the import button.
  const std::string tools = right + ".tools";
  tcl("frame", tools);
  tcl("pack", tools, "-side", "top", "-fill", "x", "-padx", 5, "-pady", 5);
  remove_file_btn = tools + ".remove";
  rename_file_btn = tools + ".rename";
  restore_unsigned_btn = tools + ".restore";
  // These three start disabled, as nothing is selected in the list yet.
  tcl("button", remove_file_btn, "-text", "移除文件", "-state", "disabled", "-command",
      window_command([this] { _remove_selected_file(); }));
  tcl("button", rename_file_btn, "-text", "重命名", "-state", "disabled", "-command",
      window_command([this] { _rename_selected_file(); }));
  tcl("button", restore_unsigned_btn, "-text", "恢复至未签到状态", "-state", "disabled", "-command",
      window_command([this] { _restore_to_unsigned_state(); }));
  for (const std::string& b : {remove_file_btn, rename_file_btn, restore_unsigned_btn})
    tcl("pack", b, "-side", "left", "-padx", 5);

  import_db_btn = right + ".import";
  tcl("button", import_db_btn, "-text", "导入数据", "-command", window_command([this] { _import_from_db_file(); }));
  // Placed ahead of the expanding list for the same reason as the button row on the left.
  tcl("pack", import_db_btn, "-side", "bottom", "-anchor", "w", "-padx", 5, "-pady", 6);

  const std::string list = right + ".list";
  tcl("frame", list);
  tcl("pack", list, "-side", "top", "-fill", "both", "-expand", 1, "-padx", 5, "-pady", 5);
  upload_tree_right = list + ".tree";
  tcl("ttk::treeview", upload_tree_right, "-show", "headings");
  tcl("pack", upload_tree_right, "-fill", "both", "-expand", 1);
  tcl("bind", upload_tree_right, "<<TreeviewSelect>>", window_command([this] { _on_file_selected(); }));

  // Comes last, when the list and all the buttons exist.
  _show_class_db_files();
}

void Roster::_on_upload_window_close() {
  tk::Interp& tcl = app_.interp();
  try {
    // An error while destroying is swallowed, so that the path is still cleared and the upload
    // button still comes back.
    if (!upload_window.empty() && tcl.exists(upload_window)) tcl("destroy", upload_window);
  } catch (...) {
  }
  upload_window.clear();
  set_button_state(app_.upload_btn, true);
  // The window's commands go once the command that closed it has returned.
  for (auto& name : window_commands_) tcl.post([&tcl, name] { tcl.delete_command(name); });
  window_commands_.clear();
}

void Roster::show_preview(const std::string& tree, const StagedFile& staged) {
  tk::Interp& tcl = app_.interp();
  // The old rows go first, since the columns are about to be replaced.
  tcl(tree, "delete", tcl.call_list({tree, "children", ""}));
  // Column ids of our own, so that no header text can be taken for a column index ("#1").
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < staged.columns.size(); ++i) ids.push_back("c" + std::to_string(i));
  tcl(tree, "configure", "-columns", ids);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    tcl(tree, "heading", ids[i], "-text", staged.columns[i]);
    // Without stretching, columns keep their widths and the horizontal scrollbar has something to
    // scroll.
    tcl(tree, "column", ids[i], "-width", 120, "-anchor", "w", "-stretch", 0);
  }
  for (const auto& line : staged.preview) tcl(tree, "insert", "", "end", "-values", line);
  tk::fit_columns(tcl, tree, 120);
}

void Roster::_select_student_seat_file(const std::string& tree_widget, const std::string& status_label) {
  tk::Interp& tcl = app_.interp();
  tk::DialogRequest req;
  req.kind = tk::DialogKind::OpenFile;
  req.title = "选择学生座位信息文件";
  req.file_types = {{"Excel 文件 (*.xlsx;*.xls)", {".xlsx", ".xls"}}, {"CSV 文件 (*.csv)", {".csv"}}};
  req.parent = dialog_parent();
  tk::DialogAnswer answer = tk::show_dialog(tcl, req);
  // On cancel the file chosen earlier stays in place, with its preview.
  if (!answer || answer->empty()) return;
  const std::string path = *answer;

  const std::string ext = file_extension(path);
  // The reader refuses other types too; this check answers before any reading and names the
  // accepted ones.
  if (ext != ".csv" && ext != ".xlsx" && ext != ".xls") {
    tk::show_error(tcl, "错误", "不支持的文件格式，请选择 .xlsx、.xls 或 .csv", dialog_parent());
    return;
  }
  auto [table, message] = _read_seat_file_to_df(path);
  // Nothing has been replaced yet, so after a failed read the previous rows and path remain in
  // use.
  if (!table) {
    tk::show_error(tcl, "错误", "无法读取文件内容\n\n" + message.value_or(""), dialog_parent());
    return;
  }
  StagedFile staged = stage_table(*table);
  // Must come before the rows are moved out. If it throws, the stored rows are still the old ones.
  show_preview(tree_widget, staged);
  {
    // The rows, the path and the unreadable cells change together under the lock, so a reader that
    // takes it never sees a mix of two files. No Tk call is made while it is held. The cells are
    // copied, not moved, because the warning below needs them.
    std::lock_guard<std::mutex> lock(mutex);
    student_info_from_seat_file = std::move(staged.rows);
    seat_file_path = path;
    seat_file_unreadable_cells = staged.unreadable_cells;
  }
  // The label is looked up again, since the window may have gone while the dialog was open.
  if (!status_label.empty() && tcl.exists(status_label))
    tcl(status_label, "configure", "-text", std::filesystem::path(path).filename().string());
  for (const std::string* b : {&add_to_db_btn, &direct_import_btn})
    if (!b->empty() && tcl.exists(*b)) set_button_state(*b, true);
  // Shown after the data is stored and the lock released.
  warn_unreadable_cells(staged.unreadable_cells);
}

void Roster::warn_unreadable_cells(const std::vector<std::string>& cells) {
  if (auto note = unreadable_cells_note(cells)) tk::show_warning(app_.interp(), "提示", *note, dialog_parent());
}

}  // namespace roster
