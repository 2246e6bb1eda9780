#include "filesend/filesend.h"

#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/tk.h"

namespace filesend {

void FileSend::_mark_send_success_by_ip(const std::string& target_ip) {
  try {
    std::string seat;
    bool found = false;
    {
      std::lock_guard<std::mutex> lk(app_.roster->mutex);
      for (auto& row : app_.roster->student_info) {
        if (row->get("学生机IP") == target_ip) {
          seat = text::strip(row->get("座位号"));
          found = true;
          break;
        }
      }
    }
    if (!found || seat.empty()) return;
    _draw_green_circle_at_name(send_mark_seat_id(seat));
  } catch (const std::exception& e) {
    shell::print(std::string("发送成功标记失败(IP): ") + e.what());
  }
}

void FileSend::_draw_green_circle_at_name(const std::string& computer_id) {
  try {
    auto* items = app_.seatmap->computer_texts.get(computer_id);
    if (!items) return;
    if (items->send_mark) return;
    double c = items->cell_size > 0 ? items->cell_size : app_.seatmap->cell_size;
    double cx = items->x + 0.8 * c, cy = items->y + 0.5 * c;
    int r = send_mark_radius(c);
    auto& tcl = app_.interp();
    std::string id = tcl(app_.seatmap->canvas, "create", "oval", cx - r, cy - r, cx + r, cy + r, "-fill", "lightgreen",
                         "-outline", "#0a8e3b", "-width", 1);
    items->send_mark = std::stoi(id);
    tcl(app_.seatmap->canvas, "raise", id);
  } catch (const std::exception& e) {
    shell::print(std::string("绘制发送成功绿色圆圈失败: ") + e.what());
  }
}

void FileSend::_clear_send_success_marks() {
  try {
    for (auto& [id, items] : app_.seatmap->computer_texts) {
      if (!items.send_mark) continue;
      app_.interp().try_call({app_.seatmap->canvas, "delete", *items.send_mark});
      items.send_mark.reset();
    }
  } catch (const std::exception& e) {
    shell::print(std::string("清除发送成功标记失败: ") + e.what());
  }
}

}  // namespace filesend
