// Stand-ins for the broadcast's socket, clock, screen and pointer, so that its sending, pacing
// and threads run deterministically: time moves only when something sleeps, and every
// datagram is recorded with the time it left.
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "broadcast/clock.h"
#include "broadcast/session.h"
#include "broadcast/workers.h"
#include "broadcast/frame_emit.h"
#include "peers/broadcast_receiver.h"
#include "support/temp_dir.h"

namespace bcasttest {

struct Sent {
  double at;
  std::string ip;
  std::string bytes;
};

// Records every datagram; sends to the addresses in `refuse` fail.
class FakeTransport final : public broadcast::DatagramTransport {
 public:
  struct Log {
    std::mutex mu;
    std::vector<Sent> sent;
    std::set<std::string> refuse;
    // Data datagrams accepted before every send fails (negative: no limit).
    int data_budget = -1;
    bool closed = false;
    std::function<double()> now = [] { return 0.0; };
  };
  explicit FakeTransport(std::shared_ptr<Log> log) : log_(std::move(log)) {}
  bool send_to(std::string_view datagram, const std::string& ip, int) override {
    std::lock_guard<std::mutex> lock(log_->mu);
    if (log_->closed || log_->refuse.count(ip)) return false;
    if (datagram.size() > 2 && datagram[2] == 1 && log_->data_budget >= 0) {
      if (log_->data_budget == 0) return false;
      --log_->data_budget;
    }
    log_->sent.push_back({log_->now(), ip, std::string(datagram)});
    return true;
  }
  void close() override {
    std::lock_guard<std::mutex> lock(log_->mu);
    log_->closed = true;
  }

 private:
  std::shared_ptr<Log> log_;
};

// Time that moves only by sleeps (and by `advance`); once it reaches `limit` the sleeping
// broadcast is stopped, so a worker run on the test's thread ends on its own.
class FakeClock final : public broadcast::Clock {
 public:
  explicit FakeClock(double start = 100.0, double limit = 1e18) : t_(start), limit_(limit) {}
  double now() override {
    std::lock_guard<std::mutex> lock(mu_);
    return t_;
  }
  void sleep(double seconds, broadcast::StopSignal& stop) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      sleeps.push_back(seconds);
      // Kept on a microsecond grid, so that sums of sleeps compare exactly.
      if (seconds > 0) t_ = std::round((t_ + seconds) * 1e6) / 1e6;
      if (t_ < limit_) return;
    }
    stop.stop();
  }
  void advance(double s) {
    std::lock_guard<std::mutex> lock(mu_);
    t_ += s;
  }
  void set_limit(double l) {
    std::lock_guard<std::mutex> lock(mu_);
    limit_ = l;
  }
  std::vector<double> sleeps;

 private:
  std::mutex mu_;
  double t_, limit_;
};

// The same frames over and over (or a script of them), from a screen of the given size.
class ScriptedFrames final : public broadcast::FrameSource {
 public:
  ScriptedFrames(std::vector<broadcast::EncodedFrame> frames, int screen_w = 1920, int screen_h = 1080)
      : frames_(std::move(frames)), w_(screen_w), h_(screen_h) {}
  broadcast::CaptureInfo open() override { return {"测试帧", false, w_, h_}; }
  std::optional<broadcast::EncodedFrame> next(const broadcast::CycleRequest&) override {
    if (frames_.empty()) return std::nullopt;
    auto f = frames_[i_ % frames_.size()];
    ++i_;
    return f;
  }

 private:
  std::vector<broadcast::EncodedFrame> frames_;
  int w_, h_;
  std::size_t i_ = 0;
};

// A cursor that follows a function of the time.
class ScriptedPointer final : public broadcast::PointerSource {
 public:
  explicit ScriptedPointer(std::function<std::pair<int, int>()> at) : at_(std::move(at)) {}
  std::optional<std::pair<int, int>> position() override { return at_(); }

 private:
  std::function<std::pair<int, int>()> at_;
};

// Known JPEG bytes: SOI, `n - 4` bytes of a pattern that depends on `seed`, EOI.
inline std::string jpeg_bytes(std::size_t n, unsigned seed = 1) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 31 + seed * 7 + (i >> 8)) & 0xff);
  if (n >= 4) {
    s[0] = '\xFF', s[1] = '\xD8';
    s[n - 2] = '\xFF', s[n - 1] = '\xD9';
  }
  return s;
}

inline broadcast::EncodedFrame moving_frame(std::size_t n, unsigned seed = 1, int w = 1600, int h = 900) {
  broadcast::EncodedFrame f;
  f.data = jpeg_bytes(n, seed);
  f.out_w = w;
  f.out_h = h;
  f.mode = 1;
  return f;
}

inline std::vector<peers::SbDatagram> parsed(const std::vector<Sent>& sent, const std::string& ip = "") {
  std::vector<peers::SbDatagram> out;
  for (auto& s : sent)
    if (ip.empty() || s.ip == ip) out.push_back(peers::parse_sb(s.bytes, s.at, s.ip));
  return out;
}

using namespace broadcast;

// One broadcast on a stand-in socket and the fake clock, with its log in a folder of its own.
struct Rig {
  shell::Constants c;
  SbState state;
  testsupport::TempDir dir;
  std::shared_ptr<BroadcastLog> log;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::shared_ptr<FakeTransport::Log> wire = std::make_shared<FakeTransport::Log>();
  std::shared_ptr<BroadcastSession> s;

  explicit Rig(std::vector<std::string> addrs = {"10.9.0.255"}, bool half = false, std::uint32_t first_id = 0) {
    log = std::make_shared<BroadcastLog>(true, dir.path(), dir.path(), "tavrel_broadcast.log", "B");
    wire->now = [c = clock] { return c->now(); };
    SessionDeps d;
    d.constants = &c;
    d.state = &state;
    d.log = log;
    d.clock = clock;
    d.port = 8900;
    s = std::make_shared<BroadcastSession>(d, std::make_unique<FakeTransport>(wire), std::move(addrs), half,
                                           std::make_shared<std::atomic<std::uint32_t>>(first_id));
  }
  std::vector<peers::SbDatagram> sent(const std::string& ip = "") {
    std::lock_guard<std::mutex> lock(wire->mu);
    return parsed(wire->sent, ip);
  }
  std::string log_text() { return log->path() ? testsupport::read_text(*log->path()) : ""; }
  // Sends one frame the way the video loop does, at the clock's time.
  bool frame(const EncodedFrame& f, double interval = 0.1, int mx = 800, int my = 450, int r = 23) {
    double start = clock->now();
    return _sb_send_frame(*s, f, mx, my, r, _sb_plan_frame(c, f.data.size(), f.mode, f.static_gap, interval), start,
                          interval);
  }
};

// Runs the video loop on the test's thread until the fake clock reaches `seconds`.
inline void run_video(Rig& rig, double seconds, FrameSourceFactory frames, std::function<void()> on_stop = nullptr) {
  rig.clock->set_limit(rig.clock->now() + seconds);
  _screen_broadcast_worker(*rig.s, frames, [] { return std::make_unique<ScriptedPointer>([] { return std::make_pair(960, 540); }); },
                           on_stop ? on_stop : [] {});
}

}  // namespace bcasttest
