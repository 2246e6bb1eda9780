#include "broadcast/broadcaster.h"

#include "broadcast/protocol.h"
#include "text/cformat.h"

namespace broadcast {

namespace {
const char* mode_word(const std::optional<std::string>& mode) {
  if (mode == std::string("half")) return "半屏";
  if (mode == std::string("full")) return "全屏";
  return "未知";
}
}  // namespace

Broadcaster::Broadcaster(BroadcasterDeps deps) : deps_(std::move(deps)) {
  SessionDeps& s = deps_.session;
  if (!s.constants) s.constants = &shell::constants();
  if (!s.state) s.state = &sb_state();
  if (!s.log) s.log = broadcast_log();
  if (!s.clock) s.clock = steady_clock();
  if (!deps_.make_socket) deps_.make_socket = _build_broadcast_socket;
}

Broadcaster::~Broadcaster() {
  if (current_) {
    try {
      current_->stop(deps_.join_limit, deps_.stop_pause);
    } catch (...) {
    }
  }
}

std::optional<std::string> Broadcaster::mode() const {
  if (!current_) return std::nullopt;
  return current_->half() ? "half" : "full";
}

std::optional<std::uint32_t> Broadcaster::frame_id() const {
  if (!frame_counter_) return std::nullopt;
  return frame_counter_->load();
}

Broadcaster::StartResult Broadcaster::start(const std::vector<std::string>& target_ips, bool half) {
  if (current_) return {Outcome::AlreadyRunning, ""};
  if (target_ips.empty()) return {Outcome::NoTargets, ""};
  std::unique_ptr<DatagramTransport> socket;
  try {
    socket = deps_.make_socket();
    if (!socket) throw std::runtime_error("no socket");
  } catch (const std::exception& e) {
    return {Outcome::SocketFailed, e.what()};
  }

  const SessionDeps& sd = deps_.session;
  shell::Constants& c = *sd.constants;
  std::shared_ptr<BroadcastSession> session;
  try {
    std::string teacher;
    try {
      if (deps_.teacher_ip) teacher = deps_.teacher_ip();
    } catch (...) {
    }
    BroadcastAddresses dest =
        _compute_broadcast_addresses(target_ips, teacher, deps_.bcast_all ? deps_.bcast_all() : false);
    if (!dest.left_out.empty())
      sd.log->write("[屏幕广播] 以下学生机地址不是 IPv4 点分地址，未计入广播地址: " + address_list_text(dest.left_out));
    if (!frame_counter_) frame_counter_ = std::make_shared<std::atomic<std::uint32_t>>(0);
    sd.state->reset_for_broadcast(static_cast<std::int64_t>(dest.addrs.size()));
    session = std::make_shared<BroadcastSession>(sd, std::move(socket), dest.addrs, half, frame_counter_);

    const std::string addrs = address_list_text(dest.addrs);
    session->console(text::cformat(
        "[屏幕广播] 本档位参数: 动态%lld宽/q%lld/ss%lld, 静态%lld宽/q%lld/ss%lld, %lldfps, 包预算%lldpps, 判定阈值%.1f, 广播地址%s",
        static_cast<long long>(c.SB_DYN_WIDTH), static_cast<long long>(c.SB_DYN_QUALITY),
        static_cast<long long>(c.SB_DYN_SUBSAMPLING), static_cast<long long>(c.SB_STATIC_WIDTH),
        static_cast<long long>(c.SB_STATIC_QUALITY), static_cast<long long>(c.SB_STATIC_SUBSAMPLING),
        static_cast<long long>(c.SB_TARGET_FPS), static_cast<long long>(c.SB_MAX_PPS.load()), c.SB_STATIC_TOL.load(),
        addrs.c_str()));
    session->log(text::cformat(
        "=== 开始广播 | 窗口形态=%s | 动态档 %lld宽/q%lld/子采样%lld/%lld遍上限 | 静态刷新档 %lld宽/q%lld/子采样%lld/%lld遍/每%.1fs补一帧 | "
        "微小变化每%.1fs补一帧 | 静止判定阈值 %.1f (缩略图 %lldx%lld) | %lldfps | 包预算 %lld pps (%s) | 单包负载%lld | "
        "广播地址%s | 学生IP %zu 个 | 静止不重发=%s ===",
        half ? "半屏" : "全屏", static_cast<long long>(c.SB_DYN_WIDTH), static_cast<long long>(c.SB_DYN_QUALITY),
        static_cast<long long>(c.SB_DYN_SUBSAMPLING), static_cast<long long>(c.SB_DYN_REPEAT_MAX),
        static_cast<long long>(c.SB_STATIC_WIDTH), static_cast<long long>(c.SB_STATIC_QUALITY),
        static_cast<long long>(c.SB_STATIC_SUBSAMPLING), static_cast<long long>(c.SB_STATIC_REPEAT),
        c.SB_STATIC_REFRESH_SEC, c.SB_MICRO_REFRESH_SEC, c.SB_STATIC_TOL.load(), static_cast<long long>(c.SB_THUMB_W),
        static_cast<long long>(c.SB_THUMB_H), static_cast<long long>(c.SB_TARGET_FPS),
        static_cast<long long>(c.SB_MAX_PPS.load()), c.SB_PPS_GUARD ? "开" : "关",
        static_cast<long long>(c.SB_PACKET_SIZE), addrs.c_str(), target_ips.size(), c.SB_STATIC_SKIP ? "开" : "关"));

    current_ = session;
    // The hint goes out before any thread exists, so it comes before every other datagram.
    session->_sb_send_mode_hint(deps_.hint_pause);

    std::weak_ptr<BroadcastSession> weak = session;
    auto request_stop = [ask = deps_.request_stop, weak] {
      if (ask) ask(weak);
    };
    auto frames = deps_.frames;
    auto pointer = deps_.pointer;
    BroadcastSession* s = session.get();
    session->start_worker(BroadcastSession::Worker::Video,
                          [s, frames, pointer, request_stop] { _screen_broadcast_worker(*s, frames, pointer, request_stop); });
    session->start_worker(BroadcastSession::Worker::Mouse, [s, pointer] { _sb_mouse_sender_worker(*s, pointer); });
    session->start_worker(BroadcastSession::Worker::Heartbeat, [s] { _sb_heartbeat_worker(*s); });

    session->console("[屏幕广播] 已启动，目标学生机 " + std::to_string(target_ips.size()) + " 台，端口 " +
                     std::to_string(sd.port));
    session->console("[屏幕广播] 鼠标独立通道已启用，" + std::to_string(c.SB_MOUSE_SEND_HZ) + "Hz");
    return {Outcome::Started, ""};
  } catch (const std::exception& e) {
    // Rolled back: the students are told the broadcast is over, and nothing of it stays.
    if (session) {
      try {
        session->stop(deps_.join_limit, deps_.stop_pause);
      } catch (...) {
      }
      last_ = session;
    }
    current_.reset();
    sd.log->write("[屏幕广播] ★ 启动广播失败: " + error_repr(e));
    return {Outcome::Failed, e.what()};
  }
}

void Broadcaster::stop() {
  const std::optional<std::string> prev = mode();
  if (current_) {
    current_->stop(deps_.join_limit, deps_.stop_pause);
    last_ = current_;
    current_.reset();
  }
  const SessionDeps& sd = deps_.session;
  if (sd.console) sd.console("[屏幕广播] 已停止广播");
  const BroadcastSession* s = last_.get();
  auto alive = [&](BroadcastSession::Worker w) { return s ? s->alive_text(w) : std::string("无"); };
  sd.log->write(text::cformat(
      "=== 停止广播 | 窗口形态=%s | 本次共发出 %lld 帧, 跳过静止帧 %lld 帧, 编码后 %lld 字节, sendto 失败 %lld 次 | "
      "视频线程存活=%s, 鼠标线程存活=%s, 心跳线程存活=%s ===",
      mode_word(prev), static_cast<long long>(s ? s->_sb_stat_frames.load() : -1),
      static_cast<long long>(s ? s->_sb_skip_count.load() : 0), static_cast<long long>(s ? s->_sb_stat_bytes.load() : -1),
      static_cast<long long>(sd.state->rate.fail.load()), alive(BroadcastSession::Worker::Video).c_str(),
      alive(BroadcastSession::Worker::Mouse).c_str(), alive(BroadcastSession::Worker::Heartbeat).c_str()));
}

}  // namespace broadcast
