// The libFuzzer target of the reply framing, built with clang and run for a few seconds
// (bench/fuzz_all.sh runs every target for longer).
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

TEST(ReplyFuzz, RunsBriefly) {
  testsupport::TempDir work;
  auto r = testsupport::run_fuzz_script("tests/proxy/fuzz/run_reply_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
