// The student information template: the nine roster columns, four example students and 60
// seats, with example student-machine addresses in the teacher machine's network.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace roster {

inline constexpr const char* kTemplateFileName = "班级学生信息模板.xlsx";

// The example address of seat `seat_index` (from 1): "<prefix>.<10 + seat>", or the empty
// text without a prefix.
std::string _mk_ip(const std::string& prefix, int seat_index);

// The header row and the 60 seat rows of the template.
std::vector<std::vector<std::string>> template_rows(const std::string& prefix);

// Writes the template workbook to `path` (replacing it). Throws on failure.
void write_template(const std::filesystem::path& path, const std::string& prefix);

// The text of the box that announces the saved template.
std::string template_saved_message(const std::string& absolute_path, const std::string& prefix);

}  // namespace roster
