// Idle peers: the real application (on the display in $DISPLAY) with its sign-in server and
// status server on 127.0.0.1. Each round, another machine (127.0.0.2) looks itself up, signs in
// and reports its status once with no other connection open (the peer figures), and once
// while 200 idle connections from 100 other machines (two each, from 127.0.<round>.2 ...
// 127.0.<round>.101) are held on each server. Reported: each answer's time (connect to the end
// of the reply), the ratio of the medians against the peer figures, and how many idle
// connections the console still held when the three answers had come.
//   bench_idle_peers [ROUNDS]
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <future>
#include <vector>

#include "peers/fake_student.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

using Clock = std::chrono::steady_clock;

namespace {

constexpr int kIdlePerServer = 200;
constexpr int kIdleMachines = 100;
const std::string kOther = "127.0.0.2";
const std::string kName = "学生1";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void reset_roster(roster::Roster& r) {
  roster::StudentInfo rows;
  rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
      {"班级", "一班"}, {"姓名", kName}, {"座位号", "1"}, {"学生机IP", kOther}, {"正常签到", ""}, {"换座签到", ""},
      {"换座原因", ""}, {"签到时间", ""}, {"未签到", kName}}));
  {
    std::lock_guard<std::mutex> lk(r.mutex);
    r.student_info = rows;
  }
  r.save_updated_info();
}

std::vector<net::Socket> open_idle(int signin_port, int status_port, int round) {
  std::vector<net::Socket> conns;
  for (int port : {signin_port, status_port})
    for (int i = 0; i < kIdlePerServer; ++i) {
      const std::string ip = "127.0." + std::to_string(round + 1) + "." + std::to_string(2 + i * kIdleMachines / kIdlePerServer);
      if (auto s = net::connect_tcp("127.0.0.1", port, 30, nullptr, ip)) conns.push_back(std::move(*s));
    }
  return conns;
}

int still_held(std::vector<net::Socket>& conns) {
  int held = 0;
  for (auto& c : conns) {
    pollfd p{c.fd(), POLLIN, 0};
    if (::poll(&p, 1, 0) == 0) ++held;
  }
  return held;
}

struct Times {
  std::vector<double> lookup, sign_in, report;
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::clamp(std::atoi(argv[1]), 1, 200) : 20;
  testsupport::BenchApp bench;
  auto& tcl = bench.tcl();
  auto& app = bench.app();
  const auto& dir = bench.dir();
  app.studentlink->start_status_receiver();
  app.studentlink->start_tcp_server();
  const int signin_port = app.studentlink->sign_in_server_port();
  const int status_port = app.studentlink->status_server_port();
  auto& r = *app.roster;
  r.csv_headers = roster::roster_columns();
  r.file_path = (dir / "work" / "roster.csv").string();
  peers::FakeStudent other(kOther);
  const std::string lookup_reply = "一班|" + kName + "|1|" + kOther;

  int wrong = 0, opened_short = 0, held_min = kIdlePerServer * 2;
  // One answer, timed, while this thread runs the UI thread's events (a sign-in is applied there).
  auto timed = [&](const std::function<std::string()>& ask, const std::string& expected) {
    const auto t0 = Clock::now();
    auto reply = std::async(std::launch::async, ask);
    tcl.run_until([&] { return reply.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 60000);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    if (reply.get() != expected) ++wrong;
    return ms;
  };
  auto measure = [&](Times& t) {
    reset_roster(r);
    t.lookup.push_back(timed([&] { return other.lookup(signin_port); }, lookup_reply));
    t.sign_in.push_back(timed([&] { return other.sign_in(kName, signin_port); }, kName + "正常签到成功"));
    t.report.push_back(timed([&] { return other.report("STATUS:CONNECTED", status_port); }, "ACK"));
  };
  Times peer, idle;
  for (int round = 0; round < rounds; ++round) {
    measure(peer);
    auto conns = open_idle(signin_port, status_port, round);
    if (static_cast<int>(conns.size()) < 2 * kIdlePerServer) ++opened_short;
    measure(idle);
    held_min = std::min(held_min, still_held(conns));
    conns.clear();
    // The servers see the idle peers go before the next peer figures are taken.
    tcl.run_until([] { return false; }, 300);
  }
  std::printf("rounds=%d idle_per_server=%d idle_machines=%d wrong_replies=%d rounds_short_of_idle=%d "
              "idle_still_held_min=%d/%d\n",
              rounds, kIdlePerServer, kIdleMachines, wrong, opened_short, held_min, 2 * kIdlePerServer);
  auto row = [](const char* name, const std::vector<double>& with, const std::vector<double>& without) {
    std::printf("%-8s idle: median=%.2f max=%.2f ms | peer (no idle): median=%.2f max=%.2f ms | ratio=%.2f\n", name,
                percentile(with, 0.5), percentile(with, 1.0), percentile(without, 0.5), percentile(without, 1.0),
                percentile(with, 0.5) / std::max(1e-3, percentile(without, 0.5)));
  };
  row("lookup", idle.lookup, peer.lookup);
  row("sign-in", idle.sign_in, peer.sign_in);
  row("status", idle.report, peer.report);
  const double worst = std::max({percentile(idle.lookup, 1.0), percentile(idle.sign_in, 1.0), percentile(idle.report, 1.0)});
  std::printf("target: every answer with idle peers within 100 ms: %s (worst %.2f ms)\n", worst <= 100 ? "met" : "missed",
              worst);
  return wrong ? 1 : 0;
}
