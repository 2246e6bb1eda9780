#include "filesend/rate_limiter.h"

#include <algorithm>
#include <thread>

#include "shell/constants.h"
#include "text/pytext.h"

namespace filesend {

DynamicRateLimiter::DynamicRateLimiter(std::optional<std::variant<double, std::string>> max_mbps,
                                       std::optional<double> utilization) {
  const auto& k = shell::constants();
  double mbps = k.BROADCAST_MAX_BANDWIDTH_MBPS;
  if (max_mbps) {
    if (auto* d = std::get_if<double>(&*max_mbps))
      mbps = *d;
    else
      mbps = text::parse_float(std::get<std::string>(*max_mbps)).value_or(0.0);
  }
  const double use = utilization.value_or(k.BROADCAST_UTILIZATION);
  capacity_ = mbps <= 0 ? 0.0 : mbps * 1000000 / 8.0 * use;
  if (!(capacity_ > 0)) capacity_ = 0.0;
  allowance_ = capacity_;
  last_check_ = std::chrono::steady_clock::now();
}

void DynamicRateLimiter::consume(std::int64_t byte_size) {
  if (capacity_ <= 0) return;
  const double want = static_cast<double>(byte_size);
  for (;;) {
    double deficit;
    {
      std::lock_guard<std::mutex> lk(lock_);
      auto now = std::chrono::steady_clock::now();
      double elapsed = std::chrono::duration<double>(now - last_check_).count();
      last_check_ = now;
      allowance_ = std::min(capacity_, allowance_ + elapsed * capacity_);
      // A request above the bucket's size waits for a full bucket and then runs into debt.
      const double needed = std::min(want, capacity_);
      if (allowance_ >= needed) {
        allowance_ -= want;
        total_bytes_sent_ += byte_size;
        return;
      }
      deficit = needed - allowance_;
    }
    const double wait = deficit / capacity_;
    if (wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
  }
}

std::int64_t DynamicRateLimiter::get_total_bytes_sent() {
  std::lock_guard<std::mutex> lk(lock_);
  return total_bytes_sent_;
}

double DynamicRateLimiter::allowance() {
  std::lock_guard<std::mutex> lk(lock_);
  return allowance_;
}

}  // namespace filesend
