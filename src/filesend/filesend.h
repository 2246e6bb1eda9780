// File distribution: the send-file window and its settings, the send dispatch with its
// progress window, the end-to-end send by seat, the single-machine worker and the whole-class
// archive transfer, and the green send-success marks on the seat map. The exchanges, the
// archive and the decisions behind them are plain C++ in the other headers of this folder;
// this object holds the state the application keeps for them and runs on the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "filesend/archive_stream.h"
#include "filesend/file_exchange.h"
#include "filesend/name_rules.h"
#include "filesend/send_plan.h"
#include "filesend/transfers.h"

namespace shell {
class ComputerLabLayout;
}

namespace filesend {

class FileSend {
 public:
  explicit FileSend(shell::ComputerLabLayout& app);
  ~FileSend();
  FileSend(const FileSend&) = delete;
  FileSend& operator=(const FileSend&) = delete;

  // ---- single-machine mode (set by the seat menu) ----
  bool single_send_mode = false;
  std::optional<std::string> single_send_target_ip;
  std::optional<std::string> single_send_target_computer_id;

  // ---- the per-address guard of the file exchange, and the current send's cancel flag ----
  std::mutex file_transfer_lock;  // guards active_transfers
  std::set<std::string> active_transfers;
  CancelRef transfer_cancel_event;  // none before the first send: counts as clear

  // ---- waits (the console's values; tests shorten them) ----
  struct Timings {
    ExchangeTimings exchange;
    double final_display_s = 1.0;  // a finished progress window stays this long
    int first_poll_ms = 50;        // single-machine worker: the first poll
    int poll_ms = 100;             // and every further one
    int complete_delay_ms = 1000;  // from "complete" to the result box
    int pump_ms = 80;              // whole-class transfer: the event pump
    int close_after_ms = 2000;     // its window after the summary
  } timings;
  std::optional<ArchiveLink> archive_link;      // unset: the constants, on the file port
  std::filesystem::path archive_temp_parent;    // unset: $TMPDIR or /tmp
  std::function<int()> bandwidth_probe;         // unset: the adapters' speed

  // ---- the send-file window (widget paths; send_window empty or gone while closed) ----
  std::string send_window, send_tree, folder_label, btn_select_file, folder_btn, dest_btn, btn_send;
  std::string student_id_from, student_id_to, seat_id_from, seat_id_to, special_char_from, special_char_to;
  std::string dest_text, help_label, help_window, help_image;
  static constexpr const char* transfer_type = "filesend_transfer_type";
  static constexpr const char* remove_student_id = "filesend_remove_student_id";
  static constexpr const char* remove_special_chars = "filesend_remove_special_chars";

  // Toolbar command of "发送文件" (and the seat menu's, with single_send_mode true).
  void send_file_window(bool single_send_mode = false);
  bool send_window_open();
  void select_folder();
  void select_file();
  void select_destination();
  bool validate_number(const std::string& new_value, const std::string& widget_name);
  void on_transfer_type_change();
  void show_send_help();
  void close_help();
  void load_send_file_settings();
  void save_send_file_settings();

  // ---- sending ----
  struct ProgressWindow {
    std::string window, label, bar, var;
  };
  ProgressWindow progress;  // the last transfer progress window opened
  // The command of the send button.
  void send_files();
  void _on_progress_close();

  // What the exchanges of a send need (its port, waits, guard and cancel flag); made on the UI
  // thread and handed to the send's worker thread. Every send runs on a worker thread: the
  // window stays responsive, and the progress texts and results come back through posts.
  SendContext send_context();
  std::string _transform_name_for_send(const std::string& original_name, const NameOptions& options) const {
    return filesend::_transform_name_for_send(original_name, options);
  }

  // ---- a folder to one machine ----
  void _update_single_send_progress(const ProgressWindow& window, std::shared_ptr<SingleSendQueue> queue,
                                    std::shared_ptr<SingleSendParams> params);
  void _complete_transfer(const ProgressWindow& window, const SingleSendEvent& done, const std::string& student_name,
                          const std::string& kind_text);

  // ---- a folder to the whole class ----
  struct BroadcastContext {
    std::shared_ptr<BroadcastShared> shared;
    CancelRef cancel;  // the window's own: its close box and its cancel button set it
    bool cancelled = false;
    std::string window, status_var, progress_var, percent_var, cancel_button;
    std::int64_t completed_bytes = 0;
    int success = 0, failed = 0, total_targets = 0;
    std::map<std::string, bool> counted;  // address -> the flag it is counted under
  };
  void _start_broadcast_transfer(const std::string& source_path, const std::string& dest_path);
  void _process_broadcast_events(std::shared_ptr<BroadcastContext> ctx);
  void _handle_broadcast_event(BroadcastContext& ctx, const BroadcastEvent& event);
  std::shared_ptr<BroadcastContext> broadcast;  // the last whole-class transfer

  // ---- the green dot on a seat whose machine received everything sent to it ----
  void _mark_send_success_by_ip(const std::string& target_ip);
  void _draw_green_circle_at_name(const std::string& computer_id);
  void _clear_send_success_marks();

  // The roster fields a send reads (taken under the roster's lock).
  std::vector<RosterEntry> roster_entries();
  // Waits for the background sends started so far (tests; the destructor).
  void join_workers();

 private:
  void set_send_button(bool enabled);
  void show_source_entries(const std::function<std::vector<std::string>()>& names);
  void leave_single_send_mode();
  ProgressWindow open_progress_window();
  void destroy(const std::string& window);
  std::string window_command(std::function<void()> fn);
  void end_to_end_stage(const std::string& source_path, const std::string& dest_path, const std::string& seat_from_text,
                        const std::string& seat_to_text, const NameOptions& names, const ProgressWindow& pw);
  void send_one_file_to_all(const std::string& source_path, const std::string& dest_path, const ProgressWindow& pw);
  void send_one_file_to_one(const std::string& source_path, const std::string& dest_path, const ProgressWindow& pw);
  void start_worker(std::function<void()> body);
  void _cancel_broadcast(BroadcastContext& ctx);

  shell::ComputerLabLayout& app_;
  std::unique_ptr<TransferGuard> guard_;
  std::vector<std::string> window_commands_;
  std::mutex workers_mu_;
  std::vector<std::thread> workers_;
  unsigned long counter_ = 0;
};

// The seat id that a roster seat number marks: a whole number with at least two digits, else
// its last two characters when longer than two ("A07" -> "07"), else the text itself.
std::string send_mark_seat_id(const std::string& seat_number);

// Radius of the dot for a cell size: 0.05 of it, cut to a whole number, at least 3.
int send_mark_radius(double cell_size);

}  // namespace filesend
