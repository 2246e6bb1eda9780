// The libFuzzer targets of what student machines send the sign-in server and the status
// server, built with clang and run for a few seconds (bench/fuzz_all.sh runs them for longer).
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

TEST(SignInFuzz, RunsBriefly) {
  testsupport::TempDir work;
  auto r = testsupport::run_fuzz_script("tests/studentlink/fuzz/run_signin_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}

TEST(StatusRequestFuzz, RunsBriefly) {
  testsupport::TempDir work;
  auto r = testsupport::run_fuzz_script("tests/studentlink/fuzz/run_status_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
