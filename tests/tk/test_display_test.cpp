// A test process that dies without its destructors (an abort, a crash, a kill at ctest's
// time-out) leaves no X server, window manager or temporary folder behind.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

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

}  // namespace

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
    std::printf("leftovers %d %d %s\n", display.xvfb_pid(), display.wm_pid(), dir.str().c_str());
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
    std::string word, dir;
    pid_t xvfb = -1, wm = -1;
    in >> word >> xvfb >> wm >> dir;
    ASSERT_EQ(word, "leftovers") << r.out << r.err;
    ASSERT_GT(xvfb, 0);
    ASSERT_GT(wm, 0);
    bool gone = false;
    for (int i = 0; i < 500 && !gone; ++i) {
      gone = !alive(xvfb) && !alive(wm) && !std::filesystem::exists(dir);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone) << how << ": Xvfb " << (alive(xvfb) ? "runs" : "ended") << ", openbox "
                      << (alive(wm) ? "runs" : "ended") << ", " << dir << (std::filesystem::exists(dir) ? " is left" : " removed");
    if (!gone) {  // what this check found is not left to the machine
      ::kill(wm, SIGKILL);
      ::kill(xvfb, SIGKILL);
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
}
