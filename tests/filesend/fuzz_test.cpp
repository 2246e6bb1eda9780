// The libFuzzer targets of the file receiver's replies to file sends and archives, built with
// clang and run for a few seconds (bench/fuzz_all.sh runs them for longer).
#include <gtest/gtest.h>

#include "support/subprocess.h"
#include "support/temp_dir.h"

TEST(FileReplyFuzz, RunsBriefly) {
  testsupport::TempDir work;
  auto r = testsupport::run_fuzz_script("tests/filesend/fuzz/run_file_reply_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}

TEST(ArchiveReplyFuzz, RunsBriefly) {
  testsupport::TempDir work;
  auto r = testsupport::run_fuzz_script("tests/filesend/fuzz/run_archive_reply_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
