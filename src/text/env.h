// Readers of tunables and switches from the environment. None of them fails: a missing,
// blank or unparsable value keeps the default.
#pragma once

#include <cstdint>
#include <string>

namespace env {

// The variable's value, or nothing when it is not set at all.
bool exists(const char* name);
std::string raw(const char* name);  // empty when not set

// A whole decimal number (surrounding blanks and a sign allowed); huge values saturate.
std::int64_t _sb_env_int(const char* name, std::int64_t default_value);
// A finite decimal number with optional fraction and exponent.
double _sb_env_float(const char* name, double default_value);
// The trimmed text, case unchanged; blank or missing keeps the default.
std::string _sb_env_str(const char* name, const std::string& default_value);
// Empty keeps the default; "0", "false", "no", "off" in any case are off; anything else on.
bool _js_env_flag(const char* name, bool default_value);
// On only when the trimmed, lower-cased value is exactly "1", "true", "yes" or "on".
bool on_words(const char* name);
// On only when the trimmed value is exactly "1", "true", "True", "yes" or "on" (case kept).
bool case_sensitive_on(const char* name);

// Bounds helpers, applied in the order the caller writes them.
inline std::int64_t at_least(std::int64_t v, std::int64_t lo) { return v < lo ? lo : v; }
inline std::int64_t at_most(std::int64_t v, std::int64_t hi) { return v > hi ? hi : v; }
inline double at_least(double v, double lo) { return v < lo ? lo : v; }
inline double at_most(double v, double hi) { return v > hi ? hi : v; }

}  // namespace env
