// Time for the broadcast's intervals and pacing: a monotonic clock, and sleeps that end early
// when the broadcast they belong to is stopped. Tests put a clock of their own in its place.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

namespace broadcast {

// One broadcast's run flag (_sb_running). Once cleared it stays cleared, and every sleep on it
// ends at once.
class StopSignal {
 public:
  bool running() const { return running_.load(); }
  void stop();
  // Waits `seconds` or until stop(); false when stopped.
  bool wait_for(double seconds);

 private:
  std::atomic<bool> running_{true};
  std::mutex mu_;
  std::condition_variable cv_;
};

class Clock {
 public:
  virtual ~Clock() = default;
  // Seconds on a monotonic clock, always above 0.
  virtual double now() = 0;
  // Sleeps `seconds` (nothing for 0 or less), ending early when `stop` is given.
  virtual void sleep(double seconds, StopSignal& stop) = 0;
};

// std::chrono::steady_clock.
std::shared_ptr<Clock> steady_clock();

}  // namespace broadcast
