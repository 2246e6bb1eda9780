// File distribution: the send-file state on the application and the green send-success marks
// on the seat map.
#pragma once

#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace shell {
class ComputerLabLayout;
}

namespace filesend {

class FileSend {
 public:
  explicit FileSend(shell::ComputerLabLayout& app);

  bool single_send_mode = false;
  std::optional<std::string> single_send_target_ip;
  std::optional<std::string> single_send_target_computer_id;
  std::mutex file_transfer_lock;  // guards active_transfers
  std::set<std::string> active_transfers;

  // Toolbar command of "发送文件" (and the seat menu's, with single_send_mode true).
  void send_file_window(bool single_send_mode);

  // The green dot on a seat whose machine received everything sent to it.
  void _mark_send_success_by_ip(const std::string& target_ip);
  void _draw_green_circle_at_name(const std::string& computer_id);
  void _clear_send_success_marks();

 private:
  shell::ComputerLabLayout& app_;
};

// The seat id that a roster seat number marks: a whole number with at least two digits, else
// its last two characters when longer than two ("A07" -> "07"), else the text itself.
std::string send_mark_seat_id(const std::string& seat_number);

// Radius of the dot for a cell size: 0.05 of it, cut to a whole number, at least 3.
int send_mark_radius(double cell_size);

}  // namespace filesend
