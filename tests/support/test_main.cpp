// The main of every test program. The process and whatever it starts keep their temporary
// files in a folder of the process's own: TMPDIR and XDG_RUNTIME_DIR name it, so the proxy's
// state folder (sb_proxy) of a console or worker that a test starts without folders of its
// own, an archive's scratch folder and every TempDir land there. The folder goes with the
// process: removed at the end, or by its clean-up shell when the process dies before.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/temp_dir.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  testsupport::TempDir own;
  ::setenv("TMPDIR", own.str().c_str(), 1);
  ::setenv("XDG_RUNTIME_DIR", own.str().c_str(), 1);
  return RUN_ALL_TESTS();
}
