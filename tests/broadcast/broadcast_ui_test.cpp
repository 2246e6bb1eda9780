// The toolbar's "全屏广播" with the real application. The broadcast sends to broadcast
// addresses, so every test that starts one runs again inside a classroom network of its own
// (peers/classroom_net.h): the console on the teacher's side, the receiver where a student
// machine would be, across a veth pair.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "broadcast/floating_ball.h"
#include "broadcast/protocol.h"
#include "broadcast/screen_broadcast.h"
#include "broadcast/screen_frames.h"
#include "fakes.h"
#include "in_classroom.h"
#include "peers/broadcast_receiver.h"
#include "peers/classroom_net.h"
#include "platform/x_connection.h"
#include "records/records.h"
#include "roster/roster.h"
#include "shell/constants.h"
#include "support/app_fixture.h"
#include "support/private_display.h"
#include "support/subprocess.h"
#include "support/x11.h"
#include "text/cformat.h"
#include "text/pytext.h"

// Last: their macros clash with names of the headers above.
#undef DLLEXPORT
#include <X11/Xlib.h>
#include <turbojpeg.h>

using namespace bcasttest;
using peers::SbDatagram;
using testsupport::ScopedEnv;
using testsupport::count_entries;

namespace {

void warp_pointer(int x, int y) {
  platform::XConnection connection;
  Display* d = connection.display();
  if (!d) return;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
}

// The real pointer, through the X server's test extension.
void xdotool(const std::vector<std::string>& args) { EXPECT_TRUE(testsupport::xdotool(args)); }

class BroadcastUi : public testsupport::AppTest {
 protected:
  // Outside the classroom network the test only starts itself again there.
  void SetUp() override {
    if (peers::in_classroom_namespace()) AppTest::SetUp();
  }
  void TearDown() override {
    if (peers::in_classroom_namespace()) AppTest::TearDown();
    rx_.reset();
    net.reset();
  }
  std::unique_ptr<peers::ClassroomNet> net;
  std::unique_ptr<peers::SbReceiver> rx_;

  void add_student(const std::string& ip, const std::string& seat) { AppTest::add_student(ip, seat, "学生" + seat); }
  // The classroom network, the receiver where a student machine would be, and the console
  // broadcasting on the real port (the network is the test's own).
  void classroom(const std::function<void(shell::AppOptions&)>& tweak = nullptr) {
    net = std::make_unique<peers::ClassroomNet>();
    rx_ = std::make_unique<peers::SbReceiver>(8900, "0.0.0.0", net->student_netns());
    make_app([&](shell::AppOptions& o) {
      o.screen_broadcast_port = 8900;
      if (tweak) tweak(o);
    });
  }
  peers::SbReceiver& rx() { return *rx_; }
  broadcast::ScreenBroadcast& sb() { return *a().broadcast; }
  std::string button(const char* option) { return tcl()(a().fullscreen_broadcast_btn, "cget", option); }
  void press() { tcl()(a().fullscreen_broadcast_btn, "invoke"); }
  void frames(std::vector<broadcast::EncodedFrame> script) {
    sb().broadcaster().deps().frames = [script] { return std::make_unique<ScriptedFrames>(script, 1920, 1080); };
  }
};

}  // namespace

TEST_F(BroadcastUi, NoStudentsNoSocketNoBroadcast) {
  IN_CLASSROOM();
  make_app();
  press();  // an empty roster
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].kind, tk::DialogKind::Warning);
  EXPECT_EQ(dialogs[0].title, "无学生信息");
  EXPECT_EQ(dialogs[0].message, "请先导入学生信息（含学生机IP）后再进行全屏广播。");
  EXPECT_FALSE(sb().start_fullscreen_broadcast(std::vector<std::string>{}));
  EXPECT_EQ(dialogs.back().message, "未找到有效的学生机IP地址。");

  add_student("10.9.0.11", "1");
  sb().broadcaster().deps().make_socket = []() -> std::unique_ptr<broadcast::DatagramTransport> {
    throw std::runtime_error("Too many open files");
  };
  press();
  EXPECT_EQ(dialogs.back().kind, tk::DialogKind::Error);
  EXPECT_EQ(dialogs.back().title, "广播失败");
  EXPECT_EQ(dialogs.back().message, "创建广播socket失败：Too many open files");
  EXPECT_FALSE(sb()._screen_broadcasting);
  EXPECT_EQ(button("-text"), "全屏广播");
  EXPECT_EQ(button("-bg"), "pink");
}

TEST_F(BroadcastUi, PressToBroadcastPressToStop) {
  IN_CLASSROOM();
  ScopedEnv probe("SB_ROUTE_PROBE_ADDRESSES", peers::ClassroomNet::kStudent);  // the teacher is 10.9.0.1
  shell::constants().SB_WRITE_BROADCAST_LOG = true;
  classroom();
  shell::constants().SB_WRITE_BROADCAST_LOG = false;
  add_student("10.9.0.11", "1");
  add_student("10.9.1.12", "2");
  add_student("pc-07", "3");
  add_student(" 10.9.0.11 ", "4");
  // The seam: a frame of exactly 3 fragments, one of 3 fragments and a byte, a still frame.
  auto still = moving_frame(20 * 1449 - 7, 3, 1920, 1080);
  still.mode = 0;
  still.static_gap = 1.5;
  std::vector<broadcast::EncodedFrame> script{moving_frame(3 * 1449, 1), moving_frame(3 * 1449 + 1, 2), still};
  frames(script);
  warp_pointer(960, 540);

  press();
  EXPECT_TRUE(sb()._screen_broadcasting);
  EXPECT_EQ(sb()._sb_mode, "full");
  // The automatic snapshot, due now, waits for the broadcast's end.
  auto& snapshot = a().records->auto_snapshot();
  snapshot._wait_broadcast_then_snapshot();
  EXPECT_TRUE(snapshot._auto_snapshot_bcast_timer);
  EXPECT_EQ(snapshot._auto_snapshot_grace_deadline, 0.0);
  EXPECT_EQ(button("-text"), "停止广播");
  EXPECT_EQ(button("-bg"), "#ff6f9c");
  pump(1000);
  warp_pointer(1200, 600);
  pump(1300);
  press();
  EXPECT_FALSE(sb()._screen_broadcasting);
  snapshot._wait_broadcast_then_snapshot();  // the next poll finds it over: the grace period runs
  EXPECT_GT(snapshot._auto_snapshot_grace_deadline, 0.0);
  snapshot.stop();
  EXPECT_EQ(button("-text"), "全屏广播");
  EXPECT_EQ(button("-bg"), "pink");
  const std::size_t at_stop = rx().size();
  pump(400);
  auto ds = rx().snapshot();
  ASSERT_EQ(ds.size(), at_stop) << "datagrams after the stops";

  const std::vector<std::string> dests{"10.9.0.255", "10.9.1.255"};
  for (std::size_t i = 0; i < 6; ++i) {  // the three hints, to both addresses
    EXPECT_EQ(ds[i].bytes, broadcast::sb_packet(5, 0, 0, 2)) << i;
    EXPECT_EQ(ds[i].dest, dests[i % 2]) << i;
  }
  for (std::size_t i = ds.size() - 6; i < ds.size(); ++i) {  // and the three stops
    EXPECT_EQ(ds[i].bytes, broadcast::sb_packet(5, 0, 0, 0)) << i;
    EXPECT_EQ(ds[i].dest, dests[i % 2]) << i;
  }
  EXPECT_EQ(of_type(ds, 5).size(), 12u);

  for (const auto& dest : dests) {
    SCOPED_TRACE(dest);
    peers::FrameAssembler frames_in;
    for (auto& d : ds)
      if (d.dest == dest) frames_in.feed(d);
    auto done = frames_in.completed();
    ASSERT_GE(done.size(), 6u);
    EXPECT_EQ(frames_in.order().front(), 1u);
    for (std::size_t i = 0; i < done.size(); ++i) {
      const auto& f = frames_in.frames().at(done[i]);
      EXPECT_EQ(done[i], i + 1);
      const auto& want = script[i % 3];
      EXPECT_EQ(f.jpeg(), want.data);
      EXPECT_FALSE(f.conflicting_copies);
      ASSERT_EQ(f.heads.size(), 3u);
      EXPECT_TRUE(f.heads_agree());
      for (auto& [seq, bytes] : f.fragments)
        EXPECT_EQ(bytes.size(), std::min<std::size_t>(1449, want.data.size() - seq * 1449u));
      EXPECT_EQ(*f.tail_total, (want.data.size() + 1448) / 1449);
      EXPECT_EQ(f.passes(), 2);
      EXPECT_EQ(f.extras(), want.mode == 0 ? 16 : 0);
      EXPECT_TRUE(f.extras_lead());
    }
    // The frame heads carry the cursor on the picture, before and after it moved.
    const auto& first = frames_in.frames().at(1);
    EXPECT_EQ(first.heads[0], "1600,900,800,450,23,0,0,0,0,2");
    EXPECT_EQ(frames_in.frames().at(done.back()).heads[0].substr(0, 18), done.size() % 3 == 0
                                                                            ? "1920,1080,1200,600"
                                                                            : "1600,900,1000,500,");

    // The cursor stream: the resting cursor once a second, the move at once.
    auto mouse = of_type(ds, 6, dest);
    ASSERT_GE(mouse.size(), 3u);
    EXPECT_EQ(mouse.front().payload, "1600,900,800,450,23");
    EXPECT_EQ(mouse.back().payload, "1600,900,1000,500,23");
    EXPECT_LE(mouse.size(), 6u);
    for (std::size_t i = 1; i < mouse.size(); ++i) EXPECT_GE(mouse[i].at - mouse[i - 1].at, 1.0 / 30 - 0.01);

    // The heartbeat: about once a second, the counters in fourteen fields.
    auto beats = of_type(ds, 4, dest);
    ASSERT_GE(beats.size(), 2u);
    ASSERT_LE(beats.size(), 4u);
    for (std::size_t i = 1; i < beats.size(); ++i) {
      EXPECT_GT(beats[i].at - beats[i - 1].at, 0.8);
      EXPECT_LT(beats[i].at - beats[i - 1].at, 1.4);
    }
    auto fields = text::split(beats.front().payload, ",");
    ASSERT_EQ(fields.size(), 14u) << beats.front().payload;
    EXPECT_EQ(fields[0], "-1");
    EXPECT_EQ(fields[1], "2");
    EXPECT_EQ(fields[9], "1800");
    EXPECT_EQ(fields[11], "20");
    EXPECT_EQ(fields[13], "200");
    EXPECT_EQ(text::split(beats.back().payload, ",")[1], "2");
  }

  // The second broadcast of the run numbers its frames on from the first.
  std::uint32_t last = 0;
  for (auto& d : ds) last = std::max(last, d.frame_id);
  rx().clear();
  press();
  pump(400);
  press();
  pump(100);
  auto again = rx().snapshot();
  peers::FrameAssembler second;
  for (auto& d : again)
    if (d.dest == dests[0]) second.feed(d);
  ASSERT_FALSE(second.order().empty());
  EXPECT_EQ(second.order().front(), last + 1);

  std::string log = testsupport::read_text(dir / "program" / "tavrel_broadcast.log");
  EXPECT_NE(log.find("未计入广播地址: ['pc-07']"), std::string::npos) << log;
  EXPECT_NE(log.find("广播地址['10.9.0.255', '10.9.1.255'] | 学生IP 3 个"), std::string::npos) << log;
  EXPECT_NE(log.find("[屏幕广播] 抓屏后端 = 测试帧"), std::string::npos) << log;
  EXPECT_NE(log.find("视频线程存活=False, 鼠标线程存活=False, 心跳线程存活=False ==="), std::string::npos) << log;
}

TEST_F(BroadcastUi, AFailingBroadcastStopsItselfOnTheUiThread) {
  IN_CLASSROOM();
  classroom();
  add_student("10.9.0.11", "1");
  sb().broadcaster().deps().frames = []() -> std::unique_ptr<broadcast::FrameSource> {
    throw std::runtime_error("no screen");
  };
  press();
  ASSERT_TRUE(wait_until([&] { return !sb()._screen_broadcasting; }, 3000));
  EXPECT_EQ(button("-text"), "全屏广播");
  ASSERT_TRUE(rx().wait_for([](auto& ds) { return ds.size() >= 6; }, 2));
  EXPECT_EQ(rx().snapshot().back().bytes, broadcast::sb_packet(5, 0, 0, 0));
}

TEST_F(BroadcastUi, FiftyStartsAndStopsLeaveNothingBehind) {
  IN_CLASSROOM();
  classroom();
  add_student("10.9.0.11", "1");
  frames({moving_frame(5000)});
  auto& d = sb().broadcaster().deps();
  d.hint_pause = d.stop_pause = 0.001;
  // Everything the process holds once a first broadcast has come and gone (the libraries'
  // own threads and descriptors included).
  ASSERT_TRUE(sb().start_fullscreen_broadcast());
  sb().stop_fullscreen_broadcast();
  const std::size_t threads = count_entries("/proc/self/task"), fds = count_entries("/proc/self/fd");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sb().start_fullscreen_broadcast(std::nullopt, i % 2 ? "half" : "full"));
    EXPECT_LE(count_entries("/proc/self/task"), threads + 3);
    EXPECT_EQ(button("-text"), i % 2 ? "停止半屏广播" : "停止广播");
    if (i % 10 == 0) pump(30);
    sb().stop_fullscreen_broadcast();
    EXPECT_EQ(count_entries("/proc/self/task"), threads) << "after stop " << i;
    EXPECT_EQ(button("-text"), "全屏广播");
  }
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
  // Three hints and three stops each, once the student has received the last of them.
  rx().wait_for([](auto& ds) { return of_type(ds, 5).size() >= 51u * 6; }, 10);
  EXPECT_EQ(of_type(rx().snapshot(), 5).size(), 51u * 6);
}

TEST_F(BroadcastUi, TheScreenItselfGoesOutAsJpeg) {
  IN_CLASSROOM();
  classroom();
  add_student("10.9.0.11", "1");
  ASSERT_TRUE(sb().start_fullscreen_broadcast());
  ASSERT_TRUE(rx().wait_for(
      [](auto& ds) {
        peers::FrameAssembler a;
        for (auto& d : ds) a.feed(d);
        return !a.completed().empty();
      },
      5));
  sb().stop_fullscreen_broadcast();
  peers::FrameAssembler a;
  for (auto& d : rx().snapshot()) a.feed(d);
  const auto& f = a.frames().at(a.completed().front());
  // The 1920 x 1080 test screen, first in the still tier: the whole width, 4:2:2.
  EXPECT_EQ(f.heads.front().substr(0, 10), "1920,1080,");
  tjhandle tj = tjInitDecompress();
  int w = 0, h = 0, sub = 0, cs = 0;
  const std::string jpeg = f.jpeg();
  ASSERT_EQ(tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &w, &h, &sub, &cs), 0);
  tjDestroy(tj);
  EXPECT_EQ(w, 1920);
  EXPECT_EQ(h, 1080);
  EXPECT_EQ(sub, TJSAMP_422);
}

TEST_F(BroadcastUi, ThirtyOneCaptureFailuresStopTheBroadcastOnTheUiThread) {
  IN_CLASSROOM();
  classroom();
  add_student("10.9.0.11", "1");
  // A screen that gives no picture, ever.
  struct NoPictures final : broadcast::CaptureBackend {
    platform::ScreenRect enter() override { return {0, 0, 1920, 1080}; }
    platform::BgrxView grab(const platform::ScreenRect&) override { throw platform::CaptureError("BadMatch"); }
  };
  sb().broadcaster().deps().frames = [] {
    return broadcast::make_screen_frame_source(
        [] { return broadcast::Grabber{std::make_unique<NoPictures>(), "测试抓屏"}; });
  };
  const double t0 = peers::steady_seconds();
  press();
  EXPECT_EQ(button("-text"), "停止广播");
  ASSERT_TRUE(wait_until([&] { return !sb()._screen_broadcasting; }, 15000));
  // 31 failures 0.2 s apart: the 31st stops it.
  EXPECT_GT(peers::steady_seconds() - t0, 5.8);
  EXPECT_EQ(button("-text"), "全屏广播");
  EXPECT_EQ(button("-bg"), "pink");
  EXPECT_FALSE(sb()._sb_mode);
  ASSERT_TRUE(rx().wait_for([](auto& ds) { return of_type(ds, 5).size() >= 6; }, 2));
  auto ds = rx().snapshot();
  EXPECT_EQ(ds.back().bytes, broadcast::sb_packet(5, 0, 0, 0));
  EXPECT_TRUE(of_type(ds, 1).empty());
  // A new start after it works as ever.
  EXPECT_TRUE(sb().start_fullscreen_broadcast());
  sb().stop_fullscreen_broadcast();
}

TEST_F(BroadcastUi, TheBallDuringABroadcastWithTheRealPointer) {
  IN_CLASSROOM();
  ScopedEnv probe("SB_ROUTE_PROBE_ADDRESSES", peers::ClassroomNet::kStudent);  // the teacher is 10.9.0.1
  auto& c = shell::constants();
  const auto pps0 = c.SB_MAX_PPS.load();
  const auto tol0 = c.SB_STATIC_TOL.load();
  classroom();
  add_student("10.9.0.11", "1");
  // Moving frames of 110 fragments. A frame's allowance is the budget times the frame period,
  // which the rate control keeps between 0.1 and 0.18 s: one pass at 1000 and 1200 packets a
  // second, two at 2200.
  frames({moving_frame(110 * 1449, 1)});
  auto ismapped = [&](const std::string& w) { return tcl()("winfo", "ismapped", w) == "1"; };

  // The toolbar starts it: the console goes to the task bar, the ball comes.
  press();
  ASSERT_TRUE(wait_until([&] { return a().floating_ball && ismapped(a().floating_ball->ball_window()); }, 3000));
  auto& b = *a().floating_ball;
  const std::string ball = b.ball_window();
  EXPECT_EQ(tcl()("wm", "state", "."), "iconic");
  auto ball_x = [&] { return std::stoi(tcl()("winfo", "rootx", ball)); };
  auto ball_y = [&] { return std::stoi(tcl()("winfo", "rooty", ball)); };
  const int x0 = ball_x(), y0 = ball_y();
  EXPECT_EQ(x0, 1920 - 148);
  EXPECT_EQ(y0, 20);

  // The right button: the menu, with the full-screen broadcast's entries.
  xdotool({"mousemove", std::to_string(x0 + 64), std::to_string(y0 + 64), "click", "3"});
  ASSERT_TRUE(wait_until([&] { return ismapped(b.menu()); }, 3000));
  EXPECT_EQ(tcl()(b.menu(), "entrycget", 4, "-state"), "normal");
  EXPECT_EQ(tcl()(b.menu(), "entrycget", 5, "-state"), "disabled");
  tcl()("tk::MenuUnpost", b.menu());
  ASSERT_TRUE(wait_until([&] { return !ismapped(b.menu()); }, 3000));

  // A slow drag, a pixel at a time: the ball follows, nothing else happens.
  std::atomic<bool> dragged{false};
  std::thread drag([&] {
    xdotool({"mousemove", std::to_string(x0 + 64), std::to_string(y0 + 64), "mousedown", "1"});
    for (int i = 0; i < 30; ++i) {
      xdotool({"mousemove_relative", "--", "-1", "1"});
      std::this_thread::sleep_for(std::chrono::milliseconds(15));
    }
    xdotool({"mouseup", "1"});
    dragged = true;
  });
  wait_until([&] { return dragged.load(); }, 15000);
  drag.join();
  pump(300);
  EXPECT_EQ(ball_x(), x0 - 30);
  EXPECT_EQ(ball_y(), y0 + 30);
  EXPECT_EQ(tcl()("wm", "state", "."), "iconic");
  EXPECT_TRUE(ismapped(ball));
  EXPECT_FALSE(ismapped(b.menu()));

  // A left click where the ball is now: the console is back, the ball goes.
  xdotool({"mousemove", std::to_string(x0 + 34), std::to_string(y0 + 94), "click", "1"});
  ASSERT_TRUE(wait_until([&] { return tcl()("wm", "state", ".") == "normal"; }, 3000));
  EXPECT_FALSE(ismapped(ball));
  EXPECT_TRUE(sb()._screen_broadcasting);
  press();
  EXPECT_FALSE(sb()._screen_broadcasting);

  // The half-screen entry: its hints carry total 1, and the ball comes back where it was left.
  rx().clear();
  b._refresh_broadcast_menu_items();
  tcl()(b.menu(), "invoke", 5);
  EXPECT_EQ(sb()._sb_mode, "half");
  ASSERT_TRUE(wait_until([&] { return ismapped(ball); }, 3000));
  EXPECT_EQ(tcl()("wm", "state", "."), "iconic");
  EXPECT_EQ(ball_x(), x0 - 30);
  ASSERT_TRUE(rx().wait_for([](auto& ds) { return ds.size() >= 3; }, 3));
  for (int i = 0; i < 3; ++i) EXPECT_EQ(rx().snapshot()[i].bytes, broadcast::sb_packet(5, 0, 0, 1)) << i;

  // Presets from the menu, then the budget slider dragged to its lowest step.
  const std::string q = b.quality_menu();
  // Each window of frames starts when its change has been made and ends before the next one
  // is begun (a change can take a while on a busy machine).
  tcl()(q, "invoke", 0);  // 省网优先: 1200
  const double t_low = peers::steady_seconds();
  pump(1500);
  const double t_low_end = peers::steady_seconds();
  tcl()(q, "invoke", 2);  // 清晰优先: 2200
  const double t_high = peers::steady_seconds();
  pump(1500);
  tcl()(q, "invoke", 4);
  const std::string scale = b.pps_scale();
  ASSERT_TRUE(wait_until([&] { return ismapped(scale); }, 3000));
  pump(300);
  auto slider_at = [&](int value) {
    auto xy = tcl().call_list({scale, "coords", value});
    return std::make_pair(std::stoi(tcl()("winfo", "rootx", scale)) + std::stoi(xy[0]),
                          std::stoi(tcl()("winfo", "rooty", scale)) + std::stoi(xy[1]));
  };
  const auto from = slider_at(2200), to = slider_at(1000);
  const double t_high_end = peers::steady_seconds();
  std::atomic<bool> slid_done{false};
  std::thread slide([&] {
    xdotool({"mousemove", std::to_string(from.first), std::to_string(from.second), "mousedown", "1"});
    for (int i = 1; i <= 6; ++i) {
      xdotool({"mousemove", std::to_string(from.first + (to.first - 8 - from.first) * i / 6), std::to_string(from.second)});
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    xdotool({"mouseup", "1"});
    slid_done = true;
  });
  wait_until([&] { return slid_done.load(); }, 15000);
  slide.join();
  const double t_slid = peers::steady_seconds();
  ASSERT_TRUE(wait_until([&] {
    return testsupport::read_text(sb().tune_file()) == "[broadcast]\nmax_pps = 1000\nstatic_tol = 4.00\n\n";
  }, 3000)) << testsupport::read_text(sb().tune_file());
  EXPECT_EQ(c.SB_MAX_PPS, 1000);
  pump(1500);
  const double t_end = peers::steady_seconds();
  tcl()(b.menu(), "invoke", 5);  // stops the half-screen broadcast
  EXPECT_FALSE(sb()._screen_broadcasting);
  EXPECT_EQ(dialogs.back().message, "已停止半屏广播，学生端将关闭广播画面。");
  c.SB_MAX_PPS = pps0;
  c.SB_STATIC_TOL = tol0;

  // What the student machine saw: frames planned after each change have their new passes,
  // and the rate of data datagrams follows.
  auto ds = rx().snapshot();
  peers::FrameAssembler frames_in;
  std::map<std::uint32_t, double> first_at;
  peers::RateMeter data;
  for (auto& d : ds) {
    if (d.dest != "10.9.0.255") continue;
    frames_in.feed(d);
    first_at.emplace(d.frame_id, d.at);
    if (d.type == peers::kSbData) data.add(d.at);
  }
  const double settle = 0.3;  // the frame on the wire at the change, and the next one
  auto passes_between = [&](double from_t, double to_t) {
    std::set<int> seen;
    for (auto id : frames_in.completed())
      if (first_at[id] >= from_t + settle && first_at[id] < to_t) seen.insert(frames_in.frames().at(id).passes());
    return seen;
  };
  std::string seen;  // for a failure: each frame's start after the first preset and its passes
  for (auto id : frames_in.completed())
    seen += text::cformat("%.2f:%d ", first_at[id] - t_low, frames_in.frames().at(id).passes());
  EXPECT_EQ(passes_between(t_low, t_low_end), std::set<int>{1}) << seen;
  EXPECT_EQ(passes_between(t_high, t_high_end), std::set<int>{2}) << seen;
  EXPECT_EQ(passes_between(t_slid, t_end), std::set<int>{1}) << seen;
  const double low = data.rate(t_low + settle, t_low_end), high = data.rate(t_high + settle, t_high_end),
               slid = data.rate(t_slid + settle, t_end);
  // Each window keeps to its budget (how close a busy machine comes to it is the budget
  // bench's to measure; the passes above show that the higher budget is in force).
  EXPECT_LT(low, 1300) << low;
  EXPECT_LT(high, 2400) << high;
  EXPECT_LT(slid, 1200) << slid;
  // The heartbeat tells the students the budget in force.
  auto beats = of_type(ds, 4, "10.9.0.255");
  ASSERT_FALSE(beats.empty());
  EXPECT_EQ(text::split(beats.back().payload, ",")[9], "1000");
}
