// The proxy's state folder: `sb_proxy` in the user's temporary folder, where the site rules
// (rules.json) and the worker's status (worker.json) live, with their ".tmp" siblings. It is
// a real directory of mode 0700 owned by the user; when that name is taken (by a symbolic
// link, a file or another user's folder), `sb_proxy-<uid>` beside it serves instead.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace proxy {

struct StateDir {
  std::filesystem::path path;
  std::string note;  // a line to log when the fallback name was used, else empty
};

// Makes or checks the folder under `temp_root` (default: platform::user_temp_dir()).
// Nothing when no usable folder can be had.
std::optional<StateDir> sb_proxy_state_dir(const std::optional<std::filesystem::path>& temp_root = std::nullopt);

// The full path of rules.json in the state folder, or empty text when there is none. The
// fallback note is handed to `log` (or standard error) once per process.
std::string _sb_default_rules_path(const std::function<void(const std::string&)>& log = {});

}  // namespace proxy
