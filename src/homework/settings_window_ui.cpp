// The homework settings window "作业提交设置": one field per setting, filled from the settings
// file, checked and saved back into it.
#include <filesystem>

#include "homework/homework.h"
#include "shell/app.h"
#include "shell/print.h"
#include "tk/dialogs.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace homework {

namespace {

const std::vector<std::string> kFont = {"Arial", "10"};
const std::vector<std::string> kSmallFont = {"Arial", "9"};

void place(tk::Interp& tcl, const std::string& w, int x, int y, int width = -1, int height = -1) {
  if (width < 0) tcl("place", w, "-x", x, "-y", y);
  else tcl("place", w, "-x", x, "-y", y, "-width", width, "-height", height);
}

}  // namespace

void Homework::set_entry(const std::string& entry, const std::string& text, const char* colour) {
  tk::Interp& tcl = app_.interp();
  tcl(entry, "delete", 0, "end");
  tcl(entry, "insert", 0, text);
  tcl(entry, "configure", "-fg", colour);
}

void Homework::show_homework_submit_settings() {
  tk::Interp& tcl = app_.interp();
  if (!homework_settings_window.empty() && tcl.exists(homework_settings_window)) {
    tcl.try_call({"wm", "deiconify", homework_settings_window});
    tcl.try_call({"raise", homework_settings_window});
    tcl.try_call({"focus", "-force", homework_settings_window});
    return;
  }
  try {
    build_settings_window();
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("创建作业提交设置窗口失败: ") + e.what() + "\n");
  }
}

void Homework::build_settings_window() {
  tk::Interp& tcl = app_.interp();
  const std::string w = ".homework_settings";
  tcl.try_call({"destroy", w});
  tcl("toplevel", w);
  homework_settings_window = w;
  tcl("wm", "title", w, "作业提交设置");
  tcl("wm", "geometry", w, "549x510");
  tcl("wm", "resizable", w, 0, 0);
  tk::grab_when_viewable(tcl, w, 250);
  tcl("wm", "transient", w, ".");

  const std::string f = w + ".frame";
  settings_frame = f;
  tcl("ttk::labelframe", f, "-text", "学生作业提交设置", "-padding", 10);
  place(tcl, f, 22, 30, 511, 400);

  tcl.set_var(submit_mode_var, "single_file");
  tcl("radiobutton", f + ".single", "-text", "单文件提交模式", "-variable", submit_mode_var, "-value", "single_file",
      "-font", kFont);
  place(tcl, f + ".single", 88, 0);
  tcl("radiobutton", f + ".folder", "-text", "文件夹提交模式", "-variable", submit_mode_var, "-value", "folder", "-font",
      kFont);
  place(tcl, f + ".folder", 298, 0);

  tcl("button", f + ".select", "-text", "选择存储目录", "-width", 20, "-font", kFont, "-command",
      tcl.callback([this] { select_storage_dir(); }));
  place(tcl, f + ".select", 73, 30);
  tcl("button", f + ".open", "-text", "打开存储目录", "-width", 20, "-font", kFont, "-command",
      tcl.callback([this] { open_storage_dir(); }));
  place(tcl, f + ".open", 273, 30);

  storage_path_label = f + ".path";
  tcl("label", storage_path_label, "-text", "", "-font", kSmallFont, "-fg", "blue", "-anchor", "w", "-justify", "left",
      "-padx", 5, "-pady", 2);
  place(tcl, storage_path_label, 68, 75, 401, 16);

  auto check = [&](const std::string& name, const char* var, const std::string& text, int y, bool on) {
    tcl.set_var(var, on ? 1 : 0);
    tcl("checkbutton", f + "." + name, "-text", text, "-variable", var, "-font", kFont);
    place(tcl, f + "." + name, 68, y);
  };
  check("classroom", classroom_name_check, "教室名称", 119, false);
  classroom_name_entry = f + ".classroom_name";
  tcl("entry", classroom_name_entry, "-font", kFont);
  place(tcl, classroom_name_entry, 158, 113, 91, 31);
  set_entry(classroom_name_entry, "J2", "gray");
  classroom_name_placeholder = true;
  check("time", time_check, "时间", 160, false);
  check("ip", ip_check, "IP地址", 200, false);
  check("force_rename", force_rename_check, "强制改名（无视原来的文件名，统一用设置的规则命名）", 240, true);
  tcl(f + ".force_rename", "configure", "-state", "disabled");
  check("size", size_limit_check, "限制大小", 280, false);
  size_limit_entry = f + ".size_limit";
  tcl("entry", size_limit_entry, "-font", kFont);
  place(tcl, size_limit_entry, 158, 274, 60, 31);
  set_entry(size_limit_entry, "10", "gray");
  size_limit_placeholder = true;
  tcl.bind(classroom_name_entry, "<FocusIn>", [this](const tk::Event&) { on_classroom_focus_in(); return std::string(); });
  tcl.bind(classroom_name_entry, "<FocusOut>", [this](const tk::Event&) { on_classroom_focus_out(); return std::string(); });
  tcl.bind(size_limit_entry, "<FocusIn>", [this](const tk::Event&) { on_size_limit_focus_in(); return std::string(); });
  tcl.bind(size_limit_entry, "<FocusOut>", [this](const tk::Event&) { on_size_limit_focus_out(); return std::string(); });
  tcl("label", f + ".mb", "-text", "MB(单文件/文件夹同时适用)", "-font", kFont);
  place(tcl, f + ".mb", 230, 280);
  check("voice", voice_enabled_var, "语音播报", 320, false);

  save_button = w + ".save";
  tcl("button", save_button, "-text", "保存设置", "-width", 20, "-font", kFont, "-command",
      tcl.callback([this] { save_settings(); }));
  place(tcl, save_button, 200, 455, 151, 30);

  tcl("wm", "protocol", w, "WM_DELETE_WINDOW", tcl.callback([this] { on_close(); }));
  load_homework_submit_settings();

  // Centred on the screen at the size the window really got.
  tcl("update", "idletasks");
  const int width = tk::widget_size(tcl, "width", w, 549), height = tk::widget_size(tcl, "height", w, 510);
  app_._center_window_on_screen(w, width, height);
}

void Homework::load_homework_submit_settings() {
  tk::Interp& tcl = app_.interp();
  try {
    auto ini = read_stored_settings(app_.program_folder());
    if (!ini) return;
    const std::string sec = kSettingsSection;
    auto boolean = [&](const char* key, bool fallback) { return settings_bool(*ini, key, fallback); };
    const std::string mode = ini->get_or(sec, "submit_mode", "single_file");
    if (mode == "single_file" || mode == "folder") tcl.set_var(submit_mode_var, mode);
    const std::string storage = ini->get_or(sec, "storage_path", "");
    if (!storage.empty()) tcl(storage_path_label, "configure", "-text", storage, "-fg", "blue");
    tcl.set_var(classroom_name_check, boolean("classroom_name_enabled", false) ? 1 : 0);
    const std::string classroom = ini->get_or(sec, "classroom_name", "J2");
    classroom_name_placeholder = classroom.empty() || classroom == "J2";
    set_entry(classroom_name_entry, classroom_name_placeholder ? "J2" : classroom,
              classroom_name_placeholder ? "gray" : "black");
    tcl.set_var(time_check, boolean("time_enabled", false) ? 1 : 0);
    tcl.set_var(ip_check, boolean("ip_enabled", false) ? 1 : 0);
    tcl.set_var(force_rename_check, boolean("force_rename", true) ? 1 : 0);
    tcl.set_var(size_limit_check, boolean("size_limit_enabled", false) ? 1 : 0);
    // A stored size is shown as it is stored ("7.5" too); one that is no positive number is not.
    const std::string size = ini->get_or(sec, "size_limit", "10");
    if (valid_size_text(size)) {
      set_entry(size_limit_entry, size, "black");
      size_limit_placeholder = false;
    }
    tcl.set_var(voice_enabled_var, boolean("voice_enabled", false) ? 1 : 0);
  } catch (const std::exception& e) {
    shell::print(std::string("加载作业提交设置失败: ") + e.what());
  }
}

void Homework::on_classroom_focus_in() {
  if (!classroom_name_placeholder) return;
  set_entry(classroom_name_entry, "", "black");
  classroom_name_placeholder = false;
}

void Homework::on_classroom_focus_out() {
  if (!app_.interp()(classroom_name_entry, "get").empty()) return;
  set_entry(classroom_name_entry, "J2", "gray");
  classroom_name_placeholder = true;
}

void Homework::on_size_limit_focus_in() {
  if (!size_limit_placeholder) return;
  set_entry(size_limit_entry, "", "black");
  size_limit_placeholder = false;
}

void Homework::on_size_limit_focus_out() {
  if (!app_.interp()(size_limit_entry, "get").empty()) return;
  set_entry(size_limit_entry, "10", "gray");
  size_limit_placeholder = true;
}

void Homework::select_storage_dir() {
  tk::Interp& tcl = app_.interp();
  tk::DialogRequest req;
  req.kind = tk::DialogKind::ChooseDir;
  req.title = "选择存储目录";
  req.parent = homework_settings_window;
  const char* home = std::getenv("HOME");
  req.initial_dir = home ? home : "";
  auto chosen = tk::show_dialog(tcl, req);
  if (chosen && !chosen->empty()) tcl(storage_path_label, "configure", "-text", *chosen, "-fg", "blue");
}

void Homework::open_storage_dir() {
  tk::Interp& tcl = app_.interp();
  const std::string path = tcl(storage_path_label, "cget", "-text");
  if (path.empty()) {
    tk::show_warning(tcl, "提示", "请先选择存储目录", homework_settings_window);
    return;
  }
  try {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::path(path), ec)) {
      tk::show_error(tcl, "错误", "存储目录不存在：" + path, homework_settings_window);
      return;
    }
    std::string why;
    if (!folder_opener || !folder_opener(path, &why)) throw std::runtime_error(why);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("打开存储目录失败：") + e.what(), homework_settings_window);
  }
}

void Homework::save_settings() {
  tk::Interp& tcl = app_.interp();
  SavedSettings s;
  s.submit_mode = tcl.get_var(submit_mode_var);
  s.storage_path = tcl(storage_path_label, "cget", "-text");
  s.classroom_name_enabled = tcl.get_var(classroom_name_check) == "1";
  s.time_enabled = tcl.get_var(time_check) == "1";
  s.ip_enabled = tcl.get_var(ip_check) == "1";
  s.force_rename = tcl.get_var(force_rename_check) == "1";
  s.size_limit_enabled = tcl.get_var(size_limit_check) == "1";
  s.voice_enabled = tcl.get_var(voice_enabled_var) == "1";
  s.classroom_name = tcl(classroom_name_entry, "get");
  if (s.classroom_name.empty()) s.classroom_name = "J2";
  s.size_limit = tcl(size_limit_entry, "get");
  if (s.size_limit.empty()) s.size_limit = "10";
  // Checked before anything is written: a file that cannot serve would refuse every submission.
  if (auto problem = storage_folder_problem(s.storage_path)) {
    tk::show_warning(tcl, "提示", *problem, homework_settings_window);
    return;
  }
  if (!valid_size_text(s.size_limit)) {
    tk::show_warning(tcl, "提示", "限制大小须为大于0的数字（单位MB）", homework_settings_window);
    return;
  }
  try {
    save_homework_submit_settings(app_.program_folder(), s);
    _reset_voice_dedup();
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("保存设置失败: ") + e.what() + "\n", homework_settings_window);
    return;
  }
  tk::show_info(tcl, "成功", "设置已保存", homework_settings_window);
}

void Homework::on_close() {
  tk::Interp& tcl = app_.interp();
  if (!homework_settings_window.empty()) tcl.try_call({"destroy", homework_settings_window});
  homework_settings_window.clear();
}

}  // namespace homework
