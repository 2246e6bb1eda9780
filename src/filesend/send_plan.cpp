#include "filesend/send_plan.h"

#include "filesend/name_rules.h"
#include "text/pytext.h"

namespace filesend {

namespace fs = std::filesystem;

SendWay choose_send_way(bool is_file, bool is_single_send, const std::string& transfer_type) {
  if (is_file) {
    if (is_single_send) return SendWay::FileToOne;
    return transfer_type == "broadcast" ? SendWay::FileToAll : SendWay::Refused;
  }
  if (is_single_send) return SendWay::FolderToOne;
  return transfer_type == "broadcast" ? SendWay::FolderToAll : SendWay::FolderBySeat;
}

std::string student_name_for(const std::vector<RosterEntry>& roster, const std::string& ip) {
  for (auto& r : roster) {
    if (text::strip(r.ip) != ip) continue;
    if (!r.name.empty()) return r.name;
    if (!r.not_signed.empty()) return r.not_signed;
    if (!r.seat.empty()) return "座位号" + r.seat;
    return "未知";
  }
  return "未知";
}

std::vector<std::pair<std::string, std::vector<fs::path>>> group_entries_by_machine(
    const fs::path& folder, std::int64_t seat_from, std::int64_t seat_to, const std::vector<RosterEntry>& roster,
    const SeatLookup& ip_of_seat) {
  std::vector<std::pair<std::string, std::vector<fs::path>>> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    try {
      const std::string name = entry.path().filename().string();
      auto seat = entry_seat(name, seat_from, seat_to);
      if (!seat) continue;
      std::optional<std::string> dest_seat;
      for (auto& r : roster) {
        auto change = parse_seat_change(r.seat_change);
        if (change && change->first == *seat && !change->second.empty()) {
          dest_seat = change->second;
          break;
        }
      }
      const std::string final_seat = dest_seat ? _fmt_seat(*dest_seat) : *seat;
      auto ip = ip_of_seat(final_seat);
      if (!ip || ip->empty()) continue;
      auto it = out.begin();
      while (it != out.end() && it->first != *ip) ++it;
      if (it == out.end()) {
        out.emplace_back(*ip, std::vector<fs::path>{});
        it = out.end() - 1;
      }
      it->second.push_back(entry.path());
    } catch (const std::exception&) {
      // an entry that cannot be looked at is skipped
    }
  }
  return out;
}

std::vector<fs::path> entries_for_seat(const fs::path& folder, std::int64_t seat_from, std::int64_t seat_to,
                                       const std::optional<std::string>& target_seat, const CancelRef& cancel) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_cancelled(cancel)) break;
    try {
      auto seat = entry_seat(entry.path().filename().string(), seat_from, seat_to);
      if (seat && target_seat && !target_seat->empty() && *seat == _fmt_seat(*target_seat)) out.push_back(entry.path());
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::pair<std::int64_t, std::int64_t> read_int_pair(const std::optional<std::string>& from,
                                                    const std::optional<std::string>& to,
                                                    std::pair<std::int64_t, std::int64_t> defaults) {
  auto whole = [](const std::optional<std::string>& t) -> std::optional<std::int64_t> {
    if (!t) return std::nullopt;
    return text::parse_int(*t);
  };
  auto result = defaults;
  if (from) {
    auto f = whole(from);
    if (!f) return defaults;
    result.first = *f;
  }
  if (to) {
    auto t = whole(to);
    if (!t) return result;
    result.second = *t;
  }
  return result;
}

}  // namespace filesend
