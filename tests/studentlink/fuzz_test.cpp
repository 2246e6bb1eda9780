// The libFuzzer targets of what student machines send the sign-in server and the status
// server, built with clang and run for a few seconds (bench/fuzz_all.sh runs them for longer).
#include <gtest/gtest.h>

#include "support/fuzz.h"

TEST(SignInFuzz, RunsBriefly) {
  testsupport::TempDir work;
  testsupport::expect_fuzz_runs_briefly("tests/studentlink/fuzz/run_signin_fuzz.sh", work);
}

TEST(StatusRequestFuzz, RunsBriefly) {
  testsupport::TempDir work;
  testsupport::expect_fuzz_runs_briefly("tests/studentlink/fuzz/run_status_fuzz.sh", work);
}
