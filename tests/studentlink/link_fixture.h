// The real application with its student link serving on free ports at 127.0.0.1, a class of
// fake students on 127.0.0.2 ..., and a roster of those students written to a roster file.
#pragma once

#include <future>
#include <thread>

#include "peers/fake_student.h"
#include "roster/roster.h"
#include "roster/seat_file.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"

namespace linktest {

inline std::string student_name(int seat) { return "学生" + std::to_string(seat); }

class LinkTest : public testsupport::AppTest {
 protected:
  // `count` fake students, seat i (1-based) at 127.0.0.(i+1), the roster holding them all.
  void start(int count, const std::function<void(shell::AppOptions&)>& tweak = nullptr) {
    klass = std::make_unique<peers::FakeClass>(count);
    ASSERT_GT(klass->command_port(), 0);
    make_app([&](shell::AppOptions& o) {
      o.student_command_port = klass->command_port();
      o.student_control_port = klass->control_port();
      if (tweak) tweak(o);
    });
    // The sign-in server binds the teacher's address: loopback in the tests.
    a().server_ip = "127.0.0.1";
    a().studentlink->start_status_receiver();
    a().studentlink->start_tcp_server();
    signin_port = a().studentlink->sign_in_server_port();
    status_port = a().studentlink->status_server_port();
    ASSERT_GT(signin_port, 0);
    ASSERT_GT(status_port, 0);
    roster_file = dir / "work" / "roster.csv";
    set_roster(count);
  }

  void set_roster(int count) {
    auto& r = *a().roster;
    roster::StudentInfo rows;
    for (int i = 1; i <= count; ++i)
      rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
          {"班级", "一班"}, {"姓名", student_name(i)}, {"座位号", std::to_string(i)}, {"学生机IP", peers::loopback(i + 1)},
          {"正常签到", ""}, {"换座签到", ""}, {"换座原因", ""}, {"签到时间", ""}, {"未签到", student_name(i)}}));
    {
      std::lock_guard<std::mutex> lk(r.mutex);
      r.student_info = rows;
      r.csv_headers = roster::roster_columns();
      r.file_path = roster_file.string();
      r.file_path_locked = true;
    }
    r.save_updated_info();
    for (int i = 1; i <= count; ++i) ensure_seat(seatmap::seat_id_of(std::to_string(i)), i);
    a().seatmap->update_student_display(rows);
  }

  // A seat box for the id unless the seat map has drawn one.
  void ensure_seat(const std::string& id, int n) {
    auto& sm = *a().seatmap;
    if (sm.computer_rects.contains(id)) return;
    auto& tcl = a().interp();
    const int x = 20 + (n - 1) % 10 * 90, y = 20 + (n - 1) / 10 * 90;
    int rect = std::stoi(tcl(sm.canvas, "create", "rectangle", x, y, x + 80, y + 80, "-outline", "black", "-width", 2,
                             "-fill", "white"));
    seatmap::SeatItems it;
    it.id_text = std::stoi(tcl(sm.canvas, "create", "text", x + 40, y + 15, "-text", id));
    it.name_text = std::stoi(tcl(sm.canvas, "create", "text", x + 40, y + 40, "-text", ""));
    it.time_text = std::stoi(tcl(sm.canvas, "create", "text", x + 40, y + 65, "-text", ""));
    it.x = x;
    it.y = y;
    sm.computer_rects.set(id, rect);
    sm.computer_texts.set(id, it);
  }

  peers::FakeStudent& student(int seat) { return (*klass)[seat - 1]; }

  // Runs `fn` off the UI thread while the event loop goes on; its result.
  template <class F>
  auto off_ui(F fn) -> decltype(fn()) {
    auto fut = std::async(std::launch::async, fn);
    EXPECT_TRUE(wait_until([&] { return fut.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000));
    return fut.get();
  }

  std::string canvas_text(int item) { return a().interp()(a().seatmap->canvas, "itemcget", item, "-text"); }
  std::string seat_name(const std::string& id) { return canvas_text(a().seatmap->computer_texts.get(id)->name_text); }
  std::string seat_time(const std::string& id) { return canvas_text(a().seatmap->computer_texts.get(id)->time_text); }
  std::string seat_option(const std::string& id, const char* opt) {
    return a().interp()(a().seatmap->canvas, "itemcget", *a().seatmap->computer_rects.get(id), opt);
  }

  // The roster file as it is on disk.
  roster::StudentInfo file_rows() {
    auto [table, err] = roster::_read_seat_file_to_df(roster_file.string());
    if (!table) return {};
    return roster::table_to_student_info(*table);
  }

  std::vector<std::string> dialog_texts(const std::string& title) {
    std::vector<std::string> out;
    for (auto& d : dialogs)
      if (d.title == title) out.push_back(d.message);
    return out;
  }

  std::unique_ptr<peers::FakeClass> klass;
  int signin_port = 0, status_port = 0;
  std::filesystem::path roster_file;
};

}  // namespace linktest
