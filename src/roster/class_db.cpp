/*
 * Lists, copies, renames and stages class files, and resets a CSV class file to "not signed in".
 * Copying and renaming throw a ClassDbError that carries the system's error code, while listing
 * and restoring catch failures and return them in their result. A restore decodes the file, makes
 * a backup beside it, clears the table in memory, writes a working copy in a temporary folder and
 * only then replaces the class file. If a step after the backup fails, the backup is put back by
 * the same copy-then-move routine that does the replacement.
 */
#include "roster/class_db.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "platform/files.h"
#include "sheets/csv.h"
#include "sheets/error.h"
#include "text/pytext.h"

namespace roster {

namespace {

// The generic category keeps the plain errno number as the value, which is what the comparisons
// with EEXIST below rely on.
std::error_code errno_code(int e) { return std::error_code(e, std::generic_category()); }

// The code travels with the text: the restore's backup loop reads it to tell a taken name from a
// real failure.
ClassDbError os_error(std::error_code ec, const fs::path& path) {
  return ClassDbError(sheets::os_error_text(ec, path.string()), ec);
}

}  // namespace

fs::path class_db_folder(const fs::path& work_dir) { return work_dir / "_internal" / "stu_info"; }

bool is_class_file_name(const std::string& name) {
  const std::string ext = file_extension(name);
  if (ext != ".csv" && ext != ".xlsx" && ext != ".xls") return false;
  // The whole name is lowered before the comparison, so "STU_Attendance.XLSX" is left out as well.
  return text::lower(name) != kAttendanceLedgerName;
}

std::string size_text(std::uintmax_t bytes) {
  if (bytes <= 1024) return std::to_string(bytes) + " B";
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.2f KB", static_cast<double>(bytes) / 1024.0);
  return buf;
}

std::string local_time_text(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// An exception ends the walk but keeps the entries gathered so far, so a result can hold both
// files and an error.
ClassFileListing list_class_files(const fs::path& folder) {
  ClassFileListing out;
  std::error_code ec;
  if (!fs::exists(folder, ec)) return out;
  try {
    for (const auto& entry : fs::directory_iterator(folder)) {
      const std::string name = entry.path().filename().string();
      // is_regular_file follows links, so a link to a class file is listed, while folders and
      // dangling links are skipped.
      if (!entry.is_regular_file() || !is_class_file_name(name)) continue;
      const fs::path path = folder / name;
      struct stat st {};
      // A file that vanished since the folder was read fails here and ends the listing with an
      // error.
      if (::stat(path.c_str(), &st) != 0) throw os_error(errno_code(errno), path);
      out.files.push_back({name, path.string(), local_time_text(st.st_mtime), size_text(static_cast<std::uintmax_t>(st.st_size))});
    }
  } catch (const std::exception& e) {
    out.error = e.what();
  }
  return out;
}

// A missing path gives false, whether or not the library reports it as an error, so copying to a
// new target is not refused as a copy onto itself.
bool same_file(const fs::path& a, const fs::path& b) {
  std::error_code ec;
  bool same = fs::equivalent(a, b, ec);
  return !ec && same;
}

void copy_keeping_times(const fs::path& source, const fs::path& target, bool replace) {
  if (same_file(source, target))
    throw ClassDbError("'" + source.string() + "' 与 '" + target.string() + "' 是同一个文件", errno_code(EINVAL));
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) throw os_error(errno_code(errno), source);
  std::error_code ec;
  // The content is held in memory as a whole, so the source is no longer needed once the writing
  // starts.
  auto bytes = platform::read_file(source, &ec);
  if (!bytes) throw os_error(ec, source);
  // Drops the file type bits and keeps the permissions: 0100644 becomes 0644.
  const unsigned mode = st.st_mode & 07777;
  bool ok = platform::write_file_via(
      target,
      [&](const fs::path& tmp, std::error_code* err) {
        if (!platform::write_temp_file(tmp, *bytes, err, mode)) return false;
        // The times are set after the content because writing changes them, and on the temporary
        // file so that the target appears with them already in place. The chmod is needed because
        // the umask can take bits from the mode given at creation.
        const struct timespec times[2] = {st.st_atim, st.st_mtim};
        if (::chmod(tmp.c_str(), mode) != 0 || ::utimensat(AT_FDCWD, tmp.c_str(), times, 0) != 0) {
          if (err) *err = errno_code(errno);
          return false;
        }
        return true;
      },
      &ec, replace, mode);
  if (!ok) throw os_error(ec, target);
}

// Works on code points because one ideograph takes three bytes: "班" is U+73ED and passes the range
// test as a single value. Text that is not valid UTF-8 is refused, as is an empty name.
bool is_valid_class_name(std::string_view input) {
  bool ok = true;
  const std::u32string cps = text::utf8_decode(input, &ok);
  if (!ok || cps.empty()) return false;
  for (char32_t c : cps) {
    const bool allowed = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') || c == U'_' ||
                         c == U'-' || (c >= 0x4E00 && c <= 0x9FA5) || c == U'（' || c == U'）' || c == U'(' || c == U')';
    if (!allowed) return false;
  }
  return true;
}

// A name with several dots loses only the last part: "a.b.csv" gives "a.b". A name that is only
// ".csv" stays as it is.
std::string name_without_extension(const std::string& name) { return fs::path(name).stem().string(); }

// `input` is not checked here, so the caller asks is_valid_class_name first; `ext` must bring its
// own dot.
RenameOutcome rename_class_file(const fs::path& old_path, const std::string& input, const std::string& ext,
                                fs::path* new_path) {
  const fs::path target = old_path.parent_path() / (input + ext);
  // Set before any check, so the caller also gets the path when the outcome is NameTaken.
  if (new_path) *new_path = target;
  // Must come before the existence check, which would find the file itself and answer NameTaken.
  if (target.string() == old_path.string()) return RenameOutcome::Renamed;  // the name it already has
  std::error_code ec;
  if (fs::exists(target, ec)) return RenameOutcome::NameTaken;
  // Never replace what is there, also when it appeared since the check (or is a dangling link).
  if (!platform::rename_no_replace(old_path, target, &ec)) {
    if (ec.value() == EEXIST) return RenameOutcome::NameTaken;
    throw ClassDbError(sheets::os_error_text(ec, old_path.string()) + " -> '" + target.string() + "'", ec);
  }
  return RenameOutcome::Renamed;
}

StagedFile stage_table(const SeatTable& table, std::size_t preview_limit) {
  StagedFile out;
  out.columns = table.columns;
  // Only the preview is cut: a table of 350 rows with a limit of 300 shows 300, while the
  // normalising below gets the whole table.
  const std::size_t shown = std::min(preview_limit, table.rows.size());
  out.preview.reserve(shown);
  for (std::size_t r = 0; r < shown; ++r) {
    std::vector<std::string> line;
    line.reserve(table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) line.push_back(table.text(r, c));
    out.preview.push_back(std::move(line));
  }
  out.rows = _normalize_seat_df_to_student_info(table);
  out.unreadable_cells = table.unreadable_cells;
  return out;
}

// ---- restore ----

const std::vector<std::string>& restore_cleared_columns() {
  static const std::vector<std::string> cols = {"正常签到", "换座签到", "换座原因", "签到时间"};
  return cols;
}

// symlink_status does not follow links, so a dangling link counts as a taken name. The search ends
// at 10000 even if that name is taken; the copy that uses it must therefore not replace.
fs::path free_backup_path(const fs::path& class_file) {
  for (int n = 1;; ++n) {
    fs::path p = class_file;
    p += n == 1 ? std::string(".bak") : ".bak." + std::to_string(n);
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(p, ec)) || n >= 10000) return p;
  }
}

namespace {

struct Encoded {
  const char* name;
  sheets::Encoding encoding;
};

// The encodings a class file is read in for a restore; "utf-8" drops a leading byte-order mark.
const std::vector<Encoded>& restore_encodings() {
  // The order matters: the first encoding that decodes wins, and UTF-8 bytes of Chinese text can
  // often be read as GBK pairs too, so UTF-8 has to come first.
  static const std::vector<Encoded> e = {{"utf-8", sheets::Encoding::Utf8Sig},
                                         {"gbk", sheets::Encoding::Gbk},
                                         {"gb2312", sheets::Encoding::Gb2312},
                                         {"ansi", sheets::Encoding::Ansi}};
  return e;
}

// The workspace of one restore, removed with its contents when the restore ends.
class Workspace {
 public:
  // Keeps a reference to the log function, which must outlive this object; restore_to_unsigned
  // declares its log before the workspace for that reason.
  Workspace(const fs::path& parent, const std::function<void(const std::string&)>& log) : log_(log) {
    std::string tmpl = (parent / "tavrel_restore_XXXXXX").string();
    // mkdtemp writes the chosen name over the X characters, so the string holds the real path
    // afterwards.
    if (!::mkdtemp(tmpl.data())) throw os_error(errno_code(errno), parent);
    path_ = tmpl;
  }
  ~Workspace() {
    std::error_code ec;
    if (!fs::exists(path_, ec)) return;
    // The error_code overload keeps a failed removal from throwing out of the destructor; it is
    // only logged.
    fs::remove_all(path_, ec);
    if (ec) log_("清理临时目录失败: " + ec.message());
    else log_("临时目录 " + path_.string() + " 已清理");
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
  const std::function<void(const std::string&)>& log_;
};

std::string restored_csv_bytes(const SeatTable& table, sheets::Encoding encoding) {
  std::vector<std::vector<std::string>> rows;
  rows.reserve(table.rows.size() + 1);
  rows.push_back(table.columns);
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    std::vector<std::string> line;
    line.reserve(table.columns.size());
    for (std::size_t c = 0; c < table.columns.size(); ++c) line.push_back(table.text(r, c));
    rows.push_back(std::move(line));
  }
  std::string text = sheets::encode_csv(rows);
  // Relies on encode_csv starting its text with those three bytes; without them this would cut
  // into the first column's name.
  text.erase(0, 3);  // the byte-order mark: the file is written back as it was read
  return sheets::encode(text, encoding);
}

// Works in memory only. Columns to be emptied may be missing and are skipped, but "姓名" and "未签到"
// are dereferenced unchecked, so the caller must have made sure of both.
void clear_sign_ins(SeatTable& table) {
  for (const auto& col : restore_cleared_columns()) {
    auto c = table.column_index(col);
    if (!c) continue;
    for (auto& row : table.rows) row[*c].reset();
  }
  const std::size_t name = *table.column_index("姓名"), absent = *table.column_index("未签到");
  for (auto& row : table.rows) row[absent] = row[name];
}

// rename works only within one file system. Across two it fails with EXDEV, which the retry loop
// logs as a failed move.
void move_into_place_default(const fs::path& from, const fs::path& to) {
  // rename() replaces the target in one step, so there is no moment without a class file.
  if (::rename(from.c_str(), to.c_str()) != 0) throw os_error(errno_code(errno), from);
}

// Puts a copy of `from` in place of `to`, three tries, each a copy first and a move second.
struct ReplaceTexts {
  const char* copied;       // the copy worked
  const char* copy_failed;  // + attempt, " 失败: ", error
  const char* moved;        // the move worked
  const char* move_failed;  // + error
};

// A copy leaves `from` in place, while a move uses it up. When every try fails there are two
// pauses of 300 ms in each of the three rounds, 1800 ms in all, before it returns false.
template <class Copy, class Move, class Pause, class Log>
bool replace_with_retries(const fs::path& from, const fs::path& to, const ReplaceTexts& t, Copy&& copy, Move&& move,
                          Pause&& pause, Log&& log) {
  for (int attempt = 1; attempt <= 3; ++attempt) {
    pause(300);
    try {
      copy(from, to);
      log(t.copied);
      return true;
    } catch (const std::exception& e) {
      log(t.copy_failed + std::to_string(attempt) + " 失败: " + e.what());
    }
    try {
      move(from, to);
      log(t.moved);
      return true;
    } catch (const std::exception& e) {
      log(t.move_failed + std::string(e.what()));
      pause(300);
    }
  }
  return false;
}

}  // namespace

RestoreResult restore_to_unsigned(const fs::path& class_file, const fs::path& temp_parent, const RestoreOptions& opt) {
  // An unset log is replaced by one that does nothing, since calling an empty std::function
  // throws.
  const std::function<void(const std::string&)> log = opt.log ? opt.log : [](const std::string&) {};
  auto pause = [&](int ms) {
    if (opt.pause) opt.pause(ms);
    else std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  };
  auto write_file = [&](const fs::path& path, const std::string& bytes) {
    if (opt.write_file) return opt.write_file(path, bytes);
    std::error_code ec;
    if (!platform::write_file_atomic(path, bytes, &ec)) throw os_error(ec, path);
  };
  auto replace_by_copy = [&](const fs::path& from, const fs::path& to) {
    if (opt.replace_by_copy) return opt.replace_by_copy(from, to);
    copy_keeping_times(from, to, true);
  };
  auto move_into_place = [&](const fs::path& from, const fs::path& to) {
    if (opt.move_into_place) return opt.move_into_place(from, to);
    move_into_place_default(from, to);
  };

  RestoreResult res;
  // Declared outside the try so that it lives until the function returns: each way out then
  // removes the temporary folder.
  std::optional<Workspace> ws;
  try {
    ws.emplace(temp_parent, log);
  } catch (const std::exception& e) {
    res.message = std::string("处理文件失败: ") + e.what();
    return res;
  }
  const fs::path working = ws->path() / class_file.filename();

  log("正在读取文件: " + class_file.string());
  std::optional<SeatTable> table;
  sheets::Encoding encoding = sheets::Encoding::Utf8;
  // The file is read anew for each encoding, so a file that cannot be opened fails four times in
  // the log before the restore stops.
  for (const auto& attempt : restore_encodings()) {
    try {
      std::error_code ec;
      auto bytes = platform::read_file(class_file, &ec);
      if (!bytes) throw os_error(ec, class_file);
      table = sheets::csv_table(sheets::decode(*bytes, attempt.encoding));
      // Set only after both decoding and parsing worked, so the file is later written in the
      // encoding that really read it.
      encoding = attempt.encoding;
      log(std::string("成功以编码 ") + attempt.name + " 读取文件");
      break;
    } catch (const std::exception& e) {
      log(std::string("尝试以编码 ") + attempt.name + " 读取失败: " + e.what());
    }
  }
  if (!table) {
    res.message = "无法读取文件内容,请检查文件格式";
    return res;
  }
  // Besides telling the teacher, this check guarantees the two columns that clear_sign_ins needs.
  // Returning here keeps the default outcome, Stopped.
  std::vector<std::string> missing;
  for (const char* need : {"姓名", "未签到"})
    if (!table->column_index(need)) missing.push_back(need);
  if (!missing.empty()) {
    res.message = "文件缺少必要的列: " + text::join(missing, ", ");
    return res;
  }

  log("正在创建文件备份...");
  bool backed_up = false;
  for (int attempt = 1; attempt <= 3 && !backed_up; ++attempt) {
    try {
      const fs::path ws_copy = ws->path() / (class_file.filename().string() + ".bak");
      copy_keeping_times(class_file, ws_copy, true);
      // An earlier backup (of a restore that failed) is never overwritten: take the next free name.
      for (int tries = 0;; ++tries) {
        res.backup = free_backup_path(class_file);
        try {
          copy_keeping_times(ws_copy, res.backup, false);
          break;
        } catch (const ClassDbError& e) {
          if (e.code().value() != EEXIST || tries >= 100) throw;
        }
      }
      backed_up = true;
      log("备份创建成功");
    } catch (const std::exception& e) {
      // Cleared so that the result does not name a backup that was not made.
      res.backup.clear();
      log("备份尝试 " + std::to_string(attempt) + " 失败: " + e.what());
      pause(300);
    }
  }
  if (!backed_up) {
    res.message = "无法创建文件备份,请检查文件权限";
    return res;
  }

  try {
    log("正在处理数据...");
    clear_sign_ins(*table);
    const std::string bytes = restored_csv_bytes(*table, encoding);

    log("正在写入临时文件: " + working.string());
    bool written = false;
    for (int attempt = 1; attempt <= 3 && !written; ++attempt) {
      try {
        write_file(working, bytes);
        written = true;
        log("临时文件写入成功");
      } catch (const std::exception& e) {
        log("写入临时文件尝试 " + std::to_string(attempt) + " 失败: " + e.what());
        pause(300);
      }
    }
    // Thrown so that this failure takes the same way as the others: outcome Failed, then the
    // backup is put back.
    if (!written) throw ClassDbError("无法写入临时文件");

    log("正在替换原文件: " + class_file.string());
    // The working copy and the backup are both complete by now, so a failed replacement still has
    // a source to recover from.
    const bool replaced = replace_with_retries(
        working, class_file, {"文件替换成功", "替换文件尝试 ", "使用删除后移动的方式替换成功", "备选替换方法失败: "},
        replace_by_copy, move_into_place, pause, log);
    if (!replaced) throw ClassDbError("无法替换原文件,请检查文件是否被其他程序锁定");

    log("文件处理成功完成");
    std::error_code ec;
    if (fs::exists(fs::symlink_status(res.backup, ec))) {
      // A backup that cannot be deleted is only logged; the class file is already in place, so the
      // outcome stays Restored.
      if (fs::remove(res.backup, ec)) log("备份文件已删除");
      else log("删除备份文件失败: " + ec.message());
    }
    res.outcome = RestoreResult::Restored;
    return res;
  } catch (const std::exception& e) {
    res.outcome = RestoreResult::Failed;
    res.message = std::string("处理文件失败: ") + e.what();
    log(res.message);
  }

  // Reached only after a failure. The backup is put back even when the class file was not yet
  // touched, which just rewrites the same content.
  std::error_code ec;
  if (fs::exists(res.backup, ec)) {
    log("尝试恢复备份...");
    const bool back = replace_with_retries(
        res.backup, class_file, {"备份恢复成功", "恢复备份尝试 ", "使用删除后移动的方式恢复成功", "备选恢复方法失败: "},
        replace_by_copy, move_into_place, pause, log);
    if (!back) log("所有恢复备份的尝试都失败了");
  }
  // Asked of the disk because it depends on the way back: a copy leaves the backup beside the
  // class file, a move uses it up.
  res.backup_left = fs::exists(res.backup, ec);
  return res;
}

}  // namespace roster
