/*
 * Builds the example workbook as rows of text and hands them to the xlsx writer. The header comes
 * from roster_columns, so the cells of each seat row must keep that order.
 */
#include "roster/student_template.h"

#include <cstdio>

#include "roster/student_record.h"
#include "sheets/xlsx_writer.h"

namespace roster {

std::string _mk_ip(const std::string& prefix, int seat_index) {
  if (prefix.empty()) return {};
  // Seat 1 ends in .11 and seat 60 in .70, which is the start the saved message tells the teacher.
  return prefix + "." + std::to_string(10 + seat_index);
}

std::vector<std::vector<std::string>> template_rows(const std::string& prefix) {
  static const char* const names[] = {"张三", "李四", "王五", "赵六"};
  std::vector<std::vector<std::string>> rows;
  rows.push_back(roster_columns());
  for (int seat = 1; seat <= 60; ++seat) {
    char id[8];
    std::snprintf(id, sizeof id, "%02d", seat);
    std::string klass = seat <= 4 ? "初一(2)班" : "";
    // The test also guards the index, as there are four names. The name is repeated in the last
    // column, so the example students start as absent.
    std::string name = seat <= 4 ? names[seat - 1] : "";
    // 班级, 姓名, 座位号, 学生机IP, 正常签到, 换座签到, 换座原因, 签到时间, 未签到
    rows.push_back({klass, name, id, _mk_ip(prefix, seat), "", "", "", "", name});
  }
  return rows;
}

void write_template(const std::filesystem::path& path, const std::string& prefix) {
  sheets::write_xlsx_text(path, template_rows(prefix));
}

std::string template_saved_message(const std::string& absolute_path, const std::string& prefix) {
  if (!prefix.empty())
    return "模板已保存至:\n" + absolute_path + "\n\n示例 IP 按本机所在网段 " + prefix +
           ".x 自动生成（学生机从 .11 起）。\n⚠ 若本机房实际网段不同，请按本机房情况修改【学生机IP】列 —— "
           "这一列填错，学生端就无法签到。";
  return "模板已保存至:\n" + absolute_path +
         "\n\n未能自动识别本机网段，【学生机IP】列留空。\n请按本机房的实际情况填写每台学生机的 IP —— "
         "这一列填错，学生端就无法签到。";
}

}  // namespace roster
