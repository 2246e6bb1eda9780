// Link speed and sizing helpers of the bulk transfer: the adapters' nominal speed, a measured
// throughput to one student machine, and chunk and socket buffer sizes derived from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/adapter_speed.h"

namespace filesend {

// The speed that the largest adapter speed (Mbit/s) stands for: 100, 1000 or 10000 near those
// figures, else the whole number bounded to 100..10000; nothing without a speed.
std::optional<int> bandwidth_from_speeds(const std::vector<double>& speeds_mbps);
// The adapters' speed in Mbit/s; 120 when none can be found.
int detect_network_bandwidth(const platform::AdapterSpeed& adapters = platform::AdapterSpeed());
// Mbit/s measured with a 1 MiB "BANDWIDTH_TEST" to test_ip:test_port; nothing on failure.
std::optional<double> test_actual_bandwidth(const std::string& test_ip, int test_port, double timeout = 3);
std::int64_t calculate_dynamic_chunk_size(std::int64_t file_size, double max_chunk_size_mb = 1);
std::pair<std::int64_t, std::int64_t> calculate_dynamic_tcp_buffer_size(double network_bandwidth_mbps,
                                                                        std::int64_t chunk_size,
                                                                        double min_per_thread_mb = 8);

}  // namespace filesend
