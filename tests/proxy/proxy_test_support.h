// Small helpers shared by the proxy tests: a log sink and a wait-until loop.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

struct LogSink {
  std::mutex mu;
  std::vector<std::string> lines;
  std::function<void(const std::string&)> fn() {
    return [this](const std::string& l) {
      std::lock_guard<std::mutex> g(mu);
      lines.push_back(l);
    };
  }
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> g(mu);
    auto out = lines;
    lines.clear();
    return out;
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
  }
  int count_with(const std::string& needle) {
    int n = 0;
    for (const auto& l : copy())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
};

// Polls `pred` until it holds or `timeout_s` passed.
inline bool eventually(const std::function<bool()>& pred, double timeout_s = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace proxytest
