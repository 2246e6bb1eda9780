#include <gtest/gtest.h>

#include <algorithm>

#include "broadcast/floating_ball.h"
#include "proxyui/proxy_control.h"
#include "shell/app.h"
#include "shell/toolbar_scroll.h"
#include "shell/tray.h"
#include "support/app_fixture.h"
#include "support/fake_server.h"
#include "support/private_display.h"
#include "support/x11.h"
#include "text/pyjson.h"

using testsupport::AppTest;

TEST_F(AppTest, MainWindowTopBarAndToolbarInOrder) {
  make_app();
  EXPECT_EQ(tcl()("wm", "title", "."), "机房计算机布局图");
  EXPECT_EQ(tcl()(a().ip_label, "cget", "-text").rfind("服务器IP: " + a().server_ip, 0), 0u);
  std::vector<std::string> labels;
  for (auto& w : tcl().call_list({"pack", "slaves", a().button_inner_frame})) labels.push_back(tcl()(w, "cget", "-text"));
  EXPECT_EQ(labels, (std::vector<std::string>{"学生机位置调整", "下载学生座位模版", "上传学生座位信息", "启动学生端签到",
                                               "发送文件", "标记学生", "设置作业提交目录", "设置外网代理", "发送消息",
                                               "成绩登记", "全屏广播", "统计报告"}));
  EXPECT_EQ(tcl()(a().upload_btn, "cget", "-bg"), "#aefeac");
  EXPECT_EQ(tcl()(a().fullscreen_broadcast_btn, "cget", "-bg"), "pink");
  EXPECT_EQ(tcl()(a().set_proxy_btn, "cget", "-fg"), "black");
  EXPECT_EQ(tcl()(a().adjust_pos_btn, "cget", "-font"), "Arial 12");
  // Widgets made after the toolbar take the toolkit's default font.
  EXPECT_EQ(tcl()("option", "get", ".", "font", "Font"), "TkDefaultFont");
}

TEST_F(AppTest, StartRewritesRulesWithRestrictionOffAndKeepsSavedSites) {
  testsupport::write_text(dir / "program" / "config" / "dl.ini",
                          "[ProxySettings]\nhttp_enabled = yes\nenable_proxy = False\nrestrict_enabled = True\nrestrict_sites = 百度.com  qq.com\n");
  make_app();
  auto rules = text::json_parse(testsupport::read_text(dir / "tmp" / "sb_proxy" / "rules.json"));
  EXPECT_EQ(rules["enabled"], false);
  EXPECT_EQ(rules["sites"], "百度.com  qq.com");
  EXPECT_EQ(tcl().get_var("proxy_http_var"), "1");
  EXPECT_EQ(tcl().get_var("proxy_enable_var"), "0");
  // The note of the rules write is in the panel's ring.
  ASSERT_FALSE(a().proxyui->_proxy_panel_events.empty());
  EXPECT_EQ(a().proxyui->_proxy_panel_events.back().detail, "限制访问站点：已关闭");
}

// The scrolling follows the pointer, which the windows of other tests may move: a display of its own.
class ToolbarScrollTest : public AppTest {
 protected:
  bool wants_own_display() const override { return true; }
};

TEST_F(ToolbarScrollTest, NarrowScreenScrollsTheToolbarTowardThePointer) {
  make_app();
  tcl()("wm", "geometry", ".", "1024x700+0+0");
  tcl().update();
  a()._update_button_scroll_state();
  ASSERT_TRUE(a().button_scroll_enabled);
  // Pointer over the toolbar near its right end: the row moves toward its end.
  const int right = std::stoi(tcl()("winfo", "rootx", a().button_canvas)) - std::stoi(tcl()("winfo", "rootx", ".")) +
                    std::stoi(tcl()("winfo", "width", a().button_canvas));
  tcl()("event", "generate", ".", "<Motion>", "-warp", 1, "-x", right - 10, "-y", 25);
  tcl().update();
  pump(200);  // the crossing events of the warp
  a()._on_button_canvas_enter();
  a()._on_button_bar_mouse_move();
  ASSERT_TRUE(wait_until([&] { return a()._scroll_after_id.empty(); }, 10000));
  auto view = tcl().call_list({a().button_canvas, "xview"});
  EXPECT_NEAR(std::stod(view[1]), 1.0, 0.01);  // the last buttons are in view
  // Wide enough again: scrolling goes off and the row returns to its start.
  tcl()("wm", "geometry", ".", "2600x700+0+0");
  tcl().update();
  a()._update_button_scroll_state();
  EXPECT_FALSE(a().button_scroll_enabled);
  EXPECT_EQ(std::stod(tcl().call_list({a().button_canvas, "xview"})[0]), 0.0);
}

// The toolbar under the real pointer (xdotool: motion over a button reaches the button alone,
// which Tk's own event generate does not show), on an X server of the test's own with the
// screen given, the main window full screen as in a lesson; the teacher's address a LAN one, or
// a loopback one whose long warning leaves the toolbar only the right half of the screen.
class ToolbarHover : public AppTest, public ::testing::WithParamInterface<std::tuple<const char*, const char*>> {
 protected:
  bool wants_own_display() const override { return true; }
  std::string own_screen() const override { return std::string(std::get<0>(GetParam())) + "x24"; }

  void start() {
    make_app([](shell::AppOptions& o) { o.fullscreen = true; });
    a().show_server_address(std::get<1>(GetParam()));
    screen_width = std::stoi(tcl()("winfo", "screenwidth", "."));
    ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "width", ".") == std::to_string(screen_width); }, 10000));
    tcl().update();  // the top bar laid out anew around the address
    ASSERT_TRUE(wait_until([&] { return a().button_scroll_enabled; }, 10000));
    line_y = std::stoi(tcl()("winfo", "rooty", a().adjust_pos_btn)) + std::stoi(tcl()("winfo", "height", a().adjust_pos_btn)) / 2;
  }
  struct Span {
    int left, right;
  };
  Span span(const std::string& w) {
    const int x = std::stoi(tcl()("winfo", "rootx", w));
    return {x, x + std::stoi(tcl()("winfo", "width", w))};
  }
  std::pair<double, double> view() {
    auto v = tcl().call_list({a().button_canvas, "xview"});
    return {std::stod(v.at(0)), std::stod(v.at(1))};
  }
  // Whether the row stands at its first (or last) end: a motion ends within a pixel of it.
  bool at_end(bool first) {
    const auto [from, to] = view();
    const double row = std::stod(tcl()("winfo", "reqwidth", a().button_inner_frame));
    return (first ? from : 1.0 - to) * row < 1.5;
  }
  // Moves the real pointer onto the toolbar at `x`, on the middle line of the buttons, and waits
  // until a scroll step has read it there.
  void move_to(int x) {
    const std::string under = tcl()("winfo", "containing", x, line_y);
    ASSERT_EQ(under.rfind(a().button_inner_frame, 0), 0u) << under << " at " << x;  // a button, or the frame between two
    ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x + 1), std::to_string(line_y), "mousemove",
                                      std::to_string(x), std::to_string(line_y)}));
    ASSERT_TRUE(wait_until([&] { return a()._last_mouse_screen_x == x; }, 10000)) << "no step saw the pointer at " << x;
  }
  // Where on `button` the pointer may rest without the row moving: inside the toolbar, clear of
  // the zone at each end the row has not reached. Empty (left >= right) when there is no such place.
  Span resting_place(const std::string& button) {
    const Span c = span(a().button_canvas), b = span(button);
    const int lo = std::max(b.left, c.left + (at_end(true) ? 0 : shell::kToolbarEdgeZone));
    const int hi = std::min(b.right, c.right - (at_end(false) ? 0 : shell::kToolbarEdgeZone));
    return {lo, hi};
  }
  int screen_width = 0, line_y = 0;
};

// As a teacher does: the pointer into the zone at the end the button lies toward, until the row
// stands still or the button has come to where the row stands still, then onto the button;
// once no step is pending the button is still under the pointer, and a click runs its own
// command.
TEST_P(ToolbarHover, EveryButtonCanBeClickedWithTheRealPointer) {
  start();
  const auto buttons = tcl().call_list({"pack", "slaves", a().button_inner_frame});
  ASSERT_EQ(buttons.size(), 12u);
  std::vector<std::string> ran;
  for (const auto& b : buttons) tcl()(b, "configure", "-command", tcl().callback([&ran, b] { ran.push_back(b); }));
  bool went[2] = {false, false};  // toward the first buttons, toward the last
  auto click = [&](const std::string& b) {
    const std::string label = tcl()(b, "cget", "-text");
    Span place{0, 0};
    for (int tries = 0; tries < 8; ++tries) {
      place = resting_place(b);
      if (place.right - place.left >= 6) break;
      const Span c = span(a().button_canvas);
      const bool toward_first = span(b).left < c.left + shell::kToolbarEdgeZone;
      went[toward_first ? 0 : 1] = true;
      move_to(toward_first ? c.left + 10 : c.right - 10);
      if (HasFatalFailure()) return;
      // The row moves toward that end; it stops there, or where the button is clear of the zone.
      ASSERT_TRUE(wait_until([&] {
        const Span r = resting_place(b), now = span(a().button_canvas);
        return a()._scroll_after_id.empty() ||
               (r.right - r.left >= 40 && r.left >= now.left + shell::kToolbarEdgeZone + 20 &&
                r.right <= now.right - shell::kToolbarEdgeZone - 20);
      }, 10000)) << label;
      if (!a()._scroll_after_id.empty()) {
        // Off the zone, the row stands still.
        move_to((c.left + c.right) / 2);
        if (HasFatalFailure()) return;
        ASSERT_TRUE(wait_until([&] { return a()._scroll_after_id.empty(); }, 10000)) << label;
      }
    }
    ASSERT_GE(place.right - place.left, 6) << label << " never comes where the pointer can rest on it";
    move_to((place.left + place.right) / 2);
    if (HasFatalFailure()) return;
    ASSERT_TRUE(wait_until([&] { return a()._scroll_after_id.empty(); }, 10000)) << label;
    const auto pointer = tcl().call_list({"winfo", "pointerxy", "."});
    EXPECT_EQ(tcl()("winfo", "containing", pointer.at(0), pointer.at(1)), b) << label << " slid away from the pointer"
        << " pointer " << pointer.at(0) << " canvas " << span(a().button_canvas).left << "-" << span(a().button_canvas).right
        << " button " << span(b).left << "-" << span(b).right << " place " << place.left << "-" << place.right;
    ran.clear();
    ASSERT_TRUE(testsupport::xdotool({"click", "1"}));
    EXPECT_TRUE(wait_until([&] { return !ran.empty(); }, 10000)) << label << ": the click ran no command";
    EXPECT_EQ(ran, std::vector<std::string>{b}) << label;
  };
  // From the first button to the last, then back.
  for (auto it = buttons.begin(); it != buttons.end() && !HasFatalFailure(); ++it) click(*it);
  for (auto it = buttons.rbegin(); it != buttons.rend() && !HasFatalFailure(); ++it) click(*it);
  EXPECT_TRUE(went[0] && went[1]) << "the row was not scrolled both ways";
}

// Resting anywhere between the two zones leaves the row where it is; in a zone it goes to that
// end and stops there.
TEST_P(ToolbarHover, TheRowMovesOnlyFromTheZonesAtItsEnds) {
  start();
  const Span c = span(a().button_canvas);
  move_to(c.right - 10);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return a()._scroll_after_id.empty(); }, 10000));
  EXPECT_TRUE(at_end(false));
  for (int x : {c.right - shell::kToolbarEdgeZone, (c.left + c.right) / 2, c.left + shell::kToolbarEdgeZone}) {
    const double before = view().first;
    move_to(x);
    if (HasFatalFailure()) return;
    EXPECT_TRUE(a()._scroll_after_id.empty()) << x;
    EXPECT_EQ(view().first, before) << x;
  }
  move_to(c.left + 10);
  if (HasFatalFailure()) return;
  ASSERT_TRUE(wait_until([&] { return a()._scroll_after_id.empty(); }, 10000));
  EXPECT_TRUE(at_end(true));
}

INSTANTIATE_TEST_SUITE_P(Screens, ToolbarHover,
                         ::testing::Combine(::testing::Values("1920x1080", "1366x768"),
                                            ::testing::Values("192.168.1.20", "127.0.0.1")),
                         [](const auto& info) {
                           std::string s = std::string(std::get<0>(info.param)) +
                                           (std::string(std::get<1>(info.param)).rfind("127.", 0) == 0 ? "_loopback" : "_lan");
                           std::replace(s.begin(), s.end(), 'x', '_');
                           return s;
                         });

TEST_F(AppTest, ClockShowsNetworkTimeThenLocalTime) {
  testsupport::FakeTcpServer web([](const std::string&) {
    return std::string("HTTP/1.1 200 OK\r\nDate: Thu, 01 Jan 1970 00:00:00 GMT\r\nContent-Length: 0\r\n\r\n");
  });
  web.until = "\r\n\r\n";
  testsupport::ScopedEnv e("SB_TIME_SERVERS", ("http://127.0.0.1:" + std::to_string(web.port()) + "/").c_str());
  make_app([](shell::AppOptions& o) { o.network_time = true; });
  ASSERT_TRUE(wait_until([&] { return tcl()(a().time_label, "cget", "-text") == "1970-01-01 08:00:00"; }, 8000));
  ASSERT_TRUE(wait_until([&] { return tcl()(a().time_label, "cget", "-text").rfind("1970", 0) != 0; }, 4000));
  EXPECT_EQ(tcl()(a().time_label, "cget", "-text").size(), 19u);
}

TEST_F(AppTest, ClockWithEverySourceFailing) {
  testsupport::FakeTcpServer broken([](const std::string&) { return std::string("HTTP/1.1 503 No\r\nContent-Length: 0\r\n\r\n"); });
  broken.until = "\r\n\r\n";
  testsupport::ScopedEnv e("SB_TIME_SERVERS", ("http://127.0.0.1:" + std::to_string(broken.port()) + "/").c_str());
  make_app([](shell::AppOptions& o) { o.network_time = true; });
  EXPECT_TRUE(wait_until([&] { return tcl()(a().time_label, "cget", "-text") == "网络时间获取失败"; }, 8000));
}

TEST_F(AppTest, CloseSwitchesTheProxyOffOnceSavesAndExitsZero) {
  make_app();
  tcl().set_var("proxy_enable_var", 1);  // applied through its trace, like a click
  testing::internal::CaptureStdout();
  std::string close_cmd = tcl()("wm", "protocol", ".", "WM_DELETE_WINDOW");
  tcl()(close_cmd);
  tcl().try_call({close_cmd});  // a second close request does nothing
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_NE(out.find("[代理设置] 退出程序前，自动关闭教师端代理"), std::string::npos);
  // One apply: one "current settings" line.
  std::size_t applies = 0;
  for (std::size_t p = out.find("[代理设置] 当前配置: "); p != std::string::npos; p = out.find("[代理设置] 当前配置: ", p + 1)) ++applies;
  EXPECT_EQ(applies, 1u);
  std::string ini = testsupport::read_text(dir / "program" / "config" / "dl.ini");
  EXPECT_NE(ini.find("enable_proxy = False\r\n"), std::string::npos);
  EXPECT_FALSE(tcl().exists("."));
}

TEST_F(AppTest, EscapeIconifiesAndTheBallBringsTheConsoleBack) {
  make_app();
  tcl()("wm", "deiconify", ".");
  tcl().update();
  EXPECT_EQ(a().exit_fullscreen(), "break");
  tcl().update();
  ASSERT_TRUE(a().floating_ball);
  std::string ball = a().floating_ball->ball_window();
  EXPECT_EQ(tcl()("wm", "state", "."), "iconic");
  EXPECT_EQ(tcl()("wm", "state", ball), "normal");
  a().exit_fullscreen();  // a second call shows the same ball again
  EXPECT_EQ(a().floating_ball->ball_window(), ball);
  // A press and release without motion is a click: the ball hides, the console returns.
  std::string c = a().floating_ball->canvas();
  tcl()("event", "generate", c, "<ButtonPress-1>", "-x", 60, "-y", 60);
  tcl()("event", "generate", c, "<B1-Motion>", "-x", 62, "-y", 61);
  tcl()("event", "generate", c, "<ButtonRelease-1>", "-x", 62, "-y", 61);
  tcl().update();
  EXPECT_EQ(tcl()("wm", "state", ball), "withdrawn");
  EXPECT_EQ(tcl()("wm", "state", "."), "normal");
  // A step of 3 pixels is a drag: the ball stays.
  a().exit_fullscreen();
  tcl().update();
  tcl()("event", "generate", c, "<ButtonPress-1>", "-x", 60, "-y", 60);
  tcl()("event", "generate", c, "<B1-Motion>", "-x", 63, "-y", 60);
  tcl()("event", "generate", c, "<ButtonRelease-1>", "-x", 63, "-y", 60);
  tcl().update();
  EXPECT_EQ(tcl()("wm", "state", ball), "normal");
}

TEST_F(AppTest, TrayExitRunsTheSameCloseRoutine) {
  make_app([](shell::AppOptions& o) { o.tray = true; });
  ASSERT_TRUE(a().tray_icon) << "the tray icon could not be made";
  tcl()(a().tray_icon->menu(), "invoke", 0);
  ASSERT_TRUE(wait_until([&] { return !exit_codes.empty(); }, 5000));
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_TRUE(a()._is_exiting);
}

TEST_F(AppTest, StartRemovesTemporariesThatKilledWritesLeft) {
  const auto db = dir / "work" / "_internal" / "stu_info";
  std::filesystem::create_directories(db);
  std::filesystem::create_directories(dir / "program" / "签到日志" / "一班" / "2026-03-02 08_00（周一）");
  const std::vector<std::filesystem::path> left = {
      testsupport::leave_killed_write(db / "一班.csv"), testsupport::leave_killed_write(db / "stu_attendance.xlsx"),
      testsupport::leave_killed_write(dir / "work" / "computer_positions.json"),
      testsupport::leave_killed_write(dir / "program" / "config" / "send_file.ini"),
      testsupport::leave_killed_write(dir / "program" / "签到日志" / "一班" / "2026-03-02 08_00（周一）" / "到课情况.xlsx")};
  const auto young = testsupport::leave_killed_write(db / "二班.csv", 10);
  make_app();
  for (const auto& p : left) EXPECT_FALSE(std::filesystem::exists(p)) << p;
  EXPECT_TRUE(std::filesystem::exists(young));  // it may belong to a write that is still going on
}
