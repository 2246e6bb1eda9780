// Marking: the window "标记学生" and the red marks it puts on the seat map after a lesson.
//
// Tab 1 loads last lesson's sign-in workbook and puts a "未到" box on the seat of every current
// student named in its "未签到" column. Tab 2 reads a homework folder or a grade workbook and
// puts the grade, score or "缺交" in red beside the seats whose homework meets the teacher's
// rule or is missing. The rules themselves are plain C++ (mark_rules.h, mark_inputs.h,
// mark_settings.h); this object holds the window and the marks. Marking reads the roster and
// never changes it. Everything here runs on the UI thread.
#pragma once

#include <filesystem>
#include <functional>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "marking/mark_inputs.h"
#include "marking/mark_rules.h"

namespace shell {
class ComputerLabLayout;
}

namespace marking {

// The rules of tab 2 as one marking run reads them.
struct MarkRun {
  bool folder = true;                                  // "dir": the homework folder; else the workbook
  CutPositions cut;                                    // folder mode
  std::string sheet_name, score_column, name_column;   // workbook mode (columns upper-cased)
  std::string mark_logic, mark_text;
  bool missing_homework = true;
};

class Marking {
 public:
  explicit Marking(shell::ComputerLabLayout& app);
  ~Marking();
  Marking(const Marking&) = delete;
  Marking& operator=(const Marking&) = delete;

  // ---- the window (widget paths; `mark_window` is empty while it is closed) ----
  std::string mark_window;
  std::string file_path_label, attendance_tree;
  std::string select_dir_button, select_file_button, selected_dir_label, selected_file_label;
  std::string char_from_entry, char_to_entry, seat_from_entry, seat_to_entry;
  std::string left_mark_logic_combo, left_mark_text_entry, left_missing_homework_check;
  std::string sheet_entry, column_entry, right_seat_from_entry;
  std::string right_mark_logic_combo, right_mark_text_entry, right_missing_homework_check;
  std::string scrollbar, directory_list, tree_container, sheet_selector, attendance_file_tree;
  std::string mark_unqualified_btn;
  // The source choice ("dir" or "file") and the "缺交作业" switch shared by both groups.
  static constexpr const char* mark_var = "mark_var";
  static constexpr const char* missing_homework_var = "missing_homework_var";

  // ---- what the loads leave for the marking runs (they outlive the window) ----
  std::vector<std::string> last_attendance_headers;
  std::optional<std::string> selected_dir_path;
  std::optional<WorksheetsData> worksheets_data;

  // Toolbar command of "标记学生": opens the window, or brings the open one to the front.
  void mark_student_window();
  // Every way of closing: saves the settings, destroys the window, gives the button back.
  void on_mark_window_close();

  // The window's own commands.
  void update_button_state();
  void on_radio_change();
  void enhanced_update_button_state();
  void on_mark_button_click();

  // ---- last lesson's absentees (tab 1) ----
  void import_last_class_attendance();
  void mark_absent_students();

  // ---- homework folder and grade workbook (tab 2) ----
  void select_directory();
  void select_attendance_file();
  void on_sheet_change();
  void mark_unqualified_students();
  // Draws `value` in red beside the seat when it meets the rule, replacing the seat's mark.
  void _display_mark(const std::string& computer_id, const std::string& value, const std::string& mark_logic,
                     const std::string& mark_text);

  // ---- settings files ----
  void load_mark_settings();
  void save_mark_settings();
  std::filesystem::path config_folder() const;

 private:
  void build_window();
  void build_tab1(const std::string& tab1);
  void build_tab2(const std::string& tab2);
  bool roster_loaded() const;
  // A Tcl command of this feature, made once and kept for the feature's lifetime.
  std::string command(const std::string& key, std::function<void()> fn);
  // The key validation command of a grade-position entry ("%P" in, "1" or "0" out).
  std::string validation_command(const std::string& key);
  std::string entry_text(const std::string& entry);
  void set_entry_text(const std::string& entry, const std::string& value);
  void set_logic(const std::string& combo, const std::string& value);
  void fill_preview(const WorksheetData& sheet);
  void set_preview_columns(std::size_t count);
  void show_sheet_selector(const std::vector<std::string>& names);
  // Reads a grade workbook into `worksheets_data` and the preview; the rows shown, or nothing
  // when the load ended with a message of its own.
  std::optional<std::size_t> load_grade_workbook(const std::filesystem::path& path);
  MarkRun read_mark_run();
  void remove_marks(bool absent);
  // The student shown in a seat box, else the roster's student of that seat (empty: none).
  std::string seat_student(const std::string& seat_id);
  void mark_folder(const std::vector<std::string>& items, MarkRun& run);
  void mark_folder_missing();
  void note_same_name_folder(const std::string& name);
  // False when a check stopped the run with a message.
  bool mark_workbook(const MarkRun& run);
  void mark_workbook_missing(const WorksheetData& sheet, std::int64_t name_index, std::int64_t score_index);

  shell::ComputerLabLayout& app_;
  std::map<std::string, std::string> commands_;
  std::vector<std::string> unplaced_;  // entries of a run that no single student could be given
  std::vector<std::string> same_name_folders_;  // the run's "同名_" subfolders, left unread
  std::vector<std::string> listed_same_name_folders_;  // those the folder list left out
  // Folder entries whose seat is not on the map: the missing pass's form of the name, and the name.
  std::vector<std::pair<std::string, std::string>> seatless_;
};

}  // namespace marking
