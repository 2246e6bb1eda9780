// Small helpers shared by the proxy tests: a log sink and the shared wait-until loop.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/eventually.h"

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

using testsupport::eventually;

}  // namespace proxytest
