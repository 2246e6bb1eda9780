#include "filesend/bandwidth.h"

#include <algorithm>
#include <chrono>
#include <cmath>

#include "net/socket.h"
#include "shell/print.h"

namespace filesend {

std::optional<int> bandwidth_from_speeds(const std::vector<double>& speeds_mbps) {
  double m = 0;
  bool any = false;
  for (double s : speeds_mbps)
    if (s > 0) {
      m = any ? std::max(m, s) : s;
      any = true;
    }
  if (!any) return std::nullopt;
  if (m >= 90 && m <= 110) return 100;
  if (m >= 900 && m <= 1100) return 1000;
  if (m >= 9000 && m <= 11000) return 10000;
  if (m >= 10000) return 10000;
  return std::max(100, static_cast<int>(m));
}

int detect_network_bandwidth(const platform::AdapterSpeed& adapters) {
  try {
    if (auto b = bandwidth_from_speeds(adapters.speeds_mbps())) return *b;
  } catch (const std::exception& e) {
    shell::print(std::string("[带宽检测] 网卡速度检测失败: ") + e.what());
  }
  shell::print("[带宽检测] 使用默认带宽: 120 Mbps");
  return 120;
}

std::optional<double> test_actual_bandwidth(const std::string& test_ip, int test_port, double timeout) {
  const std::uint32_t len = 1048576;
  std::string stream = "BANDWIDTH_TEST";
  stream += static_cast<char>(len >> 24);
  stream += static_cast<char>(len >> 16);
  stream += static_cast<char>(len >> 8);
  stream += static_cast<char>(len);
  stream.append(len, '0');
  const auto start = std::chrono::steady_clock::now();
  net::IoError err;
  auto s = net::connect_tcp(test_ip, test_port, timeout, &err);
  if (!s) {
    shell::print("[带宽检测] 实际带宽测试失败: " + err.message);
    return std::nullopt;
  }
  if (auto e = s->send_all(stream, timeout)) {
    shell::print("[带宽检测] 实际带宽测试失败: " + e.message);
    return std::nullopt;
  }
  std::string reply;
  net::IoError e = s->recv_some(reply, 32, timeout);
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  s->close();
  if (e && e.status != net::Status::Closed) {
    shell::print("[带宽检测] 实际带宽测试失败: " + e.message);
    return std::nullopt;
  }
  if (!reply.empty() && reply.find("OK") != std::string::npos && elapsed > 0)
    return (1048576.0 * 8) / (elapsed * 1000 * 1000);
  return std::nullopt;
}

std::int64_t calculate_dynamic_chunk_size(std::int64_t file_size, double max_chunk_size_mb) {
  const double file_size_mb = static_cast<double>(file_size) / 1048576.0;
  if (file_size_mb >= 50) return static_cast<std::int64_t>(max_chunk_size_mb * 1048576);
  return 524288;
}

std::pair<std::int64_t, std::int64_t> calculate_dynamic_tcp_buffer_size(double network_bandwidth_mbps,
                                                                        std::int64_t chunk_size,
                                                                        double min_per_thread_mb) {
  const double chunk_size_mb = static_cast<double>(chunk_size) / 1048576.0;
  const double available = min_per_thread_mb - chunk_size_mb - 1.5;
  const double base = network_bandwidth_mbps < 200 ? 2.5 : network_bandwidth_mbps < 2000 ? 4.0 : 6.0;
  const double buffer_mb = std::min(std::max(base, available / 2), 16.0);
  const auto size = static_cast<std::int64_t>(buffer_mb * 1048576);
  return {size, size};
}

}  // namespace filesend
