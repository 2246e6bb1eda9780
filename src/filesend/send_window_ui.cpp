// The send-file window: source, transfer type, name positions and options, destination; its
// help picture; and the settings file it is filled from and written back to.
#include <fstream>

#include "filesend/filesend.h"
#include "filesend/send_settings.h"
#include "platform/files.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace filesend {

namespace {

const std::vector<std::string> kArial11 = {"Arial", "11"};
const std::vector<std::string> kArial11Bold = {"Arial", "11", "bold"};
const std::vector<std::string> kArial12 = {"Arial", "12"};
const std::vector<std::string> kArial10 = {"Arial", "10"};

void place(tk::Interp& tcl, const std::string& w, int x, int y, int width = -1, int height = -1) {
  std::vector<tk::Arg> words = {"place", w, "-x", x, "-y", y};
  if (width >= 0) {
    words.insert(words.end(), {"-width", width});
    words.insert(words.end(), {"-height", height});
  }
  tcl.call(words);
}

bool roster_loaded(shell::ComputerLabLayout& app) {
  std::lock_guard<std::mutex> lk(app.roster->mutex);
  return !app.roster->student_info.empty();
}

}  // namespace

FileSend::FileSend(shell::ComputerLabLayout& app)
    : app_(app), guard_(std::make_unique<TransferGuard>(TransferGuard{file_transfer_lock, active_transfers})) {}

FileSend::~FileSend() {
  if (transfer_cancel_event) transfer_cancel_event->set();
  if (broadcast && broadcast->cancel) broadcast->cancel->set();
  join_workers();
  for (auto& c : window_commands_) app_.interp().delete_command(c);
}

std::string FileSend::window_command(std::function<void()> fn) {
  std::string name = app_.interp().callback([fn = std::move(fn)] {
    try {
      fn();
    } catch (const std::exception& e) {
      shell::print(std::string("发送文件窗口操作失败: ") + e.what());
    }
  });
  window_commands_.push_back(name);
  return name;
}

void FileSend::set_send_button(bool enabled) {
  if (app_.send_file_btn.empty()) return;
  app_.interp().try_call({app_.send_file_btn, "configure", "-state", enabled ? "normal" : "disabled"});
}

bool FileSend::send_window_open() { return !send_window.empty() && app_.interp().exists(send_window); }

void FileSend::send_file_window(bool single_mode) {
  auto& tcl = app_.interp();
  if (send_window_open()) {
    tcl.try_call({"wm", "deiconify", send_window});
    tcl.try_call({"raise", send_window});
    tcl.try_call({"focus", "-force", send_window});
    set_send_button(false);
    return;
  }
  if (single_mode) {
    single_send_mode = true;
  } else {
    single_send_mode = false;
    single_send_target_ip.reset();
    single_send_target_computer_id.reset();
  }
  // The commands of an earlier window go with it.
  for (auto& c : window_commands_) tcl.delete_command(c);
  window_commands_.clear();

  const std::string w = tcl.child_path(".", "sendfile");
  send_window = w;
  tcl("toplevel", w);
  tcl("wm", "title", w, "发送文件");

  help_label = w + ".help";
  tcl("label", help_label, "-text", "？", "-font", kArial11Bold, "-fg", "blue", "-cursor", "hand2", "-relief", "solid",
      "-borderwidth", 1);
  place(tcl, help_label, 840, 8, 22, 22);
  tcl.bind(help_label, "<Button-1>", [this](const tk::Event&) {
    show_send_help();
    return std::string();
  });
  set_send_button(false);
  tcl.try_call({"wm", "attributes", w, "-topmost", 0});
  tk::keep_above_main(tcl, w);
  tcl("wm", "protocol", w, "WM_DELETE_WINDOW", window_command([this] { save_send_file_settings(); }));

  // The window's variables are new each time (an unset drops the traces of the last window).
  for (const char* v : {transfer_type, remove_student_id, remove_special_chars}) tcl.try_call({"unset", "-nocomplain", v});
  tcl.set_var(transfer_type, "end_to_end");
  tcl.set_var(remove_student_id, 0);
  tcl.set_var(remove_special_chars, 0);
  const std::string on_type = tcl.command([this](const std::vector<std::string>&) {
    try {
      on_transfer_type_change();
    } catch (const std::exception& e) {
      shell::print(std::string("切换传送方式失败: ") + e.what());
    }
    return std::string();
  });
  window_commands_.push_back(on_type);
  tcl("trace", "add", "variable", transfer_type, std::vector<std::string>{"write"}, on_type);
  const std::string validate = tcl.command([this](const std::vector<std::string>& a) {
    try {
      return std::string(validate_number(a.size() > 0 ? a[0] : "", a.size() > 1 ? a[1] : "") ? "1" : "0");
    } catch (...) {
      return std::string("0");
    }
  });
  window_commands_.push_back(validate);
  const std::vector<std::string> vcmd = {validate, "%P", "%W"};

  const std::string frame = w + ".frame";
  tcl("labelframe", frame, "-text", "传送文件", "-font", kArial12, "-padx", 10, "-pady", 10);
  place(tcl, frame, 20, 20, 410, 350);
  send_tree = w + ".tree";
  tcl("ttk::treeview", send_tree, "-show", "tree");
  place(tcl, send_tree, 450, 28, 410, 340);
  const std::string scroll = w + ".scroll";
  tcl("ttk::scrollbar", scroll, "-orient", "vertical", "-command", std::vector<std::string>{send_tree, "yview"});
  tcl(send_tree, "configure", "-yscrollcommand", std::vector<std::string>{scroll, "set"});
  place(tcl, scroll, 848, 28, 12, 340);

  folder_btn = frame + ".folder";
  tcl("button", folder_btn, "-text", "选择待传送的文件夹", "-font", kArial11, "-command",
      window_command([this] { select_folder(); }));
  place(tcl, folder_btn, 10, 14, 170, 31);
  btn_select_file = frame + ".file";
  tcl("button", btn_select_file, "-text", "选择待传送的文件", "-font", kArial11, "-state", "disabled", "-command",
      window_command([this] { select_file(); }));
  place(tcl, btn_select_file, 190, 14, 170, 31);
  folder_label = frame + ".source";
  tcl("label", folder_label, "-text", "", "-font", kArial11, "-anchor", "w", "-justify", "left", "-wraplength", 380);
  place(tcl, folder_label, 10, 50, 370, 31);
  tcl("radiobutton", frame + ".e2e", "-text", "端对端传送文件", "-font", kArial11, "-variable", transfer_type, "-value",
      "end_to_end");
  place(tcl, frame + ".e2e", 20, 89);
  tcl("radiobutton", frame + ".bc", "-text", "群发文件", "-font", kArial11, "-variable", transfer_type, "-value",
      "broadcast");
  place(tcl, frame + ".bc", 200, 89);

  auto label = [&](const std::string& name, const std::string& text, int x, int y) {
    tcl("label", frame + "." + name, "-text", text, "-font", kArial11);
    place(tcl, frame + "." + name, x, y);
  };
  auto spin = [&](std::string& attr, const std::string& name, int from, int to, int x, int y) {
    attr = frame + "." + name;
    tcl("spinbox", attr, "-from", from, "-to", to, "-increment", 1, "-width", 6, "-font", kArial11);
    tcl(attr, "configure", "-validate", "key", "-validatecommand", vcmd);
    place(tcl, attr, x, y);
  };
  // Three rows: a caption, "from" spin box, "字符", "到", "to" spin box, a closing caption.
  struct SpinRow {
    const char* key;
    const char* caption;
    int y, from_x;
    std::string *from, *to;
    int from_lo, from_hi, to_lo, to_hi;
    const char* closing;
  };
  const SpinRow rows[] = {
      {"sid", "学生机编号从：", 125, 110, &student_id_from, &student_id_to, 0, 100, 0, 100, "字符"},
      {"seat", "学生机座位号从：", 165, 120, &seat_id_from, &seat_id_to, 0, 100, 0, 100, "字符"},
      {"spec", "特殊字符（倒数）从：", 200, 130, &special_char_from, &special_char_to, -100, -1, -30, -1, "字符（-30~-1）"},
  };
  for (const auto& r : rows) {
    const std::string key = r.key;
    label(key, r.caption, 10, r.y);
    spin(*r.from, key + "from", r.from_lo, r.from_hi, r.from_x, r.y);
    label(key + "c1", "字符", r.from_x + 50, r.y + 1);
    label(key + "to_l", "到", r.from_x + 80, r.y + 1);
    spin(*r.to, key + "to", r.to_lo, r.to_hi, r.from_x + 100, r.y);
    label(key + "c2", r.closing, r.from_x + 150, r.y + 1);
  }
  dest_btn = frame + ".dest";
  tcl("button", dest_btn, "-text", "选择发送到学生机的位置", "-font", kArial11, "-command",
      window_command([this] { select_destination(); }));
  place(tcl, dest_btn, 10, 230, 190, 31);
  dest_text = frame + ".desttext";
  tcl("entry", dest_text, "-font", kArial11);
  place(tcl, dest_text, 10, 265, 370, 30);

  tcl("checkbutton", w + ".rmid", "-text", "去除学生机编号", "-font", kArial11, "-variable", remove_student_id);
  place(tcl, w + ".rmid", 100, 380);
  tcl("checkbutton", w + ".rmspec", "-text", "去除特殊字符", "-font", kArial11, "-variable", remove_special_chars);
  place(tcl, w + ".rmspec", 260, 380);
  tcl("label", w + ".hint", "-text", "----->>>别忘了启动学生机客户端", "-font", kArial10);
  place(tcl, w + ".hint", 120, 410);

  tcl(folder_btn, "configure", "-state", roster_loaded(app_) ? "normal" : "disabled");
  btn_send = w + ".send";
  tcl("button", btn_send, "-text", single_send_mode ? "单独发送" : "发送", "-font", kArial11, "-command",
      window_command([this] { send_files(); }));
  place(tcl, btn_send, 395, 410, 110, 31);

  load_send_file_settings();
  // Centred once its widgets stand: the window grows where their texts need it.
  app_._center_child_window(w, 880, 480);
}

namespace {

struct PickerGuard {
  tk::Interp& tcl;
  std::string win;
  std::string topmost;
  PickerGuard(tk::Interp& t, std::string w) : tcl(t), win(std::move(w)) {
    if (win.empty() || !tcl.exists(win)) return;
    tcl.try_call({"wm", "deiconify", win});
    tcl.try_call({"raise", win});
    tcl.try_call({"focus", "-force", win});
    tcl.try_call({"wm", "attributes", win, "-topmost"}, &topmost);
    tcl.try_call({"wm", "attributes", win, "-topmost", 1});
    tcl.try_call({"update", "idletasks"});
  }
  ~PickerGuard() {
    if (win.empty() || !tcl.exists(win)) return;
    auto n = text::parse_int(topmost);
    tcl.try_call({"wm", "attributes", win, "-topmost", n && *n ? 1 : 0});
    tcl.try_call({"wm", "deiconify", win});
    tcl.try_call({"raise", win});
    tcl.try_call({"focus", "-force", win});
  }
};

std::optional<std::string> pick(tk::Interp& tcl, tk::DialogKind kind, const std::string& parent) {
  tk::DialogRequest r;
  r.kind = kind;
  r.parent = tcl.exists(parent) ? parent : "";
  std::optional<std::string> answer;
  {
    PickerGuard g(tcl, r.parent);
    answer = tk::show_dialog(tcl, r);
  }
  if (!answer || answer->empty()) return std::nullopt;
  return answer;
}

}  // namespace

void FileSend::show_source_entries(const std::function<std::vector<std::string>()>& names) {
  auto& tcl = app_.interp();
  if (!tcl.exists(send_tree)) return;
  try {
    tcl.try_call({send_tree, "delete", tcl.call_list({send_tree, "children", ""})});
    for (auto& name : names()) tcl(send_tree, "insert", "", "end", "-text", name);
  } catch (const std::exception&) {
    // the chosen path stays shown
  }
}

void FileSend::select_folder() {
  auto& tcl = app_.interp();
  auto path = pick(tcl, tk::DialogKind::ChooseDir, send_window);
  if (!path) return;
  tcl.try_call({folder_label, "configure", "-text", *path});
  show_source_entries([&] {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(*path)) names.push_back(entry.path().filename().string());
    return names;
  });
}

void FileSend::select_file() {
  auto& tcl = app_.interp();
  auto path = pick(tcl, tk::DialogKind::OpenFile, send_window);
  if (!path) return;
  tcl.try_call({folder_label, "configure", "-text", *path});
  show_source_entries([&] { return std::vector<std::string>{std::filesystem::path(*path).filename().string()}; });
}

void FileSend::select_destination() {
  auto& tcl = app_.interp();
  auto path = pick(tcl, tk::DialogKind::ChooseDir, send_window);
  if (!path) return;
  tcl.try_call({dest_text, "delete", 0, "end"});
  tcl.try_call({dest_text, "insert", 0, *path});
}

bool FileSend::validate_number(const std::string& new_value, const std::string& widget_name) {
  if (new_value.empty()) return true;
  const bool special = widget_name == special_char_from || widget_name == special_char_to;
  if (special && new_value == "-") return true;
  auto v = text::parse_int(new_value);
  if (!v) return false;
  return special ? (*v >= -100 && *v <= -1) : (*v >= 0 && *v <= 100);
}

void FileSend::on_transfer_type_change() {
  auto& tcl = app_.interp();
  if (!send_window_open()) return;
  const bool broadcast_mode = tcl.get_var(transfer_type) == "broadcast";
  for (auto* s : {&student_id_from, &student_id_to, &seat_id_from, &seat_id_to, &special_char_from, &special_char_to})
    tcl.try_call({*s, "configure", "-state", broadcast_mode ? "disabled" : "normal"});
  tcl.try_call({btn_select_file, "configure", "-state", broadcast_mode && roster_loaded(app_) ? "normal" : "disabled"});
  if (broadcast_mode) {
    tcl.set_var(remove_student_id, 0);
    tcl.set_var(remove_special_chars, 0);
  }
  for (auto& child : tcl.call_list({"winfo", "children", send_window})) {
    std::string cls;
    if (tcl.try_call({"winfo", "class", child}, &cls) && cls == "Checkbutton")
      tcl.try_call({child, "configure", "-state", broadcast_mode ? "disabled" : "normal"});
  }
}

void FileSend::show_send_help() {
  help_window = app_.interp().child_path(send_window, "help");
  app_.show_help_picture(help_window, send_window, "发送文件说明", app_.program_folder() / "img" / "fswj.png", help_image,
                         [this] { close_help(); });
}

void FileSend::close_help() {
  auto& tcl = app_.interp();
  tcl.try_call({"destroy", help_window});
  tcl.try_call({"raise", send_window});
  tcl.try_call({"focus", "-force", send_window});
}

void FileSend::load_send_file_settings() {
  auto& tcl = app_.interp();
  try {
    const auto path = send_settings_path(app_.program_folder());
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      std::error_code rec;
      auto data = platform::read_file(path, &rec);
      if (!data) throw std::runtime_error(rec.message());
      if (auto s = parse_send_settings(*data)) {
        const std::pair<std::string*, const std::string*> fields[] = {
            {&student_id_from, &s->student_id_from}, {&student_id_to, &s->student_id_to},
            {&seat_id_from, &s->seat_id_from},       {&seat_id_to, &s->seat_id_to},
            {&special_char_from, &s->special_char_from}, {&special_char_to, &s->special_char_to}};
        for (auto& [widget, value] : fields) {
          tcl(*widget, "delete", 0, "end");
          tcl(*widget, "insert", 0, *value);
        }
        tcl(dest_text, "delete", 0, "end");
        tcl(dest_text, "insert", 0, s->destination_path);
        tcl.set_var(remove_student_id, s->remove_student_id ? 1 : 0);
        tcl.set_var(remove_special_chars, s->remove_special_chars ? 1 : 0);
      }
    }
  } catch (const std::exception& e) {
    shell::print(std::string("加载设置失败: ") + e.what());
  }
  on_transfer_type_change();
}

void FileSend::save_send_file_settings() {
  auto& tcl = app_.interp();
  // The window is closing: what is said about it stands over the main window.
  const std::string owner = ".";
  try {
    SendFileSettings s;
    s.student_id_from = tcl(student_id_from, "get");
    s.student_id_to = tcl(student_id_to, "get");
    s.seat_id_from = tcl(seat_id_from, "get");
    s.seat_id_to = tcl(seat_id_to, "get");
    s.special_char_from = tcl(special_char_from, "get");
    s.special_char_to = tcl(special_char_to, "get");
    s.destination_path = tcl(dest_text, "get");
    s.remove_student_id = text::parse_int(tcl.get_var(remove_student_id)).value_or(0) != 0;
    s.remove_special_chars = text::parse_int(tcl.get_var(remove_special_chars)).value_or(0) != 0;
    const auto path = send_settings_path(app_.program_folder());
    std::filesystem::create_directories(path.parent_path());
    std::error_code ec;
    if (!platform::write_file_atomic(path, send_settings_text(s), &ec)) throw std::runtime_error(ec.message());
    // Said once the file holds the settings.
    tk::show_info(tcl, "提示", "设置已保存", owner);
  } catch (const std::exception& e) {
    shell::print(std::string("保存设置失败: ") + e.what());
    tk::show_error(tcl, "错误", std::string("保存设置失败: ") + e.what(), owner);
  }
  if (send_window_open()) tcl.try_call({"destroy", send_window});
  send_window.clear();
  single_send_mode = false;
  single_send_target_ip.reset();
  single_send_target_computer_id.reset();
  set_send_button(true);
}

}  // namespace filesend
