#include <gtest/gtest.h>

#include "broadcast/floating_ball.h"
#include "proxyui/proxy_control.h"
#include "shell/app.h"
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
  // Pointer in the right half of the screen, over the toolbar: the row moves toward its end.
  int sw = std::stoi(tcl()("winfo", "screenwidth", "."));
  tcl()("event", "generate", ".", "<Motion>", "-warp", 1, "-x", sw * 3 / 4 > 1000 ? 1000 : sw * 3 / 4, "-y", 25);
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
// screen given, the main window full screen as in a lesson.
class ToolbarHover : public AppTest {
 protected:
  explicit ToolbarHover(const char* screen) : screen_(screen) {}
  void SetUp() override {
    display_ = std::make_unique<testsupport::PrivateDisplay>(true, screen_);
    env_ = std::make_unique<testsupport::ScopedEnv>("DISPLAY", display_->name().c_str());
    AppTest::SetUp();
  }
  void TearDown() override {
    AppTest::TearDown();
    env_.reset();
    display_.reset();
  }
  void start() {
    make_app([](shell::AppOptions& o) { o.fullscreen = true; });
    screen_width = std::stoi(tcl()("winfo", "screenwidth", "."));
    ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "width", ".") == std::to_string(screen_width); }, 10000));
    ASSERT_TRUE(wait_until([&] { return a().button_scroll_enabled; }, 10000));
  }
  struct Span {
    int left, right;
  };
  Span span(const std::string& w) {
    const int x = std::stoi(tcl()("winfo", "rootx", w));
    return {x, x + std::stoi(tcl()("winfo", "width", w))};
  }
  bool wholly_in_view(const std::string& button) {
    const Span c = span(a().button_canvas), b = span(button);
    return b.left >= c.left && b.right <= c.right;
  }
  // Moves the pointer onto the toolbar at `x`, on the middle line of the buttons.
  void hover(int x) {
    const int y = std::stoi(tcl()("winfo", "rooty", a().adjust_pos_btn)) + std::stoi(tcl()("winfo", "height", a().adjust_pos_btn)) / 2;
    const std::string under = tcl()("winfo", "containing", x, y);
    ASSERT_EQ(under.rfind(a().button_inner_frame, 0), 0u) << under << " at " << x;  // a button, or the frame between two
    ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(x + 1), std::to_string(y), "mousemove", std::to_string(x), std::to_string(y)}));
  }
  int screen_width = 0;

 private:
  const char* screen_;
  std::unique_ptr<testsupport::PrivateDisplay> display_;
  std::unique_ptr<testsupport::ScopedEnv> env_;
};

class ToolbarHoverFullHd : public ToolbarHover {
 protected:
  ToolbarHoverFullHd() : ToolbarHover("1920x1080x24") {}
};

class ToolbarHoverSmallScreen : public ToolbarHover {
 protected:
  ToolbarHoverSmallScreen() : ToolbarHover("1366x768x24") {}
};

TEST_F(ToolbarHoverFullHd, ThePointerOnTheLastButtonsBringsTheLastOneIntoView) {
  start();
  ASSERT_FALSE(wholly_in_view(a().statistics_btn));
  hover(span(a().button_canvas).right - 30);
  ASSERT_TRUE(wait_until([&] { return wholly_in_view(a().statistics_btn) && a()._scroll_after_id.empty(); }, 10000));
  EXPECT_NEAR(std::stod(tcl().call_list({a().button_canvas, "xview"})[1]), 1.0, 0.01);
}

TEST_F(ToolbarHoverSmallScreen, EveryButtonComesIntoViewUnderThePointer) {
  start();
  auto buttons = tcl().call_list({"pack", "slaves", a().button_inner_frame});
  ASSERT_EQ(buttons.size(), 12u);
  buttons.push_back(buttons.front());  // and back to the first once the row went to its end
  int hovered = 0;
  for (const auto& b : buttons) {
    if (wholly_in_view(b)) continue;
    const Span c = span(a().button_canvas), s = span(b);
    const bool toward_first = s.left < c.left;
    // The half of the screen the pointer is in decides the way the row goes.
    const int x = toward_first ? c.left + 5 : c.right - 5;
    ASSERT_EQ(x < screen_width / 2.0, toward_first) << "no place on the toolbar scrolls toward " << b;
    hover(x);
    ++hovered;
    EXPECT_TRUE(wait_until([&] { return wholly_in_view(b); }, 10000)) << tcl()(b, "cget", "-text");
  }
  EXPECT_GE(hovered, 2);  // toward the last buttons and back
}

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
