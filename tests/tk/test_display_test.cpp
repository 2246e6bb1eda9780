// A test process leaves nothing of its own behind: no X server, window manager, X socket or
// temporary folder, also when it dies without its destructors (an abort, a crash, a kill at
// ctest's time-out); and what it starts keeps to the process's own temporary folder.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/files.h"
#include "support/private_display.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace {

constexpr const char* kDyingChild = "TAVREL_TEST_DIES";

// Running, and not a zombie that nobody has reaped yet.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// True when the X server `pid` of `display` (":N") left its socket in the X socket folder: its
// lock file still names it, or the socket is there without any lock file (a server that took
// the number since has a lock file of its own, and the socket is its own).
bool x_socket_left(const std::string& display, pid_t pid) {
  const std::string n = display.substr(1);
  const std::filesystem::path lock = "/tmp/.X" + n + "-lock", socket = "/tmp/.X11-unix/X" + n;
  std::ifstream in(lock);
  long holder = 0;
  if (in >> holder) return holder == pid;
  return std::filesystem::exists(std::filesystem::symlink_status(socket));
}

}  // namespace

TEST(TestDisplay, AnEndedDisplayLeavesNoXSocket) {
  std::string name;
  pid_t xvfb = -1;
  {
    testsupport::PrivateDisplay display(true);
    name = display.name();
    xvfb = display.xvfb_pid();
    ASSERT_TRUE(x_socket_left(name, xvfb)) << "no lock file or socket of " << name << " while it runs";
  }
  EXPECT_FALSE(x_socket_left(name, xvfb)) << "the ended display " << name << " left its socket /tmp/.X11-unix/X"
                                          << name.substr(1) << " and lock file behind";
}

TEST(TestDisplay, EndsWithTheTestProcessHoweverItEnds) {
  if (std::getenv(kDyingChild)) {
    testsupport::PrivateDisplay display(true);
    testsupport::TempDir dir;
    testsupport::write_text(dir / "sub" / "file.txt", "left behind?");
    // Nothing goes while the process lives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(alive(display.xvfb_pid()));
    ASSERT_TRUE(alive(display.wm_pid()));
    ASSERT_TRUE(std::filesystem::exists(dir / "sub" / "file.txt"));
    std::printf("leftovers %d %d %s %s\n", display.xvfb_pid(), display.wm_pid(), dir.str().c_str(), display.name().c_str());
    std::fflush(stdout);
    if (std::string(std::getenv(kDyingChild)) == "abort") std::abort();
    std::raise(SIGKILL);
  }
  for (const char* how : {"abort", "kill"}) {
    testsupport::ProcOptions o;
    o.env[kDyingChild] = how;
    const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
    auto r = testsupport::run_process({self, "--gtest_filter=TestDisplay.EndsWithTheTestProcessHoweverItEnds"}, o);
    std::istringstream in(r.out.substr(std::min(r.out.find("leftovers "), r.out.size())));
    std::string word, dir, name;
    pid_t xvfb = -1, wm = -1;
    in >> word >> xvfb >> wm >> dir >> name;
    ASSERT_EQ(word, "leftovers") << r.out << r.err;
    ASSERT_GT(xvfb, 0);
    ASSERT_GT(wm, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !alive(xvfb) && !alive(wm) && !std::filesystem::exists(dir) && !x_socket_left(name, xvfb);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << how << ": Xvfb " << (alive(xvfb) ? "runs" : "ended") << ", openbox "
                      << (alive(wm) ? "runs" : "ended") << ", " << dir << (std::filesystem::exists(dir) ? " is left" : " removed")
                      << ", the X socket of " << name << (x_socket_left(name, xvfb) ? " is left" : " removed");
    if (!gone) {  // what this check found is not left to the machine
      ::kill(wm, SIGKILL);
      ::kill(xvfb, SIGKILL);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}

TEST(TestProcess, WhatItStartsKeepsToTheProcesssOwnTemporaryFolder) {
  constexpr const char* kChild = "TAVREL_TEST_TEMP_CHILD";
  if (std::getenv(kChild)) {
    // A proxy worker started as the worker tests start it, with no folder of its own: it makes
    // its state folder in the user's temporary folder.
    auto r = testsupport::run_process({TAVREL_EXE, "--proxy-worker", "--port", "0", "--bind", "127.0.0.1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const auto temp = platform::user_temp_dir();
    ASSERT_TRUE(std::filesystem::is_directory(temp / "sb_proxy")) << "no sb_proxy in " << temp;
    std::printf("temp %s\n", temp.c_str());
    return;
  }
  testsupport::ProcOptions o;
  o.env[kChild] = "1";
  const auto self = std::filesystem::read_symlink("/proc/self/exe").string();
  auto r = testsupport::run_process({self, "--gtest_filter=TestProcess.WhatItStartsKeepsToTheProcesssOwnTemporaryFolder"}, o);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream in(r.out.substr(std::min(r.out.find("temp "), r.out.size())));
  std::string word, temp;
  in >> word >> temp;
  ASSERT_EQ(word, "temp") << r.out;
  // The worker's state folder was in the test process's own folder, which went with it.
  EXPECT_FALSE(std::filesystem::exists(temp)) << "the worker's state folder is left in " << temp;
}
