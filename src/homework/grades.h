// Grades cut out of homework file names and written into a grade column of a workbook.
//
// The grade is the characters at the teacher's positions from the end of a name ("05_张三(A)"
// with -1 to -3 gives "A"). A row gets the grade of the entries whose name holds the student's
// name as a whole token ("05_张三(A)" for 张三, never "06_张三丰(B)"); only when no entry does
// is a plain substring match used, among the entries no student's whole name claims, and only
// when exactly one entry qualifies. Rows whose entries disagree, or whose name only stands in
// other students' entries, are left as they are and reported, never given a guessed grade.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace homework {

// The grade between the positions `start_neg` and `end_neg` of `text` (a name without its
// extension): negative positions count from the end (-1 is the last character), others from
// the start; the two may come in either order and both ends belong to the cut. Brackets are
// removed and blanks trimmed; two digits preceded by a digit take that digit too ("100").
std::string extract_grade_from_name(const std::string& text, std::int64_t start_neg, std::int64_t end_neg);

// A file name without its extension (the text before the last ".", unless every "." before it
// is a leading one).
std::string base_name_of(const std::string& name);

// The tokens of a name: runs of characters between separators (blanks, "_", "-", ".", ",",
// brackets and the like), digits and other characters apart ("05张三" gives 05, 张三).
std::vector<std::string> name_tokens(const std::string& base_name);

// Which students a homework entry belongs to, the one rule of grade registration and marking:
// a student whose name is a run of the entry's name tokens owns it, and nobody else does (the
// entry "02_张伟华_72" is 张伟华's, never 张伟's); an entry that holds no whole name goes by plain
// containment of the name.
class StudentNames {
 public:
  explicit StudentNames(const std::vector<std::string>& names);
  // Some student's whole name is a run of these tokens.
  bool claims(const std::vector<std::string>& entry_tokens) const;
  // The indexes (into the names given) of the students the entry belongs to: those whose whole
  // name it holds; when there are none, those whose name it contains. One is a match; more are
  // for the teacher to settle.
  std::vector<std::size_t> owners(const std::string& entry_base) const;

 private:
  std::vector<std::string> names_;
  std::vector<std::vector<std::string>> tokens_;
};

// The grade of one student among the entries of a homework folder. `OnlyInOthers`: the name
// occurs only in entries that other students' whole names claim.
struct GradeMatch {
  enum class Kind { None, Grade, Ambiguous, OnlyInOthers } kind = Kind::None;
  std::string grade;
  std::vector<std::string> entries;  // the entries that gave the grade or disagree
};

class GradeFinder {
 public:
  // `entries`: the names in the folder; `all_students`: every name of the sheet's name column
  // (an entry that holds one student's name as a token is not taken by substring for another).
  GradeFinder(std::vector<std::string> entries, const std::vector<std::string>& all_students, std::int64_t cut_from,
              std::int64_t cut_to);
  GradeMatch find(const std::string& student) const;

 private:
  struct Entry {
    std::string name, base, grade;
    std::vector<std::string> tokens;
    bool claimed = false;  // holds some student's name as a token
  };
  std::vector<Entry> entries_;
};

// One written row, or one that was left because its match was ambiguous.
struct GradeRow {
  std::uint32_t row = 0;
  std::string student;
  std::string grade;
  std::vector<std::string> entries;
};

struct GradeWriteResult {
  std::vector<GradeRow> written;
  std::vector<GradeRow> ambiguous;
  std::vector<GradeRow> only_in_others;  // rows whose name only other students' entries hold
  std::vector<std::string> same_name_folders;  // the folder's "同名_" subfolders, left unread
};

// Where a write-back stopped, with the message the window shows.
struct GradeWriteError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the grades of the folder's entries into the sheet: for each row from 2 to the highest
// used row whose name cell holds a name, the grade goes into the target column as a text
// cell; the workbook is saved over itself. Throws GradeWriteError with the box's text.
GradeWriteResult write_grades(const std::filesystem::path& workbook, const std::string& sheet,
                              const std::vector<std::string>& entries, std::int64_t cut_from, std::int64_t cut_to,
                              const std::string& student_col_letter, const std::string& target_col_letter);

// The final box's text: "共写入12条数据到Excel表格的D列。", the rows left as ambiguous or because
// their name only stands in other students' entries, and the subfolders not read.
std::string grade_summary(const GradeWriteResult& r, const std::string& target_col_letter);

}  // namespace homework
