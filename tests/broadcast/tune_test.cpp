// The tuning file's written form, its reading and the one setter of the live-tunable values.
#include <gtest/gtest.h>

#include <cmath>

#include "broadcast/sb_log.h"
#include "broadcast/tune.h"
#include "support/temp_dir.h"

using namespace broadcast;
using testsupport::read_text;
using testsupport::TempDir;
using testsupport::write_text;

TEST(BroadcastTune, Clamp) {
  struct {
    TuneValue v;
    double want;
  } rows[] = {{3.5, 3.5},          {std::string(" 3.5 "), 3.5}, {0.2, 1.0},
              {9.0, 4.0},          {std::string("inf"), 4.0},   {std::string("-Infinity"), 1.0},
              {std::nan(""), 1.0}, {std::string("nan"), 1.0},   {std::string("abc"), 1.0},
              {std::string(""), 1.0}};
  for (auto& r : rows) EXPECT_DOUBLE_EQ(_sb_clamp(r.v, 1.0, 4.0), r.want);
  shell::Constants c;
  EXPECT_EQ(clamp_max_pps(std::string("1650.9"), c), 1650);
  EXPECT_EQ(clamp_max_pps(3000.0, c), 2500);
  EXPECT_EQ(clamp_max_pps(std::string("lots"), c), 1000);
  EXPECT_DOUBLE_EQ(clamp_static_tol(std::string("2.63"), c), 2.63);
}

TEST(BroadcastTune, WrittenForm) {
  TempDir dir;
  shell::Constants c;
  // From nothing: the folder is made, four lines.
  auto path = dir / "install" / "config" / "sb_broadcast.ini";
  ASSERT_TRUE(save_tune_file(path, c));
  EXPECT_EQ(read_text(path), "[broadcast]\nmax_pps = 1800\nstatic_tol = 2.00\n\n");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(path.parent_path()), {}), 1);  // no temporary left

  // Other sections stay, comments go, the two keys are replaced in place or added in order.
  write_text(path, "# saved by hand\n[other]\nKey = 1\n\n[broadcast]\nstatic_tol = 3\nextra = x\n");
  c.SB_STATIC_TOL = 2.63;
  ASSERT_TRUE(save_tune_file(path, c));
  EXPECT_EQ(read_text(path), "[other]\nkey = 1\n\n[broadcast]\nstatic_tol = 2.63\nextra = x\nmax_pps = 1800\n\n");

  // A broken line: what was read before it stays.
  write_text(path, "\xEF\xBB\xBF[other]\nk = v\nnot a setting\n[broadcast]\nmax_pps = 2000\n");
  ASSERT_TRUE(save_tune_file(path, c));
  EXPECT_EQ(read_text(path), "[other]\nk = v\n\n[broadcast]\nmax_pps = 1800\nstatic_tol = 2.63\n\n");

  // An old file that cannot be read is not replaced; neither is anything written where no
  // folder can be made.
  auto blocked = dir / "blocked.ini";
  std::filesystem::create_directories(blocked);
  std::string why;
  EXPECT_FALSE(save_tune_file(blocked, c, &why));
  EXPECT_FALSE(why.empty());
  EXPECT_TRUE(std::filesystem::is_directory(blocked));
  write_text(dir / "file", "");
  EXPECT_FALSE(save_tune_file(dir / "file" / "config" / "sb_broadcast.ini", c));
  EXPECT_FALSE(save_tune_file({}, c));

  // What the writer wrote, the reader takes back.
  shell::Constants d;
  load_tune_file(path, d);
  EXPECT_EQ(d.SB_MAX_PPS.load(), 1800);
  EXPECT_DOUBLE_EQ(d.SB_STATIC_TOL.load(), 2.63);
}

TEST(BroadcastTune, TheSetter) {
  TempDir dir;
  BroadcastLog log(true, dir / "logs", dir / "logs", "tavrel_broadcast.log", "B");
  std::filesystem::create_directories(dir / "logs");
  shell::Constants c;
  auto path = dir / "config" / "sb_broadcast.ini";
  auto log_lines = [&] {
    std::string t = log.path() ? read_text(*log.path()) : "";
    return std::count(t.begin(), t.end(), '\n');
  };

  // A slider step: memory only.
  apply_tune(c, path, log, std::string("2000"), std::nullopt, false);
  EXPECT_EQ(c.SB_MAX_PPS.load(), 2000);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(log_lines(), 0);
  apply_tune(c, path, log, 2600.0, 0.2, false);
  EXPECT_EQ(c.SB_MAX_PPS.load(), 2500);
  EXPECT_DOUBLE_EQ(c.SB_STATIC_TOL.load(), 1.0);

  // A preset: both values, the file, then one log line.
  EXPECT_TRUE(apply_tune(c, path, log, 1200.0, 2.0, true));
  EXPECT_EQ(read_text(path), "[broadcast]\nmax_pps = 1200\nstatic_tol = 2.00\n\n");
  EXPECT_EQ(log_lines(), 1);
  EXPECT_NE(read_text(*log.path()).find("] [广播调参] 包预算=1200 pps, 静止判定阈值=2.0 (热生效)\n"), std::string::npos);

  // A release with no value: the values stay, the file is rewritten, the threshold logged to
  // one decimal.
  c.SB_STATIC_TOL = 2.63;
  apply_tune(c, path, log, std::nullopt, std::nullopt, true);
  EXPECT_EQ(read_text(path), "[broadcast]\nmax_pps = 1200\nstatic_tol = 2.63\n\n");
  EXPECT_NE(read_text(*log.path()).find("静止判定阈值=2.6 (热生效)"), std::string::npos);

  // A file that cannot be written: the values still change for this run, and the log says the
  // file was not saved.
  auto blocked = dir / "blocked";
  std::filesystem::create_directories(blocked / "sb_broadcast.ini");
  EXPECT_TRUE(apply_tune(c, blocked / "sb_broadcast.ini", log, 2200.0, 4.0, true));
  EXPECT_EQ(c.SB_MAX_PPS.load(), 2200);
  std::string text = read_text(*log.path());
  EXPECT_NE(text.find("包预算=2200 pps, 静止判定阈值=4.0 (热生效)\n"), std::string::npos);
  EXPECT_NE(text.find("[广播调参] ★ 调参未能写入文件，仅本次运行有效: "), std::string::npos);
}
