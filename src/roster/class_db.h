// The class database: a folder of class files kept for reuse (copies of seat files, each
// written back with the sign-ins of the class that uses it), and what the upload window does
// with its files: listing, adding, renaming, previewing and staging, and restoring a CSV class
// file to "not signed in".
#pragma once

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "roster/roster_file.h"
#include "roster/seat_file.h"
#include "roster/student_record.h"

namespace roster {

namespace fs = std::filesystem;

// A failed file operation of the class database; the text is what the teacher is shown.
class ClassDbError : public RosterWriteError {
 public:
  using RosterWriteError::RosterWriteError;
};

// `_internal/stu_info` under the working folder.
fs::path class_db_folder(const fs::path& work_dir);

// The attendance ledger, which lies in the folder but is no class file.
inline constexpr const char* kAttendanceLedgerName = "stu_attendance.xlsx";

// A ".csv", ".xlsx" or ".xls" name in any letter case, other than the attendance ledger.
bool is_class_file_name(const std::string& name);

// "0 B" ... "1024 B", then kilobytes with two decimals: "1.00 KB", "4882.81 KB".
std::string size_text(std::uintmax_t bytes);
// Local time as "%Y-%m-%d %H:%M:%S".
std::string local_time_text(std::time_t t);

// One row of the class database list.
struct ClassFileEntry {
  std::string name;      // base name
  std::string path;      // folder joined with the name
  std::string modified;  // local_time_text of the last modification
  std::string size;      // size_text
};

struct ClassFileListing {
  std::vector<ClassFileEntry> files;  // in the order the folder listing gives
  std::optional<std::string> error;   // set when the listing stopped part-way
};

// The class files of `folder` (none, and no error, when the folder does not exist). Creates nothing.
ClassFileListing list_class_files(const fs::path& folder);

// True when both paths name one existing file (the same inode, through any link).
bool same_file(const fs::path& a, const fs::path& b);

// Copies `source` to `target` with its modification and access times and permission bits, through
// a temporary sibling moved over the target once complete, so the target is never seen half
// written. Refuses to copy a file onto itself. With `replace` false an existing target is an
// error (EEXIST). Throws ClassDbError.
void copy_keeping_times(const fs::path& source, const fs::path& target, bool replace = true);

// The rule for a new class file name, on code points: one or more of ASCII letters and digits,
// "_", "-", CJK ideographs U+4E00 to U+9FA5, "（", "）", "(" and ")". No blank, dot or path
// separator can pass, so a renamed file stays in its folder.
bool is_valid_class_name(std::string_view input);

// "初一(2)班.csv" -> "初一(2)班" (the text before the last dot of the base name).
std::string name_without_extension(const std::string& name);

enum class RenameOutcome { Renamed, NameTaken };

// Renames `old_path` to `input` + `ext` in the same folder. A file already there under the new
// name is never replaced (NameTaken); the unchanged name is no clash. Throws ClassDbError.
RenameOutcome rename_class_file(const fs::path& old_path, const std::string& input, const std::string& ext,
                                fs::path* new_path = nullptr);

// What the preview of a seat or class file shows and stages.
inline constexpr std::size_t kPreviewRowLimit = 300;
struct StagedFile {
  std::vector<std::string> columns;                // the table's column names
  std::vector<std::vector<std::string>> preview;   // the first rows, missing cells as empty text
  StudentInfo rows;                                // every row, normalised to the nine fields
  std::vector<std::string> unreadable_cells;       // cells whose value could not be read ("D2")
};
StagedFile stage_table(const SeatTable& table, std::size_t preview_limit = kPreviewRowLimit);

// ---- restoring a CSV class file to "not signed in" ----

// The columns a restore empties, and the two it needs.
const std::vector<std::string>& restore_cleared_columns();

// The free backup name beside `class_file`: "<name>.bak", else "<name>.bak.2", ".bak.3" ...
fs::path free_backup_path(const fs::path& class_file);

struct RestoreOptions {
  std::function<void(const std::string&)> log;  // diagnostic lines
  std::function<void(int ms)> pause;            // the pauses between tries; unset: sleep
  // The file operations, replaceable to test failures: writing the working copy, replacing a
  // file by a copy of another (keeping times), and the second way, moving a file into place.
  std::function<void(const fs::path& path, const std::string& bytes)> write_file;
  std::function<void(const fs::path& from, const fs::path& to)> replace_by_copy;
  std::function<void(const fs::path& from, const fs::path& to)> move_into_place;
};

struct RestoreResult {
  enum Outcome {
    Restored,  // the class file holds the restored table; the backup is gone
    Stopped,   // nothing was changed: `message` says why (read failure, missing columns, no backup)
    Failed,    // changing the file failed: `message` is the failure; the backup was put back if it could
  } outcome = Stopped;
  std::string message;
  bool backup_left = false;  // Failed: a backup file is still beside the class file
  fs::path backup;
};

// Reads the CSV class file (utf-8, gbk, gb2312, ansi), empties the sign-in columns, puts every
// name back into "未签到" and writes it back in the encoding it was read in (UTF-8 without a
// byte-order mark), behind a backup that is put back when the replacement fails. The workspace
// folder is made under `temp_parent` and removed before returning.
RestoreResult restore_to_unsigned(const fs::path& class_file, const fs::path& temp_parent, const RestoreOptions& opt);

}  // namespace roster
