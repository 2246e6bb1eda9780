#include "shell/print.h"

#include <atomic>
#include <mutex>

#include "text/pytext.h"

namespace shell {

const std::vector<std::string> allowed_tags = {
    "TCP服务器启动", "[教师端调试]", "[代理设置]", "[代理服务]", "[USB控制]", "[调试]", "[语音播报]", "[签到下发]",
};

std::string to_text(double v) { return text::format_float(v); }

namespace {
std::mutex g_write_mu;
std::atomic<bool> g_filter{false};
}  // namespace

void _original_print(const std::vector<std::string>& values, const PrintOptions& opts) {
  std::string line;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) line += opts.sep;
    line += values[i];
  }
  line += opts.end;
  std::FILE* f = opts.file ? opts.file : stdout;
  // One write per line under one lock: lines from different threads never mix.
  std::lock_guard<std::mutex> lk(g_write_mu);
  std::fwrite(line.data(), 1, line.size(), f);
  if (opts.flush || f != stdout) std::fflush(f);
}

bool print_filter_passes(const std::vector<std::string>& values) {
  std::string test;
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (i) test += ' ';
    test += values[i];
  }
  for (const auto& tag : allowed_tags)
    if (test.find(tag) != std::string::npos) return true;
  return false;
}

void _filtered_print(const std::vector<std::string>& values, const PrintOptions& opts) {
  if (!print_filter_passes(values)) return;
  _original_print(values, opts);
  std::lock_guard<std::mutex> lk(g_write_mu);
  std::fflush(stdout);
}

void install_print_filter() { g_filter = true; }
void uninstall_print_filter() { g_filter = false; }
bool print_filter_installed() { return g_filter; }

void print_values(const std::vector<std::string>& values, const PrintOptions& opts) {
  if (g_filter)
    _filtered_print(values, opts);
  else
    _original_print(values, opts);
}

}  // namespace shell
