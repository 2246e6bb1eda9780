// The broadcast log: off unless asked for, its folder, its records.
#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <thread>

#include "broadcast/sb_log.h"
#include "shell/constants.h"
#include "support/temp_dir.h"

using broadcast::BroadcastLog;
using testsupport::ScopedEnv;
using testsupport::count_entries;
using testsupport::TempDir;

TEST(BroadcastLog, OffUnlessTheSwitchSaysOn) {
  struct {
    const char* value;
    bool on;
  } rows[] = {{nullptr, false}, {"", false},   {"0", false},    {"false", false}, {"no", false},
              {"off", false},   {"2", false},  {"y", false},    {" On ", true},   {"TRUE", true},
              {"1", true},      {"yes", true}};
  for (auto& r : rows) {
    ScopedEnv e("SB_LOG_FILE", r.value);
    shell::Constants c;
    shell::read_constants(c);
    EXPECT_EQ(c.SB_WRITE_BROADCAST_LOG, r.on) << (r.value ? r.value : "(unset)");
    TempDir dir;
    std::filesystem::create_directories(dir / "program");
    std::filesystem::create_directories(dir / "tmp");
    BroadcastLog log(c.SB_WRITE_BROADCAST_LOG, dir / "program", dir / "tmp", "tavrel_broadcast.log", "B");
    log.write("=== 开始广播 ===");
    // Off: no file and no probe anywhere; on: the log and nothing else, in the program folder.
    EXPECT_EQ(count_entries(dir / "program"), r.on ? 1u : 0u);
    EXPECT_EQ(count_entries(dir / "tmp"), 0u);
    EXPECT_EQ(std::filesystem::exists(dir / "program" / "tavrel_broadcast.log"), r.on);
  }
}

TEST(BroadcastLog, RecordsAndTheirFolder) {
  TempDir dir;
  std::filesystem::create_directories(dir / "program");
  std::filesystem::create_directories(dir / "tmp");
  BroadcastLog log(true, dir / "program", dir / "tmp", "tavrel_broadcast.log", "2026-11-03-B37");
  log.write("[屏幕广播] 已下发窗口形态提示: 全屏 (STOP total=2)");
  log.write("第一行\n第二行");
  ASSERT_EQ(log.path(), dir / "program" / "tavrel_broadcast.log");
  EXPECT_FALSE(std::filesystem::exists(dir / "program" / broadcast::kLogProbeName));
  std::string text = testsupport::read_text(*log.path());
  std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\]\[2026-11-03-B37/pid(\d+)\] (.*))");
  const std::string first = text.substr(0, text.find('\n'));
  std::smatch m;
  ASSERT_TRUE(std::regex_match(first, m, line)) << text;
  EXPECT_EQ(m[1].str(), std::to_string(::getpid()));
  EXPECT_EQ(m[2].str(), "[屏幕广播] 已下发窗口形态提示: 全屏 (STOP total=2)");
  EXPECT_NE(text.find("] 第一行\n第二行\n"), std::string::npos) << text;
  EXPECT_EQ(text.back(), '\n');

  // A log file that cannot be opened (a folder stands there): the call returns, nothing else.
  std::filesystem::remove(*log.path());
  std::filesystem::create_directories(*log.path());
  log.write("lost");
  EXPECT_TRUE(std::filesystem::is_directory(*log.path()));

  // No usable program folder: the temp folder, for the whole run.
  BroadcastLog elsewhere(true, dir / "missing", dir / "tmp", "tavrel_broadcast.log", "B");
  elsewhere.write("a");
  std::filesystem::create_directories(dir / "missing");
  elsewhere.write("b");
  EXPECT_EQ(elsewhere.path(), dir / "tmp" / "tavrel_broadcast.log");
  const std::string moved = testsupport::read_text(dir / "tmp" / "tavrel_broadcast.log");
  EXPECT_EQ(std::count(moved.begin(), moved.end(), '\n'), 2);
  EXPECT_FALSE(std::filesystem::exists(dir / "missing" / "tavrel_broadcast.log"));
}

TEST(BroadcastLog, ThreadsWriteWholeRecords) {
  TempDir dir;
  BroadcastLog log(true, dir.path(), dir.path(), "tavrel_broadcast.log", "B");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) log.write("线程" + std::to_string(t) + " 记录" + std::to_string(i) + std::string(300, 'x'));
    });
  for (auto& th : threads) th.join();
  std::string text = testsupport::read_text(*log.path());
  std::regex record(R"(\[[^\]]+\]\[B/pid\d+\] 线程\d 记录\d+x{300})");
  std::size_t n = 0, start = 0;
  for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1, ++n)
    ASSERT_TRUE(std::regex_match(text.substr(start, end - start), record)) << text.substr(start, end - start);
  EXPECT_EQ(n, 800u);
}
