// The real application with a class of fake students on 127.0.0.x that answer screenshot
// requests with JPEG frames made here, and a roster that seats student i at 127.0.0.(first+i-1).
#pragma once

#include <gtest/gtest.h>

#include "monitor/monitor.h"
#include "peers/fake_student.h"
#include "roster/roster.h"
#include "seatmap/seatmap.h"
#include "shell/app.h"
#include "shell/constants.h"
#include "support/app_fixture.h"

namespace monitortest {

inline std::string student_name(int seat) { return "学生" + std::to_string(seat); }
// The two colours of student i's screen.
inline std::uint32_t left_colour(int i) { return 0x102030u * static_cast<std::uint32_t>(i) & 0xffffffu; }
inline constexpr std::uint32_t kRight = 0xf0f0f0;

class MonitorTest : public testsupport::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto& c = shell::constants();
    saved_ = {c.SB_POLL_BATCH, c.SB_POLL_MISS_LIMIT, c.SB_FOCUS_MAX_FAILS, c.SB_FOCUS_FPS};
    saved_interval_ = c.SB_POLL_INTERVAL_SEC;
    saved_timeout_ = c.SB_POLL_SHOT_TIMEOUT;
    // Every seat of the map in one batch, a tick a second.
    c.SB_POLL_BATCH = 60;
    c.SB_POLL_INTERVAL_SEC = 1.0;
  }
  void TearDown() override {
    app.reset();
    klass.reset();
    auto& c = shell::constants();
    c.SB_POLL_BATCH = saved_[0];
    c.SB_POLL_MISS_LIMIT = saved_[1];
    c.SB_FOCUS_MAX_FAILS = saved_[2];
    c.SB_FOCUS_FPS = saved_[3];
    c.SB_POLL_INTERVAL_SEC = saved_interval_;
    c.SB_POLL_SHOT_TIMEOUT = saved_timeout_;
    AppTest::TearDown();
  }

  // `count` students with screens of 480 x 270, the roster holding them all.
  void start(int count, int first = 60) {
    klass = std::make_unique<peers::FakeClass>(count, first, false);
    shot_port = klass->listen_shot();
    ASSERT_GT(shot_port, 0);
    for (int i = 1; i <= count; ++i) student(i).set_shot_jpeg(peers::test_jpeg(480, 270, left_colour(i), kRight));
    make_app([&](shell::AppOptions& o) { o.screen_shot_port = shot_port; });
    roster::StudentInfo rows;
    for (int i = 1; i <= count; ++i)
      rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
          {"班级", "一班"}, {"姓名", student_name(i)}, {"座位号", std::to_string(i)}, {"学生机IP", klass->ips()[i - 1]},
          {"正常签到", ""}, {"换座签到", ""}, {"换座原因", ""}, {"签到时间", ""}, {"未签到", student_name(i)}}));
    set_roster(rows);
  }
  void set_roster(const roster::StudentInfo& rows) {
    auto& r = *a().roster;
    {
      std::lock_guard<std::mutex> lk(r.mutex);
      r.student_info = rows;
      r.csv_headers = roster::roster_columns();
    }
    a().seatmap->update_student_display(rows);
  }

  peers::FakeStudent& student(int i) { return (*klass)[static_cast<std::size_t>(i - 1)]; }
  monitor::Monitor& m() { return *a().monitor; }
  tk::Interp& ui() { return a().interp(); }
  const std::string& canvas() { return a().seatmap->canvas; }

  // ---- the background menu ----
  void right_click_empty() {
    // Left of every seat and below the top edge: no seat box there.
    ui()("event", "generate", canvas(), "<ButtonPress-3>", "-x", 2, "-y", 2, "-rootx", 10, "-rooty", 10);
    ui()("event", "generate", canvas(), "<ButtonRelease-3>", "-x", 2, "-y", 2);
  }
  std::string poll_entry_label() {
    const auto& menu = a().seatmap->reset_context_menu;
    return ui()(menu, "entrycget", "end", "-label");
  }
  void choose_poll_entry() {
    const auto& menu = a().seatmap->reset_context_menu;
    ui()(menu, "invoke", "end");
    ui().try_call({menu, "unpost"});
  }
  void start_polling_from_menu() {
    right_click_empty();
    ASSERT_EQ(poll_entry_label(), monitor::kPollMenuStart);
    choose_poll_entry();
    ASSERT_TRUE(m()._sb_poll_on);
  }

  // ---- what the canvas shows ----
  std::optional<int> picture(const std::string& seat) {
    auto items = ui().call_list({canvas(), "find", "withtag", "sb_poll_img_" + seat});
    if (items.empty()) return std::nullopt;
    return std::stoi(items[0]);
  }
  std::pair<int, int> photo_size(const std::string& photo) {
    return {std::stoi(ui()("image", "width", photo)), std::stoi(ui()("image", "height", photo))};
  }
  // The photo's pixel at (x, y) within `tol` of the colour.
  bool photo_pixel_near(const std::string& photo, int x, int y, std::uint32_t rgb, int tol = 16) {
    auto px = ui().call_list({photo, "get", x, y});
    if (px.size() != 3) return false;
    const int want[3] = {static_cast<int>(rgb >> 16 & 0xff), static_cast<int>(rgb >> 8 & 0xff),
                         static_cast<int>(rgb & 0xff)};
    for (int i = 0; i < 3; ++i)
      if (std::abs(std::stoi(px[i]) - want[i]) > tol) return false;
    return true;
  }
  monitor::SeatBox box(const std::string& seat) { return *m()._sb_seat_box(seat); }
  bool wait_pictures(const std::vector<std::string>& seats, int timeout_ms = 20000) {
    return wait_until(
        [&] {
          for (auto& s : seats)
            if (!picture(s)) return false;
          return true;
        },
        timeout_ms);
  }

  // ---- the live view ----
  void double_click(double x, double y) {
    for (int i = 0; i < 2; ++i) {
      ui()("event", "generate", canvas(), "<ButtonPress-1>", "-x", x, "-y", y, "-rootx", x, "-rooty", y, "-time", 1000 + i);
      ui()("event", "generate", canvas(), "<ButtonRelease-1>", "-x", x, "-y", y, "-time", 1000 + i);
    }
    ui().update();
  }
  void double_click_seat(const std::string& seat) {
    auto b = box(seat);
    double_click((b.x1 + b.x2) / 2, (b.y1 + b.y2) / 2);
  }
  std::vector<std::string> focus_windows() {
    std::vector<std::string> out;
    for (auto& w : ui().call_list({"winfo", "children", "."}))
      if (w.find("sb_focus") != std::string::npos) out.push_back(w);
    return out;
  }
  // Asks the window manager's close of the view, as its close button does.
  void close_focus_window() {
    const std::string cmd = ui()("wm", "protocol", *m()._sb_focus_win, "WM_DELETE_WINDOW");
    ui()(cmd);
  }

  std::unique_ptr<peers::FakeClass> klass;
  int shot_port = 0;

 private:
  std::array<std::int64_t, 4> saved_{};
  double saved_interval_ = 0, saved_timeout_ = 0;
};

}  // namespace monitortest
