// Importing a class as the roster: from the class database, or directly from the staged rows.
#include <filesystem>

#include "roster/class_db.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace roster {

bool Roster::take_roster(const StudentInfo& rows, const std::string& path, bool from_class_db,
                         const std::vector<std::string>& unreadable) {
  tk::Interp& tcl = app_.interp();
  if (app_.seatmap->update_student_display(rows) <= 0) {
    // The map was drawn from the rejected rows: it shows the roster that stays in force again.
    StudentInfo current;
    {
      std::lock_guard<std::mutex> lock(mutex);
      current = student_info;
    }
    app_.seatmap->update_student_display(current);
    tk::show_error(tcl, "错误", "文件选择错误,0台学生机生成签到标识,请重新选择学生签到文件！", dialog_parent());
    return false;
  }
  if (!from_class_db) shell::print("原始上传文件路径: " + path);
  {
    std::lock_guard<std::mutex> lock(mutex);
    student_info = rows;  // the staged row objects themselves, in a list of the roster's own
    csv_headers = roster_columns();
    student_info_from_class_db = from_class_db;
    class_db_main_name = from_class_db ? name_without_extension(std::filesystem::path(path).filename().string()) : "";
    file_path = path;
    file_path_locked = true;
  }
  set_path_labels(path);
  if (!from_class_db) shell::print("写回路径已锁定为: " + path);

  save_updated_info();
  _update_borders_from_existing_status();
  std::string target;
  {
    std::lock_guard<std::mutex> lock(mutex);
    target = file_path.value_or("");
  }
  tk::show_info(tcl, "成功", "已导入数据并在学生机图标显示（未签到状态）,学生端可正常签到；后续签到将写回到：\n" + target,
                dialog_parent());
  if (auto note = unreadable_cells_note(unreadable)) tk::show_warning(tcl, "警告", "导入的" + *note, dialog_parent());
  return true;
}

void Roster::_import_from_db_file() {
  tk::Interp& tcl = app_.interp();
  auto selected = selected_class_file();
  if (!selected) {
    tk::show_warning(tcl, "提示", "请先选择要导入的文件", dialog_parent());
    return;
  }
  auto [table, message] = _read_seat_file_to_df(selected->path);
  if (!table) {
    tk::show_error(tcl, "错误", "无法读取文件内容\n\n" + message.value_or(""), dialog_parent());
    return;
  }
  StudentInfo rows = _normalize_seat_df_to_student_info(*table);
  {
    std::lock_guard<std::mutex> lock(mutex);
    student_info_from_seat_file = rows;
    seat_file_path = selected->path;
    seat_file_unreadable_cells = table->unreadable_cells;
  }
  take_roster(rows, selected->path, true, table->unreadable_cells);
}

void Roster::_direct_import_from_tree() {
  tk::Interp& tcl = app_.interp();
  StudentInfo rows;
  std::string path;
  std::vector<std::string> unreadable;
  {
    std::lock_guard<std::mutex> lock(mutex);
    if (student_info_from_seat_file) rows = *student_info_from_seat_file;
    path = seat_file_path.value_or("");
    unreadable = seat_file_unreadable_cells;
  }
  if (rows.empty()) {
    tk::show_warning(tcl, "提示", "请先上传学生座位信息", dialog_parent());
    return;
  }
  take_roster(rows, path, false, unreadable);
}

void Roster::_update_borders_from_existing_status() {
  StudentInfo rows;
  {
    std::lock_guard<std::mutex> lock(mutex);
    rows = student_info;
  }
  studentlink::StudentLink& link = *app_.studentlink;
  const shell::UiHandle ui = app_.ui_handle();
  for (const auto& row : rows) {
    if (!row) continue;
    const std::string ip = text::strip(row->get("学生机IP"));
    if (ip.empty()) continue;
    const std::optional<std::string> seat = link.get_seat_by_ip(ip);
    if (!seat) continue;
    bool connected = false;
    {
      // Every roster address with a seat ends with an entry; only status reports set true.
      std::lock_guard<std::mutex> lock(link.status_mutex);
      auto it = link.computer_connectivity_status.find(ip);
      connected = it != link.computer_connectivity_status.end() && it->second;
      link.computer_connectivity_status[ip] = connected;
    }
    shell::ComputerLabLayout* app = &app_;
    ui.post([app, seat = *seat, connected] { app->studentlink->_update_computer_color(seat, connected); });
  }
}

}  // namespace roster
