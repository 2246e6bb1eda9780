#include <gtest/gtest.h>

#include <csignal>
#include <thread>

#include "platform/single_instance.h"
#include "shell/startup.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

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
  ProcOptions o;
  o.env["TAVREL_INSTANCE_NAME"] = instance;
  o.env["XDG_RUNTIME_DIR"] = dir.str();
  o.cwd = dir.str();
  return o;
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

std::string xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"/usr/bin/xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProcOptions o;
  o.timeout_s = 15;
  return run_process(argv, o).out;
}
}  // namespace

TEST(WorkerMode, EngineMissingGivesTheImportFailureLine) {
  auto r = run_process({TAVREL_EXE, "--proxy-worker", "--port", "1"});
  EXPECT_EQ(r.exit_code, 9);
  ASSERT_EQ(r.out.rfind("B28-FAIL import proxy_worker failed: ", 0), 0u) << r.out;
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1);  // exactly one line
}

TEST(ConsoleMode, FailureAfterTheGuardIsReportedAndNotZero) {
  TempDir dir;
  auto o = console_env(dir, unique_name("nodisplay"));
  o.env["DISPLAY"] = std::nullopt;
  // "--proxy-worker=1" only contains the switch: this is the console, which has no display.
  auto r = run_process({TAVREL_EXE, "--proxy-worker=1"}, o);
  EXPECT_NE(r.exit_code, 0);
  EXPECT_NE(r.exit_code, 9);
  EXPECT_EQ(r.out.find("B28-"), std::string::npos);
  EXPECT_NE(r.err.find("控制台启动失败"), std::string::npos) << r.err;
}

TEST(ConsoleMode, SecondInstanceIsRefusedAndTheGuardDiesWithItsHolder) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr);
  TempDir dir;
  std::string name = unique_name("single");
  Process first({TAVREL_EXE}, console_env(dir, name));
  ASSERT_TRUE(wait_guard(name, true, 20)) << first.err();

  Process second({TAVREL_EXE}, console_env(dir, name));
  // The second console shows the error box (Tk's message box, titled 错误); press OK.
  std::string win;
  for (int i = 0; i < 100 && win.empty(); ++i) {
    std::string found = xdotool({"search", "--classname", "__tk__messagebox"});
    std::size_t pos = 0;
    while (pos < found.size()) {
      std::size_t nl = found.find('\n', pos);
      std::string id = found.substr(pos, nl - pos);
      pos = nl == std::string::npos ? found.size() : nl + 1;
      if (!id.empty() && xdotool({"getwindowname", id}) == "错误\n") win = id;
    }
    if (win.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(win.empty()) << "no 错误 box from the second console";
  EXPECT_TRUE(second.running());
  // The box takes the key once it is mapped and has focus; press again until it closes.
  std::optional<int> code;
  for (int i = 0; i < 20 && !code; ++i) {
    xdotool({"key", "--window", win, "Return"});
    code = second.wait(0.5);
  }
  if (!code) {
    second.kill(SIGKILL);
    FAIL() << "the second console did not end after its box was closed";
  }
  EXPECT_EQ(*code, 1);
  EXPECT_TRUE(first.running());

  // Killed outright, the first console leaves no guard behind: a new one starts at once.
  first.kill(SIGKILL);
  ASSERT_TRUE(first.wait(10).has_value());
  Process third({TAVREL_EXE}, console_env(dir, name));
  EXPECT_TRUE(wait_guard(name, true, 20));
  EXPECT_TRUE(third.running());
}
