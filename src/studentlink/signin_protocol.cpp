#include "studentlink/signin_protocol.h"

#include "seatmap/seat_rules.h"
#include "seatmap/seatmap.h"
#include "text/pytext.h"

namespace studentlink {

using roster::StudentInfo;

SignInRequest parse_sign_in_request(const std::string& trimmed) {
  SignInRequest r;
  if (trimmed.find('|') != std::string::npos) {
    auto f = text::split(trimmed, "|");
    if (f.size() == 2 && f[0] == "正常签到") {
      r.kind = SignInRequest::Kind::Normal;
      r.name = f[1];
    } else if (f.size() == 4 && f[0] == "换座签到") {
      r.kind = SignInRequest::Kind::Transfer;
      r.name = f[1];
      r.reason = f[2];
      r.address = f[3];
    } else {
      r.kind = SignInRequest::Kind::Malformed;
    }
  } else if (!trimmed.empty()) {
    r.kind = SignInRequest::Kind::Lookup;
    r.address = trimmed;
  }
  return r;
}

std::string student_info_by_ip(const StudentInfo& rows, const std::string& ip) {
  const std::string wanted = text::strip(ip);
  for (const auto& row : rows) {
    if (!row || text::strip(row->get("学生机IP")) != wanted) continue;
    std::string cls = text::strip(row->get("班级"));
    if (cls.empty()) cls = "未知";
    std::string name;
    for (const char* col : {"正常签到", "换座签到", "姓名", "未签到"}) {
      name = row->get(col);
      if (!name.empty()) break;
    }
    return cls + "|" + name + "|" + row->get("座位号") + "|" + row->get("学生机IP");
  }
  return kReplyNotFound;
}

std::optional<std::string> ip_by_computer_id(const StudentInfo& rows, const std::string& computer_id) {
  for (const auto& row : rows)
    if (row && seatmap::seat_id_of(row->get("座位号")) == computer_id) return row->get("学生机IP");
  return std::nullopt;
}

std::optional<std::string> seat_by_ip(const StudentInfo& rows, const std::string& ip) {
  if (ip.empty() || rows.empty()) return std::nullopt;
  const std::string wanted = text::strip(ip);
  for (const auto& row : rows) {
    if (!row || text::strip(row->get("学生机IP")) != wanted) continue;
    const std::string seat = row->get("座位号");
    if (seat.empty()) return std::nullopt;
    return seatmap::seat_id_of(seat);
  }
  return std::nullopt;
}

std::string sign_in_stamp() { return seatmap::now_stamp(); }

std::string time_of_day(const std::string& stamp) {
  // The first white space of the stamp, as a split on blanks would find it.
  auto cps = text::utf8_decode(stamp);
  for (std::size_t i = 0; i < cps.size(); ++i)
    if (text::is_space(cps[i])) return text::utf8_encode(std::u32string_view(cps).substr(i + 1));
  return stamp;
}

SignInOutcome apply_normal_sign_in(StudentInfo& rows, const std::string& name, const std::string& peer_ip,
                                   const std::string& stamp) {
  SignInOutcome out;
  for (auto& row : rows) {
    if (!row) continue;
    if (text::strip(row->get("未签到")) != name || !text::strip(row->get("换座签到")).empty()) continue;
    if (text::strip(row->get("学生机IP")) != peer_ip) continue;
    row->set("正常签到", name);
    row->set("未签到", "");
    row->set("签到时间", stamp);
    out.applied = true;
    out.paints.push_back({seatmap::seat_id_of(row->get("座位号")), name, time_of_day(stamp), "lightgreen"});
    out.reply = name + kReplyNormalOk;
    return out;
  }
  out.reply = kReplyNormalNoRow;
  return out;
}

SignInOutcome apply_transfer_sign_in(StudentInfo& rows, const std::string& name, const std::string& reason,
                                     const std::string& ip, const std::string& peer_ip, const std::string& stamp) {
  SignInOutcome out;
  roster::StudentInfoRow own, seat;
  for (auto& row : rows)
    if (row && text::strip(row->get("未签到")) == name && text::strip(row->get("正常签到")).empty()) {
      own = row;
      break;
    }
  if (!own) {
    out.reply = kReplyTransferNoStudent;
    return out;
  }
  if (ip == peer_ip)
    for (auto& row : rows)
      if (row && text::strip(row->get("学生机IP")) == ip) {
        seat = row;
        break;
      }
  if (!seat) {
    out.reply = kReplyTransferNoSeat;
    return out;
  }
  own->set("未签到", "");
  const std::string own_id = seatmap::seat_id_of(own->get("座位号"));
  const std::string seat_id = seatmap::seat_id_of(seat->get("座位号"));
  seat->set("换座签到", name);
  seat->set("换座原因", own_id + "-->" + seat_id + "," + reason);
  seat->set("签到时间", stamp);
  out.applied = true;
  out.paints.push_back({own_id, "", "", "white"});
  out.paints.push_back({seat_id, name, time_of_day(stamp), "lightyellow"});
  out.reply = name + kReplyTransferOk;
  return out;
}

}  // namespace studentlink
