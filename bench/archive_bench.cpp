// Times the whole-class archive path without a window: packing a folder (the sample decides
// stored or deflated) and streaming the one archive to N fake student machines on 127.0.0.x
// at once with protocol version 2, as the whole-class transfer's pool does.
//   bench_archive MIB MACHINES [text|media]
// The folder holds MIB MiB in files of 8 MiB: compressible text, or random bytes (photos and
// video compress no better). Prints one line per phase.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filesend/archive.h"
#include "filesend/archive_stream.h"
#include "peers/fake_student.h"
#include "support/temp_dir.h"

namespace {
double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
}  // namespace

int main(int argc, char** argv) {
  const int mib = argc > 1 ? std::atoi(argv[1]) : 64;
  const int machines = argc > 2 ? std::atoi(argv[2]) : 8;
  const bool text = argc > 3 && std::string(argv[3]) == "text";
  testsupport::TempDir dir;
  const auto src = dir / "课件";
  std::filesystem::create_directories(src);
  std::mt19937_64 gen(42);
  for (int left = mib, n = 0; left > 0; left -= 8, ++n) {
    std::string data(static_cast<std::size_t>(std::min(left, 8)) << 20, '\0');
    if (text)
      for (std::size_t i = 0; i < data.size(); ++i) data[i] = "第课讲义 lesson notes\n"[i % 24];
    else
      for (auto& c : data) c = static_cast<char>(gen());
    testsupport::write_text(src / ("part" + std::to_string(n) + (text ? ".txt" : ".mp4")), data);
  }
  double t0 = now_s();
  auto meta = filesend::_create_broadcast_archive(src.string(), dir / "");
  double pack = now_s() - t0;
  std::printf("pack mib=%d mode=%s size_mib=%.1f seconds=%.2f mib_per_s=%.0f\n", mib, meta->compress_mode.c_str(),
              meta->total_size / 1048576.0, pack, mib / pack);
  meta->dest_path = "D:\\课件";
  meta->chunk_size = 2097152;

  std::vector<std::unique_ptr<peers::FakeStudent>> students;
  std::vector<std::string> ips;
  for (int i = 0; i < machines; ++i) ips.push_back(peers::loopback(2 + i));
  const int port = peers::free_port_on(ips);
  for (auto& ip : ips) {
    students.push_back(std::make_unique<peers::FakeStudent>(ip));
    students.back()->listen_file_transfer(port);
  }
  filesend::ArchiveLink link = filesend::ArchiveLink::from_constants(port);
  filesend::BroadcastQueue queue;
  t0 = now_s();
  std::vector<std::thread> pool;
  std::vector<int> ok(static_cast<std::size_t>(machines), 0);
  for (int i = 0; i < machines; ++i)
    pool.emplace_back([&, i] {
      ok[static_cast<std::size_t>(i)] = filesend::_send_archive_to_ip(ips[static_cast<std::size_t>(i)], *meta, queue,
                                                                     nullptr, nullptr, link);
    });
  for (auto& t : pool) t.join();
  const double send = now_s() - t0;
  int good = 0;
  for (int v : ok) good += v;
  std::printf("send machines=%d ok=%d seconds=%.2f total_mib_per_s=%.0f\n", machines, good, send,
              meta->total_size / 1048576.0 * good / send);
  filesend::_cleanup_broadcast_archive(meta.get());
  return good == machines ? 0 : 1;
}
