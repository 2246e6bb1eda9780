// Waiting in a test for something another thread does.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace testsupport {

// Polls `pred` until it holds or `timeout_s` passed.
inline bool eventually(const std::function<bool()>& pred, double timeout_s = 10) {
  auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return pred();
}

}  // namespace testsupport
