#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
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
  // One roster row at the end of the student list: 班级 (when given), 姓名, 座位号, 学生机IP.
  void add_student(const std::string& ip, const std::string& seat, const std::string& name,
                   const std::optional<std::string>& klass = "一班");

  TempDir dir;
  std::unique_ptr<shell::ComputerLabLayout> app;
  std::vector<int> exit_codes;

 private:
  std::vector<std::unique_ptr<ScopedEnv>> env_;
};

// Copies the program's ico/ and img/ into `program_dir`.
void copy_program_assets(const std::filesystem::path& program_dir);

// The options of an application whose working, program and temp folders are under `dir`: no
// server started, no full screen, no tray, no network clock.
shell::AppOptions app_options_in(const std::filesystem::path& dir);
// Makes those folders, the program folder with the program's assets.
void make_app_folders(const std::filesystem::path& dir);

// The real application for a benchmark program, on the display in $DISPLAY: in folders of its
// own, every dialog answered "ok", the route probes on loopback, the teacher's address
// 127.0.0.1, no server started.
class BenchApp {
 public:
  BenchApp();
  ~BenchApp();
  tk::Interp& tcl() { return tcl_; }
  shell::ComputerLabLayout& app() { return *app_; }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  ScopedEnv probes_{"SB_ROUTE_PROBE_ADDRESSES", "127.0.0.1"};
  tk::Interp tcl_;
  std::unique_ptr<shell::ComputerLabLayout> app_;
};

// The built executable laid out in `program_dir` (hard-linked, copied across file systems),
// with ico/, img/ and an empty config/ beside it: a console started from the returned path has
// that folder as its program folder and writes its settings there, not into the build tree.
std::string console_program(const std::filesystem::path& program_dir);

}  // namespace testsupport
