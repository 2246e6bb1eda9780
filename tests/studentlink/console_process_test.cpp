// The console as a process, in a network namespace that has only loopback (so the teacher's
// address, and the sign-in server's, is 127.0.0.1): the class comes in through the console's
// own class-database import, then sixty fake students on 127.0.0.2 ... sign in at once.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "peers/fake_student.h"
#include "roster/seat_file.h"
#include "support/app_fixture.h"
#include "support/private_display.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "tk/tk.h"

using testsupport::Process;
using testsupport::ProcOptions;
using testsupport::TempDir;

namespace {

// This thread (and what it starts) in a network namespace of its own with loopback up; the
// old one is entered again at the end.
class LoopbackOnlyNetwork {
 public:
  LoopbackOnlyNetwork() {
    old_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    if (old_ < 0 || ::unshare(CLONE_NEWNET) != 0) return;
    for (const char* ip : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"})
      if (::access(ip, X_OK) == 0) {
        ok_ = testsupport::run_process({ip, "link", "set", "lo", "up"}).exit_code == 0;
        break;
      }
  }
  ~LoopbackOnlyNetwork() {
    if (old_ >= 0) {
      ::setns(old_, CLONE_NEWNET);
      ::close(old_);
    }
  }
  bool ok() const { return ok_; }

 private:
  int old_ = -1;
  bool ok_ = false;
};

// A widget of the console found by its text (a fixed script of this test, run there by send).
const char* kFindWidget =
    "proc e2e_find {w t} {"
    "  if {![catch {$w cget -text} x] && $x eq $t} {return $w};"
    "  foreach c [winfo children $w] { set r [e2e_find $c $t]; if {$r ne {}} {return $r} };"
    "  return {} }\n"
    "proc e2e_find_class {w c} {"
    "  if {[winfo class $w] eq $c} {return $w};"
    "  foreach k [winfo children $w] { set r [e2e_find_class $k $c]; if {$r ne {}} {return $r} };"
    "  return {} }";

}  // namespace

TEST(ConsoleProcessLink, ClassImportThenSixtyStudentsSignInAtOnce) {
  testsupport::PrivateDisplay display(true);
  LoopbackOnlyNetwork net;
  if (!net.ok()) GTEST_SKIP() << "no network namespace of our own here (needs root)";
  TempDir dir;
  const auto db = dir / "_internal" / "stu_info";
  std::filesystem::create_directories(db);
  std::string csv = "\xEF\xBB\xBF班级,姓名,座位号,学生机IP\n";
  for (int i = 1; i <= 60; ++i)
    csv += "一班,学生" + std::to_string(i) + "," + std::to_string(i) + "," + peers::loopback(i + 1) + "\n";
  testsupport::write_text(db / "一班.csv", csv);

  ProcOptions o = testsupport::console_process_options(dir.str(), "link-e2e-" + std::to_string(::getpid()), display.name());
  Process console({testsupport::console_program(dir / "program")}, o);
  ASSERT_TRUE(console.wait_for_output("TCP服务器启动,监听 127.0.0.1:8888", 20)) << console.out() << console.err();

  // Drive the console's own windows from a Tk client on the same display.
  testsupport::ScopedEnv disp("DISPLAY", display.name().c_str());
  tk::Interp tcl(true, "tavrel-e2e");
  std::string app;
  for (auto& name : tcl.call_list({"winfo", "interps"}))
    if (name.rfind("tavrel", 0) == 0 && name.rfind("tavrel-e2e", 0) != 0) app = name;
  ASSERT_FALSE(app.empty());
  auto send = [&](const std::string& script) { return tcl("send", app, script); };
  send(kFindWidget);
  tcl("send", "-async", app, "[e2e_find . 上传学生座位信息] invoke");
  for (int i = 0; i < 100 && send("winfo exists .upload_window") != "1"; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(send("winfo exists .upload_window"), "1");
  // The class in the class database list, then "导入数据" (its success box stays open: the
  // sign-ins below are handled inside that dialog's loop).
  std::string items;
  for (int i = 0; i < 100 && items.empty(); ++i) {
    items = send("set e2e_t [e2e_find_class [e2e_find .upload_window 班级库管理] Treeview]; if {$e2e_t ne {}} {$e2e_t children {}}");
    if (items.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_FALSE(items.empty());
  send("$e2e_t selection set [lindex [$e2e_t children {}] 0]");
  // The selection's own event is handled first, as it would be between two clicks.
  send("update");
  tcl("send", "-async", app, "[e2e_find .upload_window 导入数据] invoke");
  peers::FakeClass klass(60, 2, false);
  std::string lookup;
  for (int i = 0; i < 100 && lookup != "一班|学生1|1|127.0.0.2"; ++i) {
    lookup = klass[0].lookup(8888);
    if (lookup != "一班|学生1|1|127.0.0.2") std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(lookup, "一班|学生1|1|127.0.0.2");

  // Malformed requests get their replies, and the console goes on.
  EXPECT_EQ(klass[1].ask("", 8888), "未找到匹配信息");
  EXPECT_EQ(klass[1].ask("\xc3\x28", 8888).rfind("处理请求出错: ", 0), 0u);
  EXPECT_EQ(klass[1].ask("正常签到|学生2|x", 8888), "请求格式错误");
  EXPECT_EQ(klass[1].ask("换座签到|学生2", 8888), "请求格式错误");
  EXPECT_EQ(klass[1].ask(std::string(2048, '#'), 8888), "未找到匹配信息");
  EXPECT_EQ(klass[1].ask("127.0.0.2", 8888), "未找到匹配信息");  // someone else's address

  // Sixty at once, while three machines hold connections that send nothing.
  std::vector<net::Socket> stalled;
  for (int i = 0; i < 3; ++i) stalled.push_back(klass[i].connect_silently(8888));
  std::vector<std::string> replies(60);
  {
    std::barrier sync(60);
    std::vector<std::thread> threads;
    for (int i = 0; i < 60; ++i)
      threads.emplace_back([&, i] {
        sync.arrive_and_wait();
        replies[i] = klass[i].sign_in("学生" + std::to_string(i + 1), 8888);
      });
    for (auto& t : threads) t.join();
  }
  for (int i = 0; i < 60; ++i) EXPECT_EQ(replies[i], "学生" + std::to_string(i + 1) + "正常签到成功");
  // The stalled machines have not been answered yet: nobody waited behind them.
  for (auto& s : stalled) {
    std::string got;
    EXPECT_EQ(s.recv_some(got, 100, 0).status, net::Status::Timeout);
  }
  EXPECT_EQ(klass[2].report("STATUS:CONNECTED", 5000), "ACK");

  // The class file in the class database holds all sixty sign-ins.
  auto [table, err] = roster::_read_seat_file_to_df((db / "一班.csv").string());
  ASSERT_TRUE(table) << err.value_or("");
  auto rows = roster::table_to_student_info(*table);
  ASSERT_EQ(rows.size(), 60u);
  for (int i = 0; i < 60; ++i) {
    EXPECT_EQ(rows[i]->get("正常签到"), "学生" + std::to_string(i + 1));
    EXPECT_EQ(rows[i]->get("未签到"), "");
    EXPECT_EQ(rows[i]->get("签到时间").size(), 19u);
  }
  EXPECT_TRUE(console.running());
}
