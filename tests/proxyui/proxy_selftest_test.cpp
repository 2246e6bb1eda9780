// The proxy self test: its first step ticks the proxy box and logs, its timer brings the
// second step, which probes the shared port.
#include <gtest/gtest.h>

#include "proxy/proxy_server.h"
#include "proxyui_fixture.h"

using proxyuitest::ProxyUiTest;

namespace {
std::vector<std::string> selftest_lines(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t nl = out.find('\n', at);
    if (nl == std::string::npos) nl = out.size();
    std::string line = out.substr(at, nl - at);
    if (line.rfind("[代理设置][自测]", 0) == 0) lines.push_back(line);
    at = nl + 1;
  }
  return lines;
}
}  // namespace

TEST_F(ProxyUiTest, SelfTestStartsTheWorkerAndFindsThePortOpen) {
  const int port = proxyuitest::shared_port();
  make_app();
  tcl().set_var("proxy_http_var", 1);  // the teacher's HTTP box, so the tick starts the proxy
  pc()._proxy_selftest_report_ms = 200;
  testing::internal::CaptureStdout();
  pc()._proxy_selftest();
  // The first step has run; the second waits for its timer.
  EXPECT_EQ(tcl().get_var("proxy_enable_var"), "1");
  EXPECT_FALSE(pc()._skip_next_proxy_trace);
  pump(600);
  auto lines = selftest_lines(testing::internal::GetCapturedStdout());
  auto st = pc().proxy_pool->shared_status();
  const std::string pid = std::to_string(st["pid"].get<std::int64_t>());
  const std::string p = std::to_string(port);
  const std::string ready = text::py_repr(st["ready"].get<std::string>());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "[代理设置][自测] 开始：模拟勾选「启用教师端代理」");
  EXPECT_EQ(lines[1].rfind("[代理设置][自测] 承载子进程的程序: '", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "[代理设置][自测] 子进程: enabled=True alive=True pid=" + pid + " port=" + p + " ready=" + ready + " err=''");
  EXPECT_EQ(lines[3], "[代理设置][自测] 主进程兜底代理在跑=False");
  EXPECT_EQ(lines[4], "[代理设置][自测] 结果: enabled=True alive=True pid=" + pid + " port=" + p + " ready=" + ready + " " + p +
                          "可连接=True");
  EXPECT_EQ(lines[5], "[代理设置][自测] 结束");
  EXPECT_EQ(ready.rfind("'B28-READY port=" + p + " pid=" + pid, 0), 0u);
  tcl().set_var("proxy_enable_var", 0);
}

TEST_F(ProxyUiTest, SelfTestReportsAPortThatNobodyServes) {
  const int port = proxyuitest::shared_port();
  make_app();  // HTTP unticked: ticking the proxy box starts nothing
  pc()._proxy_selftest_report_ms = 100;
  testing::internal::CaptureStdout();
  pc()._proxy_selftest();
  pump(400);
  auto lines = selftest_lines(testing::internal::GetCapturedStdout());
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[2], "[代理设置][自测] 子进程: enabled=False alive=False pid=None port=" + std::to_string(port) +
                          " ready='' err=''");
  const std::string tail = " " + std::to_string(port) + "可连接='失败: ";
  EXPECT_NE(lines[4].find(tail), std::string::npos) << lines[4];
  EXPECT_EQ(lines[4].back(), '\'');
  EXPECT_FALSE(pc().http_proxy_server->is_running());
}
