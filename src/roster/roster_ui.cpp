#include "roster/roster.h"

#include <filesystem>

#include "roster/roster_file.h"
#include "roster/seat_file.h"
#include "roster/student_template.h"
#include "shell/app.h"
#include "shell/print.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace roster {

namespace fs = std::filesystem;

Roster::Roster(shell::ComputerLabLayout& app) : app_(app) {}

void Roster::set_path_labels(const std::string& path) {
  for (const std::string* label : {&upload_path_label, &file_path_label}) {
    if (label->empty()) continue;
    try {
      if (app_.interp()("winfo", "exists", *label) == "1") app_.interp()(*label, "configure", "-text", path);
    } catch (const std::exception&) {
      // a label being destroyed: nothing to show
    }
  }
}

bool Roster::save_updated_info() {
  if (saving_) {
    // Called again from inside one of this save's own dialogs: the running save writes the
    // roster once more when it is done (and reports it if that fails), so nothing is lost.
    save_again_ = true;
    return true;
  }
  saving_ = true;
  bool saved = false;
  try {
    do {
      save_again_ = false;
      saved = save_once();
    } while (save_again_);
  } catch (...) {
    saved = false;
  }
  saving_ = false;
  return saved;
}

bool Roster::save_once() {
  if (!file_path || file_path->empty()) {
    shell::print("未设置保存路径,已跳过保存。请先在'导入学生信息/上节课考勤'中选择文件。");
    return false;
  }
  if (csv_headers.empty()) {
    std::lock_guard<std::mutex> lock(mutex);
    csv_headers = roster_columns();
  }
  const std::string path = *file_path;
  const std::string ext = file_extension(path);
  tk::Interp& interp = app_.interp();
  try {
    fs::path target = path;
    std::string format = ext;
    if (ext == ".xls") {
      // No xls writer here: the roster goes to the ".xlsx" sibling, which never silently
      // replaces a workbook that is already there.
      format = ".xlsx";
      target = xlsx_sibling(path);
      std::error_code ec;
      if (fs::exists(target, ec)) {
        bool replace = tk::ask_yes_no(interp, "文件已存在",
                                      "当前无法写入 .xls 格式，学生信息需改存为 .xlsx 文件，但该文件已存在：\n" +
                                          target.string() + "\n\n是否覆盖该文件？\n选择“否”将另存为一个新文件。");
        if (!replace) target = free_numbered_name(target);
      }
    } else if (ext != ".csv" && ext != ".xlsx") {
      throw RosterWriteError("不支持的文件扩展名: " + ext);
    }

    // Before every rewrite that drops some of the file's content (the teacher's own columns or
    // sheets, a new version of the file), keep a copy, unless one is there already.
    std::string copy;
    if (holds_more_than_roster(target, csv_headers)) {
      KeptCopy kept = keep_original_copy(target);
      if (kept.made) copy = kept.path.string();
      else shell::print("原文件的副本已保留在: " + kept.path.string());
    }

    write_roster_file(target, format, csv_headers, student_info);

    if (target.string() != path) {
      {
        std::lock_guard<std::mutex> lock(mutex);
        file_path = target.string();
      }
      set_path_labels(target.string());
    }
    shell::print("学生信息已更新并保存: " + *file_path + " (locked=" + (file_path_locked ? "True" : "False") + ")");
    if (!copy.empty()) {
      shell::print("原文件已保留副本: " + copy);
      tk::show_info(interp, "提示",
                    "原文件中有学生信息九列以外的内容或多个工作表，改写前已在旁边保留原文件的副本：\n" + copy);
    }
    if (target.string() != path)
      tk::show_info(interp, "提示",
                    "当前无法写入 .xls 格式，学生信息已另存为：\n" + target.string() + "\n\n之后的保存都将写入这个文件。");
    return true;
  } catch (const std::exception& e) {
    std::error_code code;
    if (auto* w = dynamic_cast<const RosterWriteError*>(&e)) code = w->code();
    const std::string err = e.what();
    try {
      if (is_in_use_error(code)) {
        shell::print("保存学生信息失败（文件被占用）: " + err);
        tk::show_error(interp, "保存失败",
                       "目标CSV文件正在被占用：\n" + path + "\n\n请关闭Excel或其他占用该文件的程序后重试。\n详细错误：" + err);
      } else {
        shell::print("保存学生信息失败: " + err);
        tk::show_error(interp, "保存失败", "无法写入CSV文件：" + path + "\n错误：" + err);
      }
    } catch (...) {
      // the message box itself could not be shown
    }
    return false;
  }
}

void Roster::download_template() {
  std::string prefix;
  try {
    if (student_net_guess) prefix = student_net_guess();
  } catch (...) {
    prefix.clear();
  }
  std::error_code ec;
  fs::path path = fs::absolute(app_.options().work_dir / kTemplateFileName, ec);
  if (ec) path = app_.options().work_dir / kTemplateFileName;
  tk::Interp& interp = app_.interp();
  try {
    write_template(path, prefix);
  } catch (const std::exception& e) {
    try {
      tk::show_error(interp, "错误",
                     std::string("保存失败: ") + e.what() + "\n在 download_template 中写入 " + path.string() + " 时出错");
    } catch (...) {
    }
    return;
  }
  try {
    tk::show_info(interp, "成功", template_saved_message(path.string(), prefix));
  } catch (...) {
  }
}

}  // namespace roster
