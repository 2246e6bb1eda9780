#include "seatmap/seat_rules.h"

#include <ctime>

#include "seatmap/seatmap.h"
#include "text/pytext.h"

namespace seatmap {

namespace {

bool blank(const std::string& s) { return text::strip(s).empty(); }

}  // namespace

bool seat_matches(const std::string& a, const std::string& b) {
  std::string sa = text::strip(a), sb = text::strip(b);
  auto na = text::parse_int(sa), nb = text::parse_int(sb);
  if (na && nb) return *na == *nb;
  return sa == sb;
}

std::vector<std::string> split_words(const std::string& s) {
  std::vector<std::string> out;
  std::u32string word;
  for (char32_t c : text::utf8_decode(s)) {
    if (text::is_space(c)) {
      if (!word.empty()) out.push_back(text::utf8_encode(word));
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  if (!word.empty()) out.push_back(text::utf8_encode(word));
  return out;
}

std::string first_line_name(const std::string& name_text) {
  return text::strip(name_text.substr(0, name_text.find('\n')));
}

std::string update_time_of_day(const std::string& stamp) {
  if (stamp.empty()) return {};
  if (stamp.find(' ') == std::string::npos) return stamp;
  auto words = split_words(stamp);
  return words.size() >= 2 ? words[1] : text::strip(stamp);
}

std::string refresh_time_of_day(const std::string& stamp) {
  std::string t = text::strip(stamp);
  if (t.empty()) return {};
  auto words = split_words(t);
  return words.size() >= 2 ? words[1] : t;
}

SeatView update_view(const roster::StudentInfoRecord& row) {
  if (!blank(row.get("正常签到"))) return {row.get("正常签到"), update_time_of_day(row.get("签到时间")), "lightgreen"};
  if (!blank(row.get("换座签到"))) return {row.get("换座签到"), update_time_of_day(row.get("签到时间")), "lightyellow"};
  std::string name = row.get("未签到");
  if (!name.empty()) name += "\n未签到";
  return {name, "", "white"};
}

SeatView refresh_view(const roster::StudentInfoRecord& row) {
  std::string absent = text::strip(row.get("未签到"));
  if (!absent.empty()) return {absent + "\n未签到", "", "white"};
  SeatView v;
  std::string normal = text::strip(row.get("正常签到")), transfer = text::strip(row.get("换座签到"));
  if (!normal.empty()) {
    v.name = normal;
    v.fill = "lightgreen";
  } else if (!transfer.empty()) {
    v.name = transfer;
    v.fill = "lightyellow";
  } else {
    v.fill = "white";
  }
  v.time = refresh_time_of_day(row.get("签到时间"));
  return v;
}

roster::StudentInfoRow row_of_seat(const roster::StudentInfo& rows, const std::string& seat) {
  for (const auto& row : rows)
    if (seat_matches(row->get("座位号"), seat)) return row;
  return nullptr;
}

roster::StudentInfoRow unsigned_row(const roster::StudentInfo& rows, const std::string& seat, const std::string& name) {
  for (const auto& row : rows)
    if (seat_matches(row->get("座位号"), seat) && text::strip(row->get("未签到")) == name) return row;
  return nullptr;
}

std::string seat_change_reason(const std::string& source, const std::string& target, const std::string& reason) {
  return source + "-->" + target + "," + reason;
}

SeatChange apply_teacher_seat_change(const roster::StudentInfo& rows, const std::string& name, const std::string& source,
                                     const std::string& target, const std::string& now) {
  auto target_row = row_of_seat(rows, target);
  if (!target_row) return SeatChange::NoTargetRow;
  auto source_row = unsigned_row(rows, source, name);
  if (!source_row) return SeatChange::NoSourceRow;
  source_row->set("未签到", "");
  target_row->set("换座签到", name);
  target_row->set("换座原因", seat_change_reason(source, target, "教师手动调整"));
  target_row->set("签到时间", now);
  return SeatChange::Done;
}

std::vector<std::pair<std::string, std::string>> seat_change_records(const roster::StudentInfo& rows) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& row : rows) {
    std::string reason = text::strip(row->get("换座原因"));
    auto arrow = reason.find("-->");
    if (reason.empty() || arrow == std::string::npos) continue;
    std::string from = text::strip(reason.substr(0, arrow));
    from = text::strip(from.substr(0, from.find(',')));
    std::string name = text::strip(row->get("换座签到"));
    if (name.empty()) continue;
    out.emplace_back(from, name);
  }
  return out;
}

void reset_rows_to_unsigned(const roster::StudentInfo& rows) {
  auto moved = seat_change_records(rows);
  for (const auto& row : rows)
    for (const char* field : {"正常签到", "换座签到", "换座原因", "签到时间"}) row->set(field, "");
  for (const auto& [from, name] : moved) {
    auto home = row_of_seat(rows, from);
    if (!home) continue;
    std::string held = text::strip(home->get("未签到"));
    if (!held.empty() && held != name) continue;  // another student's seat: leave it to them
    home->set("未签到", name);
  }
  for (const auto& row : rows) {
    if (!blank(row->get("未签到"))) continue;
    std::string name = text::strip(row->get("姓名"));
    if (!name.empty()) row->set("未签到", name);
  }
}

std::string now_stamp() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace seatmap
