// A slow homework holder in front of an honest student, on the real application's status
// server (on the display in $DISPLAY) with the homework service as the console runs it (default
// settings but the storage folder: the size limit off). Each round, a fake student on
// 127.0.0.2 takes its turn, declares a single file of 10^12 bytes and sends 400 B/s (40 bytes
// every 0.1 s, above the pace of 16 KiB a minute); once its "READY" has come, an honest student
// on 127.0.0.3 asks to submit. Reported per round: how long the honest student waited for "GO"
// (from its request word; given up after GIVE_UP_S), what the holder was told and how long
// after its own "GO", and the honest student's 1 MiB upload.
//   bench_homework_slow_holder [ROUNDS=2] [GIVE_UP_S=120]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "homework/settings.h"
#include "net/socket.h"
#include "shell/app.h"
#include "studentlink/studentlink.h"
#include "support/app_fixture.h"
#include "support/temp_dir.h"
#include "tk/tk.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

std::string upload_header(const std::string& name, long long size) {
  const std::string json = "{\"type\": \"file\", \"name\": \"" + name + "\", \"size\": " + std::to_string(size) + "}";
  return std::to_string(json.size()) + ":" + json;
}

// Reads the queue's lines up to "GO" (each line waiting up to `timeout_s`); false without one.
bool wait_for_go(net::Socket& s, double timeout_s) {
  std::string line, c;
  while (!s.recv_exact(c, 1, timeout_s)) {
    if (c != "\n") {
      line += c;
      continue;
    }
    if (line == "GO") return true;
    line.clear();
  }
  return false;
}

struct Round {
  double honest_go_s = -1;    // from the honest request word to its "GO"; -1: none
  double holder_end_s = -1;   // from the holder's "GO" to the end of its connection; -1: still open
  std::string holder_reply;
  std::string honest_reply;
};

Round run_round(int port, double give_up_s) {
  Round r;
  auto holder = net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.2");
  if (!holder) throw std::runtime_error("holder: no connection");
  holder->send_all("SUBMIT_HOMEWORK", 5);
  if (!wait_for_go(*holder, 60)) throw std::runtime_error("holder: no GO");
  const auto holder_go = Clock::now();
  holder->send_all(upload_header("大作业.zip", 1000000000000LL), 5);
  std::string got;
  holder->recv_exact(got, 5, 10);
  if (got != "READY") throw std::runtime_error("holder: " + got);

  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    const std::string piece(40, 'x');
    while (!stop && !holder->send_all(piece, 5)) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  });
  // The holder's reply and its end, as they come.
  std::thread reply([&] {
    holder->recv_until_close(r.holder_reply, 4096, give_up_s + 30);
    if (!stop) r.holder_end_s = since(holder_go);
  });

  auto honest = net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.3");
  if (!honest) throw std::runtime_error("honest: no connection");
  const auto asked = Clock::now();
  honest->send_all("SUBMIT_HOMEWORK", 5);
  if (wait_for_go(*honest, give_up_s)) {
    r.honest_go_s = since(asked);
    const std::string data(1 << 20, 'h');
    honest->send_all(upload_header("作业.docx", static_cast<long long>(data.size())), 5);
    honest->recv_exact(got, 5, 10);
    honest->send_all(data, 30);
    honest->recv_until_close(r.honest_reply, 64, 30);
  }
  stop = true;
  trickle.join();
  holder->shutdown_both();  // a holder still served is cut off for the next round
  reply.join();
  honest->close();
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2;
  const double give_up_s = argc > 2 ? std::atof(argv[2]) : 120;
  testsupport::BenchApp bench;
  auto& tcl = bench.tcl();
  auto& app = bench.app();
  const fs::path config = app.program_folder() / "config";
  fs::create_directories(config);
  testsupport::write_text(config / homework::kSettingsFile,
                          "[HomeworkSubmitSettings]\nstorage_path = " + (bench.dir() / "作业").string() + "\n");
  app.studentlink->start_status_receiver();
  const int port = app.studentlink->status_server_port();
  if (port <= 0) return 1;

  int honest_served = 0;
  for (int i = 0; i < rounds; ++i) {
    Round r;
    std::atomic<bool> done{false};
    std::string failure;
    std::thread t([&] {
      try {
        r = run_round(port, give_up_s);
      } catch (const std::exception& e) {
        failure = e.what();
      }
      done = true;
    });
    tcl.run_until([&] { return done.load(); }, static_cast<int>((give_up_s + 120) * 1000));
    t.join();
    if (!failure.empty()) {
      std::printf("bench: round %d failed: %s\n", i + 1, failure.c_str());
      return 1;
    }
    if (r.honest_go_s >= 0) {
      ++honest_served;
      std::printf("bench: round %d: honest student GO after %.2f s, its 1 MiB upload: %s; holder told \"%s\" %.2f s after its GO\n",
                  i + 1, r.honest_go_s, r.honest_reply.c_str(), r.holder_reply.c_str(), r.holder_end_s);
    } else {
      std::printf("bench: round %d: honest student got no GO within %.0f s; holder still served (told \"%s\")\n", i + 1,
                  give_up_s, r.holder_reply.c_str());
    }
    std::fflush(stdout);
  }
  std::printf("bench: %d of %d honest students got GO within %.0f s\n", honest_served, rounds, give_up_s);
  return 0;
}
