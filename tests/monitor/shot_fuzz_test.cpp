// The libFuzzer target of the screenshot frame reader and its decoding, built with clang and
// run for a few seconds from seeds that hold real JPEG frames (tests/monitor/fuzz/run_shot_fuzz.sh
// runs it for as long as asked).
#include <gtest/gtest.h>

#include "peers/fake_student.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

TEST(ShotFuzz, RunsBriefly) {
  testsupport::TempDir work;
  std::filesystem::create_directories(work / "seeds");
  const std::string jpeg = peers::test_jpeg(24, 16);
  testsupport::write_text(work / "seeds" / "jpeg", "\x83" + peers::shot_frame(jpeg) + peers::shot_frame(jpeg));
  testsupport::write_text(work / "seeds" / "cut", "\x07" + peers::shot_frame(jpeg).substr(0, 40));
  auto r = testsupport::run_fuzz_script("tests/monitor/fuzz/run_shot_fuzz.sh", work.str());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << r.out << r.err;
}
