// Requests, lookups and sign-in steps of the sign-in server, on roster rows.
#include <gtest/gtest.h>

#include "studentlink/signin_protocol.h"

using namespace studentlink;
using roster::StudentInfo;
using roster::StudentInfoRecord;

namespace {

roster::StudentInfoRow row(const std::string& cls, const std::string& name, const std::string& seat, const std::string& ip) {
  return std::make_shared<StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
      {"班级", cls}, {"姓名", name}, {"座位号", seat}, {"学生机IP", ip}, {"正常签到", ""},
      {"换座签到", ""}, {"换座原因", ""}, {"签到时间", ""}, {"未签到", name}});
}

const std::string kStamp = "2025-03-04 08:05:09";

}  // namespace

TEST(SignInRequest, Classification) {
  using K = SignInRequest::Kind;
  struct Case {
    std::string text;
    K kind;
    std::string name, reason, address;
  } cases[] = {
      {"", K::Empty, "", "", ""},
      {"127.0.0.2", K::Lookup, "", "", "127.0.0.2"},
      {"正常签到", K::Lookup, "", "", "正常签到"},
      {"正常签到|张三", K::Normal, "张三", "", ""},
      {"正常签到| 张三", K::Normal, " 张三", "", ""},
      {"正常签到|张三|x", K::Malformed, "", "", ""},
      {"换座签到|张三|坏了|127.0.0.3", K::Transfer, "张三", "坏了", "127.0.0.3"},
      {"换座签到|张三||127.0.0.3", K::Transfer, "张三", "", "127.0.0.3"},
      {"换座签到|张三|127.0.0.3", K::Malformed, "", "", ""},
      {"换座签到|a|b|c|d", K::Malformed, "", "", ""},
      {"签到|张三", K::Malformed, "", "", ""},
      {"|", K::Malformed, "", "", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_sign_in_request(c.text);
    EXPECT_EQ(r.kind, c.kind) << c.text;
    EXPECT_EQ(r.name, c.name) << c.text;
    EXPECT_EQ(r.reason, c.reason) << c.text;
    EXPECT_EQ(r.address, c.address) << c.text;
  }
}

TEST(RosterLookups, ByAddressAndBySeat) {
  StudentInfo rows = {row("", "甲", "5", " 127.0.0.2 "), row("三班", "乙", "A3", "127.0.0.3"), row("三班", "丙", "", "127.0.0.4"),
                      row("三班", "丁", "7", "127.0.0.4"), row("三班", "戊", "05", "127.0.0.9")};
  rows[1]->set("正常签到", "乙");
  rows[1]->set("未签到", "");
  // Class "未知" when empty; the address found with blanks on either side and shown as stored.
  EXPECT_EQ(student_info_by_ip(rows, "127.0.0.2\n"), "未知|甲|5| 127.0.0.2 ");
  EXPECT_EQ(student_info_by_ip(rows, "127.0.0.3"), "三班|乙|A3|127.0.0.3");
  EXPECT_EQ(student_info_by_ip(rows, "127.0.0.99"), kReplyNotFound);
  EXPECT_EQ(student_info_by_ip({}, "127.0.0.2"), kReplyNotFound);
  EXPECT_EQ(seat_by_ip(rows, "127.0.0.2"), "05");
  EXPECT_EQ(seat_by_ip(rows, "127.0.0.3"), "A3");
  // The first row of an address has no seat: none, although a later row has one.
  EXPECT_EQ(seat_by_ip(rows, "127.0.0.4"), std::nullopt);
  EXPECT_EQ(seat_by_ip(rows, ""), std::nullopt);
  EXPECT_EQ(ip_by_computer_id(rows, "05"), " 127.0.0.2 ");  // the first of two rows with seat 05
  EXPECT_EQ(ip_by_computer_id(rows, "5"), std::nullopt);
  EXPECT_EQ(ip_by_computer_id(rows, "A3"), "127.0.0.3");
  // A row whose status columns are empty gives its name.
  auto r = row("一班", "己", "1", "127.0.0.5");
  r->set("未签到", "");
  EXPECT_EQ(student_info_by_ip({r}, "127.0.0.5"), "一班|己|1|127.0.0.5");
}

TEST(NormalSignIn, TakesTheWaitingRowAtThePeersOwnMachine) {
  // Two students of one name, each at their own machine.
  StudentInfo rows = {row("一班", " 张三 ", "1", "127.0.0.2"), row("一班", "张三", "2", "127.0.0.3")};
  auto second = apply_normal_sign_in(rows, "张三", "127.0.0.3", kStamp);
  EXPECT_EQ(second.reply, "张三正常签到成功");
  EXPECT_EQ(rows[1]->get("正常签到"), "张三");
  EXPECT_EQ(rows[1]->get("未签到"), "");
  EXPECT_EQ(rows[1]->get("签到时间"), kStamp);
  EXPECT_EQ(rows[0]->get("未签到"), " 张三 ");
  ASSERT_EQ(second.paints.size(), 1u);
  EXPECT_EQ(second.paints[0].seat_id, "02");
  EXPECT_EQ(second.paints[0].time_of_day, "08:05:09");
  EXPECT_EQ(second.paints[0].fill, "lightgreen");
  // Again: nothing waits any more at that machine.
  EXPECT_EQ(apply_normal_sign_in(rows, "张三", "127.0.0.3", kStamp).reply, kReplyNormalNoRow);
  // A name from another machine finds nothing; a leading blank matches no row.
  StudentInfo other = {row("一班", "李四", "3", "127.0.0.4")};
  EXPECT_FALSE(apply_normal_sign_in(other, "李四", "127.0.0.9", kStamp).applied);
  EXPECT_EQ(apply_normal_sign_in(other, " 李四", "127.0.0.4", kStamp).reply, kReplyNormalNoRow);
  EXPECT_EQ(other[0]->get("签到时间"), "");
  // Someone has signed in at this seat by seat change: no normal sign-in on it.
  other[0]->set("换座签到", "王五");
  EXPECT_EQ(apply_normal_sign_in(other, "李四", "127.0.0.4", kStamp).reply, kReplyNormalNoRow);
}

TEST(TransferSignIn, RecordsTheMoveOnTheSeatSatAt) {
  StudentInfo rows = {row("一班", "甲", "5", "127.0.0.2"), row("一班", "乙", "12", "127.0.0.3")};
  rows[1]->set("正常签到", "乙");
  rows[1]->set("未签到", "");
  auto o = apply_transfer_sign_in(rows, "甲", "", "127.0.0.3", "127.0.0.3", kStamp);
  EXPECT_EQ(o.reply, "甲换座签到成功");
  EXPECT_EQ(rows[0]->get("未签到"), "");
  EXPECT_EQ(rows[1]->get("正常签到"), "乙");
  EXPECT_EQ(rows[1]->get("换座签到"), "甲");
  EXPECT_EQ(rows[1]->get("换座原因"), "05-->12,");
  EXPECT_EQ(rows[1]->get("签到时间"), kStamp);
  ASSERT_EQ(o.paints.size(), 2u);
  EXPECT_EQ(o.paints[0].seat_id, "05");
  EXPECT_EQ(o.paints[0].fill, "white");
  EXPECT_EQ(o.paints[1].seat_id, "12");
  EXPECT_EQ(o.paints[1].fill, "lightyellow");
  EXPECT_EQ(o.paints[1].name, "甲");
  // The student no longer waits.
  EXPECT_EQ(apply_transfer_sign_in(rows, "甲", "x", "127.0.0.3", "127.0.0.3", kStamp).reply, kReplyTransferNoStudent);
}

TEST(TransferSignIn, OnlyThePeersOwnAddressNamesASeat) {
  StudentInfo rows = {row("一班", "甲", "5", "127.0.0.2"), row("一班", "乙", "6", "127.0.0.3")};
  // A machine that names another machine's address: no seat, nothing changes.
  auto o = apply_transfer_sign_in(rows, "甲", "r", "127.0.0.3", "127.0.0.2", kStamp);
  EXPECT_EQ(o.reply, kReplyTransferNoSeat);
  EXPECT_FALSE(o.applied);
  EXPECT_EQ(rows[0]->get("未签到"), "甲");
  EXPECT_EQ(rows[1]->get("换座签到"), "");
  // An unknown address; an unknown name comes first.
  EXPECT_EQ(apply_transfer_sign_in(rows, "甲", "r", "127.0.0.9", "127.0.0.9", kStamp).reply, kReplyTransferNoSeat);
  EXPECT_EQ(apply_transfer_sign_in(rows, "无名", "r", "127.0.0.9", "127.0.0.2", kStamp).reply, kReplyTransferNoStudent);
  // A seat change onto the student's own machine.
  o = apply_transfer_sign_in(rows, "甲", "重启", "127.0.0.2", "127.0.0.2", kStamp);
  EXPECT_EQ(o.reply, "甲换座签到成功");
  EXPECT_EQ(rows[0]->get("换座原因"), "05-->05,重启");
  ASSERT_EQ(o.paints.size(), 2u);
  EXPECT_EQ(o.paints.back().fill, "lightyellow");
}

TEST(SignInStamp, TimeOfDay) {
  EXPECT_EQ(time_of_day("2025-03-04 08:05:09"), "08:05:09");
  EXPECT_EQ(time_of_day("08:05"), "08:05");
  EXPECT_EQ(sign_in_stamp().size(), 19u);
}
