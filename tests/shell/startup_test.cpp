#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/single_instance.h"
#include "shell/startup.h"
#include "support/app_fixture.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "support/private_display.h"
#include "support/x11.h"

using testsupport::Process;
using testsupport::ProcOptions;
using testsupport::run_process;
using testsupport::TempDir;

TEST(RunMode, SwitchOnlyAsAWholeArgument) {
  EXPECT_TRUE(shell::is_worker_mode({"prog", "--port", "9", "--proxy-worker"}));
  EXPECT_TRUE(shell::is_worker_mode({"--proxy-worker"}));
  EXPECT_FALSE(shell::is_worker_mode({"prog", "--proxy-worker=1", "x--proxy-worker"}));
  EXPECT_EQ(shell::worker_arguments({"prog", "--proxy-worker", "--port", "9", "--proxy-worker", "--bind", "a"}),
            (std::vector<std::string>{"--port", "9", "--bind", "a"}));
}

TEST(RunMode, ConsoleTitle) {
  EXPECT_EQ(shell::console_title(false, "lab-pc"), "教师端后台服务 - lab-pc");
  EXPECT_EQ(shell::console_title(true, "lab-pc"), "教师端后台服务（日志输出） - lab-pc");
  EXPECT_EQ(shell::console_title(false, ""), "教师端后台服务");
}

namespace {
ProcOptions console_env(const TempDir& dir, const std::string& instance) {
  const char* display = std::getenv("DISPLAY");
  return testsupport::console_process_options(dir.str(), instance, display ? display : "");
}

std::string unique_name(const char* stem) { return std::string(stem) + "-" + std::to_string(::getpid()); }

bool guard_held_by_other(const std::string& name) {
  testsupport::ScopedEnv e("TAVREL_INSTANCE_NAME", name.c_str());
  platform::SingleInstanceGuard probe("unused");
  return probe.acquire() == platform::SingleInstanceGuard::Outcome::AlreadyRunning;
}

bool wait_guard(const std::string& name, bool held, double timeout_s) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
  while (std::chrono::steady_clock::now() < end) {
    if (guard_held_by_other(name) == held) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

}  // namespace

TEST(WorkerMode, TheSwitchAnywhereRunsTheWorkerAndNothingOfTheConsole) {
  // The switch after other arguments, twice: the worker gets the rest in order; a bad option
  // ends it with code 2 before any handshake, and no console window or guard is involved.
  auto r = run_process({TAVREL_EXE, "--port", "nonsense", "--proxy-worker", "--proxy-worker"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("argument --port: invalid int value: 'nonsense'"), std::string::npos) << r.err;
}

TEST(ConsoleMode, FailureAfterTheGuardIsReportedAndNotZero) {
  TempDir dir;
  auto o = console_env(dir, unique_name("nodisplay"));
  o.env["DISPLAY"] = std::nullopt;
  // "--proxy-worker=1" only contains the switch: this is the console, which has no display.
  auto r = run_process({testsupport::console_program(dir / "program"), "--proxy-worker=1"}, o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.exit_code, 9);
  EXPECT_EQ(r.out.find("B28-"), std::string::npos);
  EXPECT_NE(r.err.find("控制台启动失败"), std::string::npos) << r.err;
}

TEST(ConsoleMode, SecondInstanceIsRefusedAndTheGuardDiesWithItsHolder) {
  testsupport::PrivateDisplay display;
  TempDir dir;
  std::string name = unique_name("single");
  auto env = console_env(dir, name);
  env.env["DISPLAY"] = display.name();
  const std::string exe = testsupport::console_program(dir / "program");
  Process first({exe}, env);
  ASSERT_TRUE(wait_guard(name, true, 20)) << first.err();

  // On a display the set-up did not start for it (the variable names another one) the second
  // console shows the error box (Tk's message box, titled 错误); close it.
  env.env["TAVREL_VIRTUAL_DISPLAY"] = display.name() + "9";
  Process second({exe}, env);
  std::optional<int> code;
  bool seen = false;
  for (int i = 0; i < 100 && !code; ++i) {
    auto boxes = testsupport::x11_windows_named("错误", display.name());
    seen = seen || !boxes.empty();
    if (!boxes.empty()) { EXPECT_TRUE(first.running()); }
    for (auto w : boxes) testsupport::x11_request_close(w, display.name());
    code = second.wait(0.2);
  }
  ASSERT_TRUE(seen) << "no 错误 box from the second console";
  if (!code) {
    second.kill(SIGKILL);
    FAIL() << "the second console did not end after its box was closed";
  }
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(first.running());

  // Killed outright, the first console leaves no guard behind: a new one starts at once.
  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait(10).has_value());
  Process third({exe}, env);
  EXPECT_TRUE(wait_guard(name, true, 20));
  EXPECT_TRUE(third.running());
}

TEST(ConsoleMode, OnTheVirtualDisplayOfTheSetUpASecondConsoleSaysSoOnTheTerminalAndEnds) {
  // ./run.sh started Xvfb because there was no display and names it in TAVREL_VIRTUAL_DISPLAY:
  // nobody could see or close a box there.
  testsupport::PrivateDisplay display;
  TempDir dir;
  std::string name = unique_name("virtual");
  auto env = console_env(dir, name);
  env.env["DISPLAY"] = display.name();
  env.env["TAVREL_VIRTUAL_DISPLAY"] = display.name();
  const std::string exe = testsupport::console_program(dir / "program");
  Process first({exe}, env);
  ASSERT_TRUE(wait_guard(name, true, 20)) << first.err();

  Process second({exe}, env);
  const auto code = second.wait(60);
  ASSERT_TRUE(code) << "the second console did not end by itself";
  EXPECT_EQ(*code, 1);
  EXPECT_EQ(second.err(), "程序已经在运行中！\n");
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(guard_held_by_other(name));
}
