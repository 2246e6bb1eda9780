#include "filesend/send_plan.h"

#include <algorithm>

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
    const SeatLookup& ip_of_seat, const SkipReport& on_skipped) {
  std::vector<std::pair<std::string, std::vector<fs::path>>> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    try {
      const std::string name = entry.path().filename().string();
      if (auto why = entry_left_out(entry)) {
        if (entry_seat(name, seat_from, seat_to) && on_skipped) on_skipped(entry.path(), *why);
        continue;
      }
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
                                       const std::optional<std::string>& target_seat, const CancelRef& cancel,
                                       const SkipReport& on_skipped) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (is_cancelled(cancel)) break;
    try {
      auto seat = entry_seat(entry.path().filename().string(), seat_from, seat_to);
      if (!seat || !target_seat || target_seat->empty() || *seat != _fmt_seat(*target_seat)) continue;
      if (auto why = entry_left_out(entry)) {
        if (on_skipped) on_skipped(entry.path(), *why);
        continue;
      }
      out.push_back(entry.path());
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<std::string> distinct(const std::vector<std::string>& addresses) {
  std::vector<std::string> out;
  for (auto& a : addresses)
    if (std::find(out.begin(), out.end(), a) == out.end()) out.push_back(a);
  return out;
}

namespace {
// A few names joined with "、", the rest counted.
std::string some_of(const std::vector<std::string>& names) {
  constexpr std::size_t kShown = 10;
  std::vector<std::string> shown(names.begin(), names.begin() + static_cast<long>(std::min(kShown, names.size())));
  std::string out = text::join(shown, "、");
  if (names.size() > kShown) out += " 等 " + std::to_string(names.size()) + " 项";
  return out;
}
}  // namespace

std::string unconfirmed_line(const std::vector<std::string>& unconfirmed) {
  if (unconfirmed.empty()) return {};
  return "未确认: " + std::to_string(unconfirmed.size()) + " 个（学生端未回复接收结果）: " + some_of(unconfirmed);
}

std::string skipped_line(const std::vector<std::string>& skipped) {
  if (skipped.empty()) return {};
  return "已跳过: " + std::to_string(skipped.size()) + " 项（符号链接或特殊文件）: " + some_of(skipped);
}

std::string transfer_notes(const std::vector<std::string>& unconfirmed, const std::vector<std::string>& skipped) {
  std::string out;
  for (const std::string& line : {unconfirmed_line(unconfirmed), skipped_line(skipped)})
    if (!line.empty()) out += "\n" + line;
  return out;
}

std::string transfer_summary(int success_count, int fail_count, const std::vector<std::string>& unconfirmed,
                             const std::vector<std::string>& skipped) {
  return "文件传输完成！\n成功: " + std::to_string(success_count) + " 个\n失败: " + std::to_string(fail_count) + " 个" +
         transfer_notes(unconfirmed, skipped);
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
