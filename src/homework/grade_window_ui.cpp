// The grade registration window "成绩登记": a homework folder on the left, a sheet of the grade
// workbook on the right, the grade positions and the two columns below; "写入" writes the
// grades cut from the file names into the workbook (grades.h).
#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "homework/homework.h"
#include "homework/leftovers.h"
#include "homework/sender_index.h"
#include "sheets/cell.h"
#include "sheets/workbook.h"
#include "shell/app.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/fit.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace homework {

namespace fs = std::filesystem;

namespace {

const std::vector<std::string> kFont = {"Arial", "10"};

tk::Arg words(std::initializer_list<std::string> w) { return std::vector<std::string>(w); }

void place(tk::Interp& tcl, const std::string& w, int x, int y, int width, int height) {
  tcl("place", w, "-x", x, "-y", y, "-width", width, "-height", height);
}

// One or two ASCII letters, or nothing yet.
bool column_letters(const std::string& s) {
  if (s.empty()) return true;
  return s.size() <= 2 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); });
}

// A sheet as the view shows it: the first row heads the columns, the rows below it are data.
struct SheetView {
  std::size_t columns = 0;
  std::vector<std::vector<std::string>> rows;  // sheet rows 2 ... last used
};

SheetView view_of(const sheets::Sheet& sheet) {
  SheetView v;
  const std::uint32_t last = sheet.last_used_row();
  for (const auto& r : sheet.rows) {
    if (r.number > last) continue;
    std::size_t used = r.cells.size();
    while (used > 0 && r.cells[used - 1].is_blank()) --used;
    v.columns = std::max(v.columns, used);
  }
  if (last >= 2) v.rows.resize(last - 1);
  for (const auto& r : sheet.rows) {
    if (r.number < 2 || r.number > last) continue;
    auto& out = v.rows[r.number - 2];
    for (const auto& c : r.cells) out.push_back(c.to_text());
  }
  for (auto& r : v.rows) r.resize(v.columns);
  return v;
}

// Shows a sheet in the tree: a lettered column per used column, a numbered line per data row.
// The view comes from `read`; a failure of either is told in a box.
void show_sheet_view(tk::Interp& tcl, const std::string& tree, const std::function<SheetView()>& read) {
  try {
    const SheetView v = read();
    tcl(tree, "delete", tcl.call_list({tree, "children", ""}));
    std::vector<std::string> columns;
    for (std::size_t i = 0; i < v.columns; ++i) columns.push_back(sheets::column_letters(static_cast<std::uint32_t>(i + 1)));
    tcl(tree, "configure", "-columns", columns);
    tcl(tree, "heading", "#0", "-text", "序号", "-anchor", "w");
    tcl(tree, "column", "#0", "-width", 50, "-anchor", "w");
    for (const auto& c : columns) {
      tcl(tree, "heading", c, "-text", c, "-anchor", "w");
      tcl(tree, "column", c, "-width", 80, "-anchor", "w");
    }
    for (std::size_t i = 0; i < v.rows.size(); ++i)
      tcl(tree, "insert", "", "end", "-text", std::to_string(i + 1), "-values", v.rows[i]);
    tk::fit_columns(tcl, tree, 80);
  } catch (const std::exception& e) {
    std::string window;
    tcl.try_call({"winfo", "toplevel", tree}, &window);
    tk::show_error(tcl, "错误", std::string("显示Excel内容失败: ") + e.what(), window);
  }
}

}  // namespace

void Homework::show_grade_registration_window() {
  tk::Interp& tcl = app_.interp();
  if (!grade_registration_window.empty() && tcl.exists(grade_registration_window)) {
    tcl.try_call({"raise", grade_registration_window});
    tcl.try_call({"focus", "-force", grade_registration_window});
    return;
  }
  build_grade_window();
}

void Homework::build_grade_window() {
  tk::Interp& tcl = app_.interp();
  const std::string w = ".grade_registration";
  tcl.try_call({"destroy", w});
  tcl("toplevel", w);
  grade_registration_window = w;
  tcl("wm", "title", w, "成绩登记");
  tk::keep_above_main(tcl, w);
  tcl("wm", "resizable", w, 0, 0);

  help_label = w + ".help";
  tcl("label", help_label, "-text", "？", "-font", words({"Arial", "12", "bold"}), "-fg", "blue", "-cursor", "hand2",
      "-relief", "solid", "-borderwidth", 1, "-width", 2, "-height", 1);
  place(tcl, help_label, 1005, 10, 24, 24);
  tcl.bind(help_label, "<Button-1>", [this](const tk::Event&) {
    show_grade_help();
    return std::string();
  });
  app_.set_window_icon(w);

  btn_select_excel = w + ".select_excel";
  tcl("button", btn_select_excel, "-text", "选择作业登记Excel表", "-width", 18, "-font", kFont, "-command",
      tcl.callback([this] { select_excel_file(); }));
  place(tcl, btn_select_excel, 360, 20, 141, 31);
  label_left = w + ".label_left";
  tcl("label", label_left, "-text", "", "-fg", "blue", "-anchor", "w", "-font", kFont);
  place(tcl, label_left, 40, 70, 256, 16);

  auto tree_frame = [&](const std::string& name, const std::string& show, int x, int width) {
    const std::string frame = w + "." + name + "_frame";
    tcl("frame", frame);
    place(tcl, frame, x, 100, width, 391);
    const std::string tree = frame + ".tree", vs = frame + ".vs", hs = frame + ".hs";
    tcl("ttk::treeview", tree, "-show", show, "-yscrollcommand", words({vs, "set"}), "-xscrollcommand", words({hs, "set"}));
    tcl("ttk::scrollbar", vs, "-orient", "vertical", "-command", words({tree, "yview"}));
    tcl("ttk::scrollbar", hs, "-orient", "horizontal", "-command", words({tree, "xview"}));
    tcl("grid", tree, "-row", 0, "-column", 0, "-sticky", "nsew");
    tcl("grid", vs, "-row", 0, "-column", 1, "-sticky", "ns");
    tcl("grid", hs, "-row", 1, "-column", 0, "-sticky", "ew");
    tcl("grid", "rowconfigure", frame, 0, "-weight", 1);
    tcl("grid", "columnconfigure", frame, 0, "-weight", 1);
    return tree;
  };
  left_tree = tree_frame("left", "tree", 40, 256);
  btn_select_dir = w + ".select_dir";
  tcl("button", btn_select_dir, "-text", "选择作业文件目录", "-width", 15, "-font", kFont, "-command",
      tcl.callback([this] { select_homework_directory(); }));
  place(tcl, btn_select_dir, 40, 20, 141, 31);
  label_right = w + ".label_right";
  tcl("label", label_right, "-text", "", "-anchor", "w", "-font", kFont);
  place(tcl, label_right, 360, 70, 651, 16);
  right_tree = tree_frame("right", "tree headings", 360, 651);

  tcl.set_var(combo_var, "");
  combo = w + ".combo";
  tcl("ttk::combobox", combo, "-textvariable", combo_var, "-width", 20, "-font", kFont);
  place(tcl, combo, 360, 500, 150, 22);

  auto label = [&](const std::string& name, const std::string& text, int x, int y, int width, int height) {
    tcl("label", w + "." + name, "-text", text, "-font", kFont);
    place(tcl, w + "." + name, x, y, width, height);
  };
  auto entry = [&](const std::string& name, int x, int y, int width, int height) {
    const std::string e = w + "." + name;
    tcl("entry", e, "-font", kFont);
    place(tcl, e, x, y, width, height);
    return e;
  };
  label("arrow", "----》》》", 294, 290, 61, 16);
  label("cut_from", "成绩截取从第", 40, 550, 81, 16);
  entry_from = entry("entry_from", 125, 540, 41, 31);
  label("to", "字符到", 170, 550, 41, 16);
  entry_to = entry("entry_to", 215, 540, 41, 31);
  label("char", "字符", 255, 550, 41, 16);
  label("arrow2", "----》》》写入到", 290, 550, 121, 16);
  label("write", "写入", 300, 270, 41, 16);
  label("student_name", "学生姓名在：", 520, 500, 80, 22);
  entry_student_name_col = entry("entry_student_name_col", 600, 490, 50, 31);
  label("student_name_col", "列", 660, 500, 20, 22);
  label("excel_col", "Excel表第", 400, 550, 61, 16);
  entry_col = entry("entry_col", 465, 540, 41, 31);
  label("col", "列", 510, 550, 20, 16);
  btn_write = w + ".write_btn";
  tcl("button", btn_write, "-text", "写入", "-width", 10, "-font", kFont, "-command",
      tcl.callback([this] { on_write(); }));
  place(tcl, btn_write, 470, 590, 121, 31);
  set_entry(entry_from, "-1", "gray");
  set_entry(entry_to, "-3", "gray");

  tcl.bind(combo, "<<ComboboxSelected>>", [this](const tk::Event&) {
    on_sheet_change();
    return std::string();
  });
  for (const std::string& e : {entry_from, entry_to}) {
    tcl.bind(e, "<KeyRelease>", [this, e](const tk::Event&) {
      validate_entry_value(e);
      return std::string();
    });
    tcl.bind(e, "<FocusIn>", [this, e](const tk::Event&) {
      on_focus_in(e);
      return std::string();
    });
    tcl.bind(e, "<FocusOut>", [this, e](const tk::Event&) {
      on_focus_out(e);
      return std::string();
    });
  }
  const std::string validator = tcl.command([this](const std::vector<std::string>& args) {
    return std::string(!args.empty() && validate_column_char(args[0]) ? "1" : "0");
  });
  for (const std::string& e : {entry_student_name_col, entry_col}) {
    tcl(e, "configure", "-validate", "key", "-validatecommand", words({validator, "%P"}));
    tcl.bind(e, "<FocusOut>", [this, e](const tk::Event&) {
      on_column_focus_out(e);
      return std::string();
    });
  }
  tcl("wm", "protocol", w, "WM_DELETE_WINDOW", tcl.callback([this] { on_grade_window_close(); }));
  // Centred once its widgets stand: the window grows where their texts need it.
  app_._center_window_on_screen(w, 1049, 659);
}

// ---- the fields ----

void Homework::show_error_message(const std::string& message) {
  tk::Interp& tcl = app_.interp();
  const std::string owner = grade_registration_window;
  tcl.after(10, [&tcl, message, owner] { tk::show_error(tcl, "错误", message, owner); });
}

void Homework::validate_entry_value(const std::string& entry_widget) {
  tk::Interp& tcl = app_.interp();
  const std::string value = tcl(entry_widget, "get");
  if (value.empty() || value == "-") return;
  auto n = text::parse_int(value);
  if (!n) return show_error_message("请输入有效的整数");
  if (*n >= -30 && *n <= -1) {
    tcl(entry_widget, "configure", "-fg", "black");
    return;
  }
  show_error_message("请输入-1到-30之间的整数");
}

void Homework::on_focus_in(const std::string& entry_widget) {
  tk::Interp& tcl = app_.interp();
  const std::string value = tcl(entry_widget, "get");
  if ((value == "-1" || value == "-3") && tcl(entry_widget, "cget", "-fg") == "gray") set_entry(entry_widget, "", "black");
}

void Homework::on_focus_out(const std::string& entry_widget) {
  tk::Interp& tcl = app_.interp();
  if (!tcl(entry_widget, "get").empty()) return;
  set_entry(entry_widget, entry_widget == entry_from ? "-1" : "-3", "gray");
}

bool Homework::validate_column_char(const std::string& new_value) { return column_letters(new_value); }

void Homework::on_column_focus_out(const std::string& entry_widget) {
  tk::Interp& tcl = app_.interp();
  const std::string value = tcl(entry_widget, "get");
  if (!column_letters(value)) tk::show_error(tcl, "错误", "请输入1-2个字母作为列标识", grade_registration_window);
}

// ---- help picture ----

void Homework::show_grade_help() {
  help_win = grade_registration_window + ".help_win";
  app_.show_help_picture(help_win, grade_registration_window, "成绩登记说明", app_.program_folder() / "img" / "cjdj.png",
                         help_image, [this] { close_help(); });
}

void Homework::close_help() {
  tk::Interp& tcl = app_.interp();
  tcl.try_call({"destroy", help_win});
  tcl.try_call({"raise", grade_registration_window});
  tcl.try_call({"focus", "-force", grade_registration_window});
}

void Homework::on_finish() { on_grade_window_close(); }

void Homework::on_grade_window_close() {
  tk::Interp& tcl = app_.interp();
  if (!grade_registration_window.empty()) tcl.try_call({"destroy", grade_registration_window});
  grade_registration_window.clear();
  if (!help_image.empty()) tcl.try_call({"image", "delete", help_image});
  help_image.clear();
}

// ---- folder, workbook and sheet ----

// A dialog over the grade window, which comes back to the front afterwards (also when cancelled).
std::optional<std::string> Homework::ask_over_grade_window(tk::DialogRequest req) {
  tk::Interp& tcl = app_.interp();
  const std::string w = grade_registration_window;
  tcl.try_call({"wm", "attributes", w, "-topmost", 0});
  tcl.try_call({"update"});
  req.parent = w;
  auto chosen = tk::show_dialog(tcl, req);
  tcl.try_call({"raise", w});
  tcl.try_call({"focus", "-force", w});
  if (!chosen || chosen->empty()) return std::nullopt;
  return chosen;
}

void Homework::select_homework_directory() {
  tk::Interp& tcl = app_.interp();
  tk::DialogRequest req;
  req.kind = tk::DialogKind::ChooseDir;
  req.title = "选择作业文件目录";
  auto chosen = ask_over_grade_window(req);
  if (!chosen) return;
  tcl(label_left, "configure", "-text", *chosen, "-fg", "blue");
  tcl(left_tree, "delete", tcl.call_list({left_tree, "children", ""}));
  try {
    std::vector<fs::directory_entry> items;
    // What registration reads: the index and later senders' "同名_" subfolders are not listed.
    for (const auto& e : fs::directory_iterator(fs::path(*chosen)))
      if (folder_entry_kind(e.path()) == FolderEntry::Homework) items.push_back(e);
    std::sort(items.begin(), items.end(),
              [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
    for (const auto& e : items) {
      const std::string name = e.path().filename().string();
      std::error_code ec;
      const bool dir = fs::is_directory(e.path(), ec);
      tcl(left_tree, "insert", "", "end", "-text", dir ? "[文件夹] " + name : name, "-values",
          std::vector<std::string>{e.path().string()});
    }
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("读取目录内容失败: ") + e.what(), grade_registration_window);
  }
}

void Homework::select_excel_file() {
  tk::Interp& tcl = app_.interp();
  tk::DialogRequest req;
  req.kind = tk::DialogKind::OpenFile;
  req.title = "选择作业登记Excel表";
  req.file_types = {{"Excel文件", {".xlsx", ".xls"}}, {"所有文件", {"*"}}};
  auto chosen = ask_over_grade_window(req);
  if (!chosen) return;
  tcl(label_right, "configure", "-text", *chosen, "-fg", "blue");
  try {
    const sheets::Workbook wb = sheets::read_workbook(fs::path(*chosen));
    std::vector<std::string> names;
    std::optional<SheetView> first;  // the first sheet listed, shown at once
    for (const auto& s : wb.sheets) {
      SheetView v = view_of(s);
      if (v.columns == 0 || v.rows.empty()) continue;
      names.push_back(s.name);
      if (!first) first = std::move(v);
    }
    tcl.set_var(combo_var, "");
    tcl(combo, "configure", "-values", names);
    if (names.empty()) {
      tk::show_info(tcl, "提示", "所选Excel文件中没有非空工作表", grade_registration_window);
      return;
    }
    tcl.set_var(combo_var, names.front());
    show_sheet_view(tcl, right_tree, [&] { return std::move(*first); });
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("读取Excel文件失败: ") + e.what(), grade_registration_window);
  }
}

void Homework::show_excel_content(const std::string& file_path, const std::string& sheet_name) {
  show_sheet_view(app_.interp(), right_tree, [&] {
    const sheets::Workbook wb = sheets::read_workbook(fs::path(file_path), sheets::SheetSelect::named(sheet_name));
    const sheets::Sheet* sheet = wb.find(sheet_name);
    if (!sheet) throw std::runtime_error("Worksheet named '" + sheet_name + "' not found");
    return view_of(*sheet);
  });
}

void Homework::on_sheet_change() {
  tk::Interp& tcl = app_.interp();
  const std::string file = tcl(label_right, "cget", "-text"), sheet = tcl.get_var(combo_var);
  if (!file.empty() && !sheet.empty()) show_excel_content(file, sheet);
}

void Homework::on_write() {
  tk::Interp& tcl = app_.interp();
  const std::string w = grade_registration_window;
  const std::string from = text::strip(tcl(entry_from, "get")), to = text::strip(tcl(entry_to, "get"));
  const std::string name_col = text::upper(text::strip(tcl(entry_student_name_col, "get")));
  const std::string target_col = text::upper(text::strip(tcl(entry_col, "get")));
  if (from.empty() || to.empty() || name_col.empty() || target_col.empty())
    return tk::show_warning(tcl, "提示",
                            "请先填写“成绩倒数从第”、“字符到”、“学生姓名在”、“Excel表第”四个输入框的内容！", w);
  const auto cut_from = text::parse_int(from), cut_to = text::parse_int(to);
  if (!cut_from || !cut_to) return tk::show_error(tcl, "错误", "“成绩倒数从第”和“字符到”必须为整数（如-1、-3）！", w);
  if (*cut_from == 0 || *cut_to == 0) return tk::show_error(tcl, "错误", "倒数位置不能为0，请输入-1到-30之间的整数！", w);
  const std::string folder = text::strip(tcl(label_left, "cget", "-text"));
  const std::string workbook = text::strip(tcl(label_right, "cget", "-text"));
  const std::string sheet = text::strip(tcl.get_var(combo_var));
  if (folder.empty()) return tk::show_warning(tcl, "提示", "请先选择作业文件目录！", w);
  if (workbook.empty()) return tk::show_warning(tcl, "提示", "请先选择作业登记Excel表！", w);
  if (sheet.empty()) return tk::show_warning(tcl, "提示", "请先选择Excel中的工作表！", w);
  std::vector<std::string> items, same_name_folders;
  try {
    items = matching_entries(fs::path(folder), &same_name_folders);
  } catch (const std::exception& e) {
    return tk::show_error(tcl, "错误", std::string("读取作业目录失败：") + e.what(), w);
  }
  GradeWriteResult result;
  try {
    remember_grade_folder(app_.program_folder(), fs::path(workbook).parent_path());
    result = write_grades(fs::path(workbook), sheet, items, *cut_from, *cut_to, name_col, target_col);
  } catch (const GradeWriteError& e) {
    return tk::show_error(tcl, "错误", e.what(), w);
  }
  result.same_name_folders = std::move(same_name_folders);
  show_excel_content(workbook, sheet);
  tcl(btn_write, "configure", "-text", "完成", "-command", tcl.callback([this] { on_finish(); }));
  tk::show_info(tcl, "完成", grade_summary(result, target_col), w);
}

}  // namespace homework
