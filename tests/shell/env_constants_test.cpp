#include <gtest/gtest.h>

#include <memory>

#include "broadcast/tune.h"
#include "shell/constants.h"
#include "support/temp_dir.h"
#include "text/env.h"

using testsupport::ScopedEnv;
using testsupport::TempDir;

namespace {
struct Reading {
  const char* value;  // nullptr: unset
  std::int64_t as_int;
  double as_float;
  std::string as_str;
  bool flag;
};
}  // namespace

TEST(EnvReaders, Table) {
  const char* V = "TAVREL_TEST_VALUE";
  Reading rows[] = {
      {nullptr, 10, 2.5, "def", false},
      {"", 10, 2.5, "def", false},
      {"   ", 10, 2.5, "def", false},
      {"garbage", 10, 2.5, "garbage", true},
      {"+5", 5, 5.0, "+5", true},
      {" 7 ", 7, 7.0, "7", true},
      {"1e3", 10, 1000.0, "1e3", true},
      {"inf", 10, 2.5, "inf", true},
      {"nan", 10, 2.5, "nan", true},
      {"-0", 0, -0.0, "-0", true},
      {"0", 0, 0.0, "0", false},
      {"OFF", 10, 2.5, "OFF", false},
      {" No ", 10, 2.5, "No", false},
      {"FALSE", 10, 2.5, "FALSE", false},
      {"99999999999999999999", INT64_MAX, 1e20, "99999999999999999999", true},
      {"Lanczos", 10, 2.5, "Lanczos", true},
  };
  for (auto& r : rows) {
    ScopedEnv e(V, r.value);
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    EXPECT_EQ(env::_sb_env_int(V, 10), r.as_int);
    EXPECT_DOUBLE_EQ(env::_sb_env_float(V, 2.5), r.as_float);
    EXPECT_EQ(env::_sb_env_str(V, "def"), r.as_str);
    EXPECT_EQ(env::_js_env_flag(V, false), r.flag);
  }
  ScopedEnv unset(V, nullptr);
  EXPECT_TRUE(env::_js_env_flag(V, true));  // empty keeps the default
}

TEST(EnvReaders, OnWordsAndCaseSensitiveSwitch) {
  const char* V = "TAVREL_TEST_SWITCH";
  struct {
    const char* value;
    bool on_words, case_sensitive;
  } rows[] = {
      {"ON", true, false},  {" yes ", true, true}, {"True", true, true}, {"TRUE", true, false},
      {"1", true, true},    {"y", false, false},   {"2", false, false},  {"", false, false},
  };
  for (auto& r : rows) {
    ScopedEnv e(V, r.value);
    EXPECT_EQ(env::on_words(V), r.on_words) << r.value;
    EXPECT_EQ(env::case_sensitive_on(V), r.case_sensitive) << r.value;
  }
}

namespace {
std::unique_ptr<shell::Constants> read_with(std::initializer_list<std::pair<const char*, const char*>> vars) {
  std::vector<std::unique_ptr<ScopedEnv>> envs;
  for (auto& [k, v] : vars) envs.push_back(std::make_unique<ScopedEnv>(k, v));
  auto c = std::make_unique<shell::Constants>();
  shell::read_constants(*c);
  return c;
}
}  // namespace

TEST(Constants, BoundsAndDerivedDefaults) {
  EXPECT_EQ(read_with({{"SB_POLL_BATCH", "0"}})->SB_POLL_BATCH, 1);
  EXPECT_EQ(read_with({{"SB_POLL_BATCH", "abc"}})->SB_POLL_BATCH, 10);
  EXPECT_EQ(read_with({{"SB_POLL_BATCH", " 25 "}})->SB_POLL_BATCH, 25);
  EXPECT_EQ(read_with({{"SB_POLL_BATCH", "2.5"}})->SB_POLL_BATCH, 10);
  EXPECT_DOUBLE_EQ(read_with({{"SB_POLL_INTERVAL_SEC", "0.1"}})->SB_POLL_INTERVAL_SEC, 0.3);
  EXPECT_DOUBLE_EQ(read_with({{"SB_POLL_INTERVAL_SEC", "5"}})->SB_POLL_INTERVAL_SEC, 5.0);
  EXPECT_DOUBLE_EQ(read_with({{"SB_FOCUS_SCREEN_FRAC", "2"}})->SB_FOCUS_SCREEN_FRAC, 0.95);
  EXPECT_DOUBLE_EQ(read_with({{"SB_FOCUS_SCREEN_FRAC", "0"}})->SB_FOCUS_SCREEN_FRAC, 0.3);
  EXPECT_EQ(read_with({{"SB_PROXY_MAX_CONN", "5000"}})->proxy.SB_PROXY_MAX_CONN, 800);
  EXPECT_EQ(read_with({{"SB_PROXY_MAX_CONN", "3"}})->proxy.SB_PROXY_MAX_CONN, 16);
  EXPECT_EQ(read_with({{"SB_PROXY_MAX_CONN", nullptr}})->proxy.SB_PROXY_MAX_CONN, 600);
  // A huge value saturates, then meets the bound.
  EXPECT_EQ(read_with({{"SB_PROXY_MAX_CONN", "99999999999999999999999"}})->proxy.SB_PROXY_MAX_CONN, 800);
  EXPECT_EQ(read_with({{"SB_MAX_WIDTH", "1280"}, {"SB_DYN_WIDTH", nullptr}})->SB_DYN_WIDTH, 1280);
  EXPECT_EQ(read_with({{"SB_MAX_WIDTH", "1280"}, {"SB_DYN_WIDTH", "1024"}})->SB_DYN_WIDTH, 1024);
  EXPECT_EQ(read_with({{"SB_PPS_GUARD", "-1"}})->SB_PPS_GUARD, 1);
  EXPECT_EQ(read_with({{"SB_PPS_GUARD", "0"}})->SB_PPS_GUARD, 0);
  EXPECT_EQ(read_with({{"SB_PPS_GUARD", "word"}})->SB_PPS_GUARD, 1);
  EXPECT_FALSE(read_with({{"SB_PROXY_DNS_AAAA_FAIL", "-5"}})->proxy.SB_PROXY_DNS_AAAA_FAIL);
  EXPECT_TRUE(read_with({{"SB_PROXY_DNS_AAAA_FAIL", "2"}})->proxy.SB_PROXY_DNS_AAAA_FAIL);
  EXPECT_EQ(read_with({{"SB_RESAMPLE", "  Lanczos "}})->SB_RESAMPLE, "lanczos");
  EXPECT_EQ(read_with({{"SB_RESAMPLE", "   "}})->SB_RESAMPLE, "box");
  EXPECT_TRUE(read_with({{"SB_LOG_FILE", "ON"}})->SB_WRITE_BROADCAST_LOG);
  EXPECT_FALSE(read_with({{"SB_LOG_FILE", "enabled"}})->SB_WRITE_BROADCAST_LOG);
  EXPECT_DOUBLE_EQ(read_with({{"SB_STATIC_TOL", "inf"}})->SB_STATIC_TOL, 2.0);
  EXPECT_EQ(read_with({{"SB_PROXY_SHARED_PORT", "0"}})->SB_PROXY_SHARED_PORT, 1);
  EXPECT_EQ(read_with({{"SB_PROXY_SHARED_PORT", nullptr}})->SB_PROXY_SHARED_PORT, 808);
  // The broadcast's payload fits one UDP datagram, and its frame rate has a period.
  EXPECT_EQ(read_with({{"SB_PACKET_SIZE", "0"}})->SB_PACKET_SIZE, 1);
  EXPECT_EQ(read_with({{"SB_PACKET_SIZE", "70000"}})->SB_PACKET_SIZE, 65496);
  EXPECT_EQ(read_with({{"SB_PACKET_SIZE", " 1200 "}})->SB_PACKET_SIZE, 1200);
  EXPECT_EQ(read_with({{"SB_TARGET_FPS", "0"}})->SB_TARGET_FPS, 1);
  EXPECT_EQ(read_with({{"SB_TARGET_FPS", "-3"}})->SB_TARGET_FPS, 1);
  EXPECT_EQ(read_with({{"SB_TARGET_FPS", " 12 "}})->SB_TARGET_FPS, 12);
  EXPECT_EQ(read_with({{"SB_TARGET_FPS", "12.5"}})->SB_TARGET_FPS, 10);
  EXPECT_EQ(read_with({{"SB_MAX_PPS", "5000"}})->SB_MAX_PPS.load(), 5000);  // no start-up bound
}

TEST(TuningFile, ReplacesOnlyWhatTheEnvironmentDoesNotName) {
  TempDir dir;
  auto ini = dir / "sb_broadcast.ini";
  testsupport::write_text(ini, "\xEF\xBB\xBF[broadcast]\nmax_pps = 2100.9\nstatic_tol = 9\n");
  struct {
    const char* env_pps;
    const char* env_tol;
    std::int64_t pps;
    double tol;
  } rows[] = {
      {nullptr, nullptr, 2100, 4.0},  // clamped to 1.0..4.0, cut to a whole number
      {"5000", nullptr, 5000, 4.0},   // the override has no bounds and wins
      {"", nullptr, 1800, 4.0},       // present but empty: default, the file is not applied
      {nullptr, "zzz", 2100, 2.0},
  };
  for (auto& r : rows) {
    ScopedEnv a("SB_MAX_PPS", r.env_pps), b("SB_STATIC_TOL", r.env_tol);
    shell::Constants c;
    shell::read_constants(c);
    broadcast::load_tune_file(ini, c);
    EXPECT_EQ(c.SB_MAX_PPS.load(), r.pps);
    EXPECT_DOUBLE_EQ(c.SB_STATIC_TOL.load(), r.tol);
  }
  testsupport::write_text(ini, "[broadcast]\nmax_pps = lots\nstatic_tol = 0.2\n");
  shell::Constants c;
  broadcast::load_tune_file(ini, c);
  EXPECT_EQ(c.SB_MAX_PPS.load(), 1000);  // not a number: the lower bound
  EXPECT_DOUBLE_EQ(c.SB_STATIC_TOL.load(), 1.0);
  // Other sections, missing files and broken files change nothing.
  testsupport::write_text(ini, "[other]\nmax_pps = 2000\n");
  shell::Constants d;
  broadcast::load_tune_file(ini, d);
  broadcast::load_tune_file(dir / "missing.ini", d);
  EXPECT_EQ(d.SB_MAX_PPS.load(), 1800);
  testsupport::write_text(ini, "max_pps = 2000\n");
  EXPECT_ANY_THROW(broadcast::load_tune_file(ini, d));
  EXPECT_EQ(d.SB_MAX_PPS.load(), 1800);
}
