// The student link's operations that this build does not have yet, in their least form.
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "text/pytext.h"
#include "tk/tk.h"

namespace studentlink {

// `ui_`, `threads_` and the server pointers stay null in this build, so no method here may use
// them.
StudentLink::StudentLink(shell::ComputerLabLayout& app) : app_(app) {}
StudentLink::~StudentLink() = default;

void StudentLink::start_status_receiver() {}
void StudentLink::start_tcp_server() {}
void StudentLink::start_student_sign_in() { app_.feature_not_ready("启动学生端签到"); }
void StudentLink::show_message_window() { app_.feature_not_ready("发送消息"); }

// Seats are compared in the form `seat_id_of` gives, so `computer_id` must already be in that
// form. The first matching row wins.
std::optional<std::string> StudentLink::get_ip_by_computer_id(const std::string& computer_id) {
  std::lock_guard<std::mutex> lk(app_.roster->mutex);
  for (auto& row : app_.roster->student_info)
    if (seatmap::seat_id_of(row->get("座位号")) == computer_id) return row->get("学生机IP");
  return std::nullopt;
}

std::optional<std::string> StudentLink::get_seat_by_ip(const std::string& ip) {
  // Without this test an empty address would match a row whose address field is empty.
  if (ip.empty()) return std::nullopt;
  std::lock_guard<std::mutex> lk(app_.roster->mutex);
  for (auto& row : app_.roster->student_info)
    if (row->get("学生机IP") == ip) {
      std::string seat = row->get("座位号");
      // A row found with a blank seat ends the search; later rows with the same address are not
      // tried.
      if (text::strip(seat).empty()) return std::nullopt;
      return seatmap::seat_id_of(seat);
    }
  return std::nullopt;
}

void StudentLink::_send_close_and_restart(const std::string&) {}
void StudentLink::send_restart_command(const std::string&) {}
void StudentLink::_send_open_window_command(const std::vector<std::string>&, bool) {}

void StudentLink::_update_computer_color(const std::string& computer_id, bool is_connected) {
  auto* rect = app_.seatmap->computer_rects.get(computer_id);
  // A seat with no rectangle on the canvas has no outline to set, so the report is dropped.
  if (!rect) return;
  app_.interp().try_call({app_.seatmap->canvas, "itemconfigure", *rect, "-outline", is_connected ? "green" : "black", "-width", 2});
}

}  // namespace studentlink
