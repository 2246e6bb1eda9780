/*
 * Saves the state of a roster at one moment as a screenshot and a workbook in a folder for the
 * class and minute, and may add a block to the cumulative ledger. The capture works from a copied
 * roster and takes its clock, screenshot source and log sink from the setup. Folder, screenshot
 * and workbook are made in that order, and a failure in one of them ends the capture with
 * SnapshotError. The ledger comes last, and its failure is merely noted in the result, from which
 * the tip text is then built.
 */
#include "records/signin_log.h"

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "platform/files.h"
#include "records/ledger.h"
#include "sheets/error.h"
#include "sheets/xlsx_writer.h"
#include "shell/constants.h"
#include "shell/paths.h"
#include "text/pytext.h"

namespace records {

// The first column holding a valid name decides, in the order normal, transfer, absent, so a row
// filled in two columns is still counted once. Null rows are skipped.
SigninStats collect_signin_stats(const roster::StudentInfo& rows) {
  SigninStats s;
  for (auto& row : rows) {
    if (!row) continue;
    if (shell::is_valid_person_name(row->get("正常签到"))) ++s.normal;
    else if (shell::is_valid_person_name(row->get("换座签到"))) ++s.transfer;
    else if (shell::is_valid_person_name(row->get("未签到"))) ++s.absent;
  }
  return s;
}

// Accepts both slash styles on any platform. Only the last extension goes: "dir\a.b.xlsx" gives
// "a.b", and a path ending in a slash gives an empty name.
std::string class_name_from_path(const std::string& path) {
  std::string p = text::strip(path);
  auto slash = p.find_last_of("/\\");
  std::string name = slash == std::string::npos ? p : p.substr(slash + 1);
  if (name.empty() || name[0] == '.') return {};
  auto dot = name.rfind('.');
  return text::strip(dot == std::string::npos ? name : name.substr(0, dot));
}

std::string sign_in_class_name(const std::string& class_db_main_name, const std::optional<std::string>& seat_file_path,
                               const roster::StudentInfo& rows) {
  for (const std::string& candidate : {class_db_main_name, class_name_from_path(seat_file_path.value_or(""))}) {
    // The empty fallback makes an unusable candidate come back empty, so the search moves on to
    // the next source.
    std::string name = shell::sanitize_path_name(candidate, "");
    if (!name.empty()) return name;
  }
  for (auto& row : rows) {
    if (!row) continue;
    std::string name = shell::sanitize_path_name(row->get("班级"), "");
    if (!name.empty()) return name;
  }
  return "未命名班级";
}

namespace {
std::string format_tm(const std::tm& when, const char* fmt) {
  char buf[64];
  // strftime returns 0 when the text does not fit, which makes the result empty instead of reading
  // an unfinished buffer.
  std::size_t n = std::strftime(buf, sizeof buf, fmt, &when);
  return std::string(buf, n);
}
}  // namespace

std::string capture_stamp(const std::tm& when) { return format_tm(when, "%Y-%m-%d-%H%M"); }

// Adding 6 rather than subtracting 1 keeps the index from going negative: Sunday, 0, becomes 6,
// and Tuesday, 2, becomes 1.
std::string capture_folder_name(const std::tm& when) {
  // tm_wday counts from Sunday; the weekday names count from Monday.
  int monday_first = (when.tm_wday + 6) % 7;
  return capture_stamp(when) + "（" + shell::constants().WEEKDAY_CN[static_cast<std::size_t>(monday_first)] + "）";
}

std::string stamp_seconds(const std::tm& when) { return format_tm(when, "%Y-%m-%d %H:%M:%S"); }

double wall_clock_now() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

std::tm local_time(std::time_t t) {
  std::tm out{};
  localtime_r(&t, &out);
  return out;
}

// Reserves nothing: the name was free at the moment of the check. Numbering starts at 2 because
// the plain name counts as the first.
fs::path unique_path(const fs::path& folder, const std::string& base, const std::string& ext) {
  std::error_code ec;
  fs::path p = folder / (base + ext);
  // symlink_status does not follow links, so a dangling link still counts as taken. A status that
  // cannot be read counts as free, which leaves the error to the write that follows.
  if (!fs::exists(fs::symlink_status(p, ec))) return p;
  for (long n = 2;; ++n) {
    p = folder / (base + "(" + std::to_string(n) + ")" + ext);
    if (!fs::exists(fs::symlink_status(p, ec))) return p;
  }
}

fs::path write_new_numbered(const fs::path& folder, const std::string& base, const std::string& ext,
                            const std::string& bytes) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    fs::path p = unique_path(folder, base, ext);
    std::error_code ec;
    if (platform::write_file_new(p, bytes, &ec)) return p;
    // Only EEXIST means that another writer took the name between the check and the write, and is
    // worth another try. Other errors would repeat, so they end the loop at once.
    if (ec.value() != EEXIST) throw std::runtime_error(sheets::os_error_text(ec, p.string()));
    // Taken meanwhile: the next free name.
  }
  throw std::runtime_error("no free file name for " + base + ext + " in " + folder.string());
}

std::vector<std::string> log_columns(const std::vector<std::string>& csv_headers) {
  return csv_headers.empty() ? roster::roster_columns() : csv_headers;
}

SignInSnapshotInfo capture_sign_in_snapshot(const RosterSnapshot& roster, const CaptureSetup& setup, bool auto_) {
  const auto& c = shell::constants();
  // An injected clock replaces the system clock for the folder name, the ledger stamp and the
  // finish time alike.
  auto now = [&] { return setup.clock ? setup.clock() : wall_clock_now(); };
  auto now_tm = [&] { return local_time(static_cast<std::time_t>(now())); };
  auto log = [&](const std::string& line) {
    if (setup.log) setup.log(line);
  };
  // Checked before anything touches the disk, so an empty roster leaves no folder behind.
  if (roster.rows.empty()) throw SnapshotError("学生信息未导入，不能截屏保存学生签到情况");

  // The capture folder: 签到日志 / class / stamp（weekday）.
  const std::string class_name = sign_in_class_name(roster.class_db_main_name, roster.seat_file_path, roster.rows);
  // One reading serves both the stamp and the folder name, so the two cannot fall into different
  // minutes.
  const std::tm when = now_tm();
  const std::string stamp = capture_stamp(when);
  const fs::path dir = setup.log_root / class_name / capture_folder_name(when);
  std::error_code ec;
  // An existing folder is no error: a second capture in the same minute shares it and gets
  // numbered file names.
  fs::create_directories(dir, ec);
  if (ec) throw SnapshotError(sheets::os_error_text(ec, dir.string()));

  // The screenshot.
  std::string png;
  try {
    // Any standard exception becomes SnapshotError, including the one an unset screenshot function
    // throws.
    png = setup.screenshot_png();
  } catch (const std::exception& e) {
    throw SnapshotError(e.what());
  }
  fs::path png_path;
  try {
    png_path = write_new_numbered(dir, c.SIGNIN_LOG_FILE_BASE, ".png", png);
  } catch (const std::exception& e) {
    throw SnapshotError(e.what());
  }

  // The log workbook: the columns, then one row per roster row.
  const std::vector<std::string> headers = log_columns(roster.csv_headers);
  // Numbered independently of the screenshot, so the two files may carry different numbers if just
  // one of the plain names was taken.
  const fs::path xlsx_path = unique_path(dir, c.SIGNIN_LOG_FILE_BASE, ".xlsx");
  sheets::OutSheet sheet;
  sheet.rows.emplace_back(headers.begin(), headers.end());
  for (auto& row : roster.rows) {
    std::vector<sheets::OutCell> cells;
    // A null roster row is written as a row of blanks, which keeps the workbook's rows in step
    // with the roster's.
    for (auto& h : headers) cells.emplace_back(row ? row->get(h) : std::string());
    sheet.rows.push_back(std::move(cells));
  }
  try {
    sheets::write_xlsx(xlsx_path, {sheet});
  } catch (const std::exception& e) {
    throw SnapshotError(e.what());
  }

  // The ledger, for a class from the class database with enough sign-ins.
  const SigninStats stats = collect_signin_stats(roster.rows);
  SignInSnapshotInfo info;
  // Both conditions must hold; otherwise workbook_appended stays false and ledger_error stays
  // empty, which is not a failure.
  if (roster.from_class_db && stats.signed_in() >= setup.min_signin) {
    try {
      // The stamp is a fresh clock reading with seconds, so it can be later than the folder's
      // minute. The class name here is derived with file_path, while the folder's uses
      // seat_file_path.
      append_attendance_block(setup.ledger_path, ledger_class_name(roster.class_db_main_name, roster.file_path), headers,
                              roster.rows, stamp_seconds(now_tm()));
      info.workbook_appended = true;
    } catch (const std::exception& e) {
      // The screenshot and workbook already exist, so the capture still succeeds and carries the
      // reason along for the tip.
      info.ledger_error = e.what();
      log(std::string("[签到日志] 追加累计台账失败: ") + e.what());
    }
  }

  info.auto_ = auto_;
  info.dir = dir;
  info.png = png_path;
  info.xlsx = xlsx_path;
  info.stamp = stamp;
  info.class_name = sign_in_class_name(roster.class_db_main_name, roster.seat_file_path, roster.rows);
  info.normal = stats.normal;
  info.transfer = stats.transfer;
  info.absent = stats.absent;
  info.finished_at = now();
  return info;
}

std::string signin_log_tip_text(const SignInSnapshotInfo& info) {
  const std::string& dir_name = shell::constants().SIGNIN_LOG_DIR_NAME;
  std::string tip = info.class_name + info.stamp + "到课情况已截屏保存至" + dir_name + "/目录，正常签到" +
                    std::to_string(info.normal) + "人，未到" + std::to_string(info.absent) + "人";
  // Seat changes are mentioned only when there are some; the normal and absent counts appear even
  // at zero.
  if (info.transfer != 0) tip += "，换座" + std::to_string(info.transfer) + "人";
  if (!info.ledger_error.empty()) tip += "；累计台账未能写入：" + info.ledger_error;
  return tip;
}

}  // namespace records
