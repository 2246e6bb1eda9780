// The broadcast tuning file config/sb_broadcast.ini under the install root: a saved packet
// budget and still threshold that replace the defaults at start-up, unless the environment
// names the same tunable.
#pragma once

#include <filesystem>

#include "shell/constants.h"

namespace broadcast {

// Path of the tuning file: config/<SB_TUNE_INI_NAME> under the install root.
std::filesystem::path _sb_tune_ini_path();

// Reads the tuning file once (start-up). Keys "max_pps" and "static_tol" of section
// SB_TUNE_INI_SECTION replace SB_MAX_PPS / SB_STATIC_TOL, clamped to their ranges, unless an
// environment variable of that name exists (whatever its value). Throws on a malformed file;
// the caller ignores that.
void _sb_load_tune_from_ini();
void load_tune_file(const std::filesystem::path& path, shell::Constants& c);

// The clamps of the tuning file and the quality controls. A value that is not a number gives
// the lower bound.
std::int64_t clamp_max_pps(const std::string& value, const shell::Constants& c);
double clamp_static_tol(const std::string& value, const shell::Constants& c);

}  // namespace broadcast
