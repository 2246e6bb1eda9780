#include <gtest/gtest.h>

#include "net/socket.h"
#include "proxy/eviction_scenario.h"
#include "proxy/netns.h"
#include "proxy/own_machine.h"
#include "support/subprocess.h"
#include "support/ports.h"
#include "support/temp_dir.h"
#include "text/pyjson.h"
#include "text/pytext.h"

using testsupport::Process;
using testsupport::ProcOptions;

TEST(WorkerNet, CurlThroughTheWorkerProcess) {
  PROXY_NET_TEST();
  auto& n = netns::Network::get();
  testsupport::TempDir dir;
  int port = testsupport::held_port();
  ProcOptions o;
  o.close_stdin = false;
  Process w({TAVREL_EXE, "--proxy-worker", "--port", std::to_string(port), "--bind", "127.0.0.1", "--status-file",
             (dir / "worker.json").string(), "--status-interval", "0.2", "--rules-file", (dir / "rules.json").string()},
            o);
  ASSERT_TRUE(w.wait_for_output("B28-READY", 10)) << w.out() << w.err();
  std::string proxy = "http://127.0.0.1:" + std::to_string(port);
  auto curl = [&](const std::string& url) {
    return testsupport::run_process({"/usr/bin/curl", "-s", "--max-time", "10", "-x", proxy, "-w", "\n%{http_code}", url});
  };
  auto ok = curl("http://origin.test:8080/index.html");
  EXPECT_EQ(ok.out, "<html>hello from the origin</html>\n\n200");
  // The teacher's own machine is no destination, by no address, name or port.
  proxytest::expect_no_way_into_the_teachers_machine(n, port);
  // The status file counts the requests.
  std::int64_t reqs = 0;
  for (int i = 0; i < 50 && reqs < 1; ++i) {
    usleep(100000);
    try {
      reqs = text::json_parse(testsupport::read_text(dir / "worker.json")).value("reqs", 0);
    } catch (...) {
    }
  }
  EXPECT_GE(reqs, 1);
  w.close_stdin();
  EXPECT_EQ(w.wait(15), 0);
}

// Idle tunnels at the connection cap make room for new requests, in the worker process too;
// its status file counts the closes and names the latest.
TEST(WorkerNet, AtTheCapTheConnectionsQuietLongestMakeRoom) {
  PROXY_NET_TEST();
  testsupport::TempDir dir;
  int port = testsupport::held_port();
  ProcOptions o;
  o.close_stdin = false;
  Process w({TAVREL_EXE, "--proxy-worker", "--port", std::to_string(port), "--bind", "127.0.0.1", "--max-conn", "5",
             "--status-file", (dir / "worker.json").string(), "--status-interval", "0.1", "--rules-file",
             (dir / "rules.json").string()},
            o);
  ASSERT_TRUE(w.wait_for_output("B28-READY", 10)) << w.out() << w.err();
  auto status = [&] {
    try {
      return text::json_parse(testsupport::read_text(dir / "worker.json"));
    } catch (...) {
      return text::Json::object();
    }
  };
  proxytest::ProxyUnderTest t;
  t.port = port;
  t.quota = [&](const char* key) {
    auto q = status()["quota"];
    return q.is_object() ? q.value(key, std::int64_t{-1}) : -1;
  };
  t.lines_with = [&](const std::string& text) {
    int n = 0;
    for (auto& line : text::split(w.err(), "\n")) n += line.find(text) != std::string::npos;
    return n;
  };
  proxytest::run_eviction_scenario(t, net_);
  auto last = status()["evicted_last"];
  EXPECT_EQ(last.value("ip", std::string()), "127.0.0.12");
  EXPECT_EQ(last.value("cap", 0), 16);
  w.close_stdin();
  EXPECT_EQ(w.wait(15), 0);
}
