/*
 * Checks which printed lines the filter lets through, how passed lines are formatted, and that
 * lines from many threads stay whole. The writing tests install the filter, print to a temporary
 * file, read it back and uninstall the filter again.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <thread>

#include "shell/print.h"

using shell::print_filter_passes;

TEST(PrintFilter, PassesOnlyTaggedLines) {
  // Each value is searched on its own, so a tag split over two values does not count. A tag may
  // stand anywhere in a value, and its case matters.
  struct {
    std::vector<std::string> values;
    bool passes;
  } rows[] = {
      {{}, false},
      {{"TCP服务器启动,监听 ", "10.0.0.5", ":", "8888"}, true},
      {{"[代理设置][B28] 清理代理子进程失败: ", "boom"}, true},
      {{"时间更新错误: ", "x"}, false},
      {{"[代理", "设置] split"}, false},
      {{"a", "[签到下发] 3 台", "b"}, true},
      {{"[教师端调试] 作业"}, true},
      {{"[usb控制] lower"}, false},
      {{"[USB控制] upper"}, true},
      {{"学生名字 [调试] 来自数据"}, true},
      {{"[提示] 心跳监测机制已移除，改为被动接收学生端状态更新"}, false},
  };
  for (auto& r : rows) EXPECT_EQ(print_filter_passes(r.values), r.passes) << ::testing::PrintToString(r.values);
}

TEST(PrintFilter, WritesThroughTheCallersOptions) {
  shell::install_print_filter();
  std::FILE* f = std::tmpfile();
  shell::print_to(shell::PrintOptions{"|", "!\n", f, false}, "[调试]", 1, 2.0, true);
  shell::print_to(shell::PrintOptions{"|", "!\n", f, false}, "dropped");
  // A stream must be repositioned between writing and reading.
  std::rewind(f);
  char buf[256] = {};
  std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  // Numbers and booleans print in Python's style, and the dropped call leaves nothing behind, not
  // even its "!\n".
  EXPECT_EQ(std::string(buf, n), "[调试]|1|2.0|True!\n");
  shell::uninstall_print_filter();
}

TEST(PrintFilter, ManyThreadsNeverTearLines) {
  shell::install_print_filter();
  std::FILE* f = std::tmpfile();
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([f, t] {
      // Length and letter both depend on the thread, so a line mixed from two threads cannot
      // match.
      std::string payload(200 + t * 37, static_cast<char>('a' + t));
      for (int i = 0; i < 300; ++i) {
        shell::print_to(shell::PrintOptions{" ", "\n", f, false}, "[签到下发]", t, payload);
        shell::print_to(shell::PrintOptions{" ", "\n", f, false}, "noise", t, payload);
      }
    });
  for (auto& th : threads) th.join();
  shell::uninstall_print_filter();
  std::rewind(f);
  std::string all;
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  std::size_t lines = 0, pos = 0;
  while (pos < all.size()) {
    std::size_t nl = all.find('\n', pos);
    // Stops here because npos + 1 wraps to 0 and the loop would start over for ever.
    ASSERT_NE(nl, std::string::npos);
    std::string line = all.substr(pos, nl - pos);
    ASSERT_EQ(line.rfind("[签到下发] ", 0), 0u) << line.substr(0, 40);
    // One digit is enough, as t stays below 8.
    int t = line[std::string("[签到下发] ").size()] - '0';
    std::string payload(200 + t * 37, static_cast<char>('a' + t));
    EXPECT_EQ(line, "[签到下发] " + std::to_string(t) + " " + payload);
    ++lines;
    pos = nl + 1;
  }
  EXPECT_EQ(lines, 8u * 300u);
}
