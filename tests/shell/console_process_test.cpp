#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/single_instance.h"
#include "support/app_fixture.h"
#include "support/private_display.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/x11.h"

using testsupport::Process;
using testsupport::ProcOptions;
using testsupport::TempDir;

namespace {
bool guard_free(const std::string& name) {
  testsupport::ScopedEnv e("TAVREL_INSTANCE_NAME", name.c_str());
  platform::SingleInstanceGuard probe("unused");
  return probe.acquire() == platform::SingleInstanceGuard::Outcome::Acquired;
}
}  // namespace

TEST(ConsoleProcess, FilteredLinesAndCloseButtonEndsWithZero) {
  testsupport::PrivateDisplay display(true);
  TempDir dir;
  std::string name = "close-" + std::to_string(::getpid());
  ProcOptions o = testsupport::console_process_options(dir.str(), name, display.name());
  Process console({testsupport::console_program(dir / "program")}, o);
  std::vector<unsigned long> wins;
  for (int i = 0; i < 100 && wins.empty(); ++i) {
    wins = testsupport::x11_windows_named("机房计算机布局图", display.name());
    if (wins.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(wins.empty()) << console.err();
  ASSERT_TRUE(console.wait_for_output("[代理设置] 站点白名单已更新", 10));
  // Full screen under the window manager.
  bool full = false;
  for (int i = 0; i < 50 && !full; ++i) {
    int x = -1, y = -1, w = 0, h = 0;
    for (auto win : testsupport::x11_windows_named("机房计算机布局图", display.name()))
      if (testsupport::x11_window_geometry(win, x, y, w, h, display.name()) && x == 0 && y == 0 && w == 1920 && h == 1080)
        full = true;
    if (!full) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(full) << "the main window is not full screen";
  std::optional<int> code;
  for (int i = 0; i < 20 && !code; ++i) {
    for (auto w : wins) testsupport::x11_request_close(w, display.name());
    code = console.wait(0.5);
  }
  ASSERT_TRUE(code) << "the console did not end on the close request";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(guard_free(name));
  std::string out = console.out();
  EXPECT_NE(out.find("[调试] _init_proxy_var_traces被调用"), std::string::npos);
  EXPECT_NE(out.find("[代理设置] 没有在线学生机，跳过下发"), std::string::npos);
  // Untagged lines are held back.
  EXPECT_EQ(out.find("心跳监测机制已移除"), std::string::npos);
  EXPECT_EQ(out.find("悬浮球"), std::string::npos);
  for (std::size_t pos = 0; pos < out.size();) {
    std::size_t nl = out.find('\n', pos);
    std::string line = out.substr(pos, nl - pos);
    bool tagged = false;
    for (const char* tag : {"TCP服务器启动", "[教师端调试]", "[代理设置]", "[代理服务]", "[USB控制]", "[调试]", "[语音播报]", "[签到下发]"})
      tagged = tagged || line.find(tag) != std::string::npos;
    EXPECT_TRUE(tagged) << line;
    if (nl == std::string::npos) break;
    pos = nl + 1;
  }
}

TEST(ConsoleProcess, TerminationSignalClosesAsTheCloseButtonDoesInItsOwnProgramFolder) {
  // SIGTERM (the session ending, ./run.sh stopping its console) saves the settings into the
  // program folder of the executable that runs, and ends with 0; the working folder and the
  // build tree get none of it.
  testsupport::PrivateDisplay display(true);
  TempDir dir;
  std::string name = "term-" + std::to_string(::getpid());
  const auto program = dir / "program";
  const std::string exe = testsupport::console_program(program);
  testsupport::write_text(program / "config" / "dl.ini", "[ProxySettings]\r\nrestrict_sites = school.test\r\n");
  ProcOptions o = testsupport::console_process_options(dir.str(), name, display.name());
  Process console({exe}, o);
  ASSERT_TRUE(console.wait_for_output("[代理设置] 站点白名单已更新", 20)) << console.err();
  std::filesystem::remove(program / "config" / "dl.ini");
  console.kill(SIGTERM);
  auto code = console.wait(20);
  ASSERT_TRUE(code) << "the console did not end on SIGTERM";
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(guard_free(name));
  const std::string saved = testsupport::read_text(program / "config" / "dl.ini");
  EXPECT_NE(saved.find("restrict_sites = school.test"), std::string::npos) << saved;
  EXPECT_NE(saved.find("enable_proxy = False"), std::string::npos) << saved;
  EXPECT_FALSE(std::filesystem::exists(dir / "config"));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(TAVREL_EXE).parent_path() / "config" / "dl.ini"));
}

TEST(ConsoleProcess, EndsAtStartUpWhenItsEventLoopCannotBeWoken) {
  // Without its wake-up descriptor the main loop would never hear of work posted by other
  // threads (sign-ins, sends, the proxy): the console says so and ends before any window.
  testsupport::PrivateDisplay display(true);
  TempDir dir;
  std::string name = "nowake-" + std::to_string(::getpid());
  ProcOptions o = testsupport::console_process_options(dir.str(), name, display.name());
  o.env["LD_PRELOAD"] = TAVREL_NO_EVENTFD;
  Process console({testsupport::console_program(dir / "program")}, o);
  auto code = console.wait(60);
  ASSERT_TRUE(code) << "the console did not end";
  EXPECT_NE(*code, 0);
  EXPECT_NE(console.err().find("控制台启动失败"), std::string::npos) << console.err();
  EXPECT_NE(console.err().find("无法被其他线程唤醒"), std::string::npos) << console.err();
  EXPECT_NE(console.err().find("eventfd"), std::string::npos) << console.err();
  EXPECT_TRUE(testsupport::x11_windows_named("机房计算机布局图", display.name()).empty());
  EXPECT_TRUE(guard_free(name));
}
