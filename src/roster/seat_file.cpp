/*
 * Takes a seat file from its path to roster rows. The extension picks the CSV or the Excel reader,
 * and what either one throws is handed back as a message beside an empty table. A table then
 * becomes rows in one of two ways: by searching its header texts for nine known fields, or by
 * copying each column under its own name. The search relies on find_col and a fixed rule table, so
 * a new header spelling is added to the rules and not to the row loop.
 */
#include "roster/seat_file.h"

#include <algorithm>
#include <filesystem>

#include "sheets/csv.h"
#include "sheets/error.h"
#include "sheets/workbook.h"
#include "text/pytext.h"

namespace roster {

// A name made only of a leading dot and letters, such as ".csv", has no extension for
// std::filesystem and gives the empty text.
std::string file_extension(const std::string& path) {
  return text::lower(std::filesystem::path(path).extension().string());
}

// The type is judged by the extension alone, which is already lower-cased, so "A.XLSX" takes the
// Excel branch. Exactly one half of the returned pair is set.
std::pair<std::optional<SeatTable>, std::optional<std::string>> _read_seat_file_to_df(const std::string& file_path) {
  const std::string ext = file_extension(file_path);
  if (ext == ".csv") {
    try {
      return {sheets::read_csv_table(file_path).table, std::nullopt};
    } catch (const std::exception& e) {
      return {std::nullopt, std::string("CSV 编码识别失败（已尝试 utf-8/gbk/gb2312/ansi）：") + e.what()};
    }
  }
  if (ext == ".xlsx" || ext == ".xls") {
    try {
      sheets::Workbook wb = sheets::read_workbook(file_path, sheets::SheetSelect::first());
      return {sheets::table_from_sheet(wb.sheets.front()), std::nullopt};
    } catch (const sheets::SheetError& e) {
      // A SheetError puts its own kind into the message; the general handler below has none to
      // offer and writes the fixed word "Error" in that place.
      return {std::nullopt, "读取 Excel 失败：" + e.kind() + ": " + e.what()};
    } catch (const std::exception& e) {
      return {std::nullopt, std::string("读取 Excel 失败：Error: ") + e.what()};
    }
  }
  return {std::nullopt, "不支持的文件类型：" + ext};
}

std::optional<std::string> unreadable_cells_note(const std::vector<std::string>& cells) {
  if (cells.empty()) return std::nullopt;
  constexpr std::size_t kNamed = 20;
  // The min keeps the end iterator inside a short list. With 23 cells the first 20 are named, " 等"
  // is added and the count still says 23; with exactly 20 nothing is added.
  std::vector<std::string> named(cells.begin(), cells.begin() + static_cast<std::ptrdiff_t>(std::min(cells.size(), kNamed)));
  std::string list = text::join(named, ", ");
  if (cells.size() > kNamed) list += " 等";
  return "文件中有 " + std::to_string(cells.size()) +
         " 个单元格的值无法读出（多为没有保存计算结果的公式），已按空白读入：\n" + list +
         "\n\n请用表格软件打开该文件，确认这些单元格的内容后重新保存，或把公式改为数值，再重新导入。";
}

// Only the column names are trimmed and lower-cased in full. Candidates are lower-cased but not
// trimmed, and keywords are used as written, so a keyword with a capital letter could never match.
std::optional<std::size_t> find_col(const std::vector<std::string>& columns, const std::vector<std::string>& candidates,
                                    const std::vector<std::string>& fallback_keywords) {
  std::vector<std::string> norm;
  norm.reserve(columns.size());
  for (auto& c : columns) norm.push_back(text::lower(text::strip(c)));
  // Candidate order outranks column order: for the columns "编号", "座位号" the seat rule returns 1,
  // because "座位号" is its first candidate.
  for (auto& cand : candidates) {
    std::string want = text::lower(cand);
    for (std::size_t i = 0; i < norm.size(); ++i)
      if (norm[i] == want) return i;
  }
  // Here the column order comes first: for "学生编号", "名册" the name rule returns 0 through "生",
  // although "名" is listed before it.
  for (std::size_t i = 0; i < norm.size(); ++i)
    for (auto& kw : fallback_keywords)
      if (norm[i].find(kw) != std::string::npos) return i;
  return std::nullopt;
}

namespace {

struct FieldRule {
  const char* field;
  std::vector<std::string> candidates;
  std::vector<std::string> keywords;
};

// The nine searches, in the order they are made.
const std::vector<FieldRule>& field_rules() {
  // Built once, on first use. The field names must stay equal to the texts that the row loop asks
  // for, as an unknown one reads as empty without an error.
  static const std::vector<FieldRule> rules = {
      {"座位号", {"座位号", "座位", "机器号", "编号", "seat"}, {"座", "机", "号", "位", "seat"}},
      {"姓名", {"姓名", "名字", "学生", "名称", "name"}, {"名", "生", "name"}},
      {"学生机IP", {"学生机ip", "ip", "地址"}, {"ip", "地址"}},
      {"班级", {"班级", "class"}, {"班", "class"}},
      {"正常签到", {"正常签到", "正常", "正常签到（姓名）", "normal"}, {"正常", "normal"}},
      {"换座签到", {"换座签到", "换座", "调座", "换座签到（姓名）", "transfer"}, {"换", "调", "transfer"}},
      {"未签到", {"未签到", "未签", "旷课", "absent"}, {"未签", "旷", "未到", "absent"}},
      {"签到时间", {"签到时间", "时间", "签到时刻", "sign_time", "时间戳"}, {"时间", "时刻", "签"}},
      {"换座原因", {"换座原因", "原因", "调座原因", "transfer_reason"}, {"原因", "换座", "调座"}},
  };
  return rules;
}

bool blank(const std::string& s) { return text::strip(s).empty(); }

}  // namespace

StudentInfo _normalize_seat_df_to_student_info(const SeatTable& table) {
  std::vector<std::pair<std::string, std::optional<std::size_t>>> found;
  // The columns are the same for every row, so the searches are made once, before the loop.
  for (auto& rule : field_rules()) found.emplace_back(rule.field, find_col(table.columns, rule.candidates, rule.keywords));
  auto column_of = [&](std::string_view field) {
    for (auto& [f, col] : found)
      if (f == field) return col;
    return std::optional<std::size_t>{};
  };
  StudentInfo out;
  out.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    auto value = [&](std::string_view field) {
      // A field whose column was not found gives the empty text, so a file with few columns still
      // yields full rows.
      auto col = column_of(field);
      return col ? table.text(r, *col) : std::string();
    };
    std::string klass = value("班级");
    if (blank(klass)) klass = "未知";
    std::string name = value("姓名");
    std::string normal = value("正常签到"), transfer = value("换座签到"), absent = value("未签到");
    // A row with no sign-in mark at all counts as absent, which is recorded by putting the
    // student's name in that field. One mark in any of the three columns leaves them as read.
    if (blank(normal) && blank(transfer) && blank(absent)) absent = name;
    out.push_back(std::make_shared<StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
        {"班级", klass},
        {"姓名", name},
        {"座位号", value("座位号")},
        {"学生机IP", value("学生机IP")},
        {"正常签到", normal},
        {"换座签到", transfer},
        {"换座原因", value("换座原因")},
        {"签到时间", value("签到时间")},
        {"未签到", absent},
    }));
  }
  return out;
}

StudentInfo table_to_student_info(const SeatTable& table) {
  StudentInfo out;
  out.reserve(table.rows.size());
  for (std::size_t r = 0; r < table.rows.size(); ++r) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.reserve(table.columns.size());
    // Two columns with the same header both stay in the row, and StudentInfoRecord::get then
    // returns the left one.
    for (std::size_t c = 0; c < table.columns.size(); ++c) fields.emplace_back(table.columns[c], table.text(r, c));
    out.push_back(std::make_shared<StudentInfoRecord>(std::move(fields)));
  }
  return out;
}

}  // namespace roster
