// The roster of the class in the room and its write-back file.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "roster/class_db.h"
#include "roster/student_record.h"

namespace shell {
class ComputerLabLayout;
}

namespace roster {

class Roster {
 public:
  explicit Roster(shell::ComputerLabLayout& app);

  // The roster and its column order for writing it back. Changed only on the UI thread, under
  // `mutex`; other threads (the sign-in lookups, the capture) read it under `mutex` too.
  StudentInfo student_info;
  std::vector<std::string> csv_headers;
  std::optional<std::string> file_path;  // the write-back file; none until an import chose one
  bool file_path_locked = false;
  bool student_info_from_class_db = false;
  std::string class_db_main_name;
  mutable std::mutex mutex;

  // Widget paths of labels in other windows that show the write-back path (the upload window,
  // the marking window). Each window sets its path when it builds the label; the writer sets
  // the label's text when the path is not empty and the widget exists.
  std::string upload_path_label;
  std::string file_path_label;

  // The teacher machine's network prefix ("192.168.5"), for the template's example addresses;
  // the application sets it. Unset, or failing, gives no prefix.
  std::function<std::string()> student_net_guess;

  // Writes `student_info` back to `file_path` in that file's own format with the columns of
  // `csv_headers` (the nine roster columns when empty): ".csv", ".xlsx", and ".xls", which is
  // written as its ".xlsx" sibling, which then becomes `file_path`. Reports its own failures
  // in a message box and never throws. Returns whether the roster was written (false without a
  // path and after a failure). Runs on the UI thread.
  bool save_updated_info();

  // Writes the student information template into the working folder and tells the teacher
  // where it is (or why it failed). Runs on the UI thread.
  void download_template();

  // ---- staging: the rows of the last uploaded or previewed file (UI thread) ----
  // Absent until the first upload, class preview or class database import; they outlive the
  // upload window. A direct import makes these very rows the roster.
  std::optional<StudentInfo> student_info_from_seat_file;
  std::optional<std::string> seat_file_path;
  // The staged file's cells whose value could not be read: named again when it is imported.
  std::vector<std::string> seat_file_unreadable_cells;

  // ---- the upload window (widget paths; `upload_window` is empty while it is closed) ----
  std::string upload_window, upload_tree_left, upload_file_label, bottom_btn_frame, add_to_db_btn, direct_import_btn,
      remove_file_btn, rename_file_btn, restore_unsigned_btn, upload_tree_right, import_db_btn;

  // The pauses and file operations of the class file restore; what is unset takes the default
  // (the thread sleeps, the real file operations, diagnostic lines to the console print).
  RestoreOptions restore_options;

  // Toolbar command of "上传学生座位信息": opens the upload window, or brings it to the front.
  void upload_student_info();
  void _on_upload_window_close();
  // Asks for a seat file, previews it in `tree_widget`, names it in `status_label` (when given)
  // and stages its rows.
  void _select_student_seat_file(const std::string& tree_widget, const std::string& status_label);

  // The class database folder, `_internal/stu_info` under the working folder.
  std::filesystem::path class_db_folder() const;
  void _add_to_class_database();
  void _show_class_db_files();
  void _on_file_selected();
  // Previews the file in the left table and stages its rows; a class database file disables
  // the add and direct-import buttons.
  void _display_selected_file_content(const std::string& file_path, bool from_class_db);
  void _remove_selected_file();
  void _rename_selected_file();
  void _restore_to_unsigned_state();

  // The two imports: the selected class database file, or the staged rows. Each shows the class
  // on the seat map, makes its file the write-back target, rewrites it in the nine-column form
  // and sets the seat outlines from the connection states already known.
  void _import_from_db_file();
  void _direct_import_from_tree();
  void _update_borders_from_existing_status();

  // True while a save is under way, its dialogs included (a save called meanwhile only asks
  // the running one to write again when it is done). The sign-in steps wait for it to end.
  bool is_saving() const { return saving_; }

 private:
  void show_preview(const std::string& tree, const StagedFile& staged);
  // Makes `rows` the roster from `path`; false (and the map showing the roster in force) when
  // no seat of the map takes a row.
  // `unreadable` names the file's cells that were read as empty because their value could not
  // be read; the teacher is told of them after the import.
  bool take_roster(const StudentInfo& rows, const std::string& path, bool from_class_db,
                   const std::vector<std::string>& unreadable);
  // Tells the teacher which cells of a previewed file could not be read.
  void warn_unreadable_cells(const std::vector<std::string>& cells);
  void set_button_state(const std::string& button, bool enabled);
  void build_upload_window();
  // The first selected row of the class database list: its item, path tag and display name.
  struct SelectedFile {
    std::string item, path, name;
  };
  std::optional<SelectedFile> selected_class_file();
  // The owner of this feature's dialogs: the upload window while it is open.
  std::string dialog_parent();
  // A Tcl command for one of the upload window's controls; removed when the window closes.
  std::string window_command(std::function<void()> fn);
  std::vector<std::string> window_commands_;

  bool save_once();
  void set_path_labels(const std::string& path);

  shell::ComputerLabLayout& app_;
  bool saving_ = false;
  bool save_again_ = false;
};

}  // namespace roster
