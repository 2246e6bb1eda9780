// The screen broadcast's packet budget on the wire: frames that fill the budget, sent by the
// real sender (socket, pacing, period control, the cursor and heartbeat streams beside them)
// to the directed broadcast address of a classroom network of its own, and counted by a
// receiver where a student machine would be. The peer is the same sender with the packet
// guard off, measured in the same run. Both bounds are printed as measured: the highest and
// the lowest 1-second window against the budget, the upper one checked against the budget
// plus 10 %, the lower one against the period control's floor (85 % of the budget, where it
// starts to shorten the period again).
//
//   bench_broadcast_budget [SECONDS] [FRAGMENTS]   (as root; 30 s of 170- and 250-fragment frames)
//
// Needs root: it runs itself again inside a private network namespace (peers/classroom_net.h).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "broadcast/broadcaster.h"
#include "broadcast/fakes.h"
#include "peers/broadcast_receiver.h"
#include "peers/classroom_net.h"
#include "peers/classroom_sender.h"

namespace {

using namespace broadcast;

// The same frames over and over, each filled with a byte of its own.
std::vector<EncodedFrame> budget_frames(const std::vector<std::size_t>& sizes) {
  std::vector<EncodedFrame> frames;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    EncodedFrame f;
    f.data.assign(sizes[i], static_cast<char>('a' + i));
    f.out_w = 1600;
    f.out_h = 900;
    frames.push_back(std::move(f));
  }
  return frames;
}

struct Result {
  double pps = 0, peak = 0, low = 0;
  std::size_t frames = 0, completed = 0;
};

Result run(int seconds, bool guard, const std::vector<std::size_t>& sizes, int netns) {
  shell::Constants c;
  c.SB_PPS_GUARD = guard ? 1 : 0;
  SbState state;
  peers::SbReceiver rx(8900, "0.0.0.0", netns);
  BroadcasterDeps d = peers::classroom_sender(c, state);
  d.frames = [sizes] { return std::make_unique<bcasttest::ScriptedFrames>(budget_frames(sizes)); };
  d.pointer = [] { return std::make_unique<bcasttest::ScriptedPointer>([] { return std::make_pair(960, 540); }); };
  Broadcaster b(std::move(d));
  auto r = b.start({"10.9.0.11"}, false);
  if (!r.ok()) {
    std::fprintf(stderr, "start failed: %s\n", r.error.c_str());
    std::exit(1);
  }
  const double t0 = peers::steady_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  b.stop();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto ds = rx.snapshot();
  peers::RateMeter m;
  m.add_all(ds);
  peers::FrameAssembler a;
  for (auto& x : ds) a.feed(x);
  Result out;
  // The first seconds let the period control settle.
  const double from = t0 + std::min(5.0, seconds / 4.0), to = t0 + seconds;
  out.pps = m.rate(from, to);
  auto [hi, lo] = m.window_extremes(from, to, 1.0);
  out.peak = hi;
  out.low = lo;
  out.frames = a.frames().size();
  out.completed = a.completed().size();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const std::size_t frags = argc > 2 ? static_cast<std::size_t>(std::atoi(argv[2])) : 0;
  if (auto rc = peers::run_benchmark_in_classroom(argc, argv, 4.0 * seconds + 60)) return *rc;
  peers::ClassroomNet net;
  const shell::Constants defaults;
  const auto packet = static_cast<std::size_t>(defaults.SB_PACKET_SIZE);
  std::vector<std::size_t> sizes;
  if (frags)
    sizes = {frags * packet - 100};
  else
    sizes = {170 * packet - 100, 250 * packet - 100};
  const auto budget = static_cast<double>(defaults.SB_MAX_PPS.load());
  std::printf("budget %.0f datagrams/s, %d s per run, frames of %s fragments\n", budget, seconds,
              frags ? std::to_string(frags).c_str() : "170 and 250");
  Result guarded = run(seconds, true, sizes, net.student_netns());
  Result free = run(seconds, false, sizes, net.student_netns());
  std::printf("%-14s %10s %8s %10s %8s %10s %8s %8s\n", "sender", "pps", "÷budget", "peak 1 s", "÷budget", "low 1 s",
              "÷budget", "frames");
  for (auto [name, r] : {std::pair<const char*, Result>{"guarded", guarded}, {"guard off", free}})
    std::printf("%-14s %10.0f %8.3f %10.0f %8.3f %10.0f %8.3f %4zu/%zu\n", name, r.pps, r.pps / budget, r.peak,
                r.peak / budget, r.low, r.low / budget, r.completed, r.frames);
  std::printf("guarded / guard off: %.3f\n", guarded.pps / free.pps);
  auto pct = [&](double v) { return (v / budget - 1) * 100; };
  std::printf("guarded, 1-second windows: %.0f to %.0f datagrams/s, %+.1f %% to %+.1f %% of the budget (mean %+.1f %%)\n",
              guarded.low, guarded.peak, pct(guarded.low), pct(guarded.peak), pct(guarded.pps));
  const bool upper = guarded.pps <= budget * 1.10 && guarded.peak <= budget * 1.10;
  const bool lower = guarded.low >= budget * 0.85;
  std::printf("upper bound, every second at most 10 %% over the budget: %s (highest %+.1f %%)\n",
              upper ? "holds" : "DOES NOT hold", pct(guarded.peak));
  std::printf("lower bound, every second at least 85 %% of the budget: %s (lowest %+.1f %%)\n",
              lower ? "holds" : "DOES NOT hold", pct(guarded.low));
  return upper && lower ? 0 : 2;
}
