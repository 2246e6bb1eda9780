// Start and stop with real threads on a stand-in socket: the order of the hint, the streams and
// the stops, the log lines, the rollback of a failed start, and a stop that does not wait for
// a stuck thread for ever.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "broadcast/broadcaster.h"
#include "broadcast/protocol.h"
#include "fakes.h"
#include "support/temp_dir.h"

using namespace broadcast;
using namespace bcasttest;

namespace {

struct BroadcasterRig {
  shell::Constants c;
  SbState state;
  testsupport::TempDir dir;
  std::shared_ptr<BroadcastLog> log = std::make_shared<BroadcastLog>(true, dir.path(), dir.path(), "tavrel_broadcast.log", "B");
  std::vector<std::shared_ptr<FakeTransport::Log>> wires;
  std::vector<std::string> console;
  std::vector<std::weak_ptr<BroadcastSession>> stop_requests;
  std::mutex mu;
  std::function<void(const std::string&)> console_hook;
  std::unique_ptr<Broadcaster> b;

  explicit BroadcasterRig(FrameSourceFactory frames = nullptr) {
    BroadcasterDeps d;
    d.session.constants = &c;
    d.session.state = &state;
    d.session.log = log;
    d.session.port = 8900;
    d.session.console = [this](const std::string& line) {
      if (console_hook) console_hook(line);
      std::lock_guard<std::mutex> lock(mu);
      console.push_back(line);
    };
    d.make_socket = [this]() -> std::unique_ptr<DatagramTransport> {
      auto w = std::make_shared<FakeTransport::Log>();
      w->now = [] { return peers::steady_seconds(); };
      wires.push_back(w);
      return std::make_unique<FakeTransport>(w);
    };
    d.teacher_ip = [] { return std::string("10.9.0.1"); };
    d.frames = frames ? frames : [] { return std::make_unique<ScriptedFrames>(std::vector<EncodedFrame>{moving_frame(3000)}); };
    d.pointer = [] { return std::make_unique<ScriptedPointer>([] { return std::make_pair(960, 540); }); };
    d.request_stop = [this](std::weak_ptr<BroadcastSession> s) {
      std::lock_guard<std::mutex> lock(mu);
      stop_requests.push_back(s);
    };
    d.hint_pause = 0.001;
    d.stop_pause = 0.001;
    d.join_limit = 1.0;
    b = std::make_unique<Broadcaster>(std::move(d));
  }
  std::vector<peers::SbDatagram> sent(std::size_t wire, const std::string& ip = "") {
    std::lock_guard<std::mutex> lock(wires.at(wire)->mu);
    return parsed(wires.at(wire)->sent, ip);
  }
  std::string log_text() { return log->path() ? testsupport::read_text(*log->path()) : ""; }
};

void pause_ms(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace

TEST(Broadcaster, HintFirstStopsLastFramesNumberedAcrossBroadcasts) {
  BroadcasterRig rig;
  auto r = rig.b->start({"10.9.0.11", "10.9.1.12", "pc-07"}, false);
  ASSERT_EQ(r.outcome, Broadcaster::Outcome::Started) << r.error;
  EXPECT_TRUE(rig.b->broadcasting());
  EXPECT_EQ(rig.b->mode(), "full");
  EXPECT_EQ(rig.b->current()->_sb_broadcast_addrs(), (std::vector<std::string>{"10.9.0.255", "10.9.1.255"}));
  EXPECT_EQ(rig.state.rate.addr_n.load(), 2);
  EXPECT_EQ(rig.b->start({"10.9.0.11"}, true).outcome, Broadcaster::Outcome::AlreadyRunning);
  pause_ms(1300);
  rig.b->stop();
  EXPECT_FALSE(rig.b->broadcasting());

  auto ds = rig.sent(0);
  ASSERT_GT(ds.size(), 12u);
  for (int i = 0; i < 6; ++i) {
    EXPECT_EQ(ds[i].bytes, sb_packet(5, 0, 0, 2)) << i;
    EXPECT_EQ(ds[i].dest, i % 2 ? "10.9.1.255" : "10.9.0.255");
  }
  for (std::size_t i = ds.size() - 6; i < ds.size(); ++i) EXPECT_EQ(ds[i].bytes, sb_packet(5, 0, 0, 0)) << i;
  EXPECT_TRUE(rig.wires[0]->closed);
  // Between them: frames, cursor and heartbeats, nothing else.
  std::map<int, int> kinds;
  for (std::size_t i = 6; i < ds.size() - 6; ++i) ++kinds[ds[i].type];
  EXPECT_GT(kinds[1], 0);
  EXPECT_GE(kinds[4], 2 * 2);  // at 0 s and 1 s, to both addresses
  EXPECT_GE(kinds[6], 2 * 2);
  EXPECT_EQ(kinds.count(5), 0u);
  peers::FrameAssembler a;
  for (auto& d : rig.sent(0, "10.9.0.255")) a.feed(d);
  ASSERT_FALSE(a.completed().empty());
  EXPECT_EQ(a.order().front(), 1u);
  const std::uint32_t last = a.order().back();

  std::string log = rig.log_text();
  EXPECT_NE(log.find("[屏幕广播] 以下学生机地址不是 IPv4 点分地址，未计入广播地址: ['pc-07']"), std::string::npos);
  EXPECT_NE(log.find("=== 开始广播 | 窗口形态=全屏 | 动态档 1600宽/q80/子采样2/2遍上限 | 静态刷新档 1920宽/q85/子采样1/2遍/每1.5s补一帧 | "
                     "微小变化每0.4s补一帧 | 静止判定阈值 2.0 (缩略图 64x36) | 10fps | 包预算 1800 pps (开) | 单包负载1449 | "
                     "广播地址['10.9.0.255', '10.9.1.255'] | 学生IP 3 个 | 静止不重发=开 ==="),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[屏幕广播] 已下发窗口形态提示: 全屏 (STOP total=2)"), std::string::npos);
  for (const char* line : {"[线程] 视频发送线程已启动", "[线程] 鼠标发送线程已启动", "[线程] 心跳线程已启动",
                           "[线程] 鼠标发送线程正常结束", "[线程] 心跳线程正常结束", "[线程] 视频发送线程正常结束（已发 "})
    EXPECT_NE(log.find(line), std::string::npos) << line;
  EXPECT_NE(log.find("=== 停止广播 | 窗口形态=全屏 | 本次共发出 " + std::to_string(rig.b->last()->_sb_stat_frames.load()) +
                     " 帧, 跳过静止帧 0 帧, 编码后 " + std::to_string(rig.b->last()->_sb_stat_bytes.load()) +
                     " 字节, sendto 失败 0 次 | 视频线程存活=False, 鼠标线程存活=False, 心跳线程存活=False ==="),
            std::string::npos)
      << log;
  {
    std::lock_guard<std::mutex> lock(rig.mu);
    EXPECT_NE(std::find(rig.console.begin(), rig.console.end(), "[屏幕广播] 已启动，目标学生机 3 台，端口 8900"),
              rig.console.end());
    EXPECT_NE(std::find(rig.console.begin(), rig.console.end(), "[屏幕广播] 鼠标独立通道已启用，30Hz"), rig.console.end());
  }

  // A second stop sends nothing and logs an unknown mode.
  rig.b->stop();
  EXPECT_EQ(rig.sent(0).size(), ds.size());
  EXPECT_NE(rig.log_text().find("=== 停止广播 | 窗口形态=未知 | "), std::string::npos);

  // The next broadcast of the run, half screen: its own socket, the frame count goes on.
  ASSERT_TRUE(rig.b->start({"10.9.0.11"}, true).ok());
  EXPECT_EQ(rig.b->mode(), "half");
  pause_ms(300);
  rig.b->stop();
  auto second = rig.sent(1);
  EXPECT_EQ(second.front().bytes, sb_packet(5, 0, 0, 1));
  peers::FrameAssembler b;
  for (auto& d : second) b.feed(d);
  ASSERT_FALSE(b.order().empty());
  EXPECT_EQ(b.order().front(), last + 1);
  EXPECT_EQ(b.frames().at(b.order().front()).heads.front().back(), '1');
  EXPECT_EQ(rig.b->last()->_sb_skip_count.load(), 0);
}

TEST(Broadcaster, StopWithoutStartAndFailedStarts) {
  BroadcasterRig rig;
  rig.b->stop();
  EXPECT_NE(rig.log_text().find("=== 停止广播 | 窗口形态=未知 | 本次共发出 -1 帧, 跳过静止帧 0 帧, 编码后 -1 字节, sendto 失败 0 次 | "
                                "视频线程存活=无, 鼠标线程存活=无, 心跳线程存活=无 ==="),
            std::string::npos)
      << rig.log_text();
  EXPECT_EQ(rig.b->start({}, false).outcome, Broadcaster::Outcome::NoTargets);
  EXPECT_FALSE(rig.b->frame_id());

  // The socket cannot be made: nothing changes.
  rig.b->deps().make_socket = []() -> std::unique_ptr<DatagramTransport> { throw std::runtime_error("Operation not permitted"); };
  auto r = rig.b->start({"10.9.0.11"}, false);
  EXPECT_EQ(r.outcome, Broadcaster::Outcome::SocketFailed);
  EXPECT_EQ(r.error, "Operation not permitted");
  EXPECT_FALSE(rig.b->broadcasting());

  // A failure after the socket: rolled back, the students told, the socket closed.
  BroadcasterRig late;
  late.console_hook = [](const std::string& line) {
    if (line.find("已启动") != std::string::npos) throw std::runtime_error("console gone");
  };
  r = late.b->start({"10.9.0.11"}, false);
  EXPECT_EQ(r.outcome, Broadcaster::Outcome::Failed);
  EXPECT_EQ(r.error, "console gone");
  EXPECT_FALSE(late.b->broadcasting());
  auto ds = late.sent(0);
  ASSERT_GE(ds.size(), 6u);
  EXPECT_EQ(ds.front().bytes, sb_packet(5, 0, 0, 2));
  for (std::size_t i = ds.size() - 3; i < ds.size(); ++i) EXPECT_EQ(ds[i].bytes, sb_packet(5, 0, 0, 0));
  EXPECT_TRUE(late.wires[0]->closed);
  for (auto w : {BroadcastSession::Worker::Video, BroadcastSession::Worker::Mouse, BroadcastSession::Worker::Heartbeat})
    EXPECT_EQ(late.b->last()->alive_text(w), "False");
  EXPECT_NE(late.log_text().find("[屏幕广播] ★ 启动广播失败: runtime_error('console gone')"), std::string::npos);
}

TEST(Broadcaster, StuckThreadIsLetGoAndCannotSendLater) {
  // A frame source that hangs for a while, deaf to the stop.
  struct Stuck final : FrameSource {
    CaptureInfo open() override { return {"测试帧", false, 1920, 1080}; }
    std::optional<EncodedFrame> next(const CycleRequest&) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      return moving_frame(3000);
    }
  };
  BroadcasterRig rig([] { return std::make_unique<Stuck>(); });
  rig.b->deps().join_limit = 0.2;
  ASSERT_TRUE(rig.b->start({"10.9.0.11"}, false).ok());
  pause_ms(100);
  std::weak_ptr<BroadcastSession> first = rig.b->current();
  auto t0 = std::chrono::steady_clock::now();
  rig.b->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(500));
  EXPECT_EQ(rig.b->last()->alive_text(BroadcastSession::Worker::Video), "True");
  EXPECT_EQ(rig.b->last()->alive_text(BroadcastSession::Worker::Heartbeat), "False");
  const std::size_t at_stop = rig.sent(0).size();
  // A new broadcast meanwhile has a socket of its own.
  ASSERT_TRUE(rig.b->start({"10.9.0.11"}, false).ok());
  pause_ms(900);  // the first broadcast's thread wakes, finds its broadcast over, and ends
  EXPECT_EQ(rig.sent(0).size(), at_stop);
  ASSERT_FALSE(first.expired());  // kept as the last stopped broadcast
  EXPECT_EQ(first.lock()->alive_text(BroadcastSession::Worker::Video), "False");
  rig.b->stop();
}

TEST(Broadcaster, TheLoopAsksForTheStopOfItsOwnBroadcast) {
  BroadcasterRig rig([]() -> std::unique_ptr<FrameSource> { throw std::runtime_error("no display"); });
  ASSERT_TRUE(rig.b->start({"10.9.0.11"}, false).ok());
  auto current = rig.b->current();
  for (int i = 0; i < 100; ++i) {
    {
      std::lock_guard<std::mutex> lock(rig.mu);
      if (!rig.stop_requests.empty()) break;
    }
    pause_ms(10);
  }
  {
    std::lock_guard<std::mutex> lock(rig.mu);
    ASSERT_EQ(rig.stop_requests.size(), 1u);
    EXPECT_EQ(rig.stop_requests[0].lock(), current);
  }
  EXPECT_TRUE(rig.b->broadcasting());  // the owner stops it, not the thread
  rig.b->stop();
}
