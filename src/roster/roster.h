// The roster of the class in the room and its write-back file.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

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
  // in a message box and never throws. Runs on the UI thread.
  void save_updated_info();

  // Writes the student information template into the working folder and tells the teacher
  // where it is (or why it failed). Runs on the UI thread.
  void download_template();

  // Toolbar command of "上传学生座位信息".
  void upload_student_info();

  // True while a save is under way, its dialogs included (a save called meanwhile only asks
  // the running one to write again when it is done). The sign-in steps wait for it to end.
  bool is_saving() const { return saving_; }

 private:
  void save_once();
  void set_path_labels(const std::string& path);

  shell::ComputerLabLayout& app_;
  std::set<std::string> originals_checked_;  // files whose original content was looked at
  bool saving_ = false;
  bool save_again_ = false;
};

}  // namespace roster
