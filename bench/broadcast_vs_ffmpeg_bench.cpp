// The screen broadcast against ffmpeg on the same moving screen: frames a second, datagrams a
// second, bytes a second and CPU per frame of this sender (the real screen source, socket,
// pacing and the cursor and heartbeat streams beside it) and of ffmpeg sending the same
// screen as MJPEG over UDP to the same broadcast address, each counted by a receiver where a
// student machine would be, in a classroom network of its own.
//
//   bench_broadcast_vs_ffmpeg [SECONDS]    (as root, with DISPLAY set to a 1920 x 1080 screen
//                                            whose content moves; run_broadcast_vs_ffmpeg.sh
//                                            makes one)
//
// ffmpeg's command is pinned: x11grab of the whole screen at 10 frames a second, scaled to the
// width this sender used most, MJPEG at the -q:v whose luminance table comes closest to this
// sender's at SB_DYN_QUALITY (measured first, from one frame of each), -r 10, -threads 1.
// CPU is each sender's own (user and system, all its threads) over the measuring window, read
// from /proc; with XVFB_PID set the X server's share is shown beside it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/broadcaster.h"
#include "broadcast/screen_frames.h"
#include "peers/broadcast_receiver.h"
#include "peers/classroom_net.h"
#include "peers/classroom_sender.h"
#include "support/jpeg_check.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"
#include "text/pytext.h"

namespace {

using namespace broadcast;

constexpr double kWarmUp = 3.0;  // seconds before the measuring window opens

// The sender alone, in a process of its own: the console's broadcast with its defaults.
int run_sender(double seconds) {
  shell::Constants c;
  SbState state(c.SB_DYN_QUALITY);
  BroadcasterDeps d = peers::classroom_sender(c, state);
  d.frames = [] { return make_screen_frame_source(); };
  d.pointer = [] { return make_screen_pointer_source(); };
  Broadcaster b(std::move(d));
  auto r = b.start({"10.9.0.11"}, false);
  if (!r.ok()) {
    std::fprintf(stderr, "start failed: %s\n", r.error.c_str());
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  b.stop();
  return 0;
}

// User and system seconds of a process so far.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  for (int i = 3; rest >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) {
      stime = std::stod(field);
      break;
    }
  }
  return (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Measure {
  std::string name;
  double seconds = 0;  // the measuring window
  double frames = 0, datagrams = 0, bytes = 0, cpu = 0, x_cpu = 0;
  std::map<int, int> widths;  // frame width -> frames
  double jpeg_bytes = 0;
  double fps() const { return frames / seconds; }
  double cpu_per_frame() const { return frames ? cpu / frames : 0; }
};

pid_t xvfb_pid() {
  const char* p = std::getenv("XVFB_PID");
  return p ? static_cast<pid_t>(std::atoi(p)) : 0;
}

// Runs `argv` for `seconds`, measuring from kWarmUp to one second before the end; `analyse`
// counts what the receiver got in that window.
template <class Analyse>
Measure measure(const std::string& name, const std::vector<std::string>& argv, double seconds, int netns,
                Analyse analyse, int stop_signal) {
  Measure m;
  m.name = name;
  peers::SbReceiver rx(8900, "0.0.0.0", netns);
  testsupport::ProcOptions opts;
  opts.timeout_s = seconds + 30;
  testsupport::Process p(argv, opts);
  std::this_thread::sleep_for(std::chrono::duration<double>(kWarmUp));
  const pid_t x = xvfb_pid();
  const double from = peers::steady_seconds(), cpu0 = cpu_seconds(p.pid()), x0 = x ? cpu_seconds(x) : 0;
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds - kWarmUp - 1));
  const double to = peers::steady_seconds(), cpu1 = cpu_seconds(p.pid()), x1 = x ? cpu_seconds(x) : 0;
  if (stop_signal) p.kill(stop_signal);
  p.wait(20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  m.seconds = to - from;
  m.cpu = cpu1 - cpu0;
  m.x_cpu = x1 - x0;
  const auto ds = rx.snapshot();
  for (const auto& d : ds)
    if (d.at >= from && d.at < to) {
      m.datagrams += 1;
      m.bytes += static_cast<double>(d.bytes.size());
    }
  analyse(ds, from, to, m);
  return m;
}

// This sender's frames: completed at the receiver, timed by their first head.
void analyse_ours(const std::vector<peers::SbDatagram>& ds, double from, double to, Measure& m) {
  peers::FrameAssembler a;
  std::map<std::uint32_t, double> first_head;
  for (auto& d : ds) {
    a.feed(d);
    if (d.type == peers::kSbHead && !first_head.count(d.frame_id)) first_head[d.frame_id] = d.at;
  }
  for (std::uint32_t id : a.completed()) {
    const double at = first_head[id];
    if (at < from || at >= to) continue;
    const auto& f = a.frames().at(id);
    m.frames += 1;
    m.jpeg_bytes += static_cast<double>(f.jpeg().size());
    m.widths[std::stoi(text::split(f.heads.front(), ",").at(0))] += 1;
  }
}

// ffmpeg's frames: the JPEG starts in its byte stream, timed by the datagram they arrive in.
void analyse_mjpeg(const std::vector<peers::SbDatagram>& ds, double from, double to, Measure& m) {
  std::string stream;
  std::vector<std::pair<std::size_t, double>> starts;  // offset of each datagram, arrival
  for (auto& d : ds) {
    starts.push_back({stream.size(), d.at});
    stream += d.bytes;
  }
  std::size_t k = 0;
  std::vector<std::size_t> soi;
  for (std::size_t i = stream.find("\xFF\xD8\xFF"); i != std::string::npos; i = stream.find("\xFF\xD8\xFF", i + 3)) {
    while (k + 1 < starts.size() && starts[k + 1].first <= i) ++k;
    soi.push_back(i);
    if (starts[k].second >= from && starts[k].second < to) {
      m.frames += 1;
      if (soi.size() >= 2) m.jpeg_bytes += static_cast<double>(i - soi[soi.size() - 2]);
    }
  }
  if (soi.size() >= 2) {
    auto mk = testsupport::read_jpeg_markers(stream.substr(soi[0], soi[1] - soi[0]));
    if (mk) m.widths[mk->width] += static_cast<int>(m.frames);
  }
}

double mean(const std::array<int, 64>& t) {
  double s = 0;
  for (int v : t) s += v;
  return s / 64;
}

std::vector<std::string> ffmpeg_grab(const std::string& display) {
  return {"/usr/bin/ffmpeg", "-hide_banner", "-nostats", "-loglevel", "error", "-f", "x11grab", "-framerate", "10",
          "-video_size", "1920x1080", "-i", display + "+0,0"};
}

// The -q:v whose luminance table is nearest this sender's at `quality`, from one frame each.
int matched_qv(const std::string& display, int quality, double* ours, double* theirs) {
  *ours = mean(testsupport::scaled_quant(testsupport::standard_luma_quant(), quality));
  int best = 0;
  double best_gap = 1e9;
  const std::string file = "/tmp/bench_broadcast_qv.jpg";
  for (int q = 2; q <= 20; ++q) {
    auto argv = ffmpeg_grab(display);
    argv.insert(argv.end(), {"-frames:v", "1", "-c:v", "mjpeg", "-q:v", std::to_string(q), "-y", "-f", "mjpeg", file});
    testsupport::run_process(argv);
    auto mk = testsupport::read_jpeg_markers(testsupport::read_text(file));
    if (!mk || mk->quant.empty()) continue;
    const double m = mean(mk->quant.begin()->second);
    if (std::abs(m - *ours) < best_gap) best_gap = std::abs(m - *ours), best = q, *theirs = m;
  }
  std::filesystem::remove(file);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 2 && std::string(argv[1]) == "--sender") return run_sender(std::atof(argv[2]));
  const double seconds = argc > 1 ? std::atof(argv[1]) : 20;
  const char* display = std::getenv("DISPLAY");
  if (!display) {
    std::fprintf(stderr, "DISPLAY must name the screen to broadcast\n");
    return 1;
  }
  std::map<std::string, std::string> env{{"DISPLAY", display}};
  if (const char* x = std::getenv("XVFB_PID")) env["XVFB_PID"] = x;
  if (auto rc = peers::run_benchmark_in_classroom(argc, argv, 6 * seconds + 120, env)) return *rc;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  peers::ClassroomNet net;
  const shell::Constants defaults;
  double ours_q = 0, theirs_q = 0;
  const int qv = matched_qv(display, static_cast<int>(defaults.SB_DYN_QUALITY), &ours_q, &theirs_q);
  if (!qv) {
    std::fprintf(stderr, "ffmpeg gave no picture\n");
    return 1;
  }

  Measure ours = measure("this sender", {self, "--sender", std::to_string(seconds)}, seconds, net.student_netns(),
                         analyse_ours, 0);
  int width = 0, most = 0;
  for (auto [w, n] : ours.widths)
    if (w != 1920 && n > most) most = n, width = w;  // the moving tier's most used width
  if (!width) width = static_cast<int>(defaults.SB_DYN_WIDTH);
  auto ff = ffmpeg_grab(display);
  ff.insert(ff.end(), {"-vf", "scale=" + std::to_string(width) + ":-2", "-c:v", "mjpeg", "-q:v", std::to_string(qv),
                       "-r", "10", "-threads", "1", "-f", "mjpeg", "udp://10.9.0.255:8900?broadcast=1&pkt_size=1460"});
  Measure theirs = measure("ffmpeg", ff, seconds + 1, net.student_netns(), analyse_mjpeg, SIGTERM);

  const std::string cmd = text::join(ff, " ");
  std::printf("screen %s 1920x1080, %.0f s measured per sender after %.0f s of warm-up\n", display, ours.seconds, kWarmUp);
  std::printf("ffmpeg: %s\n", cmd.c_str());
  std::printf("quality: this sender %lld (mean luminance quantiser %.1f), ffmpeg -q:v %d (%.1f)\n",
              static_cast<long long>(defaults.SB_DYN_QUALITY), ours_q, qv, theirs_q);
  std::string widths;
  for (auto [w, n] : ours.widths) widths += " " + std::to_string(w) + ":" + std::to_string(n);
  std::printf("this sender's frame widths (width:frames):%s\n\n", widths.c_str());
  std::printf("| sender | frames/s | datagrams/s | Mbit/s | KB/frame | CPU ms/frame | frames per CPU-s | CPU of one core | X server ms/frame |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|\n");
  for (const Measure* m : {&ours, &theirs})
    std::printf("| %s | %.2f | %.0f | %.2f | %.1f | %.2f | %.1f | %.1f %% | %.2f |\n", m->name.c_str(), m->fps(),
                m->datagrams / m->seconds, m->bytes * 8 / m->seconds / 1e6, m->jpeg_bytes / std::max(1.0, m->frames) / 1024,
                m->cpu_per_frame() * 1e3, m->cpu ? m->frames / m->cpu : 0, m->cpu / m->seconds * 100,
                m->frames ? m->x_cpu / m->frames * 1e3 : 0);
  auto ratio = [](double a, double b) { return b ? a / b : 0; };
  std::printf("\nratios, this sender / ffmpeg: frames/s %.3f, datagrams/s %.3f, bytes/s %.3f, CPU per frame %.3f, "
              "frames per CPU-second %.3f\n",
              ratio(ours.fps(), theirs.fps()), ratio(ours.datagrams, theirs.datagrams) * theirs.seconds / ours.seconds,
              ratio(ours.bytes, theirs.bytes) * theirs.seconds / ours.seconds,
              ratio(ours.cpu_per_frame(), theirs.cpu_per_frame()),
              ratio(ours.frames / ours.cpu, theirs.frames / theirs.cpu));
  const double target_fps = static_cast<double>(defaults.SB_TARGET_FPS);
  const bool fps_ok = ours.fps() >= 0.95 * target_fps;
  const bool pps_ok = ours.datagrams / ours.seconds <= static_cast<double>(defaults.SB_MAX_PPS.load());
  const bool core_ok = ours.cpu / ours.seconds <= 1.0;
  const bool peer_ok = ours.frames / ours.cpu >= theirs.frames / theirs.cpu;
  std::printf("targets: %.0f frames/s %s, within %lld datagrams/s %s, at most one core %s, at least ffmpeg's frames "
              "per CPU-second %s\n",
              target_fps, fps_ok ? "met" : "NOT met", static_cast<long long>(defaults.SB_MAX_PPS.load()),
              pps_ok ? "met" : "NOT met", core_ok ? "met" : "NOT met", peer_ok ? "met" : "NOT met");
  return fps_ok && pps_ok && core_ok && peer_ok ? 0 : 2;
}
