// The libFuzzer target of the request-head reader, built with clang and run for a few
// seconds (bench/proxy_head_fuzz.sh runs it for longer).
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

TEST(HeadFuzz, RunsBriefly) {
  testsupport::TempDir work;
  auto r = testsupport::run_fuzz_script("tests/proxy/fuzz/run_head_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
