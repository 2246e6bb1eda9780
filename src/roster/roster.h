// The roster of the class in the room and its write-back file.
#pragma once

#include <mutex>
#include <optional>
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

  // Toolbar commands.
  void download_template();
  void upload_student_info();

 private:
  shell::ComputerLabLayout& app_;
};

}  // namespace roster
