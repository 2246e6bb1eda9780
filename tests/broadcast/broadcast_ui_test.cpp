// The toolbar's "全屏广播" with the real application. The broadcast sends to broadcast
// addresses, so every test that starts one runs again inside a classroom network of its own
// (peers/classroom_net.h): the console on the teacher's side, the receiver where a student
// machine would be, across a veth pair.
#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <thread>

#include "broadcast/protocol.h"
#include "broadcast/screen_broadcast.h"
#include "broadcast/screen_frames.h"
#include "fakes.h"
#include "in_classroom.h"
#include "peers/broadcast_receiver.h"
#include "peers/classroom_net.h"
#include "records/records.h"
#include "roster/roster.h"
#include "shell/constants.h"
#include "support/app_fixture.h"
#include "support/private_display.h"
#include "text/pytext.h"

// Last: their macros clash with names of the headers above.
#undef DLLEXPORT
#include <X11/Xlib.h>
#include <turbojpeg.h>

using namespace bcasttest;
using peers::SbDatagram;
using testsupport::ScopedEnv;

namespace {

void warp_pointer(int x, int y) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  XWarpPointer(d, None, DefaultRootWindow(d), 0, 0, 0, 0, x, y);
  XSync(d, False);
  XCloseDisplay(d);
}

std::size_t count_dir(const char* path) {
  std::size_t n = 0;
  if (DIR* d = ::opendir(path)) {
    while (dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
  }
  return n;
}

std::vector<SbDatagram> of_type(const std::vector<SbDatagram>& ds, int type, const std::string& dest = "") {
  std::vector<SbDatagram> out;
  for (auto& d : ds)
    if (d.type == type && (dest.empty() || d.dest == dest)) out.push_back(d);
  return out;
}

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

  void add_student(const std::string& ip, const std::string& seat) {
    auto row = std::make_shared<roster::StudentInfoRecord>();
    row->set("班级", "一班");
    row->set("姓名", "学生" + seat);
    row->set("座位号", seat);
    row->set("学生机IP", ip);
    std::lock_guard<std::mutex> lk(a().roster->mutex);
    a().roster->student_info.push_back(row);
  }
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
  const std::size_t threads = count_dir("/proc/self/task"), fds = count_dir("/proc/self/fd");
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(sb().start_fullscreen_broadcast(std::nullopt, i % 2 ? "half" : "full"));
    EXPECT_LE(count_dir("/proc/self/task"), threads + 3);
    EXPECT_EQ(button("-text"), i % 2 ? "停止半屏广播" : "停止广播");
    if (i % 10 == 0) pump(30);
    sb().stop_fullscreen_broadcast();
    EXPECT_EQ(count_dir("/proc/self/task"), threads) << "after stop " << i;
    EXPECT_EQ(button("-text"), "全屏广播");
  }
  EXPECT_EQ(count_dir("/proc/self/fd"), fds);
  EXPECT_EQ(of_type(rx().snapshot(), 5).size(), 51u * 6);  // three hints and three stops each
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
