// Where the program lives, safe file names, and whether a cell holds a person's name.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The folder of the running executable; the sign-in log folder and config/ lie in it.
std::filesystem::path get_install_root();

// True: the console always runs as its built executable, which can start itself again as
// the proxy worker.
bool _is_packaged();
// Absolute path of the program's own executable, or the empty text.
std::string _self_exe_path();

// A text that can stand as a file or folder name: every run of \ / : * ? " < > | CR LF TAB
// becomes one "_", surrounding blanks and dots go; nothing left gives `fallback`.
std::string sanitize_path_name(std::string_view name, std::string_view fallback = "未命名");
std::string sanitize_path_name(std::nullopt_t, std::string_view fallback = "未命名");
std::string sanitize_path_name(std::int64_t number, std::string_view fallback = "未命名");
std::string sanitize_path_name(double number, std::string_view fallback = "未命名");

// True when the value, trimmed, is not empty and is none of "nan", "none", "未知", "unknown"
// in any case. A number 0, a missing value and a not-a-number cell are no name.
bool is_valid_person_name(std::string_view value);
bool is_valid_person_name(std::nullopt_t);
bool is_valid_person_name(std::int64_t number);
bool is_valid_person_name(double number);

}  // namespace shell
