// The student link: the console's side of the conversation with the student machines. The
// sign-in server and the status server, the sign-in steps on the roster, the open-window
// delivery, the close-window and restart commands, the connectivity probes, the seat outlines
// and the chat with the class.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "studentlink/student_commands.h"

namespace shell {
class ComputerLabLayout;
class UiHandle;
}  // namespace shell

namespace studentlink {

class SignInServer;
class StatusServer;
class SignInQueue;

// One chat message as the history keeps it. `content` is the text, or the image bytes.
struct ChatRecord {
  std::string type;  // "text" or "image"
  std::string sender;
  std::string content;
  std::string filename;  // pictures
  std::string timestamp;
};

struct PendingImage {
  std::string data;
  std::string filename;
};

class StudentLink {
 public:
  explicit StudentLink(shell::ComputerLabLayout& app);
  ~StudentLink();

  // Shared state. The status server's thread (and the probes) write the connectivity map and
  // the shutdown list under `status_mutex`; every other thread reads them under it too.
  std::mutex status_mutex;
  std::map<std::string, bool> computer_connectivity_status;  // student address -> connected
  std::vector<std::string> shutdown_ip_list;

  // Servers (started by the application's constructor in its order).
  void start_status_receiver();
  void start_tcp_server();
  // The ports the servers listen on, once they do (0 when not listening within `timeout_s`).
  int sign_in_server_port(double timeout_s = 5);
  int status_server_port(double timeout_s = 5);

  // Toolbar commands.
  void start_student_sign_in();
  void show_message_window();

  // Roster lookups (any thread; they read the roster under its lock).
  std::string get_student_info_by_ip(const std::string& ip);
  std::optional<std::string> get_ip_by_computer_id(const std::string& computer_id);
  std::optional<std::string> get_seat_by_ip(const std::string& ip);

  // Sign-ins from the sign-in server's connection threads: the step runs on the UI thread and
  // the reply comes back once the roster file holds it. `peer_ip` is the connection's peer.
  std::string process_normal_sign_in(const std::string& student_name, const std::string& peer_ip);
  std::string process_transfer_sign_in(const std::string& student_name, const std::string& reason,
                                       const std::string& student_ip, const std::string& peer_ip);
  // The reply to one request of the sign-in server.
  std::string answer_sign_in_request(const std::string& request, const std::string& peer_ip);

  // Commands to one student machine (blocking: call on a background thread).
  void _send_close_and_restart(const std::string& target_ip);
  void send_restart_command(const std::string& target_ip);
  void send_close_window_command(const std::string& target_ip);
  void _send_open_window_command(const std::vector<std::string>& ip_list, bool is_temp_sign_in = false);
  // The same on a thread of this object's own, started on the UI thread with copies of what it
  // needs; the application's end cuts the gaps between attempts short.
  void start_open_window_delivery(const std::vector<std::string>& ip_list, bool is_temp_sign_in);
  void start_close_and_restart(const std::string& target_ip);

  // Stops the servers and waits for this object's threads: the application's end, before the
  // features that the servers and threads call go. Later calls do nothing.
  void stop();

  // A seat's outline from the connection state its machine reported (UI thread).
  void _update_computer_color(const std::string& computer_id, bool is_connected);

  // Connectivity probes ("CHECK_STATUS" to the student machines' status port).
  void start_connectivity_checker();
  void _check_all_computers_connectivity();
  void _check_single_computer_by_ip(const std::string& ip);
  void _check_single_computer(const std::string& computer_id, const std::string& ip);

  // Timings of the open-window delivery (the console's constants; tests shorten them), and
  // the longest a sign-in waits for the UI thread.
  DeliveryTimings signin_timings = DeliveryTimings::from_constants();
  double sign_in_wait_s = 30.0;
  // The port the probes ask on the student machines: the status port's number.
  int probe_port = 0;

  // ---- chat with the class (UI thread) ----
  std::vector<ChatRecord> message_history;
  std::optional<PendingImage> _pending_image_data;
  std::string message_window, chat_text, message_input;  // empty: closed
  std::vector<std::string> input_image_references, image_references;  // photo images kept alive
  // Finished chat deliveries: address -> empty when sent, else the failure text (tests, logs).
  std::vector<std::pair<std::string, std::string>> chat_delivery_log;

  void _close_message_window();
  std::string _on_message_return();
  std::string _on_message_shift_return();
  void send_image_message();
  void _prepare_pending_image(const std::string& image_bytes, const std::string& filename);
  std::string _on_message_paste();
  void send_text_message();
  void _display_message(const std::string& sender, const ChatRecord& message);
  void _broadcast_message(const ChatRecord& latest_message);

 private:
  void paint_seat(const std::string& seat_id, const std::string& name, const std::string& time_of_day,
                  const std::string& fill);
  void record_status(const std::string& ip, bool connected);

  shell::ComputerLabLayout& app_;
  std::unique_ptr<shell::UiHandle> ui_;  // taken on the UI thread at construction
  std::unique_ptr<SignInQueue> signin_queue_;
  std::unique_ptr<SignInServer> signin_server_;
  std::unique_ptr<StatusServer> status_server_;
  // Threads that touch this object's state (the probes) are counted, so it outlives them.
  std::shared_ptr<struct ThreadCount> threads_;
};

}  // namespace studentlink
