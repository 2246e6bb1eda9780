// Sign-in burst: the real application (on the display in $DISPLAY) with its sign-in server on
// 127.0.0.1, and 60 fake students on 127.0.0.2 ... 127.0.0.61 that sign in at the same moment.
// Each round starts from an unsigned roster. Reported: the time of the whole burst (release
// of the 60 threads to the last reply) and each reply's time, the roster write-back included.
//   bench_signin_burst [ROUNDS]
#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "peers/fake_student.h"
#include "platform/program.h"
#include "roster/roster.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "tk/dialogs.h"
#include "tk/tk.h"

using Clock = std::chrono::steady_clock;

namespace {

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  std::size_t i = static_cast<std::size_t>(p * (v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

void reset_roster(roster::Roster& r, int n) {
  roster::StudentInfo rows;
  for (int i = 1; i <= n; ++i) {
    const std::string name = "学生" + std::to_string(i);
    rows.push_back(std::make_shared<roster::StudentInfoRecord>(std::vector<std::pair<std::string, std::string>>{
        {"班级", "一班"}, {"姓名", name}, {"座位号", std::to_string(i)}, {"学生机IP", peers::loopback(i + 1)},
        {"正常签到", ""}, {"换座签到", ""}, {"换座原因", ""}, {"签到时间", ""}, {"未签到", name}}));
  }
  {
    std::lock_guard<std::mutex> lk(r.mutex);
    r.student_info = rows;
  }
  r.save_updated_info();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const int n = 60;
  testsupport::BenchApp bench;
  auto& tcl = bench.tcl();
  auto& app = bench.app();
  const auto& dir = bench.dir();
  app.studentlink->start_tcp_server();
  const int port = app.studentlink->sign_in_server_port();
  auto& r = *app.roster;
  r.csv_headers = roster::roster_columns();
  r.file_path = (dir / "work" / "roster.csv").string();
  std::vector<std::unique_ptr<peers::FakeStudent>> students;
  for (int i = 1; i <= n; ++i) students.push_back(std::make_unique<peers::FakeStudent>(peers::loopback(i + 1)));

  std::vector<double> bursts, replies;
  int wrong = 0;
  for (int round = 0; round < rounds; ++round) {
    reset_roster(r, n);
    std::barrier sync(n + 1);
    std::atomic<int> done{0};
    std::vector<double> times(n);
    std::vector<std::thread> threads;
    Clock::time_point start;
    for (int i = 0; i < n; ++i)
      threads.emplace_back([&, i] {
        sync.arrive_and_wait();
        auto t0 = Clock::now();
        std::string reply = students[i]->sign_in("学生" + std::to_string(i + 1), port);
        times[i] = ms(Clock::now() - t0);
        if (reply != "学生" + std::to_string(i + 1) + "正常签到成功") ++wrong;
        ++done;
      });
    start = Clock::now();
    sync.arrive_and_wait();
    tcl.run_until([&] { return done == n; }, 60000);
    const double burst = ms(Clock::now() - start);
    for (auto& t : threads) t.join();
    bursts.push_back(burst);
    replies.insert(replies.end(), times.begin(), times.end());
  }
  std::printf("rounds=%d students=%d wrong_replies=%d\n", rounds, n, wrong);
  std::printf("burst_ms median=%.2f max=%.2f\n", percentile(bursts, 0.5), percentile(bursts, 1.0));
  std::printf("reply_ms median=%.2f p99=%.2f max=%.2f\n", percentile(replies, 0.5), percentile(replies, 0.99),
              percentile(replies, 1.0));
  return wrong ? 1 : 0;
}
