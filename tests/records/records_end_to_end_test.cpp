// A class from the class database signs in from fake student machines; once sign-ins have
// been quiet (the test's short quiet period), the console captures its screen and the roster
// into the sign-in log and appends the block to the ledger; the reports read it back.
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <cstring>
#include <future>

#include "peers/fake_student.h"
#include "records/ledger.h"
#include "records/records.h"
#include "records/reports.h"
#include "roster/class_db.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "sheets/workbook.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/private_display.h"

namespace fs = std::filesystem;
using testsupport::AppTest;

namespace {

class RecordsEndToEnd : public AppTest {
 protected:
  // The console on an X server of the test's own: its screenshot shows only the console.
  testsupport::PrivateDisplay x{true};
  testsupport::ScopedEnv display{"DISPLAY", x.name().c_str()};

  template <class F>
  auto off_ui(F fn) -> decltype(fn()) {
    auto fut = std::async(std::launch::async, fn);
    EXPECT_TRUE(wait_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    return fut.get();
  }
};

std::string name_of(int seat) { return "学生" + std::to_string(seat); }

}  // namespace

TEST_F(RecordsEndToEnd, AClassSignsInAndTheQuietPeriodEndsInTheLogAndTheLedger) {
  const int count = 10, present = 8;
  peers::FakeClass klass(count);
  ASSERT_GT(klass.command_port(), 0);
  make_app([&](shell::AppOptions& o) {
    o.student_command_port = klass.command_port();
    o.student_control_port = klass.control_port();
  });
  a().server_ip = "127.0.0.1";
  a().studentlink->start_status_receiver();
  a().studentlink->start_tcp_server();
  const int port = a().studentlink->sign_in_server_port();
  ASSERT_GT(port, 0);

  // The class file in the class database, imported through the upload window.
  const fs::path db = roster::class_db_folder(dir / "work");
  fs::create_directories(db);
  std::string csv = "班级,姓名,座位号,学生机IP\r\n";
  for (int i = 1; i <= count; ++i)
    csv += "初二（5）班," + name_of(i) + "," + std::to_string(i) + "," + peers::loopback(i + 1) + "\r\n";
  testsupport::write_text(db / "初二（5）班.csv", csv);
  auto& r = *a().roster;
  tcl()(a().upload_btn, "invoke");
  tcl().update();
  r._show_class_db_files();
  for (auto& item : tcl().call_list({r.upload_tree_right, "children", ""}))
    if (tcl().call_list({r.upload_tree_right, "item", item, "-values"}).front() == "初二（5）班.csv")
      tcl()(r.upload_tree_right, "selection", "set", item);
  tcl()(r.import_db_btn, "invoke");
  ASSERT_TRUE(r.student_info_from_class_db);
  ASSERT_EQ(r.class_db_main_name, "初二（5）班");
  r._on_upload_window_close();
  tcl().update();

  auto& rec = *a().records;
  rec.auto_snapshot().settings.idle_sec = 2;  // the test's quiet period; the console's is 900 s
  for (int i = 1; i <= present; ++i) {
    std::string reply = off_ui([&] { return klass[static_cast<std::size_t>(i - 1)].sign_in(name_of(i), port); });
    ASSERT_FALSE(reply.empty()) << i;
  }
  EXPECT_EQ(rec._collect_signin_stats().signed_in(), present);
  EXPECT_FALSE(rec.signin_countdown_text.empty());  // counting down after the sign-ins

  ASSERT_TRUE(wait_until([&] { return rec.signin_log_tip_text.rfind("初二（5）班", 0) == 0; }, 30000))
      << rec.signin_log_tip_text;
  EXPECT_NE(rec.signin_log_tip_text.find("正常签到8人，未到2人"), std::string::npos) << rec.signin_log_tip_text;
  EXPECT_EQ(rec.signin_log_tip_color, "#FFFFFF");
  EXPECT_EQ(rec.signin_countdown_text, "");

  // The sign-in log: a real picture of the screen, and the roster workbook.
  const fs::path class_dir = dir / "program" / "签到日志" / "初二（5）班";
  std::vector<fs::path> folders(fs::directory_iterator(class_dir), {});
  ASSERT_EQ(folders.size(), 1u);
  const std::string png = testsupport::read_text(folders[0] / "到课情况.png");
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&pi, png.data(), png.size()));
  EXPECT_EQ(pi.width, 1920u);
  EXPECT_EQ(pi.height, 1080u);
  pi.format = PNG_FORMAT_RGB;
  std::vector<std::uint8_t> px(PNG_IMAGE_SIZE(pi));
  ASSERT_TRUE(png_image_finish_read(&pi, nullptr, px.data(), 0, nullptr));
  // The podium the seat map draws at the bottom of the room, in its brown.
  const std::string canvas = a().seatmap->canvas;
  std::vector<double> podium;
  for (auto& v : tcl().call_list({canvas, "coords", "podium"})) podium.push_back(std::stod(v));
  ASSERT_EQ(podium.size(), 4u);
  ASSERT_GT(podium[3] - podium[1], 10);
  // Left of its label, a little below its top edge.
  const int x0 = std::stoi(tcl()("winfo", "rootx", canvas)) + static_cast<int>(podium[0] + 20);
  const int y0 = std::stoi(tcl()("winfo", "rooty", canvas)) + static_cast<int>(podium[1] + 5);
  ASSERT_LT(y0, static_cast<int>(pi.height));
  const std::uint8_t* p = px.data() + (static_cast<std::size_t>(y0) * pi.width + x0) * 3;
  EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{0x8B, 0x45, 0x13}));

  auto log = sheets::read_xlsx(folders[0] / "到课情况.xlsx");
  ASSERT_EQ(log.sheets.at(0).rows.size(), static_cast<std::size_t>(count + 1));
  EXPECT_EQ(log.sheets[0].rows[1].cells.at(4).str(), name_of(1));  // 正常签到
  EXPECT_FALSE(log.sheets[0].rows[1].cells.at(7).str().empty());   // 签到时间

  // The ledger holds the block, and both reports read it.
  const fs::path ledger = records::ledger_path(dir / "work");
  auto book = records::read_ledger(ledger);
  ASSERT_EQ(book.sheets.size(), 1u);
  EXPECT_EQ(book.sheets[0].name, "初二（5）班");
  EXPECT_EQ(book.sheets[0].last_used_row(), static_cast<std::uint32_t>(count + 2));
  auto stamp = records::parse_block_stamp(book.sheets[0].rows[0].cells.at(0));
  ASSERT_TRUE(stamp);
  const records::Date today = records::date_of(*stamp);
  auto usage = records::compute_usage_report(book, today, today);
  ASSERT_EQ(usage.rows.size(), 1u);
  EXPECT_EQ(usage.rows[0].attendance, present);
  auto cls = records::compute_class_report(book.sheets[0], today, {today.year + 1, 1, 1});
  ASSERT_EQ(cls.rows.size(), static_cast<std::size_t>(count));
  int full = 0, none = 0;
  for (auto& row : cls.rows) {
    full += row.rate == "100.0%";
    none += row.rate == "0.0%";
  }
  EXPECT_EQ(full, present);
  EXPECT_EQ(none, count - present);
  // The class now appears in the statistics window's list.
  EXPECT_EQ(rec._get_attendance_sheet_names(), (std::vector<std::string>{"初二（5）班"}));
}
