// The right half of the upload window: the class database list, adding the uploaded file,
// previewing a class file, and removing, renaming and restoring one.
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include "roster/class_db.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "sheets/error.h"
#include "shell/app.h"
#include "shell/print.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"

namespace roster {

namespace fs = std::filesystem;

fs::path Roster::class_db_folder() const { return roster::class_db_folder(app_.options().work_dir); }

std::optional<Roster::SelectedFile> Roster::selected_class_file() {
  tk::Interp& tcl = app_.interp();
  if (upload_tree_right.empty() || !tcl.exists(upload_tree_right)) return std::nullopt;
  auto selection = tcl.call_list({upload_tree_right, "selection"});
  if (selection.empty()) return std::nullopt;
  SelectedFile f;
  f.item = selection.front();
  auto tags = tcl.call_list({upload_tree_right, "item", f.item, "-tags"});
  auto values = tcl.call_list({upload_tree_right, "item", f.item, "-values"});
  if (tags.empty() || values.empty()) return std::nullopt;
  f.path = tags.front();
  f.name = values.front();
  return f;
}

void Roster::_show_class_db_files() {
  tk::Interp& tcl = app_.interp();
  if (upload_tree_right.empty() || !tcl.exists(upload_tree_right)) return;
  const std::string& tree = upload_tree_right;
  tcl(tree, "delete", tcl.call_list({tree, "children", ""}));
  const std::vector<std::string> columns = {"文件名", "修改时间", "大小"};
  tcl(tree, "configure", "-columns", columns);
  for (const auto& c : columns) {
    tcl(tree, "heading", c, "-text", c);
    tcl(tree, "column", c, "-width", 150, "-anchor", "w", "-stretch", 0);
  }
  ClassFileListing listing = list_class_files(class_db_folder());
  for (const auto& f : listing.files)
    tcl(tree, "insert", "", "end", "-values", std::vector<std::string>{f.name, f.modified, f.size}, "-tags",
        std::vector<std::string>{f.path});
  tk::fit_columns(tcl, tree, 150);
  if (listing.error) shell::print("读取班级库文件失败: " + *listing.error);
  set_button_state(remove_file_btn, !listing.files.empty());
  set_button_state(rename_file_btn, false);
  set_button_state(restore_unsigned_btn, false);
}

void Roster::_on_file_selected() {
  auto selected = selected_class_file();
  if (!selected) {
    for (const std::string* b : {&remove_file_btn, &rename_file_btn, &restore_unsigned_btn}) set_button_state(*b, false);
    return;
  }
  _display_selected_file_content(selected->path, true);
  set_button_state(remove_file_btn, true);
  set_button_state(rename_file_btn, true);
  set_button_state(restore_unsigned_btn, file_extension(selected->name) == ".csv");
}

void Roster::_display_selected_file_content(const std::string& file_path, bool from_class_db) {
  auto [table, message] = _read_seat_file_to_df(file_path);
  if (!table) {
    shell::print("[预览] 无法读取 " + file_path + ": " + message.value_or(""));
    return;
  }
  StagedFile staged = stage_table(*table);
  if (!upload_tree_left.empty() && app_.interp().exists(upload_tree_left)) show_preview(upload_tree_left, staged);
  {
    std::lock_guard<std::mutex> lock(mutex);
    student_info_from_seat_file = std::move(staged.rows);
    seat_file_path = file_path;
    seat_file_unreadable_cells = staged.unreadable_cells;
  }
  if (from_class_db) {
    // A class database file is imported with "导入数据", which writes back into the class file.
    set_button_state(add_to_db_btn, false);
    set_button_state(direct_import_btn, false);
  }
  warn_unreadable_cells(staged.unreadable_cells);
}

void Roster::_add_to_class_database() {
  tk::Interp& tcl = app_.interp();
  if (!seat_file_path) return;
  const fs::path source = *seat_file_path;
  const fs::path folder = class_db_folder();
  std::error_code ec;
  if (!fs::exists(folder, ec)) {
    fs::create_directories(folder, ec);
    if (ec) {
      tk::show_error(tcl, "错误", "创建班级库目录失败: " + sheets::os_error_text(ec, folder.string()), dialog_parent());
      return;
    }
  }
  const fs::path target = folder / source.filename();
  // A file picked from the class database folder itself is already there: it is never
  // copied onto itself (which would empty it).
  if (same_file(source, target)) {
    tk::show_error(tcl, "错误",
                   "添加文件到班级库失败: '" + source.string() + "' 与 '" + target.string() + "' 是同一个文件",
                   dialog_parent());
    return;
  }
  if (fs::exists(target, ec) &&
      !tk::ask_yes_no(tcl, "确认替换", "信息库中已存在同名文件,是否替换？", dialog_parent()))
    return;
  try {
    copy_keeping_times(source, target, true);
    tk::show_info(tcl, "成功", "文件已成功添加到班级库:\n" + target.string(), dialog_parent());
    _show_class_db_files();
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("添加文件到班级库失败: ") + e.what(), dialog_parent());
  }
}

void Roster::_remove_selected_file() {
  tk::Interp& tcl = app_.interp();
  auto selected = selected_class_file();
  if (!selected) return;
  if (!tk::ask_yes_no(tcl, "确认删除", "确定要把" + selected->name + "文件从库中删除？", dialog_parent())) return;
  try {
    if (::unlink(selected->path.c_str()) != 0)
      throw ClassDbError(sheets::os_error_text(std::error_code(errno, std::generic_category()), selected->path));
    tcl(upload_tree_right, "delete", selected->item);
    _show_class_db_files();
    tk::show_info(tcl, "成功", "文件 '" + selected->name + "' 已成功删除", dialog_parent());
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("删除文件失败: ") + e.what(), dialog_parent());
  }
}

void Roster::_rename_selected_file() {
  tk::Interp& tcl = app_.interp();
  auto selected = selected_class_file();
  if (!selected) return;
  const std::string ext = file_extension(selected->name);
  auto input = tk::ask_string(tcl, "重命名", "请输入新文件名（无需添加" + ext + "后缀）:",
                              name_without_extension(selected->name), dialog_parent());
  if (!input || input->empty()) return;
  if (!is_valid_class_name(*input)) {
    tk::show_error(tcl, "错误", "文件名只能包含中文、英文、数字、下划线、连字符和括号", dialog_parent());
    return;
  }
  try {
    if (rename_class_file(selected->path, *input, ext) == RenameOutcome::NameTaken) {
      tk::show_error(tcl, "错误", "文件名已存在", dialog_parent());
      return;
    }
    tk::show_info(tcl, "成功", "文件已重命名为: " + *input + ext, dialog_parent());
    _show_class_db_files();
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("重命名文件失败: ") + e.what(), dialog_parent());
  }
}

void Roster::_restore_to_unsigned_state() {
  tk::Interp& tcl = app_.interp();
  auto selected = selected_class_file();
  if (!selected) return;
  if (!tk::ask_yes_no(tcl, "确认操作", "确定要将" + selected->name + "恢复至未签到状态吗？", dialog_parent())) return;
  RestoreOptions opt = restore_options;
  if (!opt.log) opt.log = [](const std::string& line) { shell::print(line); };
  if (!opt.pause) opt.pause = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  const auto& log = opt.log;
  const auto& pause = opt.pause;

  // The preview lets go of the file before it is rewritten.
  log("正在清空左边控件显示以释放文件...");
  if (!upload_tree_left.empty() && tcl.exists(upload_tree_left))
    for (const auto& item : tcl.call_list({upload_tree_left, "children", ""})) {
      std::string err;
      if (!tcl.try_call({upload_tree_left, "delete", item}, nullptr, &err)) log("删除树节点失败: " + err);
    }
  pause(500);

  RestoreResult result = restore_to_unsigned(selected->path, app_.options().state_dir, opt);

  auto row_still_there = [&] {
    std::string exists;
    return tcl.try_call({upload_tree_right, "exists", selected->item}, &exists) && exists == "1";
  };
  switch (result.outcome) {
    case RestoreResult::Stopped:
      tk::show_error(tcl, "错误", result.message, dialog_parent());
      break;
    case RestoreResult::Restored:
      tk::show_info(tcl, "成功", "文件已成功恢复至未签到状态", dialog_parent());
      log("正在重新显示文件内容...");
      pause(300);
      if (row_still_there()) {
        _display_selected_file_content(selected->path, true);
        log("文件内容重新显示成功");
      } else {
        log("重新显示文件内容失败: 列表中已没有该文件");
      }
      break;
    case RestoreResult::Failed:
      tk::show_error(tcl, "错误", result.message, dialog_parent());
      if (row_still_there()) _display_selected_file_content(selected->path, true);
      else log("Treeview item已不存在,无法恢复显示");
      tk::show_warning(tcl, "警告",
                       result.backup_left ? "文件处理失败且无法恢复备份,请手动检查文件" : "文件处理失败且无备份,请手动检查文件",
                       dialog_parent());
      break;
  }
  log("_restore_to_unsigned_state 方法执行完毕");
}

}  // namespace roster
