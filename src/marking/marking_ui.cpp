// The marking window: its widgets, its modal life, the source switch of tab 2, and the
// settings files it loads when it opens and saves when it closes.
#include <filesystem>
#include <stdexcept>

#include "marking/mark_settings.h"
#include "marking/marking.h"
#include "platform/files.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/print.h"
#include "shell/window_place.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace marking {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kFont = {"Arial", "10"};
const std::vector<std::string> kLogicValues = {">", "=", "<"};

tk::Arg words(std::initializer_list<std::string> w) { return std::vector<std::string>(w); }

// Absolute placement inside a tab.
void place(tk::Interp& tcl, const std::string& w, int x, int y, int width, int height) {
  tcl("place", w, "-x", x, "-y", y, "-width", width, "-height", height);
}

}  // namespace

Marking::Marking(shell::ComputerLabLayout& app) : app_(app) {}

// The window goes first, while the commands its widgets call still exist. Destroying it this way
// does not run the close handler, so no settings are saved here. The variables exist only once the
// window has been built, hence -nocomplain.
Marking::~Marking() {
  tk::Interp& tcl = app_.interp();
  if (!mark_window.empty()) tcl.try_call({"destroy", mark_window});
  for (const auto& [key, name] : commands_) tcl.delete_command(name);
  tcl.try_call({"unset", "-nocomplain", mark_var, missing_homework_var});
}

// The key alone identifies a command: on a second call `fn` is dropped and the first callback's
// name returned. Reopening the window therefore reuses its commands, and a callback must capture
// nothing that belongs to one opening of the window. Two actions under one key would both run the
// first.
std::string Marking::command(const std::string& key, std::function<void()> fn) {
  auto it = commands_.find(key);
  if (it != commands_.end()) return it->second;
  std::string name = app_.interp().callback(std::move(fn));
  commands_.emplace(key, name);
  return name;
}

std::string Marking::validation_command(const std::string& key) {
  auto it = commands_.find(key);
  if (it != commands_.end()) return it->second;
  // args[0] is the text as it would stand after the edit. Tk wants a boolean back and turns
  // validation off for the entry on anything else. The keys share commands_ with command(), so
  // they must differ from the keys used there.
  std::string name = app_.interp().command([](const std::vector<std::string>& args) {
    return std::string(!args.empty() && validate_char_input(args[0]) ? "1" : "0");
  });
  commands_.emplace(key, name);
  return name;
}

// A roster object without students counts as not loaded, which keeps the load buttons disabled.
bool Marking::roster_loaded() const { return app_.roster && !app_.roster->student_info.empty(); }

fs::path Marking::config_folder() const { return app_.program_folder() / "config"; }

std::string Marking::entry_text(const std::string& entry) { return app_.interp()(entry, "get"); }

void Marking::set_entry_text(const std::string& entry, const std::string& value) {
  tk::Interp& tcl = app_.interp();
  // Clearing comes first so that a validated entry checks the new value alone and not joined to
  // the old text. Tk validates these edits like typed ones: the empty text passes, but a stored
  // "5" for a grade position is refused and leaves the entry empty.
  tcl(entry, "delete", 0, "end");
  tcl(entry, "insert", 0, value);
}

void Marking::set_logic(const std::string& combo, const std::string& value) {
  // An operator that is not in the list leaves the current choice standing.
  for (std::size_t i = 0; i < kLogicValues.size(); ++i)
    if (kLogicValues[i] == value) app_.interp()(combo, "current", static_cast<int>(i));
}

// ---- opening and closing ----

void Marking::mark_student_window() {
  tk::Interp& tcl = app_.interp();
  // The path alone is not enough, since the window may have been destroyed without the close
  // handler clearing it; then a new one is built.
  if (!mark_window.empty() && tcl.exists(mark_window)) {
    std::string state;
    // A minimised window has to be restored first, as raising it would not bring it back on
    // screen.
    if (tcl.try_call({"wm", "state", mark_window}, &state) && state == "iconic")
      tcl.try_call({"wm", "deiconify", mark_window});
    tcl.try_call({"raise", mark_window});
    tcl.try_call({"focus", "-force", mark_window});
    tcl.try_call({app_.mark_student_btn, "configure", "-state", "disabled"});
    return;
  }
  try {
    build_window();
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("创建标记学生窗口失败: ") + e.what());
  }
}

void Marking::build_window() {
  tk::Interp& tcl = app_.interp();
  const std::string w = ".mark_window";
  tcl("toplevel", w);
  // Recorded as soon as the window exists, so that the destructor and the close handler can find
  // it even if a later step of the building throws.
  mark_window = w;
  tcl("wm", "title", w, "标记学生");
  tcl("wm", "geometry", w, "1020x841");
  tcl("wm", "resizable", w, 0, 0);
  // The toolbar button stays disabled while the window is open; on_mark_window_close enables it
  // again.
  tcl.try_call({app_.mark_student_btn, "configure", "-state", "disabled"});
  tk::grab_when_viewable(tcl, w, 250);
  tcl("wm", "transient", w, ".");
  // Without this handler Tk would simply destroy the window when its close box is used, losing the
  // settings and leaving the toolbar button disabled.
  tcl("wm", "protocol", w, "WM_DELETE_WINDOW", command("close", [this] { on_mark_window_close(); }));

  const std::string nb = w + ".notebook";
  tcl("ttk::notebook", nb);
  tcl("place", nb, "-x", 20, "-y", 20, "-width", 981, "-height", 801);
  const std::string tab1 = nb + ".tab1", tab2 = nb + ".tab2";
  tcl("ttk::frame", tab1);
  tcl(nb, "add", tab1, "-text", "标记上节课未到课学生");
  build_tab1(tab1);
  tcl("ttk::frame", tab2);
  tcl(nb, "add", tab2, "-text", "标记上节课作业未达标学生");
  tcl(nb, "select", tab2);
  build_tab2(tab2);
  // Both tabs have to be built by now, because loading writes straight into the entries and boxes
  // of tab 2 and replaces the defaults set there.
  load_mark_settings();
  // The listing owns the scroll bar at first, to match the "dir" choice that build_tab2 sets;
  // on_radio_change hands it over later.
  tcl(scrollbar, "configure", "-command", words({directory_list, "yview"}));

  mark_unqualified_btn = tab2 + ".mark";
  tcl("button", mark_unqualified_btn, "-text", "标记未达标学生", "-font", kFont, "-command",
      command("mark_unqualified", [this] { on_mark_button_click(); }));
  place(tcl, mark_unqualified_btn, 420, 720, 111, 41);

  // Centred on the screen at the size the window really got, grown to hold its texts, and kept
  // on the screen (a screen too small for it scrolls its body).
  tcl("update", "idletasks");
  const tk::Extent size = tk::fit_placed(tcl, w, tk::widget_size(tcl, "width", w, 1020),
                                         tk::widget_size(tcl, "height", w, 841));
  const int sw = std::stoi(tcl("winfo", "screenwidth", w)), sh = std::stoi(tcl("winfo", "screenheight", w));
  // The corner is half the screen less half the window. At 1020 by 841 on a 1920 by 1080 screen
  // that is 960 - 510 = 450 across and 540 - 420 = 120 down.
  shell::place_on_screen(tcl, w,
                         {size.width, size.height, text::floordiv(sw, 2) - text::floordiv(size.width, 2),
                          text::floordiv(sh, 2) - text::floordiv(size.height, 2)});
}

// Whether the import button is enabled is decided once, from the roster as it stands when the
// window is built.
void Marking::build_tab1(const std::string& tab1) {
  tk::Interp& tcl = app_.interp();
  const std::string import = tab1 + ".import";
  tcl("button", import, "-text", "导入上节课的学生签到信息.xlsx文件", "-font", kFont, "-state",
      roster_loaded() ? "normal" : "disabled", "-command",
      command("import_attendance", [this] { import_last_class_attendance(); }));
  place(tcl, import, 10, 10, 261, 31);

  file_path_label = tab1 + ".path";
  tcl("label", file_path_label, "-text", "", "-font", kFont);
  place(tcl, file_path_label, 10, 50, 411, 31);
  // The roster writer shows the roster's path here too when it saves.
  app_.roster->file_path_label = file_path_label;

  const std::string table_frame = tab1 + ".table";
  tcl("frame", table_frame);
  place(tcl, table_frame, 20, 90, 941, 611);
  attendance_tree = table_frame + ".tree";
  const std::string scrollbar_y = table_frame + ".vsb";
  // The scroll bar named here is created just below. That order works because Tk only stores the
  // command now and runs it when the view changes.
  tcl("ttk::treeview", attendance_tree, "-yscrollcommand", words({scrollbar_y, "set"}));
  tcl("pack", attendance_tree, "-side", "left", "-fill", "both", "-expand", 1);
  tcl("ttk::scrollbar", scrollbar_y, "-orient", "vertical", "-command", words({attendance_tree, "yview"}));
  tcl("pack", scrollbar_y, "-side", "right", "-fill", "y");

  const std::string mark = tab1 + ".mark";
  tcl("button", mark, "-text", "标记未到课学生", "-font", kFont, "-command",
      command("mark_absent", [this] { mark_absent_students(); }));
  place(tcl, mark, 430, 720, 111, 41);
}

void Marking::build_tab2(const std::string& tab2) {
  tk::Interp& tcl = app_.interp();
  // Set before the radio buttons and before update_button_state, which reads it to choose the
  // enabled load button. Each opening of the window starts from "dir", as the choice is not among
  // the saved settings.
  tcl.set_var(mark_var, "dir");
  const std::string radio_cmd = command("radio", [this] { enhanced_update_button_state(); });
  tcl("radiobutton", tab2 + ".by_dir", "-text", "选择作业文件目录方式获取", "-variable", mark_var, "-value", "dir",
      "-font", kFont, "-command", radio_cmd);
  place(tcl, tab2 + ".by_dir", 30, 30, 171, 31);
  tcl("radiobutton", tab2 + ".by_file", "-text", "选择作业登记文件方式获取", "-variable", mark_var, "-value", "file",
      "-font", kFont, "-command", radio_cmd);
  place(tcl, tab2 + ".by_file", 520, 30, 171, 31);

  select_dir_button = tab2 + ".select_dir";
  tcl("button", select_dir_button, "-text", "选择上节课学生作业目录", "-font", kFont, "-command",
      command("select_dir", [this] { select_directory(); }));
  place(tcl, select_dir_button, 30, 70, 191, 31);
  select_file_button = tab2 + ".select_file";
  tcl("button", select_file_button, "-text", "选择上节课学生成绩登记文件（支持.xls,.xlsx）", "-font", kFont, "-command",
      command("select_file", [this] { select_attendance_file(); }));
  place(tcl, select_file_button, 520, 70, 320, 31);
  // Needs both load buttons to exist, so it cannot move above them.
  update_button_state();

  selected_dir_label = tab2 + ".dir_label";
  tcl("label", selected_dir_label, "-text", "未选择目录", "-fg", "blue", "-anchor", "w", "-font", kFont);
  place(tcl, selected_dir_label, 30, 102, 431, 31);
  selected_file_label = tab2 + ".file_label";
  tcl("label", selected_file_label, "-text", "未选择文件", "-fg", "blue", "-anchor", "w", "-font", kFont);
  place(tcl, selected_file_label, 520, 102, 431, 31);

  // On by default. load_mark_settings overrides it if the left file has its section; both check
  // boxes use this one variable and so always agree.
  tcl.set_var(missing_homework_var, 1);
  int n = 0;
  // The counter gives every label its own widget path (.l1, .l2 and so on), since Tk refuses to
  // create the same path twice.
  auto label = [&](const std::string& text, int x, int y, int width, int height) {
    const std::string l = tab2 + ".l" + std::to_string(++n);
    tcl("label", l, "-text", text, "-font", kFont);
    place(tcl, l, x, y, width, height);
  };
  // Stores the path in the member passed as `attr`, through which the later methods reach the
  // widget. With a validation command, Tk replaces %P by the text the edit would produce.
  auto entry = [&](std::string& attr, const std::string& name, int x, int y, const std::string& validate) {
    attr = tab2 + "." + name;
    if (validate.empty())
      tcl("entry", attr, "-font", kFont);
    else
      tcl("entry", attr, "-font", kFont, "-validate", "key", "-validatecommand", words({validate, "%P"}));
    place(tcl, attr, x, y, 51, 31);
  };
  auto combo = [&](std::string& attr, const std::string& name, int x) {
    attr = tab2 + "." + name;
    tcl("ttk::combobox", attr, "-width", 3, "-values", kLogicValues, "-font", kFont);
    // Index 1 of kLogicValues is "=", the operator used until settings are loaded. The box is not
    // read-only, so another text can be typed; should_mark marks nothing for an operator it does
    // not know.
    tcl(attr, "current", 1);
    place(tcl, attr, x, 220, 41, 22);
  };
  auto missing_check = [&](std::string& attr, const std::string& name, int x) {
    attr = tab2 + "." + name;
    tcl("checkbutton", attr, "-text", "缺交作业", "-variable", missing_homework_var, "-font", kFont);
    place(tcl, attr, x, 220, 91, 22);
  };

  // Folder mode.
  label("学生成绩（倒数）从：", 30, 139, 131, 16);
  entry(char_from_entry, "char_from", 160, 129, validation_command("validate_char_from"));
  label("字符到", 220, 139, 41, 16);
  entry(char_to_entry, "char_to", 260, 129, validation_command("validate_char_to"));
  label("字符(填入-1~-30以内的数字)", 320, 139, 160, 16);
  label("截取学生机座位号从：", 30, 183, 131, 16);
  entry(seat_from_entry, "seat_from", 160, 173, "");
  label("字符到", 220, 183, 41, 16);
  entry(seat_to_entry, "seat_to", 260, 173, "");
  label("字符", 320, 183, 41, 16);
  label("标记逻辑：", 32, 223, 61, 16);
  combo(left_mark_logic_combo, "left_logic", 92);
  entry(left_mark_text_entry, "left_text", 142, 216, "");
  missing_check(left_missing_homework_check, "left_missing", 204);

  // Workbook mode.
  label("学生成绩在这里获取：", 520, 133, 131, 16);
  sheet_entry = tab2 + ".sheet";
  tcl("entry", sheet_entry, "-font", kFont);
  place(tcl, sheet_entry, 650, 127, 101, 31);
  label("工作表的第", 755, 134, 81, 16);
  entry(column_entry, "column", 835, 129, "");
  label("列", 895, 135, 21, 16);
  label("学生姓名在", 487, 178, 131, 16);
  entry(right_seat_from_entry, "name_column", 587, 170, "");
  label("列", 635, 178, 41, 16);
  label("标记逻辑：", 520, 223, 61, 16);
  combo(right_mark_logic_combo, "right_logic", 580);
  entry(right_mark_text_entry, "right_text", 630, 216, "");
  missing_check(right_missing_homework_check, "right_missing", 692);

  // The list area: the folder listing, or the workbook's sheet selector and table.
  const std::string list_frame = tab2 + ".list";
  tcl("frame", list_frame);
  place(tcl, list_frame, 20, 258, 935, 451);
  // One vertical scroll bar serves both the listing and the table. Each reports its view to it,
  // but its own -command can drive just one of them at a time, so it is set outside this method.
  scrollbar = list_frame + ".vsb";
  tcl("ttk::scrollbar", scrollbar, "-orient", "vertical");
  tcl("pack", scrollbar, "-side", "right", "-fill", "y");
  directory_list = list_frame + ".listing";
  tcl("listbox", directory_list, "-font", kFont, "-yscrollcommand", words({scrollbar, "set"}));
  tcl("pack", directory_list, "-fill", "both", "-expand", 1);
  tree_container = list_frame + ".sheets";
  tcl("frame", tree_container);
  tcl("pack", tree_container, "-fill", "both", "-expand", 1);
  sheet_selector = tree_container + ".selector";
  tcl("ttk::combobox", sheet_selector, "-state", "readonly", "-font", kFont);
  tcl("pack", sheet_selector, "-side", "top", "-anchor", "w", "-padx", 5, "-pady", 5);
  // The selector starts hidden. Tk keeps no packing options for a forgotten widget, so they must
  // be given again when it is shown; the same holds for the table below.
  tcl("pack", "forget", sheet_selector);
  tcl("bind", sheet_selector, "<<ComboboxSelected>>", command("sheet_change", [this] { on_sheet_change(); }));
  attendance_file_tree = tree_container + ".table";
  const std::string scrollbar_x = tree_container + ".hsb";
  tcl("ttk::treeview", attendance_file_tree, "-yscrollcommand", words({scrollbar, "set"}), "-xscrollcommand",
      words({scrollbar_x, "set"}));
  tcl("pack", attendance_file_tree, "-fill", "both", "-expand", 1);
  tcl("pack", "forget", attendance_file_tree);
  tcl("ttk::scrollbar", scrollbar_x, "-orient", "horizontal", "-command", words({attendance_file_tree, "xview"}));
  tcl("pack", scrollbar_x, "-side", "bottom", "-fill", "x");
}

void Marking::on_mark_window_close() {
  tk::Interp& tcl = app_.interp();
  // Saving comes before the destruction because the values are read out of the widgets. It catches
  // its own standard exceptions, so a failed save does not keep the window open.
  save_mark_settings();
  try {
    // A failure here is swallowed so that the steps after it still run; otherwise the toolbar
    // button could stay disabled.
    if (!mark_window.empty() && tcl.exists(mark_window)) tcl("destroy", mark_window);
  } catch (...) {
  }
  mark_window.clear();
  // The roster must not go on writing its path into a destroyed label. The link is cut only if it
  // still points to this window's label, leaving one set by someone else alone.
  if (app_.roster && app_.roster->file_path_label == file_path_label) app_.roster->file_path_label.clear();
  tcl.try_call({app_.mark_student_btn, "configure", "-state", "normal"});
}

// ---- tab 2's source switch ----

void Marking::update_button_state() {
  tk::Interp& tcl = app_.interp();
  const bool loaded = roster_loaded();
  const std::string mode = tcl.get_var(mark_var);
  // At most one of the two load buttons is enabled, the one of the chosen source, and neither
  // without a loaded roster.
  tcl(select_dir_button, "configure", "-state", loaded && mode == "dir" ? "normal" : "disabled");
  tcl(select_file_button, "configure", "-state", loaded && mode == "file" ? "normal" : "disabled");
}

// Swaps the widget shown in the list area without clearing either, so what was loaded for one
// source is still there after switching back. A value other than "dir" or "file" changes nothing.
void Marking::on_radio_change() {
  tk::Interp& tcl = app_.interp();
  const std::string mode = tcl.get_var(mark_var);
  if (mode == "dir") {
    tcl("pack", "forget", attendance_file_tree);
    tcl("pack", directory_list, "-fill", "both", "-expand", 1);
    // The shared scroll bar has to follow the visible widget; left as it was, dragging it would
    // move the hidden table.
    tcl(scrollbar, "configure", "-command", words({directory_list, "yview"}));
    tcl("raise", directory_list);
  } else if (mode == "file") {
    tcl("pack", "forget", directory_list);
    tcl("pack", tree_container, "-fill", "both", "-expand", 1);
    tcl("pack", attendance_file_tree, "-fill", "both", "-expand", 1);
    tcl(scrollbar, "configure", "-command", words({attendance_file_tree, "yview"}));
    tcl("raise", attendance_file_tree);
  }
}

// Runs on each click of a radio button, after Tk has stored the new choice in mark_var, which both
// calls read.
void Marking::enhanced_update_button_state() {
  update_button_state();
  on_radio_change();
}

void Marking::on_mark_button_click() { mark_unqualified_students(); }

// ---- settings files ----

void Marking::load_mark_settings() {
  tk::Interp& tcl = app_.interp();
  try {
    const fs::path config = config_folder();
    // With no config folder there is nothing to load: it is created and the defaults from
    // build_tab2 stand.
    if (!fs::is_directory(config)) {
      fs::create_directories(config);
      return;
    }
    auto read = [&](const char* file, const char* section, const std::vector<std::string>& keys) {
      std::optional<SettingValues> values;
      const fs::path path = config / file;
      // An absent file is normal and gives nothing, while one that exists but cannot be read
      // throws. The throw ends the whole load, so trouble with the left file also leaves the right
      // one unread.
      if (!fs::exists(path)) return values;
      std::error_code ec;
      auto bytes = platform::read_file(path, &ec);
      if (!bytes) throw fs::filesystem_error("无法读取设置文件", path, ec);
      return read_settings_section(*bytes, section, keys);
    };
    auto fill = [&](const SettingValues& values, const std::vector<std::pair<std::string, const std::string*>>& fields) {
      for (const auto& [key, widget] : fields) {
        auto v = value_of(values, key);
        // A key missing from the file leaves its widget as it was built, so an incomplete file is
        // accepted.
        if (!v) continue;
        if (key == "logic")
          set_logic(*widget, *v);
        else
          set_entry_text(*widget, *v);
      }
    };
    if (auto left = read(kLeftSettingsFile, kLeftSection, left_settings_keys())) {
      // Each key is paired with the address of the member holding the widget's path. The key
      // "logic" is set apart in `fill` because it selects in a combo box, while the other keys
      // replace an entry's text.
      fill(*left, {{"char_from", &char_from_entry},
                   {"char_to", &char_to_entry},
                   {"logic", &left_mark_logic_combo},
                   {"text", &left_mark_text_entry},
                   {"seat_from", &seat_from_entry},
                   {"seat_to", &seat_to_entry}});
      // A section without this key turns the switch on, as missing_homework_on takes an absent
      // value for yes.
      tcl.set_var(missing_homework_var, missing_homework_on(value_of(*left, "missing_homework")) ? 1 : 0);
    }
    if (auto right = read(kRightSettingsFile, kRightSection, right_settings_keys())) {
      fill(*right, {{"char_start", &sheet_entry},
                    {"char_end", &column_entry},
                    {"logic", &right_mark_logic_combo},
                    {"text", &right_mark_text_entry},
                    {"seat_from", &right_seat_from_entry}});
    }
  } catch (const std::exception& e) {
    // Reported on the console only: the window still opens, with whatever was filled in before the
    // failure.
    shell::print(std::string("加载标记设置失败: ") + e.what());
  }
}

void Marking::save_mark_settings() {
  tk::Interp& tcl = app_.interp();
  try {
    const fs::path config = config_folder();
    // Does nothing when the folder is already there, and makes it again if it was removed while
    // the window was open.
    fs::create_directories(config);
    auto trimmed = [&](const std::string& entry) { return text::strip(entry_text(entry)); };
    auto write = [&](const char* file, const char* section, const SettingValues& values) {
      std::error_code ec;
      // A failed write throws, so if the left file cannot be written the right one is not
      // attempted and keeps its earlier content.
      if (!platform::write_file_atomic(config / file, settings_file_text(section, values), &ec))
        throw fs::filesystem_error("无法写入设置文件", config / file, ec);
    };
    const std::string missing = tcl.get_var(missing_homework_var);
    // The pairs are written in the order given here, which is that of left_settings_keys. A key
    // renamed in one place only would be saved but no longer found on loading.
    write(kLeftSettingsFile, kLeftSection,
          {{"char_from", trimmed(char_from_entry)},
           {"char_to", trimmed(char_to_entry)},
           {"logic", tcl(left_mark_logic_combo, "get")},
           {"text", trimmed(left_mark_text_entry)},
           {"seat_from", trimmed(seat_from_entry)},
           {"seat_to", trimmed(seat_to_entry)},
           {"missing_homework", missing == "1" || text::lower(missing) == "true" ? "1" : "0"}});
    // The keys here follow the file's naming, not the widgets': the sheet name goes under
    // "char_start" and the name column under "seat_from". They have to match the pairs in
    // load_mark_settings.
    write(kRightSettingsFile, kRightSection,
          {{"char_start", trimmed(sheet_entry)},
           {"char_end", trimmed(column_entry)},
           {"logic", tcl(right_mark_logic_combo, "get")},
           {"text", trimmed(right_mark_text_entry)},
           {"seat_from", trimmed(right_seat_from_entry)}});
  } catch (const std::exception& e) {
    shell::print(std::string("保存标记设置失败: ") + e.what());
  }
}

}  // namespace marking
