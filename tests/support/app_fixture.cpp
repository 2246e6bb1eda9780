/*
 * Lays out temporary program, work and temp folders and builds the application in them, for tests
 * and for benchmark programs. The options only name the folders and make_app_folders creates them,
 * so both must be given the same directory. In AppTest, SetUp comes first, then make_app, then
 * add_student, which works on the application that make_app built.
 */
#include "support/app_fixture.h"

#include "platform/program.h"
#include "roster/roster.h"
#include "support/ports.h"

#include <cstdlib>
#include <string>

namespace testsupport {

void copy_program_assets(const std::filesystem::path& program_dir) {
  std::filesystem::path src = std::filesystem::path(TAVREL_EXE).parent_path();
  std::filesystem::create_directories(program_dir);
  for (const char* sub : {"ico", "img"}) {
    std::error_code ec;
    // Given ec, a failed copy does not throw, so a missing ico or img does not stop the set-up.
    // Overwriting lets the same folder be laid out twice.
    std::filesystem::copy(src / sub, program_dir / sub,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::overwrite_existing, ec);
  }
  std::filesystem::create_directories(program_dir / "config");
}

shell::AppOptions app_options_in(const std::filesystem::path& dir) {
  shell::AppOptions o;
  o.work_dir = dir / "work";
  o.program_dir = dir / "program";
  o.state_dir = dir / "tmp";
  o.main_server_port = 0;
  o.status_port = 0;
  o.start_servers = false;
  o.fullscreen = false;
  o.tray = false;
  o.network_time = false;
  return o;
}

void make_app_folders(const std::filesystem::path& dir) {
  copy_program_assets(dir / "program");
  std::filesystem::create_directories(dir / "work");
  std::filesystem::create_directories(dir / "tmp");
}

BenchApp::BenchApp() : tcl_(true, "bench") {
  // Installed before the application is built, so that a dialog raised by its constructor would be
  // answered too.
  tk::set_dialog_responder([](const tk::DialogRequest&) -> tk::DialogAnswer { return std::string("ok"); });
  make_app_folders(dir_.path());
  app_ = std::make_unique<shell::ComputerLabLayout>(tcl_, app_options_in(dir_.path()));
  app_->server_ip = "127.0.0.1";
}

// Members go in reverse order of declaration: the application first, then the interpreter it was
// built on, the probe setting, and the folder last.
BenchApp::~BenchApp() = default;


std::string console_program(const std::filesystem::path& program_dir) {
  copy_program_assets(program_dir);
  const auto exe = program_dir / std::filesystem::path(TAVREL_EXE).filename();
  std::error_code ec;
  std::filesystem::create_hard_link(TAVREL_EXE, exe, ec);
  if (ec) std::filesystem::copy_file(TAVREL_EXE, exe, std::filesystem::copy_options::overwrite_existing);
  return exe.string();
}

void AppTest::SetUp() {
  TkTest::SetUp();
  // Nothing in a test goes to a public host: the clock's sources and the route probes are
  // loopback addresses where nobody answers.
  env_.push_back(std::make_unique<ScopedEnv>("SB_TIME_SERVERS", "http://127.0.0.1:9/"));
  env_.push_back(std::make_unique<ScopedEnv>("SB_ROUTE_PROBE_ADDRESSES", "127.0.0.1"));
  // The class proxy's shared port: a free one of this process's for good, never the machine's
  // 808, where tests running side by side would meet (the proxy reads it once per process).
  if (!std::getenv("SB_PROXY_SHARED_PORT")) ::setenv("SB_PROXY_SHARED_PORT", std::to_string(held_port()).c_str(), 1);
  make_app_folders(dir.path());
  platform::set_exit_hook([this](int code) { exit_codes.push_back(code); });
}

void AppTest::TearDown() {
  // The hook captured this fixture's address, so it must not outlive the fixture.
  platform::set_exit_hook(nullptr);
  // The application was built on the interpreter from tcl(), so it goes before the base class
  // tears down.
  app.reset();
  env_.clear();
  TkTest::TearDown();
}

shell::AppOptions AppTest::test_options() {
  shell::AppOptions o = app_options_in(dir.path());
  o.proxy_worker_exe = TAVREL_EXE;
  return o;
}

// The tweak sees the finished test options and may change them before the application is built. On
// a second call the new application is constructed before the old one is destroyed.
void AppTest::make_app(const std::function<void(shell::AppOptions&)>& tweak) {
  shell::AppOptions o = test_options();
  if (tweak) tweak(o);
  app = std::make_unique<shell::ComputerLabLayout>(tcl(), o);
  tcl().update();
}

void AppTest::add_student(const std::string& ip, const std::string& seat, const std::string& name,
                          const std::optional<std::string>& klass) {
  auto row = std::make_shared<roster::StudentInfoRecord>();
  if (klass) row->set("班级", *klass);
  row->set("姓名", name);
  row->set("座位号", seat);
  row->set("学生机IP", ip);
  // The row is already filled here, so whoever holds the mutex next finds it complete.
  std::lock_guard<std::mutex> lk(a().roster->mutex);
  a().roster->student_info.push_back(row);
}

}  // namespace testsupport
