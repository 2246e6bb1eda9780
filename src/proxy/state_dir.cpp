#include "proxy/state_dir.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "platform/files.h"

namespace proxy {

std::optional<StateDir> sb_proxy_state_dir(const std::optional<std::filesystem::path>& temp_root) {
  std::filesystem::path root = temp_root ? *temp_root : platform::user_temp_dir();
  std::error_code ec;
  std::filesystem::create_directories(root, ec);
  if (auto d = platform::private_dir(root, "sb_proxy")) return StateDir{*d, {}};
  std::string alt = "sb_proxy-" + std::to_string(::geteuid());
  if (auto d = platform::private_dir(root, alt)) {
    return StateDir{*d, "[代理设置] " + (root / "sb_proxy").string() +
                            " 不是本用户的私有目录（被符号链接或别的用户占用），改用 " + d->string()};
  }
  return std::nullopt;
}

std::string _sb_default_rules_path(const std::function<void(const std::string&)>& log) {
  try {
    auto d = sb_proxy_state_dir();
    if (!d) return {};
    static std::atomic<bool> noted{false};
    if (!d->note.empty() && !noted.exchange(true)) {
      if (log)
        log(d->note);
      else
        std::fprintf(stderr, "%s\n", d->note.c_str());
    }
    return (d->path / "rules.json").string();
  } catch (...) {
    return {};
  }
}

}  // namespace proxy
