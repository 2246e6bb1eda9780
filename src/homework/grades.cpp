/*
 * Matches homework entry names to the student names of a sheet and writes the grades cut from
 * those names into a column. write_grades drives it: it reads the named rows, builds one
 * GradeFinder from the entries and all those names, asks it row by row and saves the collected
 * edits together. All names have to be known before the first lookup, because each entry is marked
 * beforehand as claimed or not.
 */
#include "homework/grades.h"

#include <algorithm>
#include <set>

#include "homework/sender_index.h"
#include "sheets/cell.h"
#include "sheets/error.h"
#include "sheets/xlsx_edit.h"
#include "text/pytext.h"

namespace homework {

namespace {

bool is_digit(char32_t c) { return text::digit_value(c) >= 0; }

// "(", ")", "（", "）", "[" and "]" out, blanks trimmed.
std::u32string clean(std::u32string s) {
  std::erase_if(s, [](char32_t c) { return c == U'(' || c == U')' || c == U'（' || c == U'）' || c == U'[' || c == U']'; });
  return text::utf8_decode(text::strip(text::utf8_encode(s)));
}

// False for an empty string, where all_of alone would say true.
bool all_digits(const std::u32string& s) { return !s.empty() && std::all_of(s.begin(), s.end(), is_digit); }

bool separator(char32_t c) {
  if (text::is_space(c)) return true;
  static const std::u32string seps = U"_-.,，、;；:：()（）[]【】{}<>《》+=#&@!！?？~'\"“”‘’/\\|";
  return seps.find(c) != std::u32string::npos;
}

bool contains_run(const std::vector<std::string>& hay, const std::vector<std::string>& needle) {
  // An empty needle would match everywhere; a name without tokens has to match nothing.
  if (needle.empty() || needle.size() > hay.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= hay.size(); ++i)
    if (std::equal(needle.begin(), needle.end(), hay.begin() + static_cast<long>(i))) return true;
  return false;
}

}  // namespace

std::string extract_grade_from_name(const std::string& utf8, std::int64_t start_neg, std::int64_t end_neg) {
  if (utf8.empty()) return {};
  const std::u32string t = text::utf8_decode(utf8);
  const std::int64_t n = static_cast<std::int64_t>(t.size());
  // Both kinds of position become an index from 0 to n: with 8 characters, -1 gives 7, -3 gives 5
  // and -20 gives 0.
  auto conv = [n](std::int64_t idx) { return idx < 0 ? std::max<std::int64_t>(0, n + idx) : std::min(idx, n); };
  std::int64_t start = conv(start_neg), stop = conv(end_neg);
  if (start > stop) std::swap(start, stop);
  // The stop position belongs to the cut, hence one more. For "05_张三(A)" with -1 and -3, start is
  // 5, end is 8, and "(A)" is cleaned to "A".
  const std::int64_t end = std::min(stop + 1, n);
  if (start >= end) return {};
  const std::u32string grade = clean(t.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start)));
  // A two-digit cut may be the tail of a longer number: "张三_100" with -1 and -2 cuts "00", a digit
  // stands before it, and the cut is widened to "100". "张三_85" stays "85", since "_" stands before
  // it.
  if (grade.size() == 2 && all_digits(grade) && start > 0 && is_digit(t[static_cast<std::size_t>(start - 1)])) {
    const std::u32string extended =
        clean(t.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(end - start + 1)));
    if (all_digits(extended)) return text::utf8_encode(extended);
  }
  return text::utf8_encode(grade);
}

std::string base_name_of(const std::string& name) {
  const auto dot = name.rfind('.');
  // In ".cfg" the first character that is no dot comes after the last dot, so the name stays
  // whole; "a.b.docx" gives "a.b".
  if (dot == std::string::npos || name.find_first_not_of('.') > dot) return name;
  return name.substr(0, dot);
}

std::vector<std::string> name_tokens(const std::string& base_name) {
  std::vector<std::string> out;
  std::u32string cur;
  int cur_digits = -1;
  auto flush = [&] {
    if (!cur.empty()) out.push_back(text::utf8_encode(cur));
    cur.clear();
    cur_digits = -1;
  };
  for (char32_t c : text::utf8_decode(base_name)) {
    if (separator(c)) {
      flush();
      continue;
    }
    const int d = is_digit(c) ? 1 : 0;
    // A switch between digits and other characters ends a token as a separator would: "3班李四" gives
    // 3 and 班李四. The value -1 means that no token is open.
    if (cur_digits >= 0 && d != cur_digits) flush();
    cur.push_back(c);
    cur_digits = d;
  }
  flush();
  return out;
}

// A blank name keeps its slot, with no tokens, so that names_ and tokens_ share the indexes that
// owners() returns.
StudentNames::StudentNames(const std::vector<std::string>& names) {
  for (const auto& n : names) {
    names_.push_back(text::strip(n));
    tokens_.push_back(name_tokens(names_.back()));
  }
}

bool StudentNames::claims(const std::vector<std::string>& entry_tokens) const {
  return std::any_of(tokens_.begin(), tokens_.end(), [&](const auto& t) { return contains_run(entry_tokens, t); });
}

std::vector<std::size_t> StudentNames::owners(const std::string& entry_base) const {
  const auto tokens = name_tokens(entry_base);
  std::vector<std::size_t> whole, contained;
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // An empty string is found in every entry, so a blank name would own them all.
    if (names_[i].empty()) continue;
    if (contains_run(tokens, tokens_[i])) whole.push_back(i);
    else if (entry_base.find(names_[i]) != std::string::npos) contained.push_back(i);
  }
  return whole.empty() ? contained : whole;
}

// Works out once what find needs of each entry. Grade and tokens come from the base name, which
// keeps the last extension out of the cut. An entry with an empty grade stays in the list, but
// find passes over it.
GradeFinder::GradeFinder(std::vector<std::string> entries, const std::vector<std::string>& all_students,
                         std::int64_t cut_from, std::int64_t cut_to) {
  const StudentNames students(all_students);
  for (auto& name : entries) {
    Entry e;
    e.name = name;
    e.base = base_name_of(name);
    e.grade = extract_grade_from_name(e.base, cut_from, cut_to);
    e.tokens = name_tokens(e.base);
    e.claimed = students.claims(e.tokens);
    entries_.push_back(std::move(e));
  }
}

// Expects a name that is not blank: an empty one has no tokens, yet as a substring it would match
// each unclaimed entry with a grade. write_grades drops blank names beforehand.
GradeMatch GradeFinder::find(const std::string& student) const {
  GradeMatch m;
  const auto tokens = name_tokens(student);
  auto decide = [&](const std::vector<const Entry*>& hits) {
    std::set<std::string> grades;
    for (const Entry* e : hits) {
      grades.insert(e->grade);
      m.entries.push_back(e->name);
    }
    // Entries may agree: two files that both cut to "A" leave one element in the set and count as
    // a grade, while "A" and "B" are ambiguous.
    m.kind = grades.size() == 1 ? GradeMatch::Kind::Grade : GradeMatch::Kind::Ambiguous;
    if (m.kind == GradeMatch::Kind::Grade) m.grade = *grades.begin();
    return m;
  };
  // A whole-token match first.
  std::vector<const Entry*> exact;
  for (const auto& e : entries_)
    if (!e.grade.empty() && contains_run(e.tokens, tokens)) exact.push_back(&e);
  if (!exact.empty()) return decide(exact);
  // Then a plain substring, among the entries no other student's name claims.
  std::vector<const Entry*> loose;
  for (const auto& e : entries_)
    if (!e.grade.empty() && !e.claimed && e.base.find(student) != std::string::npos) loose.push_back(&e);
  if (loose.empty()) {
    // The name stands only in entries other students' whole names claim: said, not guessed.
    for (const auto& e : entries_)
      if (!e.grade.empty() && e.claimed && e.base.find(student) != std::string::npos) m.entries.push_back(e.name);
    if (!m.entries.empty()) m.kind = GradeMatch::Kind::OnlyInOthers;
    return m;
  }
  // Substring matches have to be unique: two of them are ambiguous even with equal grades, unlike
  // whole-token matches.
  if (loose.size() == 1) return decide(loose);
  for (const Entry* e : loose) m.entries.push_back(e->name);
  m.kind = GradeMatch::Kind::Ambiguous;
  return m;
}

GradeWriteResult write_grades(const std::filesystem::path& workbook, const std::string& sheet,
                              const std::vector<std::string>& entries, std::int64_t cut_from, std::int64_t cut_to,
                              const std::string& student_col_letter, const std::string& target_col_letter) {
  std::unique_ptr<sheets::xlsx::Editor> editor;
  try {
    editor = std::make_unique<sheets::xlsx::Editor>(workbook);
  } catch (const std::exception& e) {
    throw GradeWriteError(std::string("打开Excel失败：") + e.what());
  }
  if (!editor->has_sheet(sheet)) throw GradeWriteError("Excel中未找到工作表：" + sheet);
  auto column = [](const std::string& letters) {
    return letters.size() <= 2 ? sheets::column_number(letters) : 0u;
  };
  const std::uint32_t student_col = column(student_col_letter), target_col = column(target_col_letter);
  if (student_col == 0 || target_col == 0) throw GradeWriteError("列标识无效，请输入1-2个字母（例如：A、B、AA）。");

  sheets::Sheet data;
  try {
    data = editor->read_sheet(sheet);
  } catch (const std::exception& e) {
    throw GradeWriteError(std::string("打开Excel失败：") + e.what());
  }
  // The named rows from row 2 to the highest used row.
  std::vector<std::pair<std::uint32_t, std::string>> named;
  const std::uint32_t last = data.last_used_row();
  for (const auto& row : data.rows) {
    // Columns count from 1 and cells from 0; a row shorter than the name column has no name cell
    // to read.
    if (row.number < 2 || row.number > last || row.cells.size() < student_col) continue;
    const sheets::Cell& c = row.cells[student_col - 1];
    if (c.is_empty()) continue;
    std::string name = text::strip(c.to_text());
    if (!name.empty()) named.emplace_back(row.number, std::move(name));
  }
  std::vector<std::string> students;
  for (auto& [r, name] : named) students.push_back(name);
  const GradeFinder finder(entries, students, cut_from, cut_to);

  GradeWriteResult result;
  std::vector<sheets::xlsx::CellEdit> edits;
  for (auto& [r, name] : named) {
    // A lookup uses up no entry, so two rows with the same name get the same result.
    GradeMatch m = finder.find(name);
    if (m.kind == GradeMatch::Kind::Grade) {
      edits.push_back({r, target_col, sheets::OutCell(m.grade)});
      result.written.push_back({r, name, m.grade, m.entries});
    } else if (m.kind == GradeMatch::Kind::Ambiguous) {
      result.ambiguous.push_back({r, name, "", m.entries});
    } else if (m.kind == GradeMatch::Kind::OnlyInOthers) {
      result.only_in_others.push_back({r, name, "", m.entries});
    }
  }
  // The save runs even when there are no edits, and the result is returned only once it has
  // succeeded.
  try {
    editor->set_cells(sheet, edits);
    editor->save(workbook);
  } catch (const std::exception& e) {
    throw GradeWriteError(std::string("保存Excel失败：") + e.what());
  }
  return result;
}

// write_grades does not fill same_name_folders; that paragraph shows only when the caller has set
// it.
std::string grade_summary(const GradeWriteResult& r, const std::string& target_col_letter) {
  std::string s = "共写入" + std::to_string(r.written.size()) + "条数据到Excel表格的" + target_col_letter + "列。";
  if (!r.ambiguous.empty()) {
    s += "\n\n以下学生匹配到多个作业，未写入：";
    for (const auto& row : r.ambiguous)
      s += "\n第" + std::to_string(row.row) + "行 " + row.student + "：" + text::join(row.entries, "、");
  }
  if (!r.only_in_others.empty()) {
    std::vector<std::string> rows;
    for (const auto& row : r.only_in_others) rows.push_back("第" + std::to_string(row.row) + "行 " + row.student);
    s += "\n\n以下学生的姓名只出现在其他学生的作业中，未写入：" + text::join(rows, "、");
  }
  if (!r.same_name_folders.empty()) s += "\n\n" + same_name_folders_line(r.same_name_folders);
  return s;
}

}  // namespace homework
