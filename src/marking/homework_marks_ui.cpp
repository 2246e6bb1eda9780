// Tab 2's marking run: the grade cut from each homework entry's name, or the score from a grade
// workbook, compared with the teacher's rule and drawn in red beside the seat; then, when
// "缺交作业" is ticked, "缺交" on every seat whose student handed in nothing.
#include <algorithm>
#include <set>
#include <stdexcept>

#include "homework/grades.h"
#include "homework/sender_index.h"
#include "marking/mark_inputs.h"
#include "marking/mark_rules.h"
#include "marking/marking.h"
#include "roster/roster.h"
#include "seatmap/seat_rules.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/print.h"
#include "text/ordered_map.h"
#include "text/pytext.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

namespace marking {

namespace {

const char* yes_no(bool b) { return b ? "True" : "False"; }

// A blank field means the default. Text that is no integer throws, which mark_unqualified_students
// catches before any existing mark is removed.
std::int64_t position(const std::string& field, std::int64_t fallback) {
  if (field.empty()) return fallback;
  auto v = text::parse_int(field);
  if (!v) throw std::invalid_argument("'" + field + "' 不是整数");
  return *v;
}

// For the console only: a cell without a value prints as None, so a row of two cells may read
// ['A', None].
std::string row_text(const sheets::TextRow& row) {
  std::string out = "[";
  for (std::size_t i = 0; i < row.size(); ++i) out += (i ? ", " : "") + (row[i] ? "'" + *row[i] + "'" : "None");
  return out + "]";
}

// Sorted as text, not as numbers: "05" comes before "10", but an unpadded "9" would come after it.
std::vector<std::string> sorted_seats(const text::OrderedMap<std::string, seatmap::SeatItems>& seats) {
  std::vector<std::string> ids = seats.keys();
  std::sort(ids.begin(), ids.end());
  return ids;
}

}  // namespace

// Reads only the fields of the selected mode; those of the other mode keep their defaults in
// MarkRun. All text fields are stripped, so one holding just spaces counts as blank and gets its
// default.
MarkRun Marking::read_mark_run() {
  tk::Interp& tcl = app_.interp();
  MarkRun run;
  auto field = [&](const std::string& entry) { return text::strip(entry_text(entry)); };
  run.folder = tcl.get_var(mark_var) == "dir";
  if (run.folder) {
    run.cut.char_from = position(field(char_from_entry), -2);
    run.cut.char_to = position(field(char_to_entry), -2);
    run.cut.seat_from = position(field(seat_from_entry), 6);
    run.cut.seat_to = position(field(seat_to_entry), 7);
    run.mark_logic = tcl(left_mark_logic_combo, "get");
    run.mark_text = field(left_mark_text_entry);
    if (run.mark_text.empty()) run.mark_text = "A";
  } else {
    run.sheet_name = field(sheet_entry);
    // Upper case lets the teacher type "c" for column C.
    run.score_column = text::upper(field(column_entry));
    run.name_column = text::upper(field(right_seat_from_entry));
    run.mark_logic = tcl(right_mark_logic_combo, "get");
    run.mark_text = field(right_mark_text_entry);
    if (run.mark_text.empty()) run.mark_text = "D";
  }
  // The variable may hold 1 or a spelled-out true, in either case of letters; both count as
  // ticked.
  const std::string missing = tcl.get_var(missing_homework_var);
  run.missing_homework = missing == "1" || text::lower(missing) == "true";
  return run;
}

// Runs in two stages. Settings and list items are read first, and an error there leaves the seats
// untouched. Only then is on_mark_window_close called, the old marks removed and the per-run lists
// cleared, so that nothing from an earlier run shows up in the final box. Message boxes of the
// second stage no longer name mark_window as parent.
void Marking::mark_unqualified_students() {
  tk::Interp& tcl = app_.interp();
  MarkRun run;
  std::vector<std::string> items;
  try {
    run = read_mark_run();
    if (run.folder) items = tcl.call_list({directory_list, "get", 0, "end"});
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("标记未达标学生失败: ") + e.what(), mark_window);
    return;
  }
  try {
    on_mark_window_close();
    remove_marks(false);
    unplaced_.clear();
    same_name_folders_.clear();
    seatless_.clear();
    if (run.folder) {
      mark_folder(items, run);
      if (run.missing_homework) mark_folder_missing();
      // Must wait until the missing pass is over, since that pass strikes out entries whose name
      // does lead to a student.
      for (const auto& [key, name] : seatless_) unplaced_.push_back(name + "（没有对应的座位或学生）");
    } else if (!mark_workbook(run)) {
      // mark_workbook has already explained why it stopped, so the completion box is skipped. The
      // old marks are gone by then.
      return;
    }
    // What could not be given to one student is named, never guessed.
    std::string done = "未达标学生标记完成";
    if (!unplaced_.empty()) done += "\n以下条目未能对应到唯一的学生，未标记:\n" + text::join(unplaced_, "\n");
    if (!same_name_folders_.empty()) done += "\n" + homework::same_name_folders_line(same_name_folders_);
    tk::show_info(tcl, "提示", done);
  } catch (const std::exception& e) {
    tk::show_error(tcl, "错误", std::string("标记未达标学生失败: ") + e.what());
  }
}

// Works on the lines of directory_list, not on the disk. Each is cut into a grade and a seat, and
// the seat is marked if the rule says so. An entry whose seat is not on the map draws nothing, as
// _display_mark ignores unknown seats, and is kept in seatless_ under the name that
// handed_in_names would give it.
void Marking::mark_folder(const std::vector<std::string>& items, MarkRun& run) {
  // A later sender's file of a taken name waits in its "同名_" subfolder for the teacher: the
  // list leaves such folders out, the final box names them.
  for (const auto& f : listed_same_name_folders_) note_same_name_folder(f);
  for (const auto& entry : items) {
    const std::string name = entry_name(entry);
    const EntryCut cut = cut_entry(entry, run.cut);
    shell::print("处理项: " + entry + " -> 真实名称: " + cut.name + ", 截取字符: " + cut.grade +
                 ", 座位号: " + cut.seat_number + ", 计算机ID: " + cut.computer_id);
    _display_mark(cut.computer_id, cut.grade, run.mark_logic, run.mark_text);
    // Keyed as the missing pass reads the folder's names.
    if (!app_.seatmap->computer_texts.get(cut.computer_id))
      seatless_.emplace_back(plain_brackets(without_extension(name)), cut.name);
  }
}

// The name drawn at the seat goes first; the roster is asked only when the seat has no name text,
// or when reading it fails or gives nothing. An empty result means that nobody is known there.
std::string Marking::seat_student(const std::string& seat_id) {
  std::string name;
  const seatmap::SeatItems* items = app_.seatmap->computer_texts.get(seat_id);
  if (items && items->name_text) {
    try {
      name = name_from_seat_text(app_.seatmap->seat_text(items->name_text));
    } catch (const std::exception&) {
      name.clear();
    }
  }
  if (!name.empty()) return name;
  // The roster's student of that seat ("5" and "05" are both seat 05).
  if (const auto row = seatmap::row_of_seat(app_.roster->student_info, seat_id)) return text::strip(row->get("姓名"));
  return {};
}

// Reads the folder again instead of using the list, so work that arrived after the folder was
// chosen counts as handed in. If the reading fails partway, handed_in_names throws and no seat is
// marked: half a listing must not turn students into absentees. The error goes to the console
// only, and the run still ends with its completion box.
void Marking::mark_folder_missing() {
  try {
    const std::string dir_path = selected_dir_path.value_or("");
    if (dir_path.empty() || !std::filesystem::is_directory(dir_path)) return;
    std::vector<std::string> same_name;
    const std::vector<std::string> handed_in = handed_in_names(dir_path, &same_name);
    // mark_folder has noted the folders known from the listing; note_same_name_folder drops the
    // repeats.
    for (const auto& f : same_name) note_same_name_folder(f);
    std::vector<std::pair<std::string, std::string>> students;  // seat, name
    std::vector<std::string> names;
    for (const auto& id : sorted_seats(app_.seatmap->computer_texts)) {
      const std::string name = seat_student(id);
      // A seat without a known name is left out of both lists and so can never be marked as
      // missing.
      if (!name.empty()) {
        students.emplace_back(id, name);
        names.push_back(name);
      }
    }
    // An entry is the student's whose whole name it holds (grade registration's rule), or, when
    // it holds no whole name, the one student's whose name it contains; an entry that several
    // students could own is named in the final box and counts for none of them (nor against).
    const homework::StudentNames owners_of(names);
    // Both sets hold names, not seats, so two seats with the same name share one verdict. If an
    // entry could belong to A or B, both go into unsure; should another entry belong to A alone, A
    // is in submitted as well. Neither gets "缺交".
    std::set<std::string> submitted, unsure;
    for (const auto& item : handed_in) {
      std::vector<std::string> holders;
      for (std::size_t i : owners_of.owners(item)) holders.push_back(names[i]);
      if (!holders.empty())  // named below, or a student's after all
        std::erase_if(seatless_, [&](const auto& s) { return s.first == item; });
      if (holders.size() == 1) {
        submitted.insert(holders.front());
      } else if (holders.size() > 1) {
        unsure.insert(holders.begin(), holders.end());
        unplaced_.push_back(item + "（可能是: " + text::join(holders, "、") + "）");
      }
    }
    for (const auto& [id, name] : students) {
      const bool matched = submitted.count(name) > 0;
      shell::print("[缺交检查] 座位" + id + " 姓名:" + name + " 匹配:" + yes_no(matched));
      // The text to draw is passed as the value, with "=" and an empty mark text as the rule. A
      // grade that mark_folder drew on this seat is replaced when "缺交" is drawn, since a seat
      // holds one mark at a time.
      if (!matched && !unsure.count(name)) _display_mark(id, "缺交", "=", "");
    }
  } catch (const std::exception& e) {
    shell::print(std::string("缺交作业标记处理异常: ") + e.what());
  }
}

// Returns false when the run could not start, always after telling the user why, and true once the
// rows have been gone through, even if some were skipped.
bool Marking::mark_workbook(const MarkRun& run) {
  tk::Interp& tcl = app_.interp();
  if (app_.roster->student_info.empty()) {
    tk::show_warning(tcl, "提示", "请先上传学生座位信息");
    return false;
  }
  if (!worksheets_data || worksheets_data->empty()) {
    tk::show_warning(tcl, "提示", "请先选择并加载成绩登记文件");
    return false;
  }
  const WorksheetData* sheet = worksheets_data->get(run.sheet_name);
  if (!sheet) {
    tk::show_warning(tcl, "提示", "指定的工作表 '" + run.sheet_name + "' 不存在");
    return false;
  }
  std::int64_t name_index = 0, score_index = 0;
  try {
    name_index = col_to_index(run.name_column);
    score_index = col_to_index(run.score_column);
  } catch (const std::exception&) {
    tk::show_error(tcl, "错误", "列名格式错误,请输入正确的字母列名（如A, B, C等）");
    return false;
  }
  // This check must come before the casts: a negative index turned into size_t would become a huge
  // column number.
  if (name_index < 0 || score_index < 0) {
    tk::show_error(tcl, "错误", "列名无效");
    return false;
  }
  const auto name_col = static_cast<std::size_t>(name_index), score_col = static_cast<std::size_t>(score_index);

  // Roster name to seat, in roster order (a repeated name keeps its first place, the last seat).
  text::OrderedMap<std::string, std::string> name_to_seat;
  // Rows lacking a name or a seat field are passed over, so their students cannot be found by name
  // below.
  for (const auto& row : app_.roster->student_info) {
    if (!row->has("姓名") || !row->has("座位号")) continue;
    const std::string name = text::strip(row->get("姓名"));
    if (name.empty()) continue;
    name_to_seat.set(name, seatmap::seat_id_of(text::strip(row->get("座位号"))));
  }
  const std::vector<std::string> roster_names = name_to_seat.keys();

  for (const auto& row : sheet->data) {
    // The try block sits inside the loop so that one bad row is logged and the rest are still
    // marked.
    try {
      if (row.size() <= name_col || row.size() <= score_col) continue;
      const std::string student_name = cell_text(row, name_col);
      const std::string score_value = score_text(row, score_col);
      // A row without a score is no error here. If the missing pass is ticked, it deals with that
      // student.
      if (student_name.empty() || score_value.empty()) continue;
      std::string computer_id;
      // An exact match wins outright; matching by containment is tried only when it yields no
      // seat.
      if (const std::string* seat = name_to_seat.get(student_name)) computer_id = *seat;
      std::vector<std::string> candidates;
      if (computer_id.empty()) {
        // A name that only part of a roster name matches (or the other way round) is that
        // student's only when no other roster name matches as well.
        if (auto only = only_match_by_containment(roster_names, student_name, &candidates))
          computer_id = *name_to_seat.get(roster_names[*only]);
      }
      // Nothing is drawn for this row. Several candidates are listed by name for the final box,
      // otherwise it says that the student is not on the roster.
      if (computer_id.empty()) {
        shell::print("未找到学生 '" + student_name + "' 的座位信息");
        unplaced_.push_back(student_name + (candidates.size() > 1 ? "（可能是: " + text::join(candidates, "、") + "）"
                                                                   : std::string("（名单中没有这名学生）")));
        continue;
      }
      shell::print("处理学生: " + student_name + ", 座位号: " + computer_id + ", 成绩: " + score_value);
      _display_mark(computer_id, score_value, run.mark_logic, run.mark_text);
    } catch (const std::exception& e) {
      shell::print(std::string("处理行数据时出错: ") + e.what() + ", 行: " + row_text(row));
    }
  }
  if (run.missing_homework) mark_workbook_missing(*sheet, name_index, score_index);
  return true;
}

// Goes by seats instead of rows, so a student absent from the sheet is caught as well as one with
// a blank score. Names must match exactly here, without the containment rule of mark_workbook.
// Both indexes must be non-negative, which the caller has checked.
void Marking::mark_workbook_missing(const WorksheetData& sheet, std::int64_t name_index, std::int64_t score_index) {
  try {
    const auto name_col = static_cast<std::size_t>(name_index), score_col = static_cast<std::size_t>(score_index);
    std::map<std::string, std::string> name_to_score;
    for (const auto& row : sheet.data) {
      if (row.size() <= name_col || row.size() <= score_col) continue;
      const std::string name = cell_text(row, name_col);
      if (name.empty()) continue;
      // For a repeated name the last row counts. Brackets are normalised on this side only;
      // seat_student's result is used as it comes.
      name_to_score[plain_brackets(name)] = score_text(row, score_col);
    }
    for (const auto& id : sorted_seats(app_.seatmap->computer_texts)) {
      const std::string name = seat_student(id);
      if (name.empty()) continue;
      auto it = name_to_score.find(name);
      const std::string score = it == name_to_score.end() ? std::string() : it->second;
      const bool submitted = !score.empty() && text::lower(score) != "nan";
      shell::print("[缺交检查-文件] 座位" + id + " 姓名:" + name + " 提交:" + yes_no(submitted) + " 成绩:" + score);
      if (!submitted) _display_mark(id, "缺交", "=", "");
    }
  } catch (const std::exception& e) {
    shell::print(std::string("缺交作业标记处理异常(文件): ") + e.what());
  }
}

// Keeps each folder once, in the order first noted, since both the listing and the missing pass
// report them.
void Marking::note_same_name_folder(const std::string& name) {
  if (std::find(same_name_folders_.begin(), same_name_folders_.end(), name) == same_name_folders_.end())
    same_name_folders_.push_back(name);
}

// The one place where a mark is drawn, shared by all passes. An empty or unknown seat is ignored
// without a message, so a caller that wants to report it has to check for itself, as mark_folder
// does.
void Marking::_display_mark(const std::string& computer_id, const std::string& value, const std::string& mark_logic,
                            const std::string& mark_text) {
  if (computer_id.empty()) return;
  seatmap::SeatItems* items = app_.seatmap->computer_texts.get(computer_id);
  if (!items) return;
  const bool mark = should_mark(value, mark_logic, mark_text);
  shell::print("计算机ID: " + computer_id + ", 标记逻辑: " + mark_logic + ", 值: " + value + ", 标记文本: " + mark_text +
               ", 是否标记: " + yes_no(mark));
  if (!mark) return;
  seatmap::SeatMap& seats = *app_.seatmap;
  // Reached only when the new value is to be marked, so the seat's old mark goes just before its
  // replacement is drawn; a value that does not qualify leaves an earlier mark in place.
  seats.delete_items(items->unqualified_mark);
  // Centred at 0.7 and 0.3 of the cell from the box's corner (10 pixels higher), inside the box.
  const double c = items->cell_size;
  // An empty value would draw nothing visible, so the rule's own text stands in for it.
  const std::string& display_text = value.empty() ? mark_text : value;
  // For a cell size of 100 the offsets are 70 and 20.
  const int item = seats.add_seat_text(*items, 0.7 * c, 0.3 * c - 10, display_text, "red", {"Arial", 14, true});
  // The item's id has to be stored, or the next mark on this seat could not delete this one.
  items->unqualified_mark = {item};
  app_.interp()(seats.canvas, "raise", item);
}

}  // namespace marking
