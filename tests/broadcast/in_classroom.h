// Tests that broadcast run again inside a classroom network of their own (peers/classroom_net.h),
// on an X display of their own started out here (the cursor and the screen are part of the
// test: no other test may change them).
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "peers/classroom_net.h"
#include "support/private_display.h"

namespace bcasttest {

// Runs the current test again inside the classroom network and reports its result here.
inline void rerun_in_classroom(bool window_manager = true) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string name = std::string(info->test_suite_name()) + "." + info->name();
  testsupport::PrivateDisplay display(window_manager);
  std::string out;
  int rc = peers::run_in_classroom_namespace(
      {std::filesystem::read_symlink("/proc/self/exe").string(), "--gtest_filter=" + name, "--gtest_color=no"}, &out,
      240, {{"DISPLAY", display.name()}});
  EXPECT_TRUE(rc == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
      << "inside the classroom network (exit " << rc << "):\n"
      << out;
}

}  // namespace bcasttest

#define IN_CLASSROOM()                    \
  if (!peers::in_classroom_namespace()) { \
    bcasttest::rerun_in_classroom();      \
    return;                               \
  }
