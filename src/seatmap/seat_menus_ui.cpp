// Button 3 on the seat canvas: the five pop-up menus, the per-seat actions of the seat menu, and
// the class-wide reset and clearing of marks of the background menu.
#include <thread>

#include "filesend/filesend.h"
#include "monitor/monitor.h"
#include "records/records.h"
#include "roster/roster.h"
#include "seatmap/restart_command.h"
#include "seatmap/seat_rules.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace seatmap {

namespace {

void add_entry(tk::Interp& tcl, const std::string& menu, const std::string& label, std::function<void()> fn) {
  tcl(menu, "add", "command", "-label", label, "-command", tcl.callback(std::move(fn)));
}

}  // namespace

void SeatMap::build_adjust_menus() {
  auto& tcl = app_.interp();
  context_menu = ".seat_menu";
  tcl("menu", context_menu, "-tearoff", 0);
  add_entry(tcl, context_menu, "删除本机", [this] { delete_computer(); });
  empty_context_menu = ".empty_menu";
  tcl("menu", empty_context_menu, "-tearoff", 0);
  add_entry(tcl, empty_context_menu, "增加学生机", [this] { add_computer(); });
  empty_click_x = empty_click_y = 0;
}

void SeatMap::build_other_menus() {
  auto& tcl = app_.interp();
  normal_mode_context_menu = ".normal_menu";
  tcl("menu", normal_mode_context_menu, "-tearoff", 0);
  add_entry(tcl, normal_mode_context_menu, "标记为正常签到", [this] { mark_as_normal_sign_in(); });
  add_entry(tcl, normal_mode_context_menu, "启动学生端签到界面", [this] { start_single_student_sign_in(); });
  add_entry(tcl, normal_mode_context_menu, "发送文件", [this] { send_file_to_single_student(); });
  add_entry(tcl, normal_mode_context_menu, "重启学生端程序", [this] { restart_single_student(); });
  no_name_context_menu = ".noname_menu";
  tcl("menu", no_name_context_menu, "-tearoff", 0);
  add_entry(tcl, no_name_context_menu, "启动学生端签到界面", [this] { start_single_student_sign_in(); });
  reset_context_menu = ".reset_menu";
  tcl("menu", reset_context_menu, "-tearoff", 0);
  add_entry(tcl, reset_context_menu, "一键重置为未登录状态", [this] { reset_all_students_to_unsigned(); });
  add_entry(tcl, reset_context_menu, "一键清除所有标记", [this] { clear_all_marks(); });
  // Screen polling finds its entry by position: it stays the last one of this menu.
  add_entry(tcl, reset_context_menu, "轮询显示学生端画面", [this] { app_.monitor->toggle_student_screen_poll(); });
}

void SeatMap::unpost_menus() {
  auto& tcl = app_.interp();
  for (const std::string* m : {&context_menu, &empty_context_menu, &normal_mode_context_menu, &no_name_context_menu,
                               &reset_context_menu})
    if (!m->empty()) tcl.try_call({*m, "unpost"});
}

void SeatMap::on_right_click(double x, double y, int x_root, int y_root) {
  auto& tcl = app_.interp();
  unpost_menus();
  clicked_computer_id.reset();
  if (auto item = current_item()) clicked_computer_id = seat_of_item(*item, true);
  if (!clicked_computer_id) clicked_computer_id = seat_at(x, y);

  if (adjust_mode) {
    if (clicked_computer_id) {
      tcl(context_menu, "post", x_root, y_root);
    } else {
      empty_click_x = x;
      empty_click_y = y;
      tcl(empty_context_menu, "post", x_root, y_root);
    }
    return;
  }
  if (clicked_computer_id) {
    const SeatItems* items = computer_texts.get(*clicked_computer_id);
    bool shows_student = items && !seat_text(items->name_text).empty();
    tcl(shows_student ? normal_mode_context_menu : no_name_context_menu, "post", x_root, y_root);
    return;
  }
  if (!app_.roster->student_info.empty()) {
    app_.monitor->_sb_set_poll_menu_label();
    tcl(reset_context_menu, "post", x_root, y_root);
  }
}

// ---- per-seat actions ----

std::optional<std::string> SeatMap::target_address() {
  auto& tcl = app_.interp();
  if (!clicked_computer_id) {
    tk::show_warning(tcl, "提示", "请先选择学生机");
    return std::nullopt;
  }
  auto ip = app_.studentlink->get_ip_by_computer_id(*clicked_computer_id);
  if (!ip || ip->empty()) {
    tk::show_warning(tcl, "提示", "未找到学生机" + *clicked_computer_id + "对应的IP地址，请检查学生信息是否正确导入");
    return std::nullopt;
  }
  return ip;
}

void SeatMap::mark_as_normal_sign_in() {
  if (!clicked_computer_id) return;
  const std::string seat = *clicked_computer_id;
  const SeatItems* items = computer_texts.get(seat);
  if (!items) return;
  const std::string name = first_line_name(seat_text(items->name_text));
  if (name.empty()) return;
  auto& roster = *app_.roster;
  // The row of this seat and this name: a namesake elsewhere in the class is not touched.
  auto row = unsigned_row(roster.student_info, seat, name);
  if (!row) return;
  const std::string stamp = now_stamp();
  {
    std::lock_guard<std::mutex> lock(roster.mutex);
    row->set("正常签到", name);
    row->set("未签到", "");
    row->set("签到时间", stamp);
  }
  auto& tcl = app_.interp();
  paint_seat(seat, name, stamp.substr(stamp.find(' ') + 1), "lightgreen");
  roster.save_updated_info();
  tcl.try_call({normal_mode_context_menu, "unpost"});
  app_.records->note_sign_in_activity();
}

void SeatMap::start_single_student_sign_in() {
  auto ip = target_address();
  if (!ip) return;
  auto& tcl = app_.interp();
  const std::string seat = *clicked_computer_id;
  std::string name;
  if (const SeatItems* items = computer_texts.get(seat)) {
    std::string shown = seat_text(items->name_text);
    if (!shown.empty()) name = first_line_name(shown);
  }
  const bool temp_sign_in = name.empty();
  try {
    app_.studentlink->start_open_window_delivery({*ip}, temp_sign_in);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", "向学生机" + seat + "发送签到命令失败: " + e.what());
    return;
  }
  tk::show_info(tcl, "操作成功",
                name.empty() ? "已向学生机" + seat + "（IP: " + *ip + "）发送签到命令"
                             : "已向学生机" + seat + "（" + name + "，IP: " + *ip + "）发送签到命令");
  tcl.try_call({normal_mode_context_menu, "unpost"});
  tcl.try_call({no_name_context_menu, "unpost"});
}

void SeatMap::send_file_to_single_student() {
  auto ip = target_address();
  if (!ip) return;
  auto& fs = *app_.filesend;
  fs.single_send_target_ip = *ip;
  fs.single_send_target_computer_id = *clicked_computer_id;
  fs.single_send_mode = true;
  app_.interp().try_call({normal_mode_context_menu, "unpost"});
  fs.send_file_window(true);
}

void SeatMap::restart_single_student() {
  auto ip = target_address();
  if (!ip) return;
  auto& tcl = app_.interp();
  if (!tk::ask_yes_no(tcl, "确认操作",
                      "确定要重启IP地址为" + *ip + "的学生端程序吗？\n\n将先发送退出学生端程序命令，5秒后自动重启。"))
    return;
  const int port = app_.options().student_command_port;
  shell::UiHandle ui = app_.ui_handle();
  try {
    std::thread([this, ui, port, address = *ip] {
      // A failure is told to the teacher when it happens.
      if (auto reason = send_restart_message(address, port))
        ui.post([this, address, reason = *reason] {
          tk::show_error(app_.interp(), "发送失败", "向IP地址为" + address + "的学生机发送重启命令失败: " + reason);
        });
    }).detach();
  } catch (const std::exception& e) {
    tk::show_error(tcl, "发送失败", "向IP地址为" + *ip + "的学生机发送重启命令失败: " + e.what());
    return;
  }
  tk::show_info(tcl, "操作成功", "已向IP地址为" + *ip + "的学生机发送重启命令（5秒后自动重启）");
  tcl.try_call({normal_mode_context_menu, "unpost"});
}

std::vector<std::pair<std::string, std::string>> SeatMap::_send_restart_student_command(
    const std::vector<std::string>& ip_list) {
  std::vector<std::pair<std::string, std::string>> failures;
  const int port = app_.options().student_command_port;
  for (const auto& ip : ip_list)
    if (auto reason = send_restart_message(ip, port)) failures.emplace_back(ip, *reason);
  return failures;
}

// ---- class-wide commands ----

void SeatMap::reset_all_students_to_unsigned() {
  auto& tcl = app_.interp();
  if (!tk::ask_yes_no(tcl, "确认重置", "确定要将所有学生状态重置为未登录吗？")) return;
  auto& roster = *app_.roster;
  {
    std::lock_guard<std::mutex> lock(roster.mutex);
    reset_rows_to_unsigned(roster.student_info);
  }
  const bool has_file = roster.file_path && !roster.file_path->empty();
  // A save that failed is not followed by a read-back that would bring the old states back.
  const bool saved = has_file && roster.save_updated_info();
  if (saved) {
    try {
      reread_roster("无法读取重置后的文件内容：");
    } catch (const std::exception& e) {
      show_reread_error(e, "reset_all_students_to_unsigned");
    }
  }
  update_student_display(roster.student_info);
  tcl.try_call({reset_context_menu, "unpost"});
  if (saved)
    tk::show_info(tcl, "操作成功", "所有学生状态已重置为未登录");
  else if (!has_file)
    tk::show_info(tcl, "提示", "所有学生状态已重置为未登录，但还没有选择学生信息文件，重置没有保存到文件。");
}

void SeatMap::clear_all_marks() {
  auto& tcl = app_.interp();
  try {
    app_.filesend->_clear_send_success_marks();
    app_.records->_clear_signin_log_tip();
    for (const auto& id : computer_texts.keys()) {
      SeatItems* items = computer_texts.get(id);
      if (!items) continue;
      delete_items(items->absent_mark);
      delete_items(items->unqualified_mark);
    }
    tcl.try_call({reset_context_menu, "unpost"});
    tk::show_info(tcl, "操作成功", "所有标记已清除");
  } catch (const std::exception& e) {
    shell::print(std::string("清除所有标记时出错: ") + e.what());
    tk::show_error(tcl, "错误", std::string("清除标记失败: ") + e.what());
  }
}

}  // namespace seatmap
