#include "broadcast/clock.h"

#include <chrono>

namespace broadcast {

void StopSignal::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
  }
  cv_.notify_all();
}

bool StopSignal::wait_for(double seconds) {
  std::unique_lock<std::mutex> lock(mu_);
  if (seconds > 0)
    cv_.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return !running_.load(); });
  return running_.load();
}

namespace {
class SteadyClock final : public Clock {
 public:
  double now() override {
    // One second added, so that no reading is 0 (0.0 marks an unset time in the records).
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count() + 1.0;
  }
  void sleep(double seconds, StopSignal& stop) override { stop.wait_for(seconds); }
};
}  // namespace

std::shared_ptr<Clock> steady_clock() {
  static auto c = std::make_shared<SteadyClock>();
  return c;
}

}  // namespace broadcast
