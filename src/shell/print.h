// The console's one print operation. Every diagnostic line of the console goes through
// print(); once the filter is installed at start-up, only lines that carry one of the eight
// diagnostic tags reach the terminal, the rest are dropped. Lines are written whole: two
// threads printing at once never interleave inside a line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace shell {

struct PrintOptions {
  std::string sep = " ";
  std::string end = "\n";
  std::FILE* file = nullptr;  // nullptr: standard output
  bool flush = false;
};

// The text form of a printed value.
inline std::string to_text(const std::string& s) { return s; }
inline std::string to_text(std::string_view s) { return std::string(s); }
inline std::string to_text(const char* s) { return s ? std::string(s) : std::string("None"); }
inline std::string to_text(char c) { return std::string(1, c); }
inline std::string to_text(bool b) { return b ? "True" : "False"; }
std::string to_text(double v);
template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>, int> = 0>
std::string to_text(T v) {
  return std::to_string(v);
}

// The pass texts of the filter, in order.
extern const std::vector<std::string> allowed_tags;

// Writes the values past any filter (the standard print operation).
void _original_print(const std::vector<std::string>& values, const PrintOptions& opts = {});
// Writes the values only when their text, joined by single blanks, contains a pass text.
void _filtered_print(const std::vector<std::string>& values, const PrintOptions& opts = {});
// True when the line would pass the filter.
bool print_filter_passes(const std::vector<std::string>& values);

// Makes _filtered_print the global print operation (console start-up); the worker never does.
void install_print_filter();
void uninstall_print_filter();
bool print_filter_installed();

// The global print operation.
void print_values(const std::vector<std::string>& values, const PrintOptions& opts = {});

template <class... A>
void print(const A&... values) {
  print_values(std::vector<std::string>{to_text(values)...});
}
template <class... A>
void print_to(const PrintOptions& opts, const A&... values) {
  print_values(std::vector<std::string>{to_text(values)...}, opts);
}
// Past the filter, for the few senders whose result lines must always be seen.
template <class... A>
void print_unfiltered(const A&... values) {
  _original_print(std::vector<std::string>{to_text(values)...});
}

}  // namespace shell
