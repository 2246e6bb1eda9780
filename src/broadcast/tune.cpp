#include "broadcast/tune.h"

#include <cmath>
#include <limits>
#include <system_error>

#include "broadcast/sb_log.h"
#include "platform/files.h"
#include "shell/paths.h"
#include "text/cformat.h"
#include "text/env.h"
#include "text/ini.h"
#include "text/pytext.h"

namespace broadcast {

namespace fs = std::filesystem;

fs::path _sb_tune_ini_path() {
  try {
    return shell::get_install_root() / "config" / shell::constants().SB_TUNE_INI_NAME;
  } catch (...) {
    return {};
  }
}

double _sb_clamp(const TuneValue& v, double lo, double hi) {
  double x = 0;
  if (const double* d = std::get_if<double>(&v)) {
    x = *d;
  } else {
    std::string t = text::lower(text::strip(std::get<std::string>(v)));
    if (t == "inf" || t == "+inf" || t == "infinity" || t == "+infinity")
      x = std::numeric_limits<double>::infinity();
    else if (t == "-inf" || t == "-infinity")
      x = -std::numeric_limits<double>::infinity();
    else if (auto p = text::parse_float(t))
      x = *p;
    else
      return lo;  // no number, "nan" included
  }
  if (std::isnan(x)) return lo;
  return x < lo ? lo : (x > hi ? hi : x);
}

std::int64_t clamp_max_pps(const TuneValue& value, const shell::Constants& c) {
  return static_cast<std::int64_t>(std::trunc(
      _sb_clamp(value, static_cast<double>(c.SB_MAX_PPS_MIN), static_cast<double>(c.SB_MAX_PPS_MAX))));
}

double clamp_static_tol(const TuneValue& value, const shell::Constants& c) {
  return _sb_clamp(value, c.SB_TOL_MIN, c.SB_TOL_MAX);
}

void load_tune_file(const fs::path& path, shell::Constants& c) {
  if (path.empty()) return;
  std::error_code ec;
  if (!fs::exists(path, ec)) return;
  text::IniFile ini = text::IniFile::load(path.string());
  if (!ini.has_section(c.SB_TUNE_INI_SECTION)) return;
  if (auto v = ini.get(c.SB_TUNE_INI_SECTION, "max_pps"); v && !env::exists("SB_MAX_PPS"))
    c.SB_MAX_PPS = clamp_max_pps(*v, c);
  if (auto v = ini.get(c.SB_TUNE_INI_SECTION, "static_tol"); v && !env::exists("SB_STATIC_TOL"))
    c.SB_STATIC_TOL = clamp_static_tol(*v, c);
}

void _sb_load_tune_from_ini() { load_tune_file(_sb_tune_ini_path(), shell::constants()); }

bool save_tune_file(const fs::path& path, const shell::Constants& c, std::string* why) {
  auto fail = [why](std::string reason) {
    if (why) *why = std::move(reason);
    return false;
  };
  try {
    if (path.empty()) return fail("no path for the tuning file");
    std::error_code ec;
    fs::path dir = path.parent_path();
    if (!dir.empty() && !fs::is_directory(dir, ec)) {
      fs::create_directories(dir, ec);
      if (ec && !fs::is_directory(dir)) return fail(dir.string() + ": " + ec.message());
    }
    text::IniFile ini;
    if (fs::exists(fs::symlink_status(path, ec))) {
      std::error_code read_err;
      auto old = platform::read_file(path, &read_err);
      // An old file that cannot be read keeps its place: rewriting it would lose what it holds.
      if (!old) return fail(path.string() + ": " + read_err.message());
      try {
        text::IniFile::parse_into(*old, ini);
      } catch (const text::IniError&) {
        // What was read before the broken line stays; the rest of the old file is dropped.
      }
    }
    ini.add_section(c.SB_TUNE_INI_SECTION);
    ini.set(c.SB_TUNE_INI_SECTION, "max_pps", std::to_string(c.SB_MAX_PPS.load()));
    ini.set(c.SB_TUNE_INI_SECTION, "static_tol", text::cformat("%.2f", c.SB_STATIC_TOL.load()));
    if (!platform::write_file_atomic(path, ini.to_string(), &ec)) return fail(path.string() + ": " + ec.message());
    return true;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

bool apply_tune(shell::Constants& c, const fs::path& path, BroadcastLog& log, const std::optional<TuneValue>& max_pps,
                const std::optional<TuneValue>& static_tol, bool persist) {
  if (max_pps) c.SB_MAX_PPS = clamp_max_pps(*max_pps, c);
  if (static_tol) c.SB_STATIC_TOL = clamp_static_tol(*static_tol, c);
  if (persist) {
    std::string why;
    bool saved = false;
    try {
      saved = save_tune_file(path, c, &why);
    } catch (...) {
    }
    // Written once the save is over; a failed save gets its own line.
    log.write(text::cformat("[广播调参] 包预算=%lld pps, 静止判定阈值=%.1f (热生效)",
                            static_cast<long long>(c.SB_MAX_PPS.load()), c.SB_STATIC_TOL.load()));
    if (!saved) log.write("[广播调参] ★ 调参未能写入文件，仅本次运行有效: " + why);
  }
  return true;
}

}  // namespace broadcast
