// A token bucket that caps the combined byte rate of the parallel archive sends of one
// transfer. The rate is given in megabits per second; the bucket holds one second of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

namespace filesend {

class DynamicRateLimiter {
 public:
  // `max_mbps` as a number or a decimal text; 0, less or unreadable: no limit.
  // Unset arguments take BROADCAST_MAX_BANDWIDTH_MBPS and BROADCAST_UTILIZATION.
  explicit DynamicRateLimiter(std::optional<std::variant<double, std::string>> max_mbps = std::nullopt,
                              std::optional<double> utilization = std::nullopt);
  // Returns once `byte_size` bytes may be written. A request larger than the bucket is granted
  // when the bucket is full and leaves it owing the difference, so the rate still holds.
  void consume(std::int64_t byte_size);
  std::int64_t get_total_bytes_sent();
  double capacity() const { return capacity_; }
  double allowance();

 private:
  double capacity_ = 0;
  double allowance_ = 0;
  std::chrono::steady_clock::time_point last_check_;
  std::mutex lock_;
  std::int64_t total_bytes_sent_ = 0;
};

}  // namespace filesend
