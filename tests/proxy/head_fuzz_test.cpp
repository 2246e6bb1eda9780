// The libFuzzer target of the request-head reader, built with clang and run for a few
// seconds (bench/fuzz_all.sh runs every target for longer).
#include <gtest/gtest.h>

#include "support/fuzz.h"

TEST(HeadFuzz, RunsBriefly) {
  testsupport::TempDir work;
  testsupport::expect_fuzz_runs_briefly("tests/proxy/fuzz/run_head_fuzz.sh", work);
}
