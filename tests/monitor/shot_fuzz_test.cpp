// The libFuzzer target of the screenshot frame reader and its decoding, built with clang and
// run for a few seconds from seeds that hold real JPEG frames (bench/fuzz_all.sh runs every
// target for longer).
#include <gtest/gtest.h>

#include "peers/fake_student.h"
#include "support/fuzz.h"

TEST(ShotFuzz, RunsBriefly) {
  testsupport::TempDir work;
  std::filesystem::create_directories(work / "seeds");
  const std::string jpeg = peers::test_jpeg(24, 16);
  testsupport::write_text(work / "seeds" / "jpeg", "\x83" + peers::shot_frame(jpeg) + peers::shot_frame(jpeg));
  testsupport::write_text(work / "seeds" / "cut", "\x07" + peers::shot_frame(jpeg).substr(0, 40));
  testsupport::expect_fuzz_runs_briefly("tests/monitor/fuzz/run_shot_fuzz.sh", work);
}
