// The console closed by a signal while a student machine uploads: the submission it ends takes
// its partial temporary with it. The console runs as its own process on the real status port,
// so the test runs again inside a network namespace of its own, where that port is free and
// the student machine is 127.0.0.2 on the namespace's own loopback.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "homework/upload_fixture.h"
#include "peers/classroom_net.h"
#include "support/app_fixture.h"
#include "support/private_display.h"
#include "support/subprocess.h"

namespace fs = std::filesystem;
using homeworktest::file_header;
using homeworktest::Submitter;

namespace {

constexpr int kStatusPort = 5000;  // the console's own

// Bytes in the storage folder and below it (a partial temporary shows as its size so far).
std::uintmax_t bytes_below(const fs::path& dir) {
  std::uintmax_t n = 0;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file(ec)) n += it->file_size(ec);
  return n;
}

std::vector<std::string> names_below(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    out.push_back(fs::relative(it->path(), dir).string());
  return out;
}

// Waits until `done` holds, looking again every 20 ms, for at most `timeout_s`.
template <class Done>
bool wait_for(Done done, double timeout_s) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_s);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

}  // namespace

TEST(ConsoleClose, ASignalDuringAnUploadTakesItsPartialTemporaryWithIt) {
  if (!peers::in_classroom_namespace()) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for a private network namespace";
    testsupport::PrivateDisplay display;
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string out;
    const int rc = peers::run_in_classroom_namespace(
        {fs::read_symlink("/proc/self/exe").string(),
         "--gtest_filter=" + std::string(info->test_suite_name()) + "." + info->name(), "--gtest_color=no"},
        &out, 240, {{"DISPLAY", display.name()}});
    EXPECT_TRUE(rc == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
        << "inside the namespace (exit " << rc << "):\n"
        << out;
    return;
  }
  ASSERT_EQ(std::system("/usr/sbin/ip link set lo up"), 0);
  const char* display = std::getenv("DISPLAY");
  ASSERT_TRUE(display);
  for (const auto& [sig, sig_name] : {std::pair{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}}) {
    SCOPED_TRACE(sig_name);
    testsupport::TempDir dir;
    const fs::path program = dir / "program";
    const std::string exe = testsupport::console_program(program);
    const fs::path storage = dir / "作业";
    testsupport::write_text(program / "config" / "homework_submit.ini",
                            "[HomeworkSubmitSettings]\nstorage_path = " + storage.string() + "\n");
    testsupport::ProcOptions o = testsupport::console_process_options(
        dir.str(), "close-" + std::to_string(::getpid()) + "-" + std::to_string(sig), display);
    o.timeout_s = 60;
    // Started with the three signals at their defaults, whatever this process ignores.
    testsupport::Process console({"/usr/bin/env", "--default-signal=INT,HUP,TERM", exe}, o);
    ASSERT_TRUE(wait_for(
        [&] {
          auto probe = net::connect_tcp("127.0.0.1", kStatusPort, 1, nullptr, "127.0.0.3");
          return probe.has_value();
        },
        60))
        << console.out() << console.err();

    Submitter student("127.0.0.2", kStatusPort);
    student.send("SUBMIT_HOMEWORK");
    ASSERT_EQ(student.places(), std::vector<int>{0});
    const std::size_t size = 5 << 20, sent = 3 << 20;
    student.send(file_header("报告.docx", size));
    ASSERT_EQ(student.expect("READY"), "READY");
    student.send(std::string(sent, 'h'));
    // The teacher has written what came: 3 of the 5 MB stand in a temporary.
    ASSERT_TRUE(wait_for([&] { return bytes_below(storage) == sent; }, 60)) << bytes_below(storage);

    console.kill(sig);
    const auto code = console.wait(60);
    ASSERT_TRUE(code) << "the console did not end";
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(names_below(storage), std::vector<std::string>{}) << console.out();
  }
}
