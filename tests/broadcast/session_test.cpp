// Sending, pacing, frames on the wire and the three sending loops, on a stand-in socket and a
// clock that moves only when something sleeps.
#include <gtest/gtest.h>

#include <algorithm>

#include "broadcast/frame_emit.h"
#include "broadcast/protocol.h"
#include "broadcast/session.h"
#include "broadcast/tune.h"
#include "broadcast/workers.h"
#include "fakes.h"
#include "support/temp_dir.h"

using namespace broadcast;
using namespace bcasttest;

namespace {

std::vector<int> types(const std::vector<peers::SbDatagram>& ds) {
  std::vector<int> out;
  for (auto& d : ds) out.push_back(d.type);
  return out;
}

std::size_t count_type(const std::vector<peers::SbDatagram>& ds, int type) { return peers::of_type(ds, type).size(); }

}  // namespace

TEST(BroadcastSend, EveryAddressCountedOnlyVideoPaced) {
  Rig rig({"10.9.0.255", "10.9.1.255"});
  auto& s = *rig.s;
  s._sb_pace_chunk = 8;
  s._sb_pace_wait = 0.004;
  const std::string mouse = sb_packet(6, 0, 0, 0, "1600,900,1,1,23");
  ASSERT_TRUE(s._sb_send(mouse));
  EXPECT_EQ(rig.sent().size(), 2u);
  EXPECT_EQ(rig.sent()[0].dest, "10.9.0.255");
  EXPECT_EQ(rig.sent()[1].dest, "10.9.1.255");
  EXPECT_EQ(rig.state.rate.pkts.load(), 2);
  EXPECT_EQ(rig.state.rate.bytes.load(), 2 * static_cast<std::int64_t>(mouse.size()));
  EXPECT_EQ(rig.state.pps.n.load(), 2);
  EXPECT_EQ(s._sb_pace_cnt, 0);  // cursor, heartbeat, stop and tiny datagrams are never paced
  for (auto p : {sb_packet(4, 0, 0, 0, "x"), sb_packet(5, 0, 0, 0), std::string("SB")}) s._sb_send(p);
  EXPECT_EQ(s._sb_pace_cnt, 0);

  // Video datagrams: one pacing step per call, whatever the number of addresses; every 8th waits.
  for (int i = 0; i < 16; ++i) s._sb_send(sb_packet(1, static_cast<std::uint16_t>(i), 1, 0, "data"));
  EXPECT_EQ(rig.clock->sleeps, (std::vector<double>{0.004, 0.004}));
  s._sb_pace_wait = 0;
  for (int i = 0; i < 9; ++i) s._sb_send(sb_packet(2, 0, 1, 0, "head"));
  EXPECT_EQ(s._sb_pace_cnt, 1);
  EXPECT_EQ(rig.clock->sleeps.size(), 2u);
  s._sb_pace_chunk = 0;
  s._sb_send(sb_packet(3, 0, 1, 1));
  EXPECT_EQ(s._sb_pace_cnt, 1);

  // The first address refuses: still sent, one failure counted.
  std::int64_t pkts = rig.state.rate.pkts.load();
  rig.wire->refuse = {"10.9.0.255"};
  EXPECT_TRUE(s._sb_send(mouse));
  EXPECT_EQ(rig.state.rate.fail.load(), 1);
  EXPECT_EQ(rig.state.rate.pkts.load(), pkts + 1);
  rig.wire->refuse = {"10.9.0.255", "10.9.1.255"};
  EXPECT_FALSE(s._sb_send(mouse));
  EXPECT_EQ(rig.state.rate.fail.load(), 3);

  // A stopped broadcast takes nothing more; no failure is counted for it.
  rig.wire->refuse.clear();
  std::size_t before = rig.sent().size();
  s.stop(0.1, 0);
  EXPECT_FALSE(s._sb_send(mouse));
  EXPECT_EQ(rig.state.rate.fail.load(), 3);
  auto after = rig.sent();
  ASSERT_EQ(after.size(), before + 6);  // the end stop, three rounds to two addresses
  for (std::size_t i = before; i < after.size(); ++i) EXPECT_EQ(after[i].bytes, sb_packet(5, 0, 0, 0));

  // No address at all: nothing sent, nothing counted as failed.
  Rig none(std::vector<std::string>{});
  EXPECT_FALSE(none.s->_sb_send(mouse));
  EXPECT_EQ(none.state.rate.fail.load(), 0);
}

TEST(BroadcastFrames, OnTheWireByteForByte) {
  Rig rig;
  // A moving frame of 3 fragments and one byte: two passes fit its allowance of 180.
  EncodedFrame f = moving_frame(3 * 1449 + 1);
  ASSERT_TRUE(rig.frame(f));
  auto ds = rig.sent();
  EXPECT_EQ(types(ds), (std::vector<int>{2, 1, 1, 1, 1, 1, 1, 1, 1, 2, 2, 3}));
  EXPECT_EQ(ds[0].bytes, sb_packet(2, 0, 1, 0, "1600,900,800,450,23,0,0,0,0,2"));
  EXPECT_EQ(ds[9].bytes, ds[0].bytes);
  EXPECT_EQ(ds[10].bytes, ds[0].bytes);
  EXPECT_EQ(ds[11].bytes, sb_packet(3, 0, 1, 4));
  for (int pass = 0; pass < 2; ++pass)
    for (int k = 0; k < 4; ++k) {
      auto& d = ds[1 + pass * 4 + k];
      EXPECT_EQ(d.seq, k);
      EXPECT_EQ(d.frame_id, 1u);
      EXPECT_EQ(d.bytes.size(), 11u + (k < 3 ? 1449u : 1u));
      EXPECT_EQ(d.payload, f.data.substr(static_cast<std::size_t>(k) * 1449, 1449));
    }
  EXPECT_EQ(rig.s->_sb_stat_frames.load(), 1);
  EXPECT_EQ(rig.s->_sb_stat_bytes.load(), 3 * 1449 + 1);

  // A still frame of 10 fragments with 3 leading fragments resent, in a half-screen broadcast
  // whose counter is at its last value: the next frame is number 0.
  Rig half({"10.9.0.255"}, true, 4294967295u);
  half.c.SB_STATIC_TAIL = 3;
  EncodedFrame still = moving_frame(10 * 1449, 2, 1920, 1080);
  still.mode = 0;
  still.static_gap = 1.5;
  ASSERT_TRUE(half.frame(still));
  peers::FrameAssembler a;
  for (auto& d : half.sent()) a.feed(d);
  ASSERT_EQ(a.frames().size(), 1u);
  const auto& got = a.frames().at(0);
  EXPECT_TRUE(got.complete());
  EXPECT_EQ(got.jpeg(), still.data);
  EXPECT_EQ(got.passes(), 2);
  EXPECT_EQ(got.extras(), 3);
  EXPECT_TRUE(got.extras_lead());
  ASSERT_EQ(got.heads.size(), 3u);
  EXPECT_TRUE(got.heads_agree());
  EXPECT_EQ(got.heads[0], "1920,1080,800,450,23,0,0,0,0,1");
  std::vector<std::uint16_t> seqs;
  for (int i = 0; i < 10; ++i) seqs.push_back(static_cast<std::uint16_t>(i));
  for (int i = 0; i < 10; ++i) seqs.push_back(static_cast<std::uint16_t>(i));
  for (int i = 0; i < 3; ++i) seqs.push_back(static_cast<std::uint16_t>(i));
  EXPECT_EQ(got.seq_order, seqs);
  EXPECT_EQ(half.s->frame_counter().load(), 0u);

  // More tail fragments than the frame has: each once more, no more.
  Rig many;
  many.c.SB_STATIC_TAIL = 16;
  EncodedFrame small = moving_frame(1449 * 2);
  small.mode = 0;
  ASSERT_TRUE(many.frame(small));
  EXPECT_EQ(count_type(many.sent(), 1), 6u);
}

TEST(BroadcastFrames, AFailedFragmentAbandonsTheFrame) {
  Rig rig;
  rig.wire->data_budget = 13;  // the second pass of a 10-fragment frame fails at its 4th fragment
  EncodedFrame f = moving_frame(10 * 1449);
  EXPECT_FALSE(rig.frame(f));
  auto ds = rig.sent();
  EXPECT_EQ(count_type(ds, 1), 13u);
  EXPECT_EQ(count_type(ds, 2), 1u);  // the opening head only
  EXPECT_EQ(count_type(ds, 3), 0u);
  EXPECT_EQ(rig.s->_sb_stat_frames.load(), 0);
  EXPECT_EQ(rig.state.rate.fail.load(), 1);
}

TEST(BroadcastFrames, SpreadingAndBurstsFollowTheBudget) {
  Rig rig;
  // 120 fragments: one pass (two would exceed 180); send budget 70 % of the 0.1 s period.
  EncodedFrame f = moving_frame(120 * 1449);
  const double start = rig.clock->now();
  ASSERT_TRUE(rig.frame(f));
  EXPECT_EQ(rig.s->_sb_pace_chunk, 30);                   // 120 datagrams in 4 groups (0.07 / 0.016)
  const double pause = 0.7 * 0.1 * 0.85 / 4;              // after each group
  EXPECT_DOUBLE_EQ(rig.s->_sb_pace_wait, pause);
  auto& sl = rig.clock->sleeps;
  EXPECT_EQ(std::count(sl.begin(), sl.end(), pause), 4);
  const double took = rig.clock->now() - start;
  EXPECT_GT(took, 0.06);
  EXPECT_LT(took, 0.1);
  // No burst is longer than a group: between two throttle pauses at most 30 datagrams go out.
  auto ds = rig.sent();
  std::size_t run = 0, longest = 0;
  for (std::size_t i = 1; i < ds.size(); ++i) {
    run = ds[i].at - ds[i - 1].at > 0.01 ? 1 : run + 1;
    longest = std::max(longest, run);
  }
  EXPECT_LE(longest, 31u);

  // Eight datagrams or fewer, or no time left: back to back, and the throttle off.
  Rig small;
  small.s->_sb_pace_chunk = 8;
  ASSERT_TRUE(small.frame(moving_frame(1449 * 4)));  // 2 passes x 4 = 8
  EXPECT_EQ(small.s->_sb_pace_chunk, 0);
  EXPECT_TRUE(small.clock->sleeps.empty());
  Rig late;
  EncodedFrame big = moving_frame(100 * 1449);
  double loop_start = late.clock->now();
  late.clock->advance(0.2);  // capture and encoding took the whole period
  ASSERT_TRUE(_sb_send_frame(*late.s, big, 0, 0, 6, _sb_plan_frame(late.c, big.data.size(), 1, std::nullopt, 0.1),
                             loop_start, 0.1));
  EXPECT_EQ(late.s->_sb_pace_chunk, 0);
  EXPECT_TRUE(late.clock->sleeps.empty());
}

TEST(BroadcastFrames, AllowancesOfBothTiers) {
  shell::Constants c;
  struct {
    std::size_t frags;
    int mode;
    std::optional<double> gap;
    double interval;
    std::int64_t allow, repeat, extra;
  } rows[] = {
      {100, 1, std::nullopt, 0.1, 180, 1, 0},   {80, 1, std::nullopt, 0.1, 180, 2, 0},
      {80, 1, std::nullopt, 0.18, 324, 2, 0},  {300, 1, std::nullopt, 0.1, 300, 1, 0},  // at least one pass
      {400, 0, 1.5, 0.1, 2700, 2, 16},         {400, 0, std::nullopt, 0.1, 720, 1, 0},   // still: the refresh period
  };
  for (auto& r : rows) {
    auto p = _sb_plan_frame(c, r.frags * 1449, r.mode, r.gap, r.interval);
    EXPECT_EQ(p.allow, r.allow) << r.frags;
    EXPECT_EQ(p.passes.repeat, r.repeat) << r.frags;
    EXPECT_EQ(p.passes.extra, r.extra) << r.frags;
  }
  c.SB_PPS_GUARD = 0;  // without the guard every frame gets the profile's passes
  auto p = _sb_plan_frame(c, 300 * 1449, 1, std::nullopt, 0.1);
  EXPECT_EQ(p.allow, 600);
  EXPECT_EQ(p.passes.repeat, 2);
}

namespace {

FrameSourceFactory frames_of(std::vector<EncodedFrame> frames) {
  return [frames] { return std::make_unique<ScriptedFrames>(frames); };
}

}  // namespace

TEST(BroadcastVideoLoop, TheBudgetHoldsForFramesThatFillIt) {
  // 30 s of frames sized to fill or overfill the budget of 1800 datagrams a second.
  for (std::size_t frags : {85u, 170u, 190u, 250u}) {
    Rig rig;
    const double t0 = rig.clock->now();
    run_video(rig, 30, frames_of({moving_frame(frags * 1449 - 100)}));
    peers::RateMeter m;
    m.add_all(rig.sent());
    const double rate = m.rate(t0 + 5, t0 + 30);
    EXPECT_LE(rate, 1800 * 1.10) << frags << " fragments";
    EXPECT_GE(rate, 1800 * 0.80) << frags << " fragments";
    // Every frame went out whole.
    peers::FrameAssembler a;
    for (auto& d : rig.sent()) a.feed(d);
    EXPECT_GE(a.completed().size() + 1, a.frames().size()) << frags;
  }
}

TEST(BroadcastVideoLoop, RecordsThePlanAndTakesTuningFromTheNextFrame) {
  Rig rig;
  testsupport::TempDir dir;
  int n = 0;
  // A source that applies a new budget while the fifth frame is being taken.
  struct Tuning final : FrameSource {
    Rig* rig;
    int* n;
    std::string ini;
    CaptureInfo open() override { return {"测试帧", false, 1920, 1080}; }
    std::optional<EncodedFrame> next(const CycleRequest&) override {
      if (++*n == 5) apply_tune(rig->c, ini, *rig->log, 2500.0, std::nullopt, true);
      return moving_frame(100 * 1449);
    }
  };
  run_video(rig, 1.5, [&] {
    auto t = std::make_unique<Tuning>();
    t->rig = &rig, t->n = &n, t->ini = (dir / "sb_broadcast.ini").string();
    return t;
  });
  peers::FrameAssembler a;
  for (auto& d : rig.sent()) a.feed(d);
  auto done = a.completed();
  ASSERT_GE(done.size(), 8u);
  for (std::size_t i = 0; i < done.size(); ++i) {
    EXPECT_EQ(done[i], i + 1);  // numbered from 1
    EXPECT_EQ(a.frames().at(done[i]).passes(), i < 4 ? 1 : 2) << "frame " << done[i];
  }
  EXPECT_EQ(rig.state.rate.repeat.load(), 2);
  EXPECT_EQ(rig.state.rate.frags.load(), 100);
  EXPECT_EQ(rig.state.rate.mode.load(), 1);
  EXPECT_DOUBLE_EQ(rig.state.rate.diff.load(), -1.0);
  EXPECT_EQ(rig.s->_sb_stat_frames.load(), static_cast<std::int64_t>(done.size()));
  auto size = rig.s->scaled_size();
  ASSERT_TRUE(size);
  EXPECT_EQ(size->width, 1600);
  EXPECT_EQ(size->height, 900);
  EXPECT_NE(rig.log_text().find("[屏幕广播] 抓屏分辨率 1920x1080, 抓屏后端=测试帧"), std::string::npos);
}

TEST(BroadcastVideoLoop, FailuresAndRefusedFrames) {
  // Capture and encoding failures count together: 30 in a row are borne, the 31st asks for
  // the stop, once. 'c' a capture failure, 'e' an encoding failure, then frames.
  struct Failing final : FrameSource {
    std::string script;
    std::size_t calls = 0;
    CaptureInfo open() override { return {"测试帧", false, 2560, 1440}; }
    std::optional<EncodedFrame> next(const CycleRequest&) override {
      const char what = calls < script.size() ? script[calls] : '-';
      ++calls;
      if (what == 'c') throw CaptureFailed("no picture");
      if (what == 'e') throw EncodeFailed("no JPEG");
      return moving_frame(1000);
    }
  };
  const struct {
    std::string script;
    bool stops;
  } cases[] = {
      {std::string(30, 'c'), false},
      {std::string(31, 'c'), true},
      {std::string(31, 'e'), true},  // a broken encoder stops the broadcast as well
      {std::string(30, 'e') + "c", true},
      {std::string(15, 'e') + std::string(15, 'c') + "-" + std::string(30, 'c'), false},  // a frame in between
  };
  for (const auto& k : cases) {
    Rig rig;
    int stops = 0;
    run_video(rig, 20, [&] {
      auto f = std::make_unique<Failing>();
      f->script = k.script;
      return f;
    }, [&] { ++stops; });
    EXPECT_EQ(stops, k.stops ? 1 : 0) << k.script;
    EXPECT_EQ(count_type(rig.sent(), 3) > 0, !k.stops) << k.script;
    // A screen wider than the still tier gets the hint in the log.
    EXPECT_NE(rig.log_text().find("提示：教师机宽 2560 > 静态档上限 1920"), std::string::npos);
  }
  {
    Rig rig;  // any other failure ends the loop and asks for the stop
    int stops = 0;
    run_video(rig, 10, [] () -> std::unique_ptr<FrameSource> { throw std::runtime_error("no screen"); }, [&] { ++stops; });
    EXPECT_EQ(stops, 1);
    EXPECT_NE(rig.log_text().find("[屏幕广播] ★ 发送线程异常退出: runtime_error('no screen')"), std::string::npos);
  }
  {
    Rig rig;  // a frame of more than 65535 fragments is not numbered and not sent
    rig.c.SB_PACKET_SIZE = 1;
    run_video(rig, 0.35, frames_of({moving_frame(70000)}));
    EXPECT_TRUE(rig.sent().empty());
    EXPECT_EQ(rig.s->frame_counter().load(), 0u);
    EXPECT_NE(rig.log_text().find("帧过大，未发送: 70000 字节需 70000 片"), std::string::npos);
  }
}

TEST(BroadcastMouse, MovesKeepAliveAndClamping) {
  Rig rig({"10.9.0.255"});
  std::pair<int, int> at{960, 540};
  auto pointer = [&at] { return std::make_unique<ScriptedPointer>([&at] { return at; }); };
  // Before the picture size is known nothing goes out.
  rig.clock->set_limit(rig.clock->now() + 0.5);
  _sb_mouse_sender_worker(*rig.s, pointer);
  EXPECT_TRUE(rig.sent().empty());

  auto run = [&](double seconds) {
    Rig r2({"10.9.0.255"});
    r2.s->set_scaled_size(ScaledSize{1600, 900, 1600.0 / 1920});
    double t0 = r2.clock->now();
    r2.clock->set_limit(t0 + seconds);
    _sb_mouse_sender_worker(*r2.s, pointer);
    std::vector<std::pair<double, std::string>> out;
    for (auto& d : r2.sent()) out.emplace_back(d.at - t0, d.payload);
    return out;
  };
  // A resting cursor: one datagram a second.
  auto still = run(3.5);
  ASSERT_EQ(still.size(), 4u);
  EXPECT_EQ(still[0].second, "1600,900,800,450,23");
  for (std::size_t i = 1; i < still.size(); ++i) EXPECT_NEAR(still[i].first - still[i - 1].first, 1.0, 0.04);
  // One pixel on the picture is held back; two go out at once.
  std::vector<std::pair<int, int>> path{{960, 540}, {962, 540}, {962, 541}, {963, 540}};  // x 800, 801, 801, 802
  std::size_t pass = 0;
  Rig steps({"10.9.0.255"});
  steps.s->set_scaled_size(ScaledSize{1600, 900, 1600.0 / 1920});
  steps.clock->set_limit(steps.clock->now() + 0.2);
  _sb_mouse_sender_worker(*steps.s, [&] {
    return std::make_unique<ScriptedPointer>([&] { return path[std::min(pass++, path.size() - 1)]; });
  });
  auto sent = steps.sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].payload, "1600,900,800,450,23");
  EXPECT_EQ(sent[1].payload, "1600,900,802,450,23");
  // Off the screen: clamped to the picture.
  at = {-50, 5000};
  EXPECT_EQ(run(0.1)[0].second, "1600,900,0,899,23");
  Rig r3({"10.9.0.255"});
  r3.s->set_scaled_size(ScaledSize{960, 540, 0.5});
  int step = 0;
  auto moving = [&step] {
    return std::make_unique<ScriptedPointer>([&step] { ++step; return std::make_pair(100 + 4 * step, 100); });
  };
  r3.clock->set_limit(r3.clock->now() + 1.0);
  _sb_mouse_sender_worker(*r3.s, moving);
  auto ds = r3.sent();
  EXPECT_GE(ds.size(), 29u);  // every pass moved 2 picture pixels: up to 30 a second
  EXPECT_LE(ds.size(), 31u);
  EXPECT_EQ(ds[0].payload, "960,540,52,50,14");
}

TEST(BroadcastHeartbeat, EverySecondWithTheCountersAndStallWarnings) {
  Rig rig({"10.9.0.255", "10.9.1.255"}, false, 41);
  rig.s->_sb_stat_frames = 120;
  rig.s->_sb_skip_count = 7;
  const double t0 = rig.clock->now();
  rig.clock->set_limit(t0 + 12.2);
  _sb_heartbeat_worker(*rig.s);
  auto beats = rig.sent("10.9.0.255");
  ASSERT_EQ(beats.size(), 13u);  // at 0, 1, 2 ... 12 s
  for (std::size_t i = 0; i < beats.size(); ++i) {
    EXPECT_EQ(beats[i].type, 4);
    EXPECT_EQ(beats[i].frame_id, 41u);
    EXPECT_NEAR(beats[i].at - t0, static_cast<double>(i), 1e-6);
  }
  // The first one measures nothing yet; later ones count the heartbeats themselves, per address.
  EXPECT_EQ(beats[0].payload, "-1,2,120,0,7,-1,0,0,1,1800,-1,20,-1,200");
  EXPECT_EQ(beats[1].payload.substr(0, 2), "1,");
  EXPECT_EQ(rig.state.rate.skip.load(), 7);
  std::string log = rig.log_text();
  EXPECT_NE(log.find("★ 已连续 5 秒未发出任何视频帧（累计 120 帧，跳过静止帧 7，sendto 失败 0 次）。"), std::string::npos) << log;
  EXPECT_NE(log.find("★ 已连续 10 秒未发出任何视频帧"), std::string::npos) << log;
  EXPECT_EQ(log.find("★ 已连续 15 秒"), std::string::npos);
}

TEST(BroadcastFrames, SecondPassesMakeUpForLossAndReordering) {
  // Twenty frames of 20 fragments through a lossy, reordering link: the second pass brings
  // most of them through, a single pass far fewer.
  auto completed_with = [](std::int64_t cap) {
    Rig rig;
    rig.c.SB_DYN_REPEAT_MAX = cap;
    for (unsigned i = 0; i < 20; ++i) rig.frame(moving_frame(20 * 1449, i));
    peers::FaultInjector link(0.05, 16, 7);
    peers::FrameAssembler a;
    for (auto& d : rig.sent())
      for (auto& out : link.pass(d)) a.feed(out);
    for (auto& out : link.flush()) a.feed(out);
    EXPECT_GT(link.dropped, 0);
    std::size_t good = 0;
    for (auto id : a.completed()) {
      EXPECT_EQ(a.frames().at(id).jpeg(), jpeg_bytes(20 * 1449, id - 1));
      EXPECT_FALSE(a.frames().at(id).conflicting_copies);
      ++good;
    }
    return good;
  };
  const std::size_t two = completed_with(2), one = completed_with(1);
  EXPECT_GE(two, 16u);
  EXPECT_LT(one, two);
}
