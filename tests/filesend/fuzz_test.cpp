// The libFuzzer targets of the file receiver's replies to file sends and archives, built with
// clang and run for a few seconds (bench/fuzz_all.sh runs them for longer).
#include <gtest/gtest.h>

#include "support/fuzz.h"

TEST(FileReplyFuzz, RunsBriefly) {
  testsupport::TempDir work;
  testsupport::expect_fuzz_runs_briefly("tests/filesend/fuzz/run_file_reply_fuzz.sh", work);
}

TEST(ArchiveReplyFuzz, RunsBriefly) {
  testsupport::TempDir work;
  testsupport::expect_fuzz_runs_briefly("tests/filesend/fuzz/run_archive_reply_fuzz.sh", work);
}
