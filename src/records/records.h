// Attendance records: the sign-in snapshots, the ledger, the tip and countdown on the seat
// canvas, the automatic snapshot timer, the statistics window and the reports.
#pragma once

#include <string>

namespace shell {
class ComputerLabLayout;
}

namespace records {

class Records {
 public:
  explicit Records(shell::ComputerLabLayout& app);
  ~Records();

  // The texts over the podium (empty when nothing is shown) and the tip's colour.
  std::string signin_log_tip_text;
  std::string signin_countdown_text;
  std::string signin_log_tip_color = "#FFFFFF";

  // Restarts the idle timer of the automatic sign-in snapshot (UI thread).
  void note_sign_in_activity();
  // The tip and the countdown over the podium, redrawn after every layout.
  void _draw_signin_log_tip();
  void _draw_signin_countdown();
  void _clear_signin_log_tip();
  // Toolbar command of "统计报告".
  void open_statistics_window();

 private:
  shell::ComputerLabLayout& app_;
};

}  // namespace records
