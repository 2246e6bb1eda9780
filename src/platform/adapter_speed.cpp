/*
 * Goes through the interface folder and keeps the first line of each `speed` file that parses to a
 * number above 0.
 */
#include "platform/adapter_speed.h"

#include <fstream>

#include "text/pytext.h"

namespace platform {

std::vector<double> AdapterSpeed::speeds_mbps() const {
  std::vector<double> out;
  for (const auto& entry : std::filesystem::directory_iterator(root_)) {
    // With an error code, a failed check skips the entry instead of throwing.
    std::error_code ec;
    if (!std::filesystem::exists(entry.path() / "device", ec)) continue;
    std::ifstream in(entry.path() / "speed");
    std::string line;
    if (!in || !std::getline(in, line)) continue;  // no link: the kernel refuses the read
    auto v = text::parse_int(line);
    if (v && *v > 0) out.push_back(static_cast<double>(*v));
  }
  return out;
}

}  // namespace platform
