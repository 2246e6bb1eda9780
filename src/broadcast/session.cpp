#include "broadcast/session.h"

#include <chrono>
#include <cstdio>

#include "broadcast/protocol.h"
#include "text/cformat.h"

namespace broadcast {

namespace {

struct WorkerTexts {
  const char* start;
  const char* end;
  const char* failure;
};

WorkerTexts texts_of(BroadcastSession::Worker w) {
  switch (w) {
    case BroadcastSession::Worker::Video:
      return {"[线程] 视频发送线程已启动", "[线程] 视频发送线程正常结束（已发 %lld 帧）", "[线程] ★ 视频发送线程异常退出: %s\n%s"};
    case BroadcastSession::Worker::Mouse:
      return {"[线程] 鼠标发送线程已启动", "[线程] 鼠标发送线程正常结束", "[线程] ★ 鼠标发送线程异常退出: %s\n%s"};
    case BroadcastSession::Worker::Heartbeat:
      break;
  }
  return {"[线程] 心跳线程已启动", "[线程] 心跳线程正常结束", "[线程] ★ 心跳线程异常退出: %s\n%s"};
}

bool paced_type(std::string_view packet, const shell::Constants& c) {
  if (packet.size() <= 2) return false;
  int type = static_cast<unsigned char>(packet[2]);
  return type == c.SB_TYPE_DATA || type == c.SB_TYPE_FRAME_HEAD || type == c.SB_TYPE_FRAME_TAIL;
}

}  // namespace

BroadcastSession::BroadcastSession(SessionDeps deps, std::unique_ptr<DatagramTransport> socket,
                                   std::vector<std::string> addrs, bool half,
                                   std::shared_ptr<std::atomic<std::uint32_t>> frame_counter)
    : deps_(std::move(deps)),
      sock_(std::move(socket)),
      addrs_(std::move(addrs)),
      half_(half),
      frame_counter_(frame_counter ? std::move(frame_counter) : std::make_shared<std::atomic<std::uint32_t>>(0)) {
  if (!deps_.constants) deps_.constants = &shell::constants();
  if (!deps_.state) deps_.state = &sb_state();
  if (!deps_.log) deps_.log = broadcast_log();
  if (!deps_.clock) deps_.clock = steady_clock();
}

BroadcastSession::~BroadcastSession() {
  run_.stop();
  for (auto& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id())
      w.thread.detach();
    else
      w.thread.join();
  }
  close_socket();
}

void BroadcastSession::console(const std::string& line) {
  if (deps_.console) deps_.console(line);
}

bool BroadcastSession::_sb_send(std::string_view packet) {
  if (!running() || !has_socket()) return false;
  if (paced_type(packet, c())) {
    try {
      _sb_throttle();
    } catch (...) {
    }
  }
  bool ok = false;
  {
    std::shared_lock<std::shared_mutex> lock(sock_mu_);
    if (!sock_) return false;
    const double now = clock().now();  // one datagram to every address is one moment
    for (const auto& addr : addrs_) {
      if (sock_->send_to(packet, addr, deps_.port)) {
        ok = true;
        state().count_sent(packet.size());
        state().pps_tick(c(), now);
      } else {
        state().count_failed();
      }
    }
  }
  try {
    if (auto line = state().rate_report(c(), clock().now())) {
      console(*line);
      log(*line);
      std::fflush(stdout);
    }
  } catch (...) {
  }
  return ok;
}

void BroadcastSession::_sb_throttle() {
  if (_sb_pace_chunk <= 0) return;
  ++_sb_pace_cnt;
  if (_sb_pace_cnt >= _sb_pace_chunk) {
    _sb_pace_cnt = 0;
    if (_sb_pace_wait > 0) clock().sleep(_sb_pace_wait, run_);
  }
}

void BroadcastSession::send_direct_rounds(std::string_view packet, int rounds, double pause) {
  StopSignal uninterrupted;  // these pauses are taken whatever the run flag says
  for (int i = 0; i < rounds; ++i) {
    {
      std::shared_lock<std::shared_mutex> lock(sock_mu_);
      if (!sock_) return;
      for (const auto& addr : addrs_) sock_->send_to(packet, addr, deps_.port);
    }
    clock().sleep(pause, uninterrupted);
  }
}

void BroadcastSession::_sb_send_mode_hint(double pause) {
  if (!has_socket()) return;
  try {
    int code = half_ ? 1 : 2;
    send_direct_rounds(sb_packet(c().SB_TYPE_STOP, 0, 0, static_cast<std::uint16_t>(code)), 3, pause);
    log(text::cformat("[屏幕广播] 已下发窗口形态提示: %s (STOP total=%d)", half_ ? "半屏" : "全屏", code));
  } catch (const std::exception& e) {
    log("[屏幕广播] ★ 下发窗口形态提示失败: " + error_repr(e));
  }
}

bool BroadcastSession::has_socket() const {
  std::shared_lock<std::shared_mutex> lock(sock_mu_);
  return static_cast<bool>(sock_);
}

void BroadcastSession::close_socket() {
  std::unique_lock<std::shared_mutex> lock(sock_mu_);
  if (!sock_) return;
  try {
    sock_->close();
  } catch (...) {
  }
  sock_.reset();
}

std::optional<ScaledSize> BroadcastSession::scaled_size() const {
  std::lock_guard<std::mutex> lock(scaled_mu_);
  return scaled_;
}

void BroadcastSession::set_scaled_size(std::optional<ScaledSize> s) {
  std::lock_guard<std::mutex> lock(scaled_mu_);
  scaled_ = s;
}

void BroadcastSession::start_worker(Worker which, std::function<void()> body) {
  WorkerSlot& w = slot(which);
  if (w.started) throw std::logic_error("sending thread started twice");
  auto done = std::make_shared<std::atomic<bool>>(false);
  WorkerTexts texts = texts_of(which);
  // The thread holds its broadcast: a thread let go by stop() still finds everything it uses.
  std::shared_ptr<BroadcastSession> self = shared_from_this();
  w.thread = std::thread([this, self, done, texts, which, body = std::move(body)] {
    log(texts.start);
    try {
      body();
      if (which == Worker::Video)
        log(text::cformat(texts.end, static_cast<long long>(_sb_stat_frames.load())));
      else
        log(texts.end);
    } catch (const std::exception& e) {
      log(text::cformat(texts.failure, error_repr(e).c_str(), e.what()));
      std::fprintf(stderr, "%s\n", text::cformat(texts.failure, error_repr(e).c_str(), e.what()).c_str());
    } catch (...) {
      log(text::cformat(texts.failure, "unknown()", "?"));
    }
    {
      std::lock_guard<std::mutex> lock(workers_mu_);
      done->store(true);
    }
    workers_cv_.notify_all();
  });
  w.done = done;
  w.started = true;
}

void BroadcastSession::stop(double join_limit, double stop_pause) {
  if (stopped_.exchange(true)) return;
  run_.stop();
  set_scaled_size(std::nullopt);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(join_limit);
  for (auto& w : workers_) {
    if (!w.started || !w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();
      continue;
    }
    std::unique_lock<std::mutex> lock(workers_mu_);
    bool ended = workers_cv_.wait_until(lock, deadline, [&] { return w.done->load(); });
    lock.unlock();
    if (ended)
      w.thread.join();
    else
      w.thread.detach();  // it holds this broadcast, whose socket closes below
  }
  try {
    send_direct_rounds(sb_packet(c().SB_TYPE_STOP, 0, 0, 0), 3, stop_pause);
  } catch (...) {
  }
  close_socket();
}

std::string BroadcastSession::alive_text(Worker which) const {
  const WorkerSlot& w = slot(which);
  if (!w.started) return "无";
  return w.done && w.done->load() ? "False" : "True";
}

}  // namespace broadcast
