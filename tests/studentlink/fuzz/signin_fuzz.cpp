// libFuzzer target for the sign-in server's request (one read of at most 1024 bytes, as a
// student machine sends it) and the roster steps behind it: the lookup and the two sign-ins.
// The first byte chooses the peer (one of the roster's machines or a stranger); the rest is the
// request. What must hold, whatever comes: a reply is always given; a lookup answers only for
// the peer's own address; a sign-in changes at most the rows it names, only at the peer's own
// machine, and never the number of rows or any machine's address or seat.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "studentlink/signin_protocol.h"
#include "text/pytext.h"

using namespace studentlink;

namespace {

const char* const kPeers[] = {"10.1.0.11", "10.1.0.12", "10.1.0.13", "10.1.0.14", "10.1.0.99"};

roster::StudentInfo class_roster() {
  auto row = [](std::string cls, std::string name, std::string seat, std::string ip, std::string normal,
                std::string waiting) {
    return std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
        {"班级", cls}, {"姓名", name}, {"座位号", seat}, {"学生机IP", ip}, {"正常签到", normal}, {"换座签到", ""},
        {"换座原因", ""}, {"签到时间", ""}, {"未签到", waiting}});
  };
  return {row("一班", "张三", "1", "10.1.0.11", "", "张三"), row("一班", "李四", " 2 ", "10.1.0.12 ", "", "李四"),
          row("", "王五", "A3", "10.1.0.13", "王五", ""), row("一班", "张三", "4", "10.1.0.14", "", "张三"),
          row("一班", "赵六", "", "", "", "赵六")};
}

// A row's fields that no request may change.
std::string fixed_part(const roster::StudentInfoRecord& r) {
  return r.get("班级") + "\x1f" + r.get("姓名") + "\x1f" + r.get("座位号") + "\x1f" + r.get("学生机IP");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string peer = kPeers[data[0] % 5];
  // The server reads once, at most 1024 bytes, and answers invalid UTF-8 with its error reply.
  const std::string raw(reinterpret_cast<const char*>(data) + 1, std::min<std::size_t>(size - 1, 1024));
  if (!text::utf8_valid(raw)) return 0;
  const std::string request = text::strip(raw);
  const SignInRequest r = parse_sign_in_request(request);

  roster::StudentInfo rows = class_roster();
  std::vector<std::string> before;
  for (const auto& row : rows) before.push_back(fixed_part(*row));
  SignInOutcome out;
  switch (r.kind) {
    case SignInRequest::Kind::Empty:
      if (!request.empty()) std::abort();
      return 0;
    case SignInRequest::Kind::Malformed:
      if (request.find('|') == std::string::npos) std::abort();
      return 0;
    case SignInRequest::Kind::Lookup: {
      if (r.address != request || request.find('|') != std::string::npos) std::abort();
      const std::string reply = student_info_by_ip(rows, r.address);
      if (reply.empty()) std::abort();
      if (reply != kReplyNotFound) {
        const auto fields = text::split(reply, "|");
        if (fields.size() < 4 || text::strip(fields.back()) != text::strip(r.address)) std::abort();
      }
      seat_by_ip(rows, r.address);
      ip_by_computer_id(rows, r.address);
      return 0;
    }
    case SignInRequest::Kind::Normal:
      out = apply_normal_sign_in(rows, r.name, peer, "2026-03-02 08:05:09");
      break;
    case SignInRequest::Kind::Transfer:
      out = apply_transfer_sign_in(rows, r.name, r.reason, r.address, peer, "2026-03-02 08:05:09");
      if (out.applied && r.address != peer) std::abort();  // only the peer's own address names a seat
      break;
  }
  if (out.reply.empty() || rows.size() != before.size()) std::abort();
  for (std::size_t i = 0; i < rows.size(); ++i)
    if (fixed_part(*rows[i]) != before[i]) std::abort();
  if (!out.applied) {
    if (!out.paints.empty()) std::abort();
    const auto fresh = class_roster();
    for (std::size_t i = 0; i < rows.size(); ++i)
      if (rows[i]->fields() != fresh[i]->fields()) std::abort();
    return 0;
  }
  // The sign-in landed on the peer's own row.
  bool at_peer = false;
  for (const auto& row : rows)
    if (text::strip(row->get("学生机IP")) == peer && !row->get("签到时间").empty()) at_peer = true;
  if (!at_peer || out.reply.rfind(r.name, 0) != 0) std::abort();
  return 0;
}
