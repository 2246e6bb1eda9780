#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <utime.h>

#include <algorithm>
#include <thread>

#include "net/socket.h"
#include "proxyworker/supervisor.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "text/pyjson.h"

using proxyworker::ProxyWorkerSupervisor;
using proxyworker::SupervisorOptions;
using testsupport::TempDir;

namespace {
int free_port() { return testsupport::held_port(); }

// A stand-in worker: a shell script that behaves as told.
std::string script(const TempDir& dir, const std::string& name, const std::string& body) {
  auto p = dir / name;
  testsupport::write_text(p, "#!/bin/sh\n" + body + "\n");
  ::chmod(p.c_str(), 0755);
  return p.string();
}

bool process_gone(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }
}  // namespace

TEST(Supervisor, StartsReusesReadsAndStopsTheRealWorker) {
  int port = free_port();
  testsupport::ScopedEnv e("SB_PROXY_SHARED_PORT", std::to_string(port).c_str());
  TempDir dir;
  std::vector<std::string> log;
  std::mutex log_mu;
  SupervisorOptions o;
  o.temp_root = dir.path();
  o.worker_exe = TAVREL_EXE;
  ProxyWorkerSupervisor sup([&](const std::string& l) { std::lock_guard<std::mutex> lk(log_mu); log.push_back(l); }, o);
  EXPECT_EQ(sup.shared_status()["alive"], false);
  sup.set_enabled(true);
  sup.start_reaper();
  auto got = sup.start(true);
  ASSERT_EQ(got, port) << sup._last_error;
  EXPECT_EQ(sup._ready_line.rfind("B28-READY port=" + std::to_string(port), 0), 0u);
  EXPECT_TRUE(sup._worker_host_is_self);
  EXPECT_EQ(sup.start(true), port);  // the running worker is reused
  EXPECT_TRUE(net::connect_tcp("127.0.0.1", port, 2).has_value());
  // The reader fills the snapshot within a few seconds.
  text::Json st;
  for (int i = 0; i < 60; ++i) {
    st = sup.shared_status();
    if (st["data"].contains("build")) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(st["enabled"], true);
  EXPECT_EQ(st["alive"], true);
  EXPECT_EQ(st["port"], port);
  EXPECT_EQ(st["data"]["_alive"], true);
  EXPECT_EQ(st["mode"], "shared");
  auto rows = sup.snapshot_map();
  ASSERT_TRUE(rows.contains("__shared__"));  // no student yet
  EXPECT_EQ(rows["__shared__"]["_shared"], true);
  pid_t pid = static_cast<pid_t>(st["pid"].get<int>());
  EXPECT_EQ(sup.stop_all(), 1);
  EXPECT_TRUE(process_gone(pid));  // ended and reaped: no zombie left behind
  EXPECT_EQ(sup.stop_all(), 0);
  EXPECT_TRUE(sup.snapshot_map().empty());
  sup.stop_reaper();
  int ready_lines = 0;
  for (auto& l : log) ready_lines += l.rfind("B29: 共享代理子进程已就绪 —— 监听 0.0.0.0:" + std::to_string(port), 0) == 0;
  EXPECT_EQ(ready_lines, 1);
}

TEST(Supervisor, HandshakeOutcomes) {
  testsupport::ScopedEnv e("SB_PROXY_SHARED_PORT", "4321");
  TempDir dir;
  struct Case {
    const char* body;
    bool started;
    std::string error, ready;
  } cases[] = {
      {"echo 'B28-FAIL port 4321 busy or bind 0.0.0.0 failed  '; sleep 30", false, "B28-FAIL port 4321 busy or bind 0.0.0.0 failed", ""},
      {"exit 3", false, "进程已退出", ""},
      {"echo hello; cat >/dev/null", true, "", "hello"},
      {"cat >/dev/null", true, "", ""},  // silent past the wait, still running
  };
  int n = 0;
  for (auto& c : cases) {
    SupervisorOptions o;
    o.temp_root = dir.path();
    o.worker_exe = script(dir, "w" + std::to_string(n++), c.body);
    o.handshake_wait = 1.0;
    ProxyWorkerSupervisor sup(nullptr, o);
    auto port = sup.start(true);
    EXPECT_EQ(port.has_value(), c.started) << c.body;
    EXPECT_EQ(sup._last_error, c.error) << c.body;
    if (c.started) {
      EXPECT_EQ(sup._ready_line, c.ready) << c.body;
      EXPECT_EQ(sup.stop_all(), 1);  // the stand-in ends when its input closes
    }
  }
  // Every child was waited for: none is left, dead or alive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Supervisor, NoHostPortMapAndStaleFiles) {
  TempDir dir;
  SupervisorOptions o;
  o.temp_root = dir.path();
  o.worker_exe = (dir / "missing").string();
  std::vector<std::string> log;
  ProxyWorkerSupervisor sup([&](const std::string& l) { log.push_back(l); }, o);
  EXPECT_FALSE(sup.start(true));
  EXPECT_FALSE(sup._last_error.empty());
  auto pm = sup.port_map({"10.0.0.5", "", "10.0.0.5", "10.0.0.6"});
  ASSERT_EQ(pm.size(), 2u);
  EXPECT_EQ(pm[0].first, "10.0.0.5");
  EXPECT_EQ(pm[0].second, ProxyWorkerSupervisor::SHARED_PORT());

  auto folder = sup.state_folder();
  auto age = [&](const char* name, double days) {
    testsupport::write_text(folder / name, "{}");
    utimbuf t{};
    t.actime = t.modtime = ::time(nullptr) - static_cast<time_t>(days * 86400);
    ::utime((folder / name).c_str(), &t);
  };
  age("worker.json", 4);
  age("worker.json.tmp", 5);
  age("rules.json", 30);
  age("fresh.json", 0.04);
  age("notes.txt", 10);
  sup._cleanup_stale_status_files();
  EXPECT_FALSE(std::filesystem::exists(folder / "worker.json"));
  EXPECT_FALSE(std::filesystem::exists(folder / "worker.json.tmp"));
  EXPECT_TRUE(std::filesystem::exists(folder / "rules.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "fresh.json"));
  EXPECT_TRUE(std::filesystem::exists(folder / "notes.txt"));
  EXPECT_NE(std::find_if(log.begin(), log.end(), [](auto& l) { return l.rfind("B29: 清理了 2 个过期状态文件", 0) == 0; }), log.end());
}

// The worker's closes to make room reach the console from its status file: one line when the
// count rises, at most one every 20 seconds.
TEST(Supervisor, EvictionLineFromTheStatusFile) {
  testsupport::ScopedEnv e("SB_PROXY_SHARED_PORT", "4321");
  TempDir dir;
  SupervisorOptions o;
  o.temp_root = dir.path();
  // Writes the status file named on its command line, then waits for its input to end.
  o.worker_exe = script(dir, "w",
                        "while [ $# -gt 0 ]; do [ \"$1\" = --status-file ] && f=$2; shift; done\n"
                        "printf '{\"quota\": {\"evicted\": 0}}' > \"$f\"\necho B28-READY port=4321\ncat >/dev/null");
  std::vector<std::string> log;
  ProxyWorkerSupervisor sup([&](const std::string& l) { log.push_back(l); }, o);
  ASSERT_TRUE(sup.start(true)) << sup._last_error;
  auto status = sup.state_folder() / "worker.json";
  auto lines = [&] {
    return std::count_if(log.begin(), log.end(), [](auto& l) { return l.find("连接已满") != std::string::npos; });
  };
  sup._refresh_snapshot();
  EXPECT_EQ(lines(), 0);
  testsupport::write_text(status, R"({"quota": {"evicted": 2}, "evicted_last": {"active": 16, "cap": 16, "ip": "10.0.0.7"}})");
  sup._refresh_snapshot();
  ASSERT_EQ(lines(), 1);
  EXPECT_EQ(log.back(), "[代理服务] 连接已满（16/16），关闭空闲最久的连接 10.0.0.7");
  sup._refresh_snapshot();  // no new close
  testsupport::write_text(status, R"({"quota": {"evicted": 5}, "evicted_last": {"active": 16, "cap": 16, "ip": "10.0.0.8"}})");
  sup._refresh_snapshot();  // a new one, within 20 s of the line
  EXPECT_EQ(lines(), 1);
  EXPECT_EQ(sup.stop_all(), 1);
}
