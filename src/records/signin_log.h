// The sign-in log: one folder per class and capture minute under "签到日志", holding a
// screenshot of the teacher's screen and a workbook of the roster at that moment; and the
// capture that fills it (and appends the class's block to the attendance ledger).
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "roster/student_record.h"

namespace records {

namespace fs = std::filesystem;

// Sign-in counts of a roster; each row counts once, as normal, seat change or absent.
struct SigninStats {
  int normal = 0;
  int transfer = 0;
  int absent = 0;
  int signed_in() const { return normal + transfer; }
};
SigninStats collect_signin_stats(const roster::StudentInfo& rows);

// The file name of `path` without its extension; empty for no name or a name that is only an
// extension (".xlsx").
std::string class_name_from_path(const std::string& path);
// The class folder's name: the class database name, else the staged file's name, else the
// first usable roster class, each cleaned for a folder name; "未命名班级" when none is left.
std::string sign_in_class_name(const std::string& class_db_main_name, const std::optional<std::string>& seat_file_path,
                               const roster::StudentInfo& rows);

// "2025-03-04-0930" and the capture folder's name "2025-03-04-0930（周二）".
std::string capture_stamp(const std::tm& when);
std::string capture_folder_name(const std::tm& when);
// Local time as "%Y-%m-%d %H:%M:%S" (the ledger's block stamp).
std::string stamp_seconds(const std::tm& when);
std::tm local_time(std::time_t t);
// Seconds since the epoch, with their fraction.
double wall_clock_now();

// The first free path for base + ext in `folder`: "到课情况.png", then "到课情况(2).png" ...
fs::path unique_path(const fs::path& folder, const std::string& base, const std::string& ext);
// Writes `bytes` as a new file at the first free such name (never over an existing file);
// returns its path. Throws std::runtime_error.
fs::path write_new_numbered(const fs::path& folder, const std::string& base, const std::string& ext,
                            const std::string& bytes);

// The columns of the log workbook and the ledger block: `csv_headers`, or the nine roster
// columns when it is empty.
std::vector<std::string> log_columns(const std::vector<std::string>& csv_headers);

// The roster as one capture sees it: a copy taken on the UI thread when the job starts.
struct RosterSnapshot {
  roster::StudentInfo rows;  // copies of the rows, not shared with the live roster
  std::vector<std::string> csv_headers;
  std::string class_db_main_name;
  std::optional<std::string> seat_file_path;
  std::optional<std::string> file_path;
  bool from_class_db = false;
};

// The result of one capture.
struct SignInSnapshotInfo {
  bool auto_ = false;
  fs::path dir, png, xlsx;
  std::string stamp;
  std::string class_name;
  int normal = 0, transfer = 0, absent = 0;
  bool workbook_appended = false;
  // The ledger append was due but failed: why (empty otherwise).
  std::string ledger_error;
  double finished_at = 0;  // seconds since the epoch, when the files were written
};

// A failed capture; the message becomes part of the failure tip.
struct SnapshotError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What a capture uses besides the roster.
struct CaptureSetup {
  fs::path log_root;     // the "签到日志" folder
  fs::path ledger_path;  // stu_attendance.xlsx in the class database folder
  int min_signin = 6;    // least sign-ins for a ledger append
  std::function<std::string()> screenshot_png;  // the PNG bytes of the primary monitor
  std::function<double()> clock;                // seconds since the epoch (default: the system clock)
  std::function<void(const std::string&)> log;  // diagnostic lines
};

// Performs one capture (on a worker thread). Throws SnapshotError.
SignInSnapshotInfo capture_sign_in_snapshot(const RosterSnapshot& roster, const CaptureSetup& setup, bool auto_);

// The result tip: "<class><stamp>到课情况已截屏保存至签到日志/目录，正常签到N人，未到N人[，换座N人]",
// and, when the ledger append failed, what went wrong with it.
std::string signin_log_tip_text(const SignInSnapshotInfo& info);

}  // namespace records
