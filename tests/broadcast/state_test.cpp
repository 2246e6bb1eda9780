// The shared records: the repeat planner, the packet-rate window meter and the rate report.
#include <gtest/gtest.h>

#include "broadcast/sb_state.h"

using namespace broadcast;

TEST(BroadcastState, RepeatPlans) {
  struct {
    std::int64_t frags;
    std::optional<double> allow;
    std::int64_t cap, tail;
    RepeatPlan want;
  } rows[] = {
      {40, 180, 2, 0, {2, 0, 80}},   {100, 180, 2, 0, {1, 0, 100}},   {200, 180, 2, 0, {1, 0, 200}},
      {50, 180, 2, 16, {2, 16, 116}}, {80, 160, 2, 16, {2, 16, 176}}, {0, 180, 2, 16, {2, 1, 3}},
      {30, 0, 3, 16, {1, 0, 30}},     {30, std::nullopt, 3, 16, {1, 0, 30}}, {30, 95.7, 3, 0, {3, 0, 90}},
      {10, 1000, 0, 5, {1, 0, 10}},   // a cap below 1 counts as 1
  };
  for (auto& r : rows) {
    auto got = _sb_plan_repeat(r.frags, r.allow, r.cap, r.tail);
    EXPECT_EQ(got, r.want) << r.frags << " " << r.allow.value_or(-1) << " " << r.cap << " " << r.tail;
  }
}

TEST(BroadcastState, WindowMeterSettlesAndThrottles) {
  shell::Constants c;  // budget 1800, window 0.5 s, guard on
  SbState s;
  // The first datagram starts the meter; no rate until the first settle.
  s.pps_tick(c, 10.0);
  EXPECT_DOUBLE_EQ(s.pps.prev_t.load(), 10.0);
  EXPECT_DOUBLE_EQ(s.pps_window(), 0.0);
  for (int i = 1; i < 1000; ++i) s.pps_tick(c, 10.0 + 0.49 * i / 999);
  EXPECT_DOUBLE_EQ(s.pps_window(), 0.0);
  // 1001 datagrams (the starting one included) over 0.5 s: over the budget.
  s.pps_tick(c, 10.5);
  EXPECT_NEAR(s.pps_window(), 2002, 1e-6);
  EXPECT_EQ(s.pps.throttled.load(), 1);
  EXPECT_EQ(s.rate.throttled.load(), 1);
  // Exactly at the budget: not throttled. 900 datagrams in the next 0.5 s.
  for (int i = 1; i < 900; ++i) s.pps_tick(c, 10.5 + 0.4 * i / 899);
  s.pps_tick(c, 11.0);
  EXPECT_NEAR(s.pps_window(), 1800, 1e-6);
  EXPECT_EQ(s.rate.throttled.load(), 0);
  // Three seconds of silence: the next datagram settles over the whole gap.
  s.pps_tick(c, 14.0);
  EXPECT_NEAR(s.pps_window(), 1.0 / 3.0, 1e-9);
  // The reset clears the flag and the meter.
  s.rate.throttled = 1;
  s.pps_reset();
  EXPECT_EQ(s.rate.throttled.load(), 0);
  EXPECT_DOUBLE_EQ(s.pps.prev_t.load(), 0.0);
  EXPECT_EQ(s.pps.n.load(), 0);
  // Without the guard, or without a budget, the flag stays off.
  for (int guard : {0, 1}) {
    shell::Constants d;
    d.SB_PPS_GUARD = guard;
    d.SB_MAX_PPS = guard ? 0 : 1800;
    SbState t;
    for (int i = 0; i <= 5000; ++i) t.pps_tick(d, 1.0 + 0.6 * i / 5000);
    EXPECT_GT(t.pps_window(), 5000);
    EXPECT_EQ(t.rate.throttled.load(), 0);
  }
}

TEST(BroadcastState, RateReportEveryFiveSeconds) {
  shell::Constants c;
  SbState s;
  s.reset_for_broadcast(2);
  EXPECT_FALSE(s.rate_report(c, 50.0));  // the baseline only
  for (int i = 0; i < 9000; ++i) s.count_sent(1460);
  EXPECT_FALSE(s.rate_report(c, 54.9));
  s.q.dyn_w = 1440;
  s.q.set_w_txt("自适应");
  s.rate.mode = 1, s.rate.frags = 90, s.rate.repeat = 2, s.rate.skip = 3;
  auto line = s.rate_report(c, 55.0);
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            "[屏幕广播] 实测负载 1800 pps, 21.0 Mbps, 广播地址2个, 档位=动态流畅, 10fps, 本帧90片x2遍, 跳过静止帧3 | "
            "判定差异 未知 / 阈值 2.0 (滞回至 1.0) | 变化占比 未知 / 阈值 2.00% | 动态宽度 1440(自适应) / 每帧预算 180 包 | "
            "窗口实测 0 pps / 上限 1800 (未限流)");
  // Only one caller gets a line; the next is due 5 s later.
  EXPECT_FALSE(s.rate_report(c, 55.1));
  s.rate.mode = 0, s.rate.diff = 0.35, s.rate.frac = 0.0153, s.rate.throttled = 1, s.rate.repeat = 0;
  c.SB_TARGET_FPS = 0;
  line = s.rate_report(c, 60.0);
  ASSERT_TRUE(line);
  EXPECT_NE(line->find("档位=静态高清, 0fps, 本帧90片x1遍"), std::string::npos) << *line;
  EXPECT_NE(line->find("判定差异 0.3 / "), std::string::npos) << *line;  // 0.35 is stored as 0.34999...
  EXPECT_NE(line->find("变化占比 1.53% / "), std::string::npos) << *line;
  EXPECT_NE(line->find("每帧预算 1800 包"), std::string::npos) << *line;  // a rate of 0 counts as 1
  EXPECT_NE(line->find("(限流中)"), std::string::npos) << *line;
}
