// The student link: the console's side of the conversation with the student machines.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace shell {
class ComputerLabLayout;
}

namespace studentlink {

class StudentLink {
 public:
  explicit StudentLink(shell::ComputerLabLayout& app);
  ~StudentLink();

  // Shared state. The status server's thread writes the connectivity map and the shutdown list
  // under `status_mutex`; other threads read them under it too.
  std::mutex status_mutex;
  std::map<std::string, bool> computer_connectivity_status;  // student address -> connected
  std::vector<std::string> shutdown_ip_list;

  // Servers (started by the application's constructor in its order).
  void start_status_receiver();
  void start_tcp_server();

  // Toolbar commands.
  void start_student_sign_in();
  void show_message_window();

  // Roster lookups (any thread; they read the roster under its lock).
  std::optional<std::string> get_ip_by_computer_id(const std::string& computer_id);
  std::optional<std::string> get_seat_by_ip(const std::string& ip);

  // Commands to one student machine (blocking: call on a background thread).
  void _send_close_and_restart(const std::string& target_ip);
  void send_restart_command(const std::string& target_ip);
  void _send_open_window_command(const std::vector<std::string>& ip_list, bool is_temp_sign_in = false);

  // A seat's outline from the connection state its machine reported (UI thread).
  void _update_computer_color(const std::string& computer_id, bool is_connected);

 private:
  shell::ComputerLabLayout& app_;
};

}  // namespace studentlink
