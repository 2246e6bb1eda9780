// The whole-class archive against a raw parallel copy of the same bytes to the same receivers.
//   bench_archive [MIB=400] [RUNS=5] [CLASSES=10,40] [SOURCES=memory,disk] [VERSIONS=2,1]
// A folder of MIB MiB of random bytes (photos and video compress no better: the sample chooses
// store) is packed once in memory and, for the source "disk", once more into a file beyond the
// in-memory limit. Every fake student is a bench_archive_receiver process on its own address
// (127.0.0.2 ...): version 2 receives and discards, version 1 receives, hashes and
// acknowledges each chunk. For each class size the console's exchange (_send_archive_to_ip on
// one thread per machine, as the whole-class pool runs it) and the raw copy run back to back,
// in alternating order, RUNS times. The raw copy writes the same request, reads the same ready
// reply and then writes the archive with nothing in between: in writes of 1 MiB for version 2
// (one write of the whole archive was no faster), as the same chunks with digests computed
// before the clock starts for version 1.
// Prints per row the medians and the speed ratio raw time / archive time (min, median, max
// over the pairs; 1.0 means as fast as the raw copy), and the sending process's CPU seconds.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "filesend/archive.h"
#include "filesend/archive_stream.h"
#include "filesend/digest.h"
#include "net/socket.h"
#include "peers/fake_student.h"
#include "shell/constants.h"
#include "support/ports.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double cpu_s() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string part; std::getline(in, part, ',');) out.push_back(part);
  return out;
}

std::string be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The raw copy to one machine: the request, the ready reply, the bytes, the final line.
bool raw_copy(const std::string& ip, int port, int version, const filesend::ArchiveMeta& meta,
              const std::vector<std::string>& digests) {
  auto s = net::connect_tcp(ip, port, 6);
  if (!s) return false;
  s->set_nodelay();
  const std::string body = filesend::archive_request_json(meta, meta.total_size, *meta.chunk_size);
  if (s->send_all("SEND_ARCHIVE" + be32(static_cast<std::uint32_t>(body.size())) + body, 6)) return false;
  std::string reply;
  if (s->recv_exact(reply, version == 2 ? 17 : 13, 8)) return false;
  std::string carry;
  if (version == 2) {
    for (std::size_t pos = 0; pos < meta.view.size(); pos += 1048576)
      if (s->send_all(meta.view.substr(pos, 1048576), 30)) return false;
  } else {
    const auto chunk = static_cast<std::size_t>(*meta.chunk_size);
    for (std::size_t pos = 0, i = 0; pos < meta.view.size(); pos += chunk, ++i) {
      const std::string_view piece = meta.view.substr(pos, chunk);
      if (s->send_all(be32(static_cast<std::uint32_t>(i)) + be32(static_cast<std::uint32_t>(piece.size())), 30) ||
          s->send_all(piece, 30) || s->send_all(digests[i], 30))
        return false;
      if (filesend::_recv_line(*s, 30, &carry) != "ACK " + std::to_string(i)) return false;
    }
  }
  return filesend::_recv_line(*s, 600, &carry).starts_with("ARCHIVE_OK");
}

struct Sample {
  double wall, cpu;
};

// One class at once: `send(i)` for machine i on a thread of its own.
template <class F>
Sample run_class(const char* what, int machines, F send) {
  std::vector<int> ok(static_cast<std::size_t>(machines), 0);
  const double c0 = cpu_s(), t0 = now_s();
  std::vector<std::thread> pool;
  for (int i = 0; i < machines; ++i) pool.emplace_back([&, i] { ok[static_cast<std::size_t>(i)] = send(i); });
  for (auto& t : pool) t.join();
  Sample s{now_s() - t0, cpu_s() - c0};
  for (int v : ok)
    if (!v) {
      std::fprintf(stderr, "%s: a machine failed\n", what);
      std::exit(1);
    }
  return s;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  net::ignore_sigpipe();
  net::raise_fd_limit();
  const int mib = argc > 1 ? std::atoi(argv[1]) : 400;
  const int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<int> classes;
  for (auto& c : split(argc > 3 ? argv[3] : "10,40")) classes.push_back(std::atoi(c.c_str()));
  const std::vector<std::string> sources = split(argc > 4 ? argv[4] : "memory,disk");
  const std::vector<std::string> versions = split(argc > 5 ? argv[5] : "2,1");
  const int most = *std::max_element(classes.begin(), classes.end());

  testsupport::TempDir dir;
  const auto src = dir / "课件";
  fs::create_directories(src);
  std::mt19937_64 gen(42);
  for (int left = mib, n = 0; left > 0; left -= 8, ++n) {
    std::string data(static_cast<std::size_t>(std::min(left, 8)) << 20, '\0');
    for (auto& c : data) c = static_cast<char>(gen());
    testsupport::write_text(src / ("part" + std::to_string(n) + ".mp4"), data);
  }
  auto& k = shell::constants();
  std::map<std::string, filesend::ArchiveRef> archives;
  for (auto& source : sources) {
    const auto saved = k.BROADCAST_INMEMORY_LIMIT;
    if (source == "disk") k.BROADCAST_INMEMORY_LIMIT = 1048576;
    const double t0 = now_s();
    auto meta = filesend::_create_broadcast_archive(src.string(), dir.path());
    k.BROADCAST_INMEMORY_LIMIT = saved;
    std::printf("pack %s: %d MiB in %.2f s, %s, %.1f MiB, %s\n", source.c_str(), mib, now_s() - t0,
                meta->compress_mode.c_str(), meta->total_size / 1048576.0, meta->data ? "in memory" : "mapped file");
    meta->dest_path = "D:\\课件";
    meta->chunk_size = k.BROADCAST_V1_CHUNK_SIZE;
    archives[source] = meta;
  }
  // The raw copy's digests, made before any clock starts (each packing dates its folder entries).
  std::map<std::string, std::vector<std::string>> digests;
  for (auto& [source, meta] : archives)
    for (std::size_t pos = 0; pos < meta->view.size(); pos += static_cast<std::size_t>(*meta->chunk_size))
      digests[source].push_back(filesend::sha256_hex(meta->view.substr(pos, static_cast<std::size_t>(*meta->chunk_size))));
  const filesend::ArchiveMeta& plain = *archives.begin()->second;

  std::vector<std::string> ips;
  for (int i = 0; i < most; ++i) ips.push_back(peers::loopback(2 + i));
  // Two ports held until the bench ends; each receiver takes both at its own address.
  const int port2 = testsupport::held_port();
  const int port1 = testsupport::held_port();
  const std::string receiver = (fs::path(argv[0]).parent_path() / "bench_archive_receiver").string();
  std::vector<std::unique_ptr<testsupport::Process>> students;
  testsupport::ProcOptions opts;
  opts.close_stdin = false;
  for (auto& ip : ips) {
    students.push_back(std::make_unique<testsupport::Process>(
        std::vector<std::string>{receiver, ip, std::to_string(port2), std::to_string(port1)}, opts));
    if (!students.back()->wait_for_output("ready", 10)) {
      std::fprintf(stderr, "receiver at %s did not start: %s\n", ip.c_str(), students.back()->err().c_str());
      return 1;
    }
  }
  std::string load = "?";
  if (FILE* f = std::fopen("/proc/loadavg", "r")) {
    char buf[64] = "";
    if (std::fgets(buf, sizeof buf, f)) load.assign(buf, std::strcspn(buf, "\n"));
    std::fclose(f);
  }
  std::printf("%d receivers (separate processes), %d runs, %u cores, load average %s\n", most, runs,
              std::thread::hardware_concurrency(), load.c_str());

  struct Row {
    std::vector<double> archive, raw, ratio, archive_cpu, raw_cpu;
  };
  std::map<std::string, Row> rows;
  std::vector<std::string> order;
  for (int run = 0; run < runs; ++run)
    for (auto& source : sources)
      for (const std::string& name : versions)
        for (int machines : classes) {
          const filesend::ArchiveMeta& meta = *archives[source];
          const int version = name == "2" ? 2 : 1;
          const int port = version == 2 ? port2 : port1;
          filesend::ArchiveLink link = filesend::ArchiveLink::from_constants(port);
          auto cancel = std::make_shared<filesend::CancelFlag>();
          filesend::BroadcastQueue queue;
          auto console = [&] {
            return run_class("archive", machines, [&](int i) {
              const bool ok = filesend::_send_archive_to_ip(ips[static_cast<std::size_t>(i)], meta, queue, cancel,
                                                            nullptr, link);
              if (!ok)
                while (auto e = queue.get_nowait())
                  if (e->kind == "status") std::fprintf(stderr, "%s\n", e->text.c_str());
              return ok;
            });
          };
          auto raw = [&] {
            return run_class("raw copy", machines,
                             [&](int i) { return raw_copy(ips[static_cast<std::size_t>(i)], port, version, meta, digests[source]); });
          };
          Sample a, r;
          if (run % 2 == 0) {
            a = console();
            r = raw();
          } else {
            r = raw();
            a = console();
          }
          char key[96];
          std::snprintf(key, sizeof key, "v%-2s %-6s %2d machines", name.c_str(), source.c_str(), machines);
          if (!rows.count(key)) order.push_back(key);
          Row& row = rows[key];
          row.archive.push_back(a.wall);
          row.raw.push_back(r.wall);
          row.ratio.push_back(r.wall / a.wall);
          row.archive_cpu.push_back(a.cpu);
          row.raw_cpu.push_back(r.cpu);
          std::fprintf(stderr, "run %d %s: archive %.2f s, raw %.2f s\n", run + 1, key, a.wall, r.wall);
        }
  std::printf("%-24s %10s %10s %9s  %-20s %12s %12s\n", "row", "archive s", "raw s", "MiB/s", "raw/archive min/med/max",
              "archive cpu", "raw cpu");
  for (auto& key : order) {
    Row& row = rows[key];
    const int machines = std::atoi(key.c_str() + 11);
    std::printf("%-24s %10.2f %10.2f %9.0f  %.2f / %.2f / %.2f     %12.2f %12.2f\n", key.c_str(), median(row.archive),
                median(row.raw), plain.total_size / 1048576.0 * machines / median(row.archive),
                *std::min_element(row.ratio.begin(), row.ratio.end()), median(row.ratio),
                *std::max_element(row.ratio.begin(), row.ratio.end()), median(row.archive_cpu), median(row.raw_cpu));
  }
  for (auto& s : students) s->close_stdin();
  return 0;
}
