// The libFuzzer target of the upload header reader, built with clang and run for a few seconds
// (bench/homework_header_fuzz.sh runs it for longer).
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

TEST(UploadHeaderFuzz, RunsBriefly) {
  testsupport::TempDir work;
  testsupport::ProcOptions o;
  o.timeout_s = 180;
  auto r = testsupport::run_process(
      {"/bin/bash", std::string(TAVREL_SOURCE_DIR) + "/tests/homework/fuzz/run_upload_header_fuzz.sh", "4", work.str()}, o);
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
