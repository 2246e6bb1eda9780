/*
 * Reads environment variables afresh on each call and turns their text into numbers, strings or
 * switches. The numeric readers test for existence first and parse second, while the text and
 * switch readers treat a missing variable as an empty one.
 */
#include "text/env.h"

#include <cstdlib>

#include "text/pytext.h"

namespace env {

bool exists(const char* name) { return std::getenv(name) != nullptr; }

std::string raw(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::int64_t _sb_env_int(const char* name, std::int64_t default_value) {
  if (!exists(name)) return default_value;
  // Text that does not parse gives no value, so the default is used.
  auto v = text::parse_int(raw(name));
  return v ? *v : default_value;
}

double _sb_env_float(const char* name, double default_value) {
  if (!exists(name)) return default_value;
  auto v = text::parse_float(raw(name));
  return v ? *v : default_value;
}

std::string _sb_env_str(const char* name, const std::string& default_value) {
  std::string v = text::strip(raw(name));
  return v.empty() ? default_value : v;
}

bool _js_env_flag(const char* name, bool default_value) {
  std::string v = text::lower(text::strip(raw(name)));
  if (v.empty()) return default_value;
  return !(v == "0" || v == "false" || v == "no" || v == "off");
}

bool on_words(const char* name) {
  std::string v = text::lower(text::strip(raw(name)));
  return v == "1" || v == "true" || v == "yes" || v == "on";
}

bool case_sensitive_on(const char* name) {
  // Not lower-cased, so "TRUE" is off here but on for `on_words`.
  std::string v = text::strip(raw(name));
  return v == "1" || v == "true" || v == "True" || v == "yes" || v == "on";
}

}  // namespace env
