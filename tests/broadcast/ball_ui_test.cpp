// The control ball of the real application without a broadcast on the wire: its menu and the
// state of its broadcast entries, the quality presets and dialog, and the whole-class exit,
// restart and shutdown against fake students on 127.0.0.x.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "broadcast/floating_ball.h"
#include "broadcast/screen_broadcast.h"
#include "peers/fake_student.h"
#include "roster/roster.h"
#include "shell/constants.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/x11.h"
#include "text/pytext.h"

namespace {

using Mode = peers::FakeStudent::CommandMode;

class BallTest : public testsupport::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    pps_ = shell::constants().SB_MAX_PPS;
    tol_ = shell::constants().SB_STATIC_TOL;
  }
  void TearDown() override {
    AppTest::TearDown();
    shell::constants().SB_MAX_PPS = pps_;
    shell::constants().SB_STATIC_TOL = tol_;
  }
  broadcast::FloatingBall& ball() {
    if (!a().floating_ball || a().floating_ball->menu().empty()) a().exit_fullscreen();
    return *a().floating_ball;
  }
  std::string entry(int i, const char* option) { return tcl()(ball().menu(), "entrycget", i, option); }
  void add_row(const std::string& ip, const std::string& seat) { add_student(ip, seat, "学生" + seat, std::nullopt); }
  std::string tune_file() { return testsupport::read_text(a().broadcast->tune_file()); }
  // Opens the right-button menu the way the canvas binding does, then closes it again.
  void open_menu() {
    tcl()("event", "generate", ball().canvas(), "<Button-3>", "-x", 64, "-y", 64);
    tcl().update();
    tcl().try_call({"tk::MenuUnpost", ball().menu()});
  }

 private:
  std::int64_t pps_ = 0;
  double tol_ = 0;
};

}  // namespace

TEST_F(BallTest, MenuEntriesFollowTheRunningBroadcast) {
  make_app();
  auto& b = ball();
  std::vector<std::string> labels;
  for (int i = 0; i <= 8; ++i)
    labels.push_back(tcl()(b.menu(), "type", i) == "separator" ? "-" : entry(i, "-label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"退出学生端程序", "重启学生端程序", "关闭所有学生机", "-", "停止全屏广播",
                                               "开始半屏广播", "广播画质", "-", "退出"}));
  EXPECT_EQ(b._idx_stop_full, 4);
  EXPECT_EQ(b._idx_half, 5);
  auto& sb = *a().broadcast;
  struct Case {
    std::optional<std::string> mode;
    const char* stop_state;
    const char* half_label;
    const char* half_state;
  };
  for (const Case& k : {Case{"full", "normal", "开始半屏广播", "disabled"}, Case{"half", "disabled", "停止半屏广播", "normal"},
                        Case{std::nullopt, "disabled", "开始半屏广播", "normal"}}) {
    sb._sb_mode = k.mode;  // read afresh each time the menu opens
    open_menu();
    EXPECT_EQ(entry(4, "-state"), k.stop_state) << k.half_label;
    EXPECT_EQ(entry(5, "-label"), k.half_label);
    EXPECT_EQ(entry(5, "-state"), k.half_state);
  }

  // Nothing runs (the menu has the entry disabled then), nobody is in the roster.
  b.stop_broadcast_from_ball();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "全屏广播");
  EXPECT_EQ(dialogs[0].message, "当前没有正在进行的全屏广播。");
  tcl()(b.menu(), "invoke", 5);
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs.back().title, "无学生信息");
  EXPECT_EQ(dialogs.back().message, "请先导入学生信息（含学生机IP）后再进行半屏广播。");
  EXPECT_FALSE(sb._screen_broadcasting);
  // A stale menu during a full-screen broadcast: the half screen refuses.
  sb._screen_broadcasting = true;
  sb._sb_mode = "full";
  b.toggle_halfscreen_broadcast();
  EXPECT_EQ(dialogs.back().message, "当前正在全屏广播。请先停止全屏广播，再开始半屏广播。");
  sb._screen_broadcasting = false;
  sb._sb_mode.reset();
}

TEST_F(BallTest, TheBallsExitWindsDownLikeTheCloseButton) {
  make_app();
  tcl().set_var("proxy_enable_var", 1);
  testing::internal::CaptureStdout();
  const auto t0 = std::chrono::steady_clock::now();
  tcl()(ball().menu(), "invoke", 8);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(exit_codes, std::vector<int>{0});
  EXPECT_TRUE(a()._is_exiting);
  EXPECT_NE(out.find("[代理设置] 退出程序前，自动关闭教师端代理"), std::string::npos);
  EXPECT_NE(testsupport::read_text(dir / "program" / "config" / "dl.ini").find("enable_proxy = False"), std::string::npos);
  EXPECT_LT(took, 6.0);
  EXPECT_FALSE(tcl().exists("."));
}

TEST_F(BallTest, QualityPresetsFromTheMenu) {
  auto& c = shell::constants();
  c.SB_MAX_PPS = 1500;  // as from the tuning file
  c.SB_STATIC_TOL = 2.0;
  make_app();
  auto& b = ball();
  const std::string q = b.quality_menu();
  EXPECT_EQ(tcl().get_var(b.quality_var()), "自定义");  // no radio entry is selected
  std::vector<std::string> labels;
  for (int i = 0; i <= 4; ++i) labels.push_back(tcl()(q, "type", i) == "separator" ? "-" : tcl()(q, "entrycget", i, "-label"));
  EXPECT_EQ(labels, (std::vector<std::string>{"省网优先", "标准", "清晰优先", "-", "高级设置…"}));
  tcl()(q, "invoke", 1);
  EXPECT_EQ(c.SB_MAX_PPS, 1800);
  EXPECT_EQ(c.SB_STATIC_TOL, 2.0);
  EXPECT_EQ(tcl().get_var(b.quality_var()), "标准");
  EXPECT_EQ(tune_file(), "[broadcast]\nmax_pps = 1800\nstatic_tol = 2.00\n\n");
  tcl()(q, "invoke", 2);
  EXPECT_EQ(tune_file(), "[broadcast]\nmax_pps = 2200\nstatic_tol = 4.00\n\n");
  // Settings changed elsewhere show when the menu opens next.
  c.SB_STATIC_TOL = 2.03;
  c.SB_MAX_PPS = 1800;
  open_menu();
  EXPECT_EQ(tcl().get_var(b.quality_var()), "标准");
}

TEST_F(BallTest, QualityDialogSlidersResetAndReadings) {
  auto& c = shell::constants();
  c.SB_MAX_PPS = 1500;
  c.SB_STATIC_TOL = 2.63;  // off the slider's steps of 0.5
  make_app();
  auto& b = ball();
  tcl()(b.quality_menu(), "invoke", 4);
  const std::string win = b.quality_window();
  ASSERT_TRUE(tcl().exists(win));
  // A scale that runs its command when it is first shown finds its variable rounded to its
  // steps (2.63 shows as 2.5): that must not reach the settings.
  EXPECT_EQ(tcl().get_var("::tavrel_quality" + win + "_tol"), "2.5");
  b._on_tol_move();
  b._on_pps_move();
  EXPECT_EQ(tcl()("wm", "title", win), "广播画质设置");
  EXPECT_EQ(tcl()("wm", "resizable", win), "0 0");
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", win) == "1"; }));
  pump(300);
  // Opening changed nothing, though the threshold slider can only show 2.5.
  EXPECT_EQ(c.SB_MAX_PPS, 1500);
  EXPECT_EQ(c.SB_STATIC_TOL, 2.63);
  EXPECT_EQ(tcl().get_var(b.pps_txt()), "当前 1500 包/秒 —— 每帧约 150 个包（10 fps）");
  EXPECT_EQ(tcl().get_var(b.tol_txt()), "当前阈值 2.6 —— 平衡：静止/小改动用原生高清，整屏在动才降级");
  EXPECT_EQ(tcl().get_var(b.live_txt()),
            "实测发出 0 pps / 上限 1500（未限流）\n本帧 尚未发过（广播没开始）\n"
            "判定差异 未测 / 阈值 2.6      变化占比 未测 / 阈值 2.00%");
  EXPECT_EQ(tcl()(b.pps_scale(), "cget", "-from"), "1000.0");
  EXPECT_EQ(tcl()(b.pps_scale(), "cget", "-to"), "2500.0");
  EXPECT_EQ(tcl()(b.tol_scale(), "cget", "-resolution"), "0.5");

  // Slider steps change memory only; the release writes the file.
  tcl()(b.pps_scale(), "set", 1900);
  tcl()(b.pps_scale(), "set", 2000);
  tcl().update();
  EXPECT_EQ(c.SB_MAX_PPS, 2000);
  EXPECT_FALSE(std::filesystem::exists(a().broadcast->tune_file()));
  EXPECT_EQ(tcl().get_var(b.pps_txt()), "当前 2000 包/秒 —— 每帧约 200 个包（10 fps）");
  tcl()("event", "generate", b.pps_scale(), "<ButtonRelease-1>", "-x", 10, "-y", 10);
  EXPECT_EQ(tune_file(), "[broadcast]\nmax_pps = 2000\nstatic_tol = 2.63\n\n");
  tcl()(b.tol_scale(), "set", 1.0);
  tcl().update();
  EXPECT_EQ(c.SB_STATIC_TOL, 1.0);
  EXPECT_EQ(tcl().get_var(b.tol_txt()), "当前阈值 1.0 —— 流畅优先：更容易切到 1600 压缩帧（跟手，文字略虚）");
  EXPECT_EQ(tcl().get_var(b.quality_var()), "自定义");

  // A preset while the dialog is open moves the sliders; the reset brings 1800 and 2.0.
  tcl()(b.quality_menu(), "invoke", 0);
  EXPECT_EQ(tcl().get_var(b.quality_var()), "省网优先");
  EXPECT_EQ(tcl()(b.pps_scale(), "get"), "1200");
  EXPECT_EQ(c.SB_MAX_PPS, 1200);  // moving the slider ran no command of its own
  tcl()(win + ".reset", "invoke");
  EXPECT_EQ(c.SB_MAX_PPS, 1800);
  EXPECT_EQ(c.SB_STATIC_TOL, 2.0);
  EXPECT_EQ(tcl()(b.pps_scale(), "get"), "1800");
  EXPECT_EQ(tcl()(b.tol_scale(), "get"), "2.0");
  EXPECT_EQ(tcl().get_var(b.quality_var()), "标准");
  EXPECT_EQ(tune_file(), "[broadcast]\nmax_pps = 1800\nstatic_tol = 2.00\n\n");

  // A second opening brings the same window forward.
  b.open_quality_settings();
  EXPECT_EQ(b.quality_window(), win);
  // Readings that fail stop, and say so.
  int asked = 0;
  b.quality_readings = [&]() -> std::string {
    ++asked;
    throw std::runtime_error("记录不可读");
  };
  ASSERT_TRUE(wait_until([&] { return asked == 1; }, 3000));
  EXPECT_EQ(tcl().get_var(b.live_txt()), "实时读数已停止刷新：记录不可读\n请关闭本窗口后重新打开。");
  pump(1300);
  EXPECT_EQ(asked, 1);
  // "关闭", then a new dialog with its sliders at the current settings and live readings.
  b.quality_readings = nullptr;
  tcl()(win + ".close", "invoke");
  EXPECT_FALSE(tcl().exists(win));
  EXPECT_TRUE(b.quality_window().empty());
  c.SB_MAX_PPS = 2200;
  b.open_quality_settings();
  EXPECT_NE(b.quality_window(), win);
  EXPECT_EQ(tcl()(b.pps_scale(), "get"), "2200");
  EXPECT_EQ(tcl().get_var(b.live_txt()).substr(0, 32), "实测发出 0 pps / 上限 2200");
}

TEST_F(BallTest, ExitAndRestartTheWholeClass) {
  // Replying, silent, closing without a word, gone; one address on two rows.
  peers::FakeClass cls(4, 80);
  ASSERT_NE(cls.command_port(), 0);
  cls[1].set_command_mode(Mode::Stall);
  cls[2].set_command_mode(Mode::CloseSilently);
  cls[3].stop();
  make_app([&](shell::AppOptions& o) { o.student_command_port = cls.command_port(); });
  auto& b = ball();
  tcl()(b.menu(), "invoke", 0);
  EXPECT_EQ(dialogs.back().title, "无学生信息");
  EXPECT_EQ(dialogs.back().message, "请先导入学生信息.xlsx文件");
  add_row(" ", "9");
  tcl()(b.menu(), "invoke", 1);
  EXPECT_EQ(dialogs.back().message, "未找到有效的学生机IP地址");
  const auto ips = cls.ips();
  for (int i = 0; i < 4; ++i) add_row(ips[i], std::to_string(i + 1));
  add_row(" " + ips[0] + " ", "5");

  // No: nothing is sent.
  dialogs.clear();
  scripted_answers = {std::string("no")};
  tcl()(b.menu(), "invoke", 0);
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].message, "确定要退出所有4台学生端程序吗？");

  std::vector<std::pair<std::string, broadcast::ClassCommandResult>> done;
  b.on_class_command_done = [&](const std::string& which, const broadcast::ClassCommandResult& r) {
    done.emplace_back(which, r);
  };
  auto hb = heartbeat();
  dialogs.clear();
  tcl()(b.menu(), "invoke", 0);
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[1].kind, tk::DialogKind::Info);
  EXPECT_EQ(dialogs[1].title, "操作已开始");
  EXPECT_EQ(dialogs[1].message, "正在向4台学生机发送退出命令，请稍候...");
  ASSERT_TRUE(wait_until([&] { return done.size() == 1; }, 10000));
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs.back().title, "退出学生端程序");
  EXPECT_EQ(dialogs.back().message, "退出命令已送达 3 台学生机（共 4 台）。\n\n未能连接的 1 台：\n" + ips[3]);
  for (int i = 0; i < 3; ++i) {
    auto got = cls[i].commands();
    ASSERT_EQ(got.size(), 1u) << i;
    EXPECT_EQ(got[0].bytes, "exit_student");
    if (i) {
      EXPECT_LE(cls[i - 1].commands()[0].at, got[0].at);
    }
  }
  // The silent machine's 2 s went by on the thread: the console's timer kept running.
  EXPECT_GT(hb->beats, 20);
  EXPECT_LT(hb->longest, 0.5);

  tcl()(b.menu(), "invoke", 1);
  EXPECT_EQ(dialogs[dialogs.size() - 2].message,
            "确定要重启所有4台学生端程序吗？\n\n将先发送“退出学生端程序”命令，5秒后自动重启。");
  EXPECT_EQ(dialogs.back().message, "正在向4台学生机发送重启命令（5秒后自动重启），请稍候...");
  ASSERT_TRUE(wait_until([&] { return done.size() == 2; }, 10000));
  EXPECT_EQ(done[1].first, "重启学生端程序");
  EXPECT_EQ(done[1].second.missed, std::vector<std::string>{ips[3]});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(cls[i].commands().at(1).bytes, broadcast::restart_student_command());
  EXPECT_LT(hb->longest, 0.5);
}

TEST_F(BallTest, ShutdownInRoundsKeepsTheUnconfirmedOnTheList) {
  // Acknowledging, refusing in words, silent, gone: the console's own waits and pauses.
  peers::FakeClass cls(4, 90);
  ASSERT_NE(cls.command_port(), 0);
  cls[0].set_command_mode(Mode::Reply, "收到关机指令");
  cls[1].set_command_mode(Mode::Reply, "正在上课，拒绝关机");
  cls[2].set_command_mode(Mode::Stall);
  cls[3].stop();
  make_app([&](shell::AppOptions& o) { o.student_command_port = cls.command_port(); });
  auto& b = ball();
  tcl()(b.menu(), "invoke", 2);
  EXPECT_EQ(dialogs.back().title, "无在线学生机");
  EXPECT_EQ(dialogs.back().message,
            "当前尚未收到任何学生端的连接信息，无法执行关机操作。\n\n提示：请确认学生端程序已启动，并与教师端建立连接。");
  const auto ips = cls.ips();
  auto& link = *a().studentlink;
  {
    std::lock_guard<std::mutex> lk(link.status_mutex);
    link.shutdown_ip_list = {ips[0], ips[1], ips[2], ips[0], ips[3]};
  }
  bool finished = false;
  b.on_class_command_done = [&](const std::string&, const broadcast::ClassCommandResult&) { finished = true; };
  auto hb = heartbeat();
  dialogs.clear();
  const auto t0 = std::chrono::steady_clock::now();
  tcl()(b.menu(), "invoke", 2);
  ASSERT_EQ(dialogs.size(), 2u);
  EXPECT_EQ(dialogs[0].message, "确定要关闭所有 4 台学生机吗？\n\n将根据最近的通信状态向这些学生机发送关机指令。");
  EXPECT_EQ(dialogs[1].title, "操作已开始");
  EXPECT_EQ(dialogs[1].message, "正在向 4 台学生机发送关机命令，请稍候...");
  ASSERT_TRUE(wait_until([&] { return finished; }, 30000));
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  // Three rounds of a 2 s silence with 3 s after the first two.
  EXPECT_GT(took, 12.0);
  EXPECT_LT(took, 20.0);
  EXPECT_EQ(cls[0].commands().size(), 1u);
  for (int i = 1; i < 3; ++i) {
    auto got = cls[i].commands();
    ASSERT_EQ(got.size(), 3u) << i;
    for (auto& g : got) EXPECT_EQ(g.bytes, "shutdown_computer");
    EXPECT_GE(std::chrono::duration<double>(got[1].at - got[0].at).count(), 3.0);
    EXPECT_GE(std::chrono::duration<double>(got[2].at - got[1].at).count(), 3.0);
    EXPECT_LT(cls[i - 1].commands()[0].at, got[0].at);
  }
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs.back().title, "关闭所有学生机");
  EXPECT_EQ(dialogs.back().message, "已确认关机指令的学生机 1 台（共 4 台）。\n\n3轮尝试后仍未确认的 3 台：\n" + ips[1] + "、" +
                                        ips[2] + "、" + ips[3] + "\n\n它们仍在关机列表中，下次关机时会再次尝试。");
  {
    std::lock_guard<std::mutex> lk(link.status_mutex);
    EXPECT_EQ(link.shutdown_ip_list, (std::vector<std::string>{ips[1], ips[2], ips[3]}));
  }
  EXPECT_GT(hb->beats, 150);
  EXPECT_LT(hb->longest, 0.5);
}

namespace {

// A window of the test's own behind the ball stands for the desktop, in a colour of its own.
constexpr std::uint32_t kDesktop = 0xc81e78;

struct BallOnScreen {
  int x = 0, y = 0;
  std::uint32_t at(int dx, int dy) const {
    auto px = testsupport::x11_root_pixels(x + dx, y + dy, 1, 1);
    return px.empty() ? 0xffffffffu : px[0];
  }
  bool corners_show_the_desktop() const {
    return at(0, 0) == kDesktop && at(127, 0) == kDesktop && at(0, 127) == kDesktop && at(127, 127) == kDesktop;
  }
  std::vector<std::uint32_t> pixels() const { return testsupport::x11_root_pixels(x, y, 128, 128); }
  // The ball's pixels on the screen in which green outweighs red and blue, as the see-through
  // colour mixed in would make it: the icon, the disc and the desktop have none.
  std::string greenish_pixels() const {
    std::string found;
    int n = 0;
    const auto px = pixels();
    for (std::size_t i = 0; i < px.size(); ++i) {
      const int r = px[i] >> 16 & 0xff, g = px[i] >> 8 & 0xff, b = px[i] & 0xff;
      if (g <= std::max(r, b) + 16) continue;
      if (++n <= 5) {
        char at[48];
        std::snprintf(at, sizeof at, " (%zu,%zu) %06x", i % 128, i / 128, px[i]);
        found += at;
      }
    }
    return n ? std::to_string(n) + " pixels:" + found : std::string();
  }
};

}  // namespace

// Windows of other tests would cover the ball too: a display of its own, with a window manager.
class BallOnItsOwnDisplay : public BallTest {
 protected:
  bool wants_own_display() const override { return true; }
  void TearDown() override {
    desktop_.reset();  // before its display goes
    BallTest::TearDown();
  }
  BallOnScreen ball_on_the_desktop();

 private:
  std::unique_ptr<testsupport::ScreenPainter> desktop_;
};

TEST_F(BallOnItsOwnDisplay, TheBallComesBackAboveAWindowMappedOverIt) {
  make_app();
  auto& b = ball();
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", b.ball_window()) == "1"; }));
  const int bx = std::stoi(tcl()("winfo", "rootx", b.ball_window()));
  // A window that really goes over it (the window manager keeps its own below the ball).
  tcl()("toplevel", ".cover");
  tcl()("wm", "overrideredirect", ".cover", 1);
  tcl()("wm", "geometry", ".cover", "400x300+" + std::to_string(bx - 100) + "+0");
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", ".cover") == "1"; }));
  ASSERT_TRUE(wait_until([&] { return tcl().call_list({"wm", "stackorder", "."}).back() == b.ball_window(); }, 3000))
      << tcl()("wm", "stackorder", ".");
  // Raised again, the other window is covered again at once.
  tcl()("raise", ".cover");
  pump(100);
  ASSERT_TRUE(wait_until([&] { return tcl().call_list({"wm", "stackorder", "."}).back() == b.ball_window(); }, 3000))
      << tcl()("wm", "stackorder", ".");
}


// The ball shown over the desktop's colour; where it is on the screen.
BallOnScreen BallOnItsOwnDisplay::ball_on_the_desktop() {
  desktop_ = std::make_unique<testsupport::ScreenPainter>(std::getenv("DISPLAY"));
  const int sw = std::stoi(tcl()("winfo", "screenwidth", "."));
  desktop_->rect(sw - 400, 0, 400, 400, 0xc8, 0x1e, 0x78);
  auto& b = ball();
  EXPECT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", b.ball_window()) == "1"; }));
  return {std::stoi(tcl()("winfo", "rootx", b.ball_window())), std::stoi(tcl()("winfo", "rooty", b.ball_window()))};
}

TEST_F(BallOnItsOwnDisplay, OnlyThePictureShowsAndTheBallRepaintsAfterItsMenu) {
  make_app();
  const BallOnScreen on = ball_on_the_desktop();
  auto& b = ball();
  const int sw = std::stoi(tcl()("winfo", "screenwidth", "."));
  // The icon's round picture on the desktop, the see-through square around it cut away.
  ASSERT_TRUE(wait_until([&] { return on.corners_show_the_desktop() && on.at(64, 64) != kDesktop; }))
      << std::hex << on.at(0, 0) << " " << on.at(127, 127) << " " << on.at(64, 64);
  // Its soft edge is the icon's own blue, not mixed with the see-through colour.
  EXPECT_EQ(on.greenish_pixels(), "");
  // Hidden and shown again (as after a click on it): still round.
  b.on_click();
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", b.ball_window()) == "0"; }));
  a().exit_fullscreen();
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", b.ball_window()) == "1"; }));
  ASSERT_TRUE(wait_until([&] { return on.corners_show_the_desktop() && on.at(64, 64) != kDesktop; }));
  pump(100);
  const auto before = on.pixels();

  // Its menu, opened with the real pointer over the ball, comes over part of it; a click beside
  // the menu closes it, and the ball is whole again.
  ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(on.x + 64), std::to_string(on.y + 64), "click", "3"}));
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", b.menu()) == "1"; }));
  ASSERT_TRUE(wait_until([&] { return on.pixels() != before; }));
  ASSERT_TRUE(testsupport::xdotool({"mousemove", std::to_string(sw - 600), "500", "click", "1"}));
  ASSERT_TRUE(wait_until([&] { return tcl()("winfo", "ismapped", b.menu()) == "0"; }));
  EXPECT_TRUE(wait_until([&] { return on.pixels() == before; }));
  EXPECT_TRUE(on.corners_show_the_desktop());
  EXPECT_EQ(tcl()("wm", "attributes", b.ball_window(), "-topmost"), "1");
}

TEST_F(BallOnItsOwnDisplay, WithoutItsIconTheBallIsTheDiscAlone) {
  std::filesystem::remove(dir / "program" / "ico" / "1.ico");
  make_app();
  const BallOnScreen on = ball_on_the_desktop();
  // Blue inside, the desktop outside the disc (which is inset 5 pixels), corners included.
  ASSERT_TRUE(wait_until([&] { return on.corners_show_the_desktop() && on.at(64, 64) == 0x0000ff; }))
      << std::hex << on.at(0, 0) << " " << on.at(64, 64);
  EXPECT_EQ(on.at(64, 1), kDesktop);
  EXPECT_EQ(on.at(1, 64), kDesktop);
  EXPECT_EQ(on.at(20, 20), kDesktop);  // outside the circle, inside the square
  EXPECT_EQ(on.at(64, 10), 0x0000ffu);
  EXPECT_EQ(on.greenish_pixels(), "");
}
