// Homework, grades and voice on the application: the submission queue with its worker (the
// status server hands every "SUBMIT_HOMEWORK" connection to it), the upload into the storage
// folder with the seat text "作业已提交", the voice announcements, the homework settings window
// and the grade registration window. The exchanges, files and rules are plain C++ in the other
// headers of this folder; this object holds what the application keeps for them.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "homework/grades.h"
#include "homework/settings.h"
#include "homework/submission_queue.h"
#include "homework/upload.h"
#include "homework/voice.h"
#include "net/socket.h"
#include "tk/dialogs.h"

namespace shell {
class ComputerLabLayout;
class UiHandle;
}  // namespace shell

namespace homework {

class Homework {
 public:
  explicit Homework(shell::ComputerLabLayout& app);
  ~Homework();
  Homework(const Homework&) = delete;
  Homework& operator=(const Homework&) = delete;

  // ---- submissions (the status server's thread hands them on; the worker runs them) ----
  // Tests change these before the worker starts.
  SubmissionQueue::Options queue_options;
  double upload_timeout_s = 30;
  bool sync_files = true;

  void _start_homework_worker();
  void _enqueue_homework_submit(net::Socket conn, const std::string& initial_buffer_utf8 = "");
  // One submission on the worker thread.
  void handle_homework_submit(net::Socket& conn, const std::string& initial_buffer_utf8 = "");
  // Sets the seat's homework text ("作业已提交", or empty) on the UI thread; returns at once.
  void update_homework_submit_status(const std::string& seat_number, bool is_submitted = true);
  std::optional<HomeworkSettingsRecord> get_homework_submit_settings();
  // Ends the worker and closes waiting submissions (the application's end).
  void stop_submissions();
  SubmissionQueue* queue() { return queue_.get(); }

  // ---- voice ----
  // Tests change these before the first announcement.
  VoiceAnnouncer::Options voice_options = VoiceAnnouncer::Options::from_constants();
  VoiceBackends voice_backends;
  void add_voice_announcement(const std::string& name);
  void _reset_voice_dedup();
  void _stop_voice_thread();
  VoiceAnnouncer& voice();

  // ---- the homework settings window (widget paths; empty while closed) ----
  std::string homework_settings_window;
  std::string storage_path_label, classroom_name_entry, size_limit_entry, settings_frame, save_button;
  static constexpr const char* submit_mode_var = "homework_submit_mode";
  static constexpr const char* classroom_name_check = "homework_classroom_name_check";
  static constexpr const char* time_check = "homework_time_check";
  static constexpr const char* ip_check = "homework_ip_check";
  static constexpr const char* force_rename_check = "homework_force_rename_check";
  static constexpr const char* size_limit_check = "homework_size_limit_check";
  static constexpr const char* voice_enabled_var = "homework_voice_enabled";
  bool classroom_name_placeholder = true;
  bool size_limit_placeholder = true;
  // Opens a folder in the file manager (tests replace it); false with the reason on failure.
  std::function<bool(const std::string& path, std::string* why)> folder_opener;

  void show_homework_submit_settings();
  void load_homework_submit_settings();
  void select_storage_dir();
  void open_storage_dir();
  void on_classroom_focus_in();
  void on_classroom_focus_out();
  void on_size_limit_focus_in();
  void on_size_limit_focus_out();
  void save_settings();
  void on_close();

  // ---- the grade registration window (widget paths; empty while closed) ----
  std::string grade_registration_window;
  std::string help_label, btn_select_excel, label_left, left_tree, btn_select_dir, label_right, right_tree, combo;
  std::string entry_from, entry_to, entry_student_name_col, entry_col, btn_write, help_win, help_image;
  static constexpr const char* combo_var = "grade_combo_var";

  void show_grade_registration_window();
  void show_grade_help();
  void close_help();
  void show_error_message(const std::string& message);
  void validate_entry_value(const std::string& entry_widget);
  void on_focus_in(const std::string& entry_widget);
  void on_focus_out(const std::string& entry_widget);
  bool validate_column_char(const std::string& new_value);
  void on_column_focus_out(const std::string& entry_widget);
  void on_finish();
  void on_grade_window_close();
  // The work behind the window.
  void select_homework_directory();
  void select_excel_file();
  void show_excel_content(const std::string& file_path, const std::string& sheet_name);
  void on_sheet_change();
  void on_write();

 private:
  void build_settings_window();
  void build_grade_window();
  void set_entry(const std::string& entry, const std::string& text, const char* colour);
  UploadHooks upload_hooks();
  std::optional<std::string> ask_over_grade_window(tk::DialogRequest req);

  shell::ComputerLabLayout& app_;
  std::unique_ptr<shell::UiHandle> ui_;
  std::unique_ptr<SubmissionQueue> queue_;
  std::mutex voice_mu_;
  std::unique_ptr<VoiceAnnouncer> voice_;
};

}  // namespace homework
