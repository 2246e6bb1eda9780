// A large homework upload over loopback against a plain TCP copy into the same folder.
//   bench_homework_upload [MIB=1024] [FOLDER=./homework-bench] [ROUNDS=3]
// The upload runs the whole exchange (status server, queue, "GO", header, "READY", the bytes in
// pieces of 4096, the temporary file flushed and given its name, "SUCCESS") from a fake student
// on 127.0.0.2. The plain copy is a bare receiver that reads pieces of the same size and writes
// them to a new file in the same folder, flushed to disk before its reply as the upload's is
// (HOMEWORK_BENCH_NO_SYNC=1: neither flushes). Every round of either writes a file of a new
// name, and the files of a round go (and the disk is synced) before the next one starts,
// outside the timing: neither side pays for truncating, replacing or deleting an earlier file.
// Each round runs both, the plain copy first in odd rounds and the upload first in even ones;
// the medians and their ratio are printed.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "homework/settings.h"
#include "homework/submission_queue.h"
#include "homework/upload.h"
#include "net/socket.h"
#include "studentlink/status_server.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

std::string block() {
  std::string b(1 << 20, '\0');
  std::mt19937 rng(7);
  for (auto& c : b) c = static_cast<char>(rng());
  return b;
}

void send_bytes(net::Socket& s, const std::string& b, std::int64_t total) {
  for (std::int64_t sent = 0; sent < total;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(b.size(), total - sent));
    if (s.send_all(std::string_view(b.data(), n), 60)) throw std::runtime_error("send failed");
    sent += static_cast<std::int64_t>(n);
  }
}

double upload_round(int port, const std::string& b, std::int64_t total, const std::string& name) {
  auto s = net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.2");
  if (!s) throw std::runtime_error("no connection");
  const auto t0 = Clock::now();
  s->send_all("SUBMIT_HOMEWORK", 5);
  std::string got;
  s->recv_exact(got, 10, 10);  // "WAIT:0\nGO\n"
  if (got != "WAIT:0\nGO\n") throw std::runtime_error("queue said " + got);
  const std::string json = "{\"type\": \"file\", \"name\": \"" + name + "\", \"size\": " + std::to_string(total) + "}";
  s->send_all(std::to_string(json.size()) + ":" + json, 5);
  s->recv_exact(got, 5, 10);
  send_bytes(*s, b, total);
  s->recv_until_close(got, 64, 120);
  if (got != "SUCCESS") throw std::runtime_error("upload said " + got);
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

double plain_round(const fs::path& file, const std::string& b, std::int64_t total, bool sync) {
  auto l = net::listen_tcp("127.0.0.1", 0, 4, true);
  const int port = l->local_port();
  std::thread receiver([&] {
    auto c = net::accept_conn(*l, 10);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      c->send_all("FAILED!", 5);
      return;
    }
    char buf[4096];
    std::int64_t got = 0;
    while (got < total) {
      std::size_t n = 0;
      if (c->recv_into(buf, sizeof buf, n, 30)) break;
      if (::write(fd, buf, n) != static_cast<ssize_t>(n)) break;
      got += static_cast<std::int64_t>(n);
    }
    if (sync) ::fdatasync(fd);
    ::close(fd);
    c->send_all(got == total ? "SUCCESS" : "FAILED!", 5);
  });
  auto s = net::connect_tcp("127.0.0.1", port, 5, nullptr, "127.0.0.2");
  const auto t0 = Clock::now();
  send_bytes(*s, b, total);
  std::string got;
  s->recv_exact(got, 7, 120);
  const double t = std::chrono::duration<double>(Clock::now() - t0).count();
  receiver.join();
  if (got != "SUCCESS") throw std::runtime_error("plain copy said " + got);
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const std::int64_t mib = argc > 1 ? std::stoll(argv[1]) : 1024;
  const fs::path folder = fs::absolute(argc > 2 ? argv[2] : "homework-bench");
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::int64_t total = mib << 20;
  fs::create_directories(folder / "program" / "config");
  homework::SavedSettings saved;
  saved.storage_path = (folder / "store").string();
  fs::create_directories(saved.storage_path);
  homework::save_homework_submit_settings(folder / "program", saved);

  homework::UploadHooks hooks;
  hooks.settings = [&] { return homework::get_homework_submit_settings(folder / "program"); };
  hooks.student_info_by_ip = [](const std::string&) { return std::string("一班|张三|05|127.0.0.2"); };
  hooks.seat_by_ip = [](const std::string&) { return std::optional<std::string>("05"); };
  hooks.mark_submitted = [](const std::string&) {};
  hooks.announce = [](const std::string&) {};
  hooks.time_stamp = [] { return std::string("2025-03-14-0935"); };
  hooks.sync_files = std::getenv("HOMEWORK_BENCH_NO_SYNC") == nullptr;
  homework::SubmissionQueue queue({}, [&](net::Socket& s, const std::string& i) { homework::handle_homework_submit(s, i, hooks); });
  hooks.turn = &queue.turn();
  queue._start_homework_worker();
  studentlink::StatusServer::Options o;
  o.bind_ip = "127.0.0.1";
  o.port = 0;
  studentlink::StatusServer::Handlers h;
  h.on_status = [](const std::string&, bool) {};
  h.settings_json = [] { return std::string("{}"); };
  h.on_submit = [&](net::Socket c, const std::string& i) { queue._enqueue_homework_submit(std::move(c), i); };
  studentlink::StatusServer server(o, h);
  server.start();
  const int port = server.wait_listening(5);

  const std::string b = block();
  std::vector<double> up, plain;
  for (int r = 0; r < rounds; ++r) {
    const std::string name = "round" + std::to_string(r + 1);
    auto run_plain = [&] { plain.push_back(plain_round(folder / "store" / (name + "-plain.bin"), b, total, hooks.sync_files)); };
    auto run_upload = [&] { up.push_back(upload_round(port, b, total, name + "-upload.bin")); };
    if (r % 2 == 0) run_plain(), run_upload();
    else run_upload(), run_plain();
    std::printf("round %d (%s first): plain %.2f s, upload %.2f s\n", r + 1, r % 2 == 0 ? "plain" : "upload", plain.back(),
                up.back());
    // The round's files go, and what that leaves for the disk to do (the journal, discards) is
    // done before the next round starts.
    for (const auto& f : fs::directory_iterator(folder / "store")) fs::remove(f.path());
    ::sync();
  }
  const double mu = median(up), mp = median(plain);
  std::vector<double> pairs;
  for (int r = 0; r < rounds; ++r) pairs.push_back(plain[r] / up[r]);
  std::printf("%lld MiB, sync %s: plain copy %.0f MiB/s, homework upload %.0f MiB/s, ratio %.2f; "
              "ratio round by round %.2f to %.2f, median %.2f\n",
              static_cast<long long>(mib), hooks.sync_files ? "on" : "off", mib / mp, mib / mu, mp / mu,
              *std::min_element(pairs.begin(), pairs.end()), *std::max_element(pairs.begin(), pairs.end()), median(pairs));
  fs::remove_all(folder / "store");
  return 0;
}
