// Button 1 on the seat canvas: in adjust mode a box is lifted, moved and snapped to the grid;
// otherwise an unsigned student's name is dragged onto an empty seat (the teacher's seat change).

#include "records/records.h"
#include "roster/roster.h"
#include "seatmap/layout.h"
#include "seatmap/seat_rules.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace seatmap {

void SeatMap::on_drag_start(double x, double y) {
  auto& tcl = app_.interp();
  unpost_menus();
  if (temp_text) end_name_drag();  // a drag whose release never came
  auto item = current_item();
  if (adjust_mode) {
    if (!item) return;
    auto seat = seat_of_item(*item, false);
    if (!seat) return;
    is_dragging = true;
    drag_data = DragData{seat, x, y, std::nullopt};
    set_outline(*seat, "red");
    return;
  }
  if (!item) return;
  auto seat = seat_of_item(*item, true);
  if (!seat) return;
  const SeatItems* items = computer_texts.get(*seat);
  if (!items) return;
  const std::string shown = seat_text(items->name_text);
  if (shown.empty() || shown.find("未签到") == std::string::npos) return;
  is_dragging = true;
  drag_data = DragData{seat, x, y, first_line_name(shown)};
  temp_text = std::stoi(tcl(canvas, "create", "text", x, y, "-text", *drag_data.name, "-fill", "blue", "-font",
                            std::vector<std::string>{"TkDefaultFont", "14", "bold"}, "-tags", "drag_text"));
}

void SeatMap::on_drag_motion(double x, double y) {
  if (!is_dragging) return;
  auto& tcl = app_.interp();
  if (!adjust_mode && temp_text) {
    tcl(canvas, "coords", *temp_text, x, y);
    auto hover = seat_at(x, y);
    if (highlighted_computer) {
      set_outline(*highlighted_computer, "black");
      highlighted_computer.reset();
    }
    if (hover && hover != drag_data.computer_id) {
      const SeatItems* items = computer_texts.get(*hover);
      if (!items || text::strip(seat_text(items->name_text)).empty()) {
        highlighted_computer = hover;
        set_outline(*hover, "yellow");
      }
    }
    return;
  }
  if (!adjust_mode || !drag_data.computer_id) return;
  const std::string seat = *drag_data.computer_id;
  const double dx = x - drag_data.x, dy = y - drag_data.y;
  drag_data.x = x;
  drag_data.y = y;
  if (const int* rect = computer_rects.get(seat)) tcl(canvas, "move", *rect, dx, dy);
  if (SeatItems* items = computer_texts.get(seat)) {
    for (int item : items->all_items()) tcl(canvas, "move", item, dx, dy);
    computer_positions.set(seat, Position{items->x + dx, items->y + dy});
    items->x += dx;
    items->y += dy;
  }
}

void SeatMap::on_drag_end(double x, double y) {
  auto& tcl = app_.interp();
  if (adjust_mode) {
    if (!drag_data.computer_id) {
      is_dragging = false;
      return;
    }
    const std::string seat = *drag_data.computer_id;
    set_outline(seat, "black");
    if (SeatItems* items = computer_texts.get(seat)) {
      auto [w, h] = screen_size();
      const double c = cell_size;
      const double sx = (w - kMaxCols * c) / 2, sy = 0.05 * h;
      const double X = snap_to_lattice(items->x, lattice_first(sx, c), c);
      const double Y = snap_to_lattice(items->y, lattice_first(sy, c), c);
      const double dx = X - items->x, dy = Y - items->y;
      if (const int* rect = computer_rects.get(seat)) tcl(canvas, "move", *rect, dx, dy);
      for (int item : items->all_items()) tcl(canvas, "move", item, dx, dy);
      computer_positions.set(seat, Position{X, Y});
      items->x = X;
      items->y = Y;
    }
    is_dragging = false;
    drag_data = DragData{};
    return;
  }
  if (!temp_text) return;

  const auto target = seat_at(x, y);
  const auto source = drag_data.computer_id;
  const std::string name = drag_data.name.value_or("");
  end_name_drag();
  if (!target || target == source || !source) return;
  const SeatItems* items = computer_texts.get(*target);
  if (!items || !text::strip(seat_text(items->name_text)).empty()) return;
  if (name.empty()) return;

  auto& roster = *app_.roster;
  SeatChange change;
  {
    std::lock_guard<std::mutex> lock(roster.mutex);
    change = apply_teacher_seat_change(roster.student_info, name, *source, *target, now_stamp());
  }
  if (change == SeatChange::NoTargetRow) {
    tk::show_warning(tcl, "提示", "座位" + *target + "在学生信息中没有对应的行，无法把" + name + "调到这个座位。");
    return;
  }
  // A save that failed leaves the change in memory only: reading the file back would undo it.
  bool saved = roster.save_updated_info();
  if (saved && roster.file_path && !roster.file_path->empty()) {
    try {
      reread_roster("无法读取文件内容：");
    } catch (const std::exception& e) {
      show_reread_error(e, "on_drag_end");
    }
  }
  refresh_display();
  app_.records->note_sign_in_activity();
  if (change != SeatChange::Done) return;

  // The machine at the target seat closes its window and restarts its student program.
  auto address = app_.studentlink->get_ip_by_computer_id(seat_id_of(text::strip(*target)));
  std::string ip = text::strip(address.value_or(""));
  if (ip.empty()) return;
  try {
    app_.studentlink->start_close_and_restart(ip);
  } catch (const std::exception& e) {
    shell::print(std::string("[教师端调试] 无法启动关闭并重启学生端的线程: ") + e.what());
  }
}

void SeatMap::end_name_drag() {
  auto& tcl = app_.interp();
  if (temp_text) tcl.try_call({canvas, "delete", *temp_text});
  temp_text.reset();
  if (highlighted_computer) set_outline(*highlighted_computer, "black");
  highlighted_computer.reset();
  is_dragging = false;
  drag_data = DragData{};
}

}  // namespace seatmap
