#include "filesend/name_rules.h"

#include <cstdio>
#include <cstdlib>

#include "shell/print.h"
#include "text/pytext.h"

namespace filesend {

namespace {

using text::utf8_decode;
using text::utf8_encode;

std::string q(const std::string& s) { return "'" + s + "'"; }

bool is_bracket_open(char32_t c) { return c == U'(' || c == U'（'; }
bool is_bracket_close(char32_t c) { return c == U')' || c == U'）'; }

std::u32string rstrip32(std::u32string s) {
  while (!s.empty() && text::is_space(s.back())) s.pop_back();
  return s;
}

std::string rule_student_id(const std::string& given, const NameOptions& o) {
  std::u32string name = utf8_decode(given);
  const auto len = static_cast<std::int64_t>(name.size());
  shell::print("[去除学生机编号] 原始名称: " + q(given) + ", 长度: " + std::to_string(len) +
               ", student_id_from: " + std::to_string(o.student_id_from) +
               ", student_id_to: " + std::to_string(o.student_id_to));
  if (o.student_id_to >= o.student_id_from && o.student_id_from > 0) {
    std::int64_t k = -1;
    if (len >= o.student_id_to)
      k = o.student_id_to;
    else if (len >= o.student_id_from)
      k = o.student_id_from - 1;
    if (k >= 0) {
      name = name.substr(static_cast<std::size_t>(k));
      shell::print("[去除学生机编号] 去除前" + std::to_string(k) + "个字符: " + q(given) + " -> " + q(utf8_encode(name)));
    }
  } else {
    const auto us = name.find(U'_');
    if (us != std::u32string::npos && us >= 1)
      name = name.substr(us + 1);
    else if (name.size() > 8)
      name = name.substr(8);
    else
      name = name.substr(1);
  }
  std::size_t lead = 0;
  while (lead < name.size() && name[lead] == U'_') ++lead;
  if (lead > 0) {
    const std::string before = utf8_encode(name);
    name = name.substr(lead);
    shell::print("[去除学生机编号] 移除前导下划线: " + q(before) + " -> " + q(utf8_encode(name)));
  }
  const std::string out = utf8_encode(name);
  shell::print("[去除学生机编号] 最终结果: " + q(out));
  return out;
}

// A closing note "(…)" / "（…）" of 1 to 10 characters at the very end: where it starts.
std::optional<std::size_t> note_start(const std::u32string& name) {
  if (name.size() < 3 || !is_bracket_close(name.back())) return std::nullopt;
  std::size_t j = name.size() - 1;  // index of the closing bracket
  std::size_t count = 0;
  while (j > 0) {
    char32_t c = name[j - 1];
    if (is_bracket_open(c)) break;
    if (is_bracket_close(c) || c == U' ') return std::nullopt;
    --j;
    ++count;
    if (count > 10) return std::nullopt;
  }
  if (j == 0 || count < 1) return std::nullopt;
  return j - 1;
}

std::string rule_tail(const std::string& given, const NameOptions& o) {
  std::u32string name = utf8_decode(given);
  if (auto start = note_start(name)) {
    name = rstrip32(name.substr(0, *start));
    const std::string out = utf8_encode(name);
    shell::print("特殊字符处理(括号) - 原始: " + q(given) + " -> " + q(out));
    return out;
  }
  std::int64_t from = o.special_from.value_or(-3);
  std::uint64_t n = from < 0 ? static_cast<std::uint64_t>(-(from + 1)) + 1 : static_cast<std::uint64_t>(from);
  if (n > 0 && name.size() >= n) {
    name = rstrip32(name.substr(0, name.size() - n));
    const std::string out = utf8_encode(name);
    shell::print("特殊字符处理(截断" + std::to_string(n) + ") - 原始: " + q(given) + " -> " + q(out));
    return out;
  }
  return given;
}

}  // namespace

std::string _transform_name_for_send(const std::string& original_name, const NameOptions& options) {
  std::string name = original_name;
  if (options.remove_student_id && !original_name.empty()) {
    try {
      name = rule_student_id(original_name, options);
    } catch (const std::exception& e) {
      shell::print(std::string("[去除学生机编号] 处理出错: ") + e.what());
      name = original_name;
    }
  }
  if (options.remove_special_chars && !name.empty()) {
    try {
      name = rule_tail(name, options);
    } catch (const std::exception& e) {
      shell::print(std::string("处理特殊字符时出错: ") + e.what());
      return original_name;
    }
  }
  return name;
}

std::pair<std::string, std::string> split_extension(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  bool only_dots = true;
  for (std::size_t i = 0; i < dot; ++i)
    if (name[i] != '.') only_dots = false;
  if (only_dots) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string name_for_send(const std::string& file_name, const NameOptions& options) {
  if (!options.any()) return file_name;
  auto [stem, ext] = split_extension(file_name);
  const std::string rewritten = _transform_name_for_send(stem, options);
  // A rewriting that leaves nothing of the stem keeps the file's own name ("05abc.txt" would
  // otherwise arrive as ".txt").
  if (rewritten.empty()) return file_name;
  return rewritten + ext;
}

std::string _fmt_seat(const std::string& s) {
  if (auto n = text::parse_int(s)) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02lld", static_cast<long long>(*n));
    return buf;
  }
  return text::strip(s);
}

std::string characters(const std::string& name, std::int64_t from, std::int64_t to) {
  std::u32string cps = utf8_decode(name);
  const auto len = static_cast<std::int64_t>(cps.size());
  auto clamp = [len](std::int64_t i) {
    if (i < 0) i += len;
    if (i < 0) i = 0;
    if (i > len) i = len;
    return i;
  };
  const std::int64_t start = clamp(from - 1), stop = clamp(to);
  if (start >= stop) return {};
  return utf8_encode(std::u32string_view(cps).substr(static_cast<std::size_t>(start), static_cast<std::size_t>(stop - start)));
}

std::optional<std::string> entry_seat(const std::string& name, std::int64_t from, std::int64_t to) {
  if (static_cast<std::int64_t>(text::utf8_length(name)) < to) return std::nullopt;
  std::string seat = characters(name, from, to);
  if (!text::parse_int(seat)) return std::nullopt;
  return _fmt_seat(seat);
}

std::optional<std::pair<std::string, std::string>> parse_seat_change(const std::string& reason) {
  const std::string r = text::strip(reason);
  const auto arrow = r.find("-->");
  if (arrow == std::string::npos) return std::nullopt;
  std::string old_seat = text::strip(r.substr(0, arrow));
  std::string rest = r.substr(arrow + 3);
  const auto comma = rest.find(',');
  if (comma != std::string::npos) rest = rest.substr(0, comma);
  return std::make_pair(old_seat, text::strip(rest));
}

}  // namespace filesend
