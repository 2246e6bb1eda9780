// The texts of the broadcast quality controls: the preset the settings match, the lines under
// the sliders and the live readings.
#include <gtest/gtest.h>

#include "broadcast/quality.h"
#include "broadcast/sb_state.h"

TEST(QualityTexts, PresetMatching) {
  struct Case {
    std::int64_t pps;
    double tol;
    const char* label;
  };
  for (const Case& k : {Case{1800, 2.0, "标准"}, Case{1800, 2.03, "标准"}, Case{1800, 2.1, "自定义"}, Case{1500, 2.0, "自定义"},
                        Case{1200, 1.96, "省网优先"}, Case{2200, 4.0, "清晰优先"}, Case{2200, 2.0, "自定义"}}) {
    shell::Constants c;
    c.SB_MAX_PPS = k.pps;
    c.SB_STATIC_TOL = k.tol;
    EXPECT_EQ(broadcast::quality_label_now(c), k.label) << k.pps << " " << k.tol;
  }
}

TEST(QualityTexts, SliderLines) {
  shell::Constants c;
  EXPECT_EQ(broadcast::tune_pps_line(c), "当前 1800 包/秒 —— 每帧约 180 个包（10 fps）");
  c.SB_TARGET_FPS = 0;
  c.SB_MAX_PPS = 1500;
  EXPECT_EQ(broadcast::tune_pps_line(c), "当前 1500 包/秒 —— 每帧约 1500 个包（1 fps）");
  const std::string low = "流畅优先：更容易切到 1600 压缩帧（跟手，文字略虚）";
  const std::string mid = "平衡：静止/小改动用原生高清，整屏在动才降级";
  const std::string high = "清晰优先：更多时间发 1920 原生高清帧（静态清楚，动态易变慢）";
  for (auto [tol, band] : {std::pair{1.0, low}, {1.2, low}, {1.5, mid}, {2.5, mid}, {3.0, high}, {4.0, high}})
    EXPECT_EQ(broadcast::tune_band_text(tol), band) << tol;
  c.SB_STATIC_TOL = 2.63;
  EXPECT_EQ(broadcast::tune_tol_line(c), "当前阈值 2.6 —— " + mid);
}

TEST(QualityTexts, LiveReadings) {
  shell::Constants c;
  broadcast::SbState st;
  EXPECT_EQ(broadcast::live_readings(c, st),
            "实测发出 0 pps / 上限 1800（未限流）\n本帧 尚未发过（广播没开始）\n"
            "判定差异 未测 / 阈值 2.0      变化占比 未测 / 阈值 2.00%");
  st.rate.frags = 12;
  st.rate.mode = 0;
  st.rate.repeat = 2;
  st.rate.diff = 1.234;
  st.rate.frac = 0.0512;
  st.rate.throttled = 1;
  st.q.dyn_w = 1920;
  st.pps.win = 1234.7;
  EXPECT_EQ(broadcast::live_readings(c, st),
            "实测发出 1234 pps / 上限 1800（限流中）\n本帧 原生高清 1920 宽 · 12 片 x 2 遍\n"
            "判定差异 1.23 / 阈值 2.0      变化占比 5.12% / 阈值 2.00%");
  st.rate.mode = 1;
  st.rate.repeat = 0;
  st.q.dyn_w = 1280;
  EXPECT_NE(broadcast::live_readings(c, st).find("本帧 压缩帧 1280 宽 · 12 片 x 1 遍"), std::string::npos);
}
