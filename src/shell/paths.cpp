#include "shell/paths.h"

#include <cmath>
#include <sys/stat.h>

#include "platform/program.h"
#include "shell/print.h"
#include "text/pytext.h"

namespace shell {

std::filesystem::path get_install_root() { return platform::program_folder(); }

bool _is_packaged() { return !platform::executable_path().empty(); }

std::string _self_exe_path() {
  auto exe = platform::executable_path();
  if (exe.empty()) return {};
  struct stat st {};
  if (::stat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  return exe.string();
}

namespace {
bool forbidden(char c) {
  switch (c) {
    case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
    case '\r': case '\n': case '\t':
      return true;
    default:
      return false;
  }
}

// Text form of a number, with zero counting as nothing.
std::string number_text(double v) {
  if (v == 0) return {};
  return to_text(v);
}
}  // namespace

std::string sanitize_path_name(std::string_view name, std::string_view fallback) {
  std::string s = text::strip(name);
  std::string out;
  bool in_run = false;
  for (char c : s) {
    if (forbidden(c)) {
      if (!in_run) out.push_back('_');
      in_run = true;
    } else {
      out.push_back(c);
      in_run = false;
    }
  }
  out = text::strip_chars(text::strip(out), ".");
  return out.empty() ? std::string(fallback) : out;
}

std::string sanitize_path_name(std::nullopt_t, std::string_view fallback) { return std::string(fallback); }
std::string sanitize_path_name(std::int64_t number, std::string_view fallback) {
  return sanitize_path_name(number == 0 ? std::string() : std::to_string(number), fallback);
}
std::string sanitize_path_name(double number, std::string_view fallback) {
  return sanitize_path_name(number_text(number), fallback);
}

bool is_valid_person_name(std::string_view value) {
  std::string s = text::strip(value);
  if (s.empty()) return false;
  std::string l = text::lower(s);
  return !(l == "nan" || l == "none" || l == "未知" || l == "unknown");
}

bool is_valid_person_name(std::nullopt_t) { return false; }
bool is_valid_person_name(std::int64_t number) { return number != 0; }
bool is_valid_person_name(double number) {
  if (std::isnan(number)) return false;
  return is_valid_person_name(number_text(number));
}

}  // namespace shell
