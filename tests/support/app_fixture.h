#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "shell/app.h"
#include "support/temp_dir.h"
#include "support/tk_fixture.h"

namespace testsupport {

// The real application on the test display, in a folder of its own: working folder,
// program folder (with the program's ico/ and img/) and temp folder all under one TempDir.
// No server is started, the clock does not ask the network, the process exit is recorded
// instead of ending the test.
class AppTest : public TkTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  shell::AppOptions test_options();
  void make_app(const std::function<void(shell::AppOptions&)>& tweak = nullptr);
  shell::ComputerLabLayout& a() { return *app; }

  TempDir dir;
  std::unique_ptr<shell::ComputerLabLayout> app;
  std::vector<int> exit_codes;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Copies the program's ico/ and img/ into `program_dir`.
void copy_program_assets(const std::filesystem::path& program_dir);

}  // namespace testsupport
