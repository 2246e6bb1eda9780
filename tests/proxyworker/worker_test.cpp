#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <fstream>
#include <set>
#include <thread>

#include "net/socket.h"
#include "proxy/proxy_constants.h"
#include "proxyworker/worker_main.h"
#include "support/subprocess.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "text/pyjson.h"

using testsupport::Process;
using testsupport::ProcOptions;
using testsupport::run_process;
using testsupport::TempDir;

namespace {
int free_port() { return testsupport::held_port(); }

std::vector<std::string> worker(std::vector<std::string> more) {
  std::vector<std::string> argv{TAVREL_EXE, "--proxy-worker"};
  argv.insert(argv.end(), more.begin(), more.end());
  return argv;
}
}  // namespace

TEST(WorkerOptions, ParsingAndLimits) {
  auto o = proxyworker::parse_worker_options(
      {"--port", "9000", "--bind=127.0.0.1", "--status-int", "0.5", "--allow-ip", "1.2.3.4", "--allow-ip", " 10.0.0.1, 10.0.0.2 "});
  EXPECT_EQ(o.port, 9000);
  EXPECT_EQ(o.bind, "127.0.0.1");
  EXPECT_DOUBLE_EQ(o.status_interval, 0.5);
  EXPECT_EQ(o.allow_ips, (std::vector<std::string>{"1.2.3.4", "10.0.0.1", "10.0.0.2"}));
  auto d = proxyworker::parse_worker_options({});
  EXPECT_EQ(d.port, 808);
  EXPECT_EQ(d.bind, "0.0.0.0");
  EXPECT_DOUBLE_EQ(d.status_interval, 1.0);
  testing::internal::CaptureStderr();
  for (std::vector<std::string> bad : std::vector<std::vector<std::string>>{
           {"--port", "eighty"}, {"--port"}, {"--nope", "1"}, {"stray"}, {"--status-interval", "inf"}, {"--max-conn", "1.5"}}) {
    try {
      proxyworker::parse_worker_options(bad);
      ADD_FAILURE() << "accepted " << bad[0];
    } catch (const proxyworker::ExitRequest& e) {
      EXPECT_EQ(e.code, 2);
    }
  }
  EXPECT_NE(testing::internal::GetCapturedStderr().find("usage:"), std::string::npos);
  for (auto [given, limit] : std::vector<std::pair<int, int>>{{5, 16}, {5000, 800}, {300, 300}}) {
    proxy::set_max_conn(given);
    EXPECT_EQ(proxy::current_max_conn(), limit);
  }
}

TEST(WorkerProcess, ReadyStatusFileAndStopOnClosedInput) {
  TempDir dir;
  int port = free_port();
  auto status = dir / "sb" / "worker.json";  // the folder is made at the first write
  ProcOptions o;
  o.close_stdin = false;
  Process w(worker({"--port", std::to_string(port), "--bind", "127.0.0.1", "--status-file", status.string(),
                    "--status-interval", "0.05", "--rules-file", (dir / "rules.json").string()}),
            o);
  ASSERT_TRUE(w.wait_for_output("\n", 10)) << w.err();
  std::string first = w.out().substr(0, w.out().find('\n'));
  EXPECT_EQ(first, "B28-READY port=" + std::to_string(port) + " pid=" + std::to_string(w.pid()) + " build=2026-10-13-B29");
  // The status file exists by the time the ready line is read.
  auto rec = text::json_parse(testsupport::read_text(status));
  EXPECT_EQ(rec["build"], "2026-10-13-B29");
  EXPECT_EQ(rec["port"], port);
  EXPECT_EQ(rec["pid"], w.pid());
  EXPECT_EQ(rec["mode"], "shared");
  EXPECT_EQ(rec["running"], true);
  EXPECT_TRUE(rec["quota"].is_object());
  EXPECT_TRUE(rec["students"].is_array());
  EXPECT_FALSE(rec.contains("pending"));
  EXPECT_TRUE(net::connect_tcp("127.0.0.1", port, 2).has_value());
  w.close_stdin();
  auto code = w.wait(15);
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(w.out(), first + "\n");  // nothing else on standard output
  EXPECT_NE(w.err().find("[proxy-worker] stdin 关闭 —— 收工"), std::string::npos);
  EXPECT_NE(w.err().find("[proxy-worker] 已退出 (rc=0)"), std::string::npos);
  EXPECT_EQ(text::json_parse(testsupport::read_text(status))["running"], true);  // the final write, still listening
}

// The record is written to the ".tmp" sibling, closed and renamed over the status file, with no
// flush to disk: a reader that reads the file over and over only ever finds a whole record of
// this worker, and the worker flushes neither file (the status is only read while the worker
// runs; a flush every second costs a disk write and a wait every second).
TEST(WorkerProcess, StatusFileIsReplacedWholeAndNeverFlushed) {
  TempDir dir;
  int port = free_port();
  auto status = dir / "worker.json";
  auto flushes = dir / "flushes.log";
  ProcOptions o;
  o.close_stdin = false;
  o.env["LD_PRELOAD"] = TAVREL_RECORD_FLUSHES;
  o.env["TAVREL_FLUSH_LOG"] = flushes.string();
  Process w(worker({"--port", std::to_string(port), "--bind", "127.0.0.1", "--status-file", status.string(),
                    "--status-interval", "0.2", "--rules-file", (dir / "rules.json").string()}),
            o);
  ASSERT_TRUE(w.wait_for_output("B28-READY", 10)) << w.err();
  std::set<double> records;  // the "now" of every record seen: one per write
  int reads = 0;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
       records.size() < 6 && std::chrono::steady_clock::now() < end; ++reads) {
    std::string body = testsupport::read_text(status);
    text::Json rec;
    ASSERT_NO_THROW(rec = text::json_parse(body)) << "read " << reads << " found a partial record: " << body;
    ASSERT_TRUE(rec.is_object());
    EXPECT_EQ(rec["pid"], w.pid());
    EXPECT_EQ(rec["port"], port);
    records.insert(rec["now"].get<double>());
  }
  ASSERT_EQ(records.size(), 6u) << "the worker did not rewrite its status file";
  w.close_stdin();
  ASSERT_EQ(w.wait(15), std::optional<int>(0));
  std::string flushed = std::filesystem::exists(flushes) ? testsupport::read_text(flushes) : "";
  EXPECT_EQ(flushed.find(status.string()), std::string::npos) << flushed;
  EXPECT_FALSE(std::filesystem::exists(status.string() + ".tmp"));
}

TEST(WorkerProcess, InterruptEndsTheWait) {
  ProcOptions o;
  o.close_stdin = false;
  int port = free_port();
  Process w(worker({"--port", std::to_string(port), "--bind", "127.0.0.1"}), o);
  ASSERT_TRUE(w.wait_for_output("B28-READY", 10)) << w.err();
  w.kill(SIGINT);
  ASSERT_EQ(w.wait(15), std::optional<int>(0)) << w.err();
  EXPECT_NE(w.err().find("[proxy-worker] 被 Ctrl-C 打断"), std::string::npos) << w.err();
}

TEST(WorkerProcess, BusyPortBadOptionsAndClosedInput) {
  TempDir dir;
  auto busy = net::listen_tcp("127.0.0.1", 0, 1, false);
  int port = busy->local_port();
  auto r = run_process(worker({"--port", std::to_string(port), "--bind", "127.0.0.1", "--status-file", (dir / "w.json").string()}));
  EXPECT_EQ(r.exit_code, 4);
  EXPECT_EQ(r.out, "B28-FAIL port " + std::to_string(port) + " busy or bind 127.0.0.1 failed\n");
  EXPECT_FALSE(std::filesystem::exists(dir / "w.json"));

  auto bad = run_process(worker({"--port", "x"}));
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.out, "");
  EXPECT_NE(bad.err.find("invalid int value"), std::string::npos);

  // Standard input already at its end: ready, then an orderly stop.
  int p2 = free_port();
  auto quick = run_process(worker({"--port", std::to_string(p2), "--bind", "127.0.0.1"}));
  EXPECT_EQ(quick.exit_code, 0);
  EXPECT_EQ(quick.out.rfind("B28-READY port=" + std::to_string(p2), 0), 0u);
}

TEST(WorkerProcess, IdleExit) {
  ProcOptions o;
  o.close_stdin = false;
  int port = free_port();
  Process w(worker({"--port", std::to_string(port), "--bind", "127.0.0.1", "--idle-exit", "1"}), o);
  auto code = w.wait(20);
  ASSERT_TRUE(code) << "the idle worker did not stop by itself";
  EXPECT_EQ(*code, 0);
  EXPECT_NE(w.err().find("自退"), std::string::npos);
}

TEST(WorkerProcess, AllowIpServesOnlyTheNamedAddresses) {
  TempDir dir;
  int port = free_port();
  auto status = dir / "worker.json";
  ProcOptions o;
  o.close_stdin = false;
  Process w(worker({"--port", std::to_string(port), "--bind", "127.0.0.1", "--allow-ip", "127.0.0.2", "--status-file",
                    status.string(), "--status-interval", "0.2"}),
            o);
  ASSERT_TRUE(w.wait_for_output("B28-READY", 10));
  // From 127.0.0.3 the connection is closed at once; from 127.0.0.2 it is served (a request
  // with an empty Host gets the proxy's 400).
  auto refused = net::connect_tcp("127.0.0.1", port, 2, nullptr, "127.0.0.3");
  ASSERT_TRUE(refused);
  std::string got;
  auto e = refused->recv_some(got, 100, 5);
  EXPECT_EQ(e.status, net::Status::Closed);
  auto served = net::connect_tcp("127.0.0.1", port, 2, nullptr, "127.0.0.2");
  ASSERT_TRUE(served);
  served->send_all("GET / HTTP/1.1\r\nHost: \r\n\r\n", 2);
  std::string reply;
  served->recv_until_close(reply, 65536, 10);
  EXPECT_EQ(reply.rfind("HTTP/1.", 0), 0u) << reply;
  std::int64_t refused_count = 0;
  for (int i = 0; i < 50 && refused_count == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    try {
      refused_count = text::json_parse(testsupport::read_text(status))["quota"].value("refused", 0);
    } catch (...) {
    }
  }
  EXPECT_EQ(refused_count, 1);
}
