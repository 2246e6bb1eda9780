// The sign-in server's requests and replies, and the roster work behind them: the three
// roster lookups and the two sign-in steps. Plain functions over roster rows; the caller
// holds the roster lock (a lookup) or runs on the UI thread under it (a sign-in step).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "roster/student_record.h"

namespace studentlink {

// Reply texts of the sign-in server.
inline constexpr const char* kReplyNotFound = "未找到匹配信息";
inline constexpr const char* kReplyBadFormat = "请求格式错误";
inline constexpr const char* kReplyErrorPrefix = "处理请求出错: ";
inline constexpr const char* kReplyNormalOk = "正常签到成功";       // after the name
inline constexpr const char* kReplyNormalNoRow = "签到失败：未找到该学生的未签到记录";
inline constexpr const char* kReplyTransferOk = "换座签到成功";     // after the name
inline constexpr const char* kReplyTransferNoStudent = "查无此人";
inline constexpr const char* kReplyTransferNoSeat = "换座签到失败：未找到对应IP的座位";

// One request of a connection, after decoding and trimming.
struct SignInRequest {
  enum class Kind { Empty, Lookup, Normal, Transfer, Malformed };
  Kind kind = Kind::Empty;
  std::string address;  // Lookup: the whole request; Transfer: the fourth field
  std::string name;     // Normal, Transfer
  std::string reason;   // Transfer
};

// Classifies a request text that is already trimmed.
SignInRequest parse_sign_in_request(const std::string& trimmed);

// The lookup reply for an address: class, name, seat number and address joined by "|", or
// "未找到匹配信息".
std::string student_info_by_ip(const roster::StudentInfo& rows, const std::string& ip);
// The stored address of the first row whose seat id is `computer_id`, or none.
std::optional<std::string> ip_by_computer_id(const roster::StudentInfo& rows, const std::string& computer_id);
// The seat id of the first row holding the address, or none (also when that row has no seat).
std::optional<std::string> seat_by_ip(const roster::StudentInfo& rows, const std::string& ip);

// What a sign-in step shows in one seat box.
struct SeatPaint {
  std::string seat_id;
  std::string name;         // name text
  std::string time_of_day;  // time text
  std::string fill;         // box fill
};

struct SignInOutcome {
  std::string reply;
  bool applied = false;           // the roster changed
  std::vector<SeatPaint> paints;  // in the order they are to be shown
};

// Local time "%Y-%m-%d %H:%M:%S".
std::string sign_in_stamp();
// The part of a stamp after its first white space ("08:05:09"), the whole text without one.
std::string time_of_day(const std::string& stamp);

// A normal sign-in: the first row waiting for `name` (its "未签到" trimmed equals the name, its
// "换座签到" blank) whose address is the peer's own becomes signed in at `stamp`.
SignInOutcome apply_normal_sign_in(roster::StudentInfo& rows, const std::string& name, const std::string& peer_ip,
                                   const std::string& stamp);
// A seat-change sign-in of `name` at the machine holding `ip`, for `reason`. Only the peer's
// own address names a seat: any other `ip` finds none.
SignInOutcome apply_transfer_sign_in(roster::StudentInfo& rows, const std::string& name, const std::string& reason,
                                     const std::string& ip, const std::string& peer_ip, const std::string& stamp);

}  // namespace studentlink
