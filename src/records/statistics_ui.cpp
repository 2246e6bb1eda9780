// The statistics window "历史统计" and the two report commands.
#include <exception>

#include "records/ledger.h"
#include "records/records.h"
#include "records/reports.h"
#include "sheets/error.h"
#include "shell/app.h"
#include "shell/print.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"
#include "tk/windows.h"

namespace records {

namespace {

const std::vector<std::string> kArial9 = {"Arial", "9"};
const std::vector<std::string> kArial10 = {"Arial", "10"};

void place(tk::Interp& tcl, const std::string& w, int x, int y, int width, int height) {
  tcl("place", w, "-x", x, "-y", y, "-width", width, "-height", height);
}

// Returns the label's path without placing it. A Tk widget stays invisible until a geometry
// manager takes it, so each caller has to place the result.
std::string label(tk::Interp& tcl, const std::string& parent, const std::string& text, const std::vector<std::string>& font) {
  std::string w = tcl.child_path(parent, "l");
  tcl("label", w, "-text", text, "-font", font);
  return w;
}

// Where an operation of a report failed, for the failure box.
struct Step {
  // Points at a string literal. A report command changes it as it moves to the next stage, so its
  // catch block can read which stage threw.
  const char* what = "";
};

// A failure while the ledger is read gives the prefix and the error on the first line and
// "（出错步骤：读取累计台账）" on the next.
std::string failure_text(const char* prefix, const std::exception& e, const Step& step) {
  return std::string(prefix) + e.what() + "\n" + "（出错步骤：" + step.what + "）";
}

}  // namespace

// A date field: tklib's date picker when it loads, else a plain entry, holding `initial`.
std::string Records::date_field(const std::string& parent, const Date& initial, int x, int y) {
  auto& tcl = app_.interp();
  // The test is for an empty optional, not for false: unset means the package was not asked for
  // yet. A failed load is remembered as false, so it is tried and logged once and later fields go
  // straight to the plain entry.
  if (!date_picker_loaded_ && use_date_picker) {
    std::string err;
    date_picker_loaded_ = tcl.try_call({"package", "require", "widget::dateentry"}, nullptr, &err);
    if (!*date_picker_loaded_) shell::print("[签到日志] 日期控件不可用，改用文本框: " + err);
  }
  // value_or covers the case where the picker is switched off and the package was never asked for.
  date_picker = use_date_picker && date_picker_loaded_.value_or(false);
  std::string w = tcl.child_path(parent, "date");
  const std::string text = initial.iso();
  bool made = false;
  if (date_picker) {
    // try_call gives false instead of throwing, so a picker that cannot be created ends in the
    // plain entry below and the window still opens.
    made = tcl.try_call({"widget::dateentry", w, "-dateformat", "%Y-%m-%d", "-font", kArial9, "-language", "zh", "-width", 12});
    if (made) {
      // White on dark blue, in the picker's own style (a ttk entry has no colour options).
      tcl.try_call({"ttk::style", "configure", "dateentry", "-fieldbackground", "darkblue", "-foreground", "white",
                    "-borderwidth", 2});
      tcl.try_call({"ttk::style", "map", "dateentry", "-fieldbackground", std::vector<std::string>{"readonly", "darkblue"},
                    "-foreground", std::vector<std::string>{"readonly", "white"}});
      // A readonly entry ignores insert and delete, so the state is opened for the change and
      // closed again afterwards. Without the first step the field would not take the date.
      tcl(w, "configure", "-state", "normal");
      tcl(w, "delete", 0, "end");
      tcl(w, "insert", 0, text);
      tcl(w, "configure", "-state", "readonly");
      // The drop-down calendar opens on the same date.
      std::string var;
      // The calendar is an inner widget of the picker, reached by its path. If either call fails,
      // the field still holds its date and only the calendar is not set to it.
      if (tcl.try_call({w + ".__drop.calendar", "cget", "-textvariable"}, &var) && !var.empty())
        tcl.try_call({"set", var, text});
    } else {
      // The package loaded but the widget failed, so the flag is taken back and tells what this
      // field really is.
      date_picker = false;
    }
  }
  // Reached when the picker is off or not loaded, and also when its creation failed. The entry
  // takes the same path, so the code after it need not tell the two apart.
  if (!made) {
    tcl("entry", w, "-font", kArial9);
    tcl(w, "insert", 0, text);
  }
  place(tcl, w, x, y, 121, 31);
  return w;
}

// Both kinds of field answer "get". The text comes back unparsed and may be no date, so the report
// commands check it.
std::string Records::date_field_text(const std::string& path) { return app_.interp()(path, "get"); }

// A failure is only logged and whatever names came back are returned, so the window still opens,
// at worst with an empty class list.
std::vector<std::string> Records::_get_attendance_sheet_names() {
  std::string error;
  auto names = attendance_sheet_names(attendance_ledger_path(), &error);
  if (!error.empty()) shell::print("获取表名称失败: " + error);
  return names;
}

void Records::open_statistics_window() {
  auto& tcl = app_.interp();
  // The stored path can outlast the window, so the exists check decides whether there is one to
  // raise. Without it, opening the window again after closing it would address a destroyed widget.
  if (!statistics_window.empty() && tcl.exists(statistics_window)) {
    tcl.try_call({"wm", "deiconify", statistics_window});
    tcl.try_call({"raise", statistics_window});
    tcl.try_call({"focus", "-force", statistics_window});
    return;
  }
  try {
    const std::string win = tcl.child_path(".", "statistics");
    // The report commands and their save dialog use this member as the parent window, so it must
    // hold the path before a button can be pressed.
    statistics_window = win;
    tcl("toplevel", win);
    tcl("wm", "title", win, "历史统计");
    tk::keep_above_main(tcl, win);
    tcl("wm", "geometry", win, "800x353");

    place(tcl, label(tcl, win, "说明：", kArial10), 40, 20, 53, 21);
    std::string l1 = label(tcl, win,
                           "统计功能需要从班级库导入学生信息，临时导入不进入统计；需要点击“截取屏幕”留存学生签到情况；长期使用后统计数据才有意义",
                           kArial9);
    tcl(l1, "configure", "-wraplength", 720, "-justify", "left");
    // The CJK font here runs wider than the line: the label takes the height of its two lines,
    // and the next one stands below them.
    tcl("place", l1, "-x", 34, "-y", 50, "-width", 720);
    std::string l2 =
        label(tcl, win, "班级报告统计学生在一段时间内（如一个学期）到课情况，使用情况报告则主要用于统计计算机教室的使用情况。", kArial9);
    tcl(l2, "configure", "-wraplength", 681, "-justify", "left");
    place(tcl, l2, 10, 88, 681, 21);

    // The default range is the school year around today.
    const DateRange year = school_year_around(today_local());

    std::string g1 = tcl.child_path(win, "class");
    tcl("labelframe", g1, "-text", "生成班级报告", "-font", kArial10);
    place(tcl, g1, 40, 120, 350, 210);
    place(tcl, label(tcl, g1, "从", kArial9), 20, 40, 21, 16);
    // The field's path is kept in a member because the button's callback reads the date when it is
    // pressed, not when the window is built.
    date_edit_1 = date_field(g1, year.start, 40, 30);
    place(tcl, label(tcl, g1, "到", kArial9), 170, 40, 21, 20);
    date_edit_2 = date_field(g1, year.end, 190, 30);
    combo_box_2 = tcl.child_path(g1, "classes");
    tcl("ttk::combobox", combo_box_2, "-state", "readonly", "-font", kArial9);
    place(tcl, combo_box_2, 40, 90, 181, 22);
    push_button_1 = tcl.child_path(g1, "report");
    // The callback captures `this`, so the Records object has to live as long as the button can be
    // pressed.
    tcl("button", push_button_1, "-text", "生成班级报告", "-font", kArial9, "-command",
        tcl.callback([this] { _generate_class_report(); }));
    place(tcl, push_button_1, 130, 140, 111, 31);

    std::string g2 = tcl.child_path(win, "usage");
    tcl("labelframe", g2, "-text", "生成机房使用情况报告", "-font", kArial10);
    place(tcl, g2, 420, 120, 330, 210);
    place(tcl, label(tcl, g2, "从", kArial9), 20, 40, 53, 15);
    date_edit_3 = date_field(g2, year.start, 40, 30);
    place(tcl, label(tcl, g2, "到", kArial9), 170, 40, 21, 20);
    date_edit_4 = date_field(g2, year.end, 190, 30);
    push_button_2 = tcl.child_path(g2, "report");
    tcl("button", push_button_2, "-text", "生成使用情况报告", "-font", kArial9, "-command", tcl.callback([this] {
          // The entries' texts exactly as typed: the report checks them.
          _generate_usage_report(date_field_text(date_edit_3), date_field_text(date_edit_4));
        }));
    place(tcl, push_button_2, 120, 140, 111, 31);

    // Read while the window is built. A window that is already open is merely raised, so its list
    // does not follow later changes of the ledger.
    std::vector<std::string> classes = _get_attendance_sheet_names();
    tcl(combo_box_2, "configure", "-values", classes);
    // Selecting index 0 in a combobox without values is a Tcl error, which would end in the
    // failure box below.
    if (!classes.empty()) tcl(combo_box_2, "current", 0);
    // Centred once its widgets stand: the window grows where their texts need it.
    app_._center_window_on_screen(win, 800, 353);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("打开统计窗口失败: ") + e.what() + "\n（打开统计窗口）");
  }
}

// Gives nullopt both when the dialog is cancelled and when the ledger is missing. The second case
// has already shown its own error box, so the callers just return.
std::optional<std::string> Records::ask_report_path(const std::string& title, const std::string& type_label,
                                                    bool all_files, const std::string& initial) {
  auto& tcl = app_.interp();
  tk::DialogRequest req;
  req.kind = tk::DialogKind::SaveFile;
  req.title = title;
  req.default_ext = ".xlsx";
  req.file_types = {{type_label, {".xlsx"}}};
  if (all_files) req.file_types.push_back({"所有文件", {"*"}});
  req.initial = initial;
  req.parent = statistics_window;
  auto chosen = tk::show_dialog(tcl, req);
  if (!chosen || chosen->empty()) return std::nullopt;
  // The report needs the ledger; it is looked for once the teacher has chosen where to save.
  std::error_code ec;
  // With the error_code overload a check that fails counts as a missing file instead of throwing.
  if (!std::filesystem::exists(attendance_ledger_path(), ec)) {
    tk::show_error(tcl, "错误", "找不到文件: " + attendance_ledger_path().string(), statistics_window);
    return std::nullopt;
  }
  return chosen;
}

// Bad input and empty results end in a message box and an early return; exceptions meet in one
// catch that names the step. The report is written last, so an early end leaves a file already at
// the chosen path untouched.
void Records::_generate_class_report() {
  auto& tcl = app_.interp();
  const std::string parent = statistics_window;
  Step step{"读取输入"};
  try {
    const std::string cls = text::strip(tcl(combo_box_2, "get"));
    if (cls.empty()) {
      tk::show_warning(tcl, "提示", "请先选择班级", parent);
      return;
    }
    auto start = parse_ymd(text::strip(date_field_text(date_edit_1)));
    auto end = parse_ymd(text::strip(date_field_text(date_edit_2)));
    if (!start || !end) {
      tk::show_error(tcl, "错误", "日期格式不正确，请使用YYYY-MM-DD格式", parent);
      return;
    }
    // Equal dates are refused too: 2024-09-01 to 2024-09-01 stops here, while the usage report
    // accepts a single day.
    if (*end <= *start) {
      tk::show_warning(tcl, "提示", "结束日期必须大于开始日期，请重新选择日期", parent);
      return;
    }
    step.what = "选择保存位置";
    auto chosen = ask_report_path("保存班级报告", "Excel文件", true,
                                  class_report_file_name(cls, *start, *end));
    if (!chosen) return;
    const auto ledger = attendance_ledger_path();
    step.what = "读取累计台账";
    LedgerBook book = read_ledger(ledger, cls);
    step.what = "统计";
    // at(0) throws when the book came back without a sheet; the catch then reports it under the
    // step "统计".
    ClassReport report = compute_class_report(book.sheets.at(0), *start, *end);
    shell::print("时间段内班级上课次数: " + std::to_string(report.sessions) + ", 学生数: " + std::to_string(report.rows.size()));
    if (report.rows.empty()) {
      tk::show_warning(tcl, "提示", "在指定时间段内（" + start->iso() + " 到 " + end->iso() + "）没有找到学生数据。", parent);
      return;
    }
    step.what = "写入报告";
    write_class_report(*chosen, cls, report);
    tk::show_info(tcl, "成功", "班级报告已生成:\n" + *chosen, parent);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", failure_text("生成班级报告失败: ", e, step), parent);
  }
}

// Takes the texts without the strip that the class report applies, and uses them again in the
// proposed file name and in the message about an empty range.
void Records::_generate_usage_report(const std::string& start_date_str, const std::string& end_date_str) {
  auto& tcl = app_.interp();
  const std::string parent = statistics_window;
  Step step{"读取日期"};
  try {
    auto start = parse_ymd(start_date_str);
    auto end = parse_ymd(end_date_str);
    // Thrown rather than shown here, so the text reaches the failure box with the step "读取日期".
    // Only one date is named: the end if the start parsed, otherwise the start.
    if (!start || !end)
      throw std::runtime_error("time data '" + (start ? end_date_str : start_date_str) +
                               "' does not match format '%Y-%m-%d'");
    // Only a start after the end is refused: 2024-09-05 to 2024-09-05 goes on as a one-day range.
    if (*start > *end) {
      tk::show_warning(tcl, "日期错误", "起始日期要小于终了日期，请重新设置使用情况统计日期", parent);
      return;
    }
    step.what = "选择保存位置";
    auto chosen = ask_report_path("保存使用情况报告", "Excel 文件", false,
                                  usage_report_file_name(start_date_str, end_date_str));
    if (!chosen) return;
    const auto ledger = attendance_ledger_path();
    step.what = "读取累计台账";
    LedgerBook book = read_ledger(ledger);
    // A sheet that could not be read costs a log line, not the report: the computing goes on with
    // the book as it is.
    for (auto& [name, err] : book.unreadable) shell::print("读取表 " + name + " 失败: " + err);
    step.what = "统计";
    UsageReport report = compute_usage_report(book, *start, *end);
    // Stamps in range whose lessons all hold no row are no use either: nothing is written.
    if (report.rows.empty()) {
      tk::show_warning(tcl, "提示", "在指定时间段内（" + start_date_str + " 到 " + end_date_str + "）没有找到使用记录", parent);
      return;
    }
    step.what = "写入报告";
    write_usage_report(*chosen, report);
    tk::show_info(tcl, "成功", "使用情况报告已生成:\n" + *chosen, parent);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", failure_text("生成使用情况报告失败: ", e, step), parent);
  }
}

}  // namespace records
