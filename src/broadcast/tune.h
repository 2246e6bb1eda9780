// The broadcast tuning file config/sb_broadcast.ini under the install root, and the one setter
// of the two live-tunable values. The file keeps the packet budget SB_MAX_PPS and the still
// threshold SB_STATIC_TOL between runs: read once at start-up (where the environment does not
// name the same tunable), rewritten when the teacher settles a value. A change through the
// setter reaches the next frame, since the sending threads read both at every use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "shell/constants.h"

namespace broadcast {

class BroadcastLog;

// Path of the tuning file: config/<SB_TUNE_INI_NAME> under the install root; empty when it
// cannot be formed.
std::filesystem::path _sb_tune_ini_path();

// Reads the tuning file once (start-up). Keys "max_pps" and "static_tol" of section
// SB_TUNE_INI_SECTION replace SB_MAX_PPS / SB_STATIC_TOL, clamped to their ranges, unless an
// environment variable of that name exists (whatever its value). Throws on a malformed file;
// the caller ignores that.
void _sb_load_tune_from_ini();
void load_tune_file(const std::filesystem::path& path, shell::Constants& c);

// A number, or a text read as one (blanks allowed; "inf", "-inf", "nan" too).
using TuneValue = std::variant<double, std::string>;
// _sb_clamp: `lo` for a value that is no number or NaN, else the value brought into lo..hi.
double _sb_clamp(const TuneValue& v, double lo, double hi);

// The clamps of the tuning file and the quality controls.
std::int64_t clamp_max_pps(const TuneValue& value, const shell::Constants& c);
double clamp_static_tol(const TuneValue& value, const shell::Constants& c);

// _sb_save_tune_to_ini: writes the current two values into the file at `path`, keeping the
// sections and keys of the old file that could be read (comments are not kept), through a
// temporary sibling moved over the target. False when nothing was written: no path, a folder
// that cannot be made, a write that failed, or an old file that could not be read (it is not
// replaced by one that would lose its other settings). `why` tells the reason.
bool save_tune_file(const std::filesystem::path& path, const shell::Constants& c, std::string* why = nullptr);

// _sb_apply_tune: sets SB_MAX_PPS and/or SB_STATIC_TOL (clamped); with `persist` writes the
// file and then one line to the broadcast log. Returns true.
bool apply_tune(shell::Constants& c, const std::filesystem::path& path, BroadcastLog& log,
                const std::optional<TuneValue>& max_pps, const std::optional<TuneValue>& static_tol, bool persist);

}  // namespace broadcast
