// Runs a fuzz target's script (tests/<folder>/fuzz/run_*_fuzz.sh, see tests/support/fuzz.sh)
// for a few seconds, as the test suite does with every target.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace testsupport {

// `script` relative to the source tree; `work` keeps the binary, the corpus and the seeds.
inline void expect_fuzz_runs_briefly(const std::string& script, const TempDir& work, int seconds = 4) {
  ProcOptions o;
  o.timeout_s = 180;
  auto r = run_process({"/bin/bash", std::string(TAVREL_SOURCE_DIR) + "/" + script, std::to_string(seconds), work.str()}, o);
  EXPECT_EQ(r.exit_code, 0) << script << "\n" << r.out << r.err;
  EXPECT_NE((r.out + r.err).find("Done "), std::string::npos) << script << "\n" << r.out << r.err;
}

}  // namespace testsupport
