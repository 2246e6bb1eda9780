// The nominal link speed of the machine's network adapters, as the kernel reports it in
// /sys/class/net/<interface>/speed (Mbit/s). Only physical adapters count (those with a
// device behind them); an adapter without a link reports nothing.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace platform {

class AdapterSpeed {
 public:
  explicit AdapterSpeed(std::filesystem::path sysfs_net = "/sys/class/net") : root_(std::move(sysfs_net)) {}
  // The speeds above 0 in Mbit/s, in listing order. Throws std::filesystem::filesystem_error
  // when the folder of interfaces cannot be listed.
  std::vector<double> speeds_mbps() const;

 private:
  std::filesystem::path root_;
};

}  // namespace platform
