#include "broadcast/tune.h"

#include <cmath>
#include <system_error>

#include "shell/paths.h"
#include "text/env.h"
#include "text/ini.h"
#include "text/pytext.h"

namespace broadcast {

std::filesystem::path _sb_tune_ini_path() {
  return shell::get_install_root() / "config" / shell::constants().SB_TUNE_INI_NAME;
}

std::int64_t clamp_max_pps(const std::string& value, const shell::Constants& c) {
  auto v = text::parse_float(value);
  double lo = static_cast<double>(c.SB_MAX_PPS_MIN), hi = static_cast<double>(c.SB_MAX_PPS_MAX);
  double x = v ? std::max(lo, std::min(hi, *v)) : lo;
  return static_cast<std::int64_t>(x);  // cut to a whole number
}

double clamp_static_tol(const std::string& value, const shell::Constants& c) {
  auto v = text::parse_float(value);
  return v ? std::max(c.SB_TOL_MIN, std::min(c.SB_TOL_MAX, *v)) : c.SB_TOL_MIN;
}

void load_tune_file(const std::filesystem::path& path, shell::Constants& c) {
  if (path.empty()) return;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return;
  text::IniFile ini = text::IniFile::load(path.string());
  if (!ini.has_section(c.SB_TUNE_INI_SECTION)) return;
  if (auto v = ini.get(c.SB_TUNE_INI_SECTION, "max_pps"); v && !env::exists("SB_MAX_PPS"))
    c.SB_MAX_PPS = clamp_max_pps(*v, c);
  if (auto v = ini.get(c.SB_TUNE_INI_SECTION, "static_tol"); v && !env::exists("SB_STATIC_TOL"))
    c.SB_STATIC_TOL = clamp_static_tol(*v, c);
}

void _sb_load_tune_from_ini() { load_tune_file(_sb_tune_ini_path(), shell::constants()); }

}  // namespace broadcast
