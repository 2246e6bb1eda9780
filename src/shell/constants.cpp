#include "shell/constants.h"

#include "text/env.h"
#include "text/pytext.h"

namespace shell {

using env::_sb_env_float;
using env::_sb_env_int;
using env::_sb_env_str;
using env::at_least;
using env::at_most;

namespace {
int one_zero(const char* name, std::int64_t def) { return _sb_env_int(name, def) != 0 ? 1 : 0; }
}  // namespace

void read_constants(Constants& c) {
  // Screen broadcast sender.
  // A data datagram of more than 65496 JPEG bytes does not fit in one IPv4 UDP datagram; a
  // frame rate below 1 would leave the video loop without a period.
  c.SB_PACKET_SIZE = at_most(at_least(_sb_env_int("SB_PACKET_SIZE", 1449), 1), 65496);
  c.SB_TARGET_FPS = at_least(_sb_env_int("SB_TARGET_FPS", 10), 1);
  c.SB_MAX_WIDTH = _sb_env_int("SB_MAX_WIDTH", 1600);
  c.SB_STATIC_REFRESH_SEC = _sb_env_float("SB_STATIC_REFRESH_SEC", 1.5);
  c.SB_RESAMPLE = text::lower(_sb_env_str("SB_RESAMPLE", "box"));
  c.SB_STATIC_WIDTH = _sb_env_int("SB_STATIC_WIDTH", 1920);
  c.SB_STATIC_QUALITY = _sb_env_int("SB_STATIC_QUALITY", 85);
  c.SB_STATIC_SUBSAMPLING = _sb_env_int("SB_STATIC_SUBSAMPLING", 1);
  c.SB_STATIC_REPEAT = _sb_env_int("SB_STATIC_REPEAT", 2);
  c.SB_STATIC_TAIL = _sb_env_int("SB_STATIC_TAIL", 16);
  c.SB_STATIC_SPREAD_SEC = _sb_env_float("SB_STATIC_SPREAD_SEC", 0.35);
  c.SB_DYN_WIDTH = _sb_env_int("SB_DYN_WIDTH", c.SB_MAX_WIDTH);
  c.SB_DYN_QUALITY = _sb_env_int("SB_DYN_QUALITY", 80);
  c.SB_DYN_QUALITY_MIN = _sb_env_int("SB_DYN_QUALITY_MIN", 50);
  c.SB_DYN_SUBSAMPLING = _sb_env_int("SB_DYN_SUBSAMPLING", 2);
  c.SB_DYN_REPEAT_MAX = _sb_env_int("SB_DYN_REPEAT_MAX", 2);
  c.SB_DYN_TAIL = _sb_env_int("SB_DYN_TAIL", 0);
  c.SB_DYN_AUTOWIDTH = one_zero("SB_DYN_AUTOWIDTH", 1);
  c.SB_MAX_PPS = _sb_env_int("SB_MAX_PPS", 1800);
  c.SB_PPS_GUARD = one_zero("SB_PPS_GUARD", 1);
  c.SB_PPS_WIN_SEC = _sb_env_float("SB_PPS_WIN_SEC", 0.5);
  c.SB_PPS_MAX_GROW = _sb_env_float("SB_PPS_MAX_GROW", 1.8);
  c.SB_PPS_GAIN = _sb_env_float("SB_PPS_GAIN", 0.85);
  c.SB_PPS_RELEASE = _sb_env_float("SB_PPS_RELEASE", 0.97);
  c.SB_STATIC_SKIP = one_zero("SB_STATIC_SKIP", 1);
  c.SB_STATIC_TOL = _sb_env_float("SB_STATIC_TOL", 2.0);
  c.SB_MICRO_REFRESH_SEC = _sb_env_float("SB_MICRO_REFRESH_SEC", 0.4);
  c.SB_THUMB_W = _sb_env_int("SB_THUMB_W", 64);
  c.SB_THUMB_H = _sb_env_int("SB_THUMB_H", 36);
  c.SB_STATIC_HYST = _sb_env_float("SB_STATIC_HYST", 0.5);
  c.SB_CHG_PIX_DELTA = _sb_env_float("SB_CHG_PIX_DELTA", 8.0);
  c.SB_CHG_PIX_FRAC = _sb_env_float("SB_CHG_PIX_FRAC", 0.02);
  c.SB_WRITE_BROADCAST_LOG = env::on_words("SB_LOG_FILE");

  // Student screen monitoring.
  c.SB_POLL_BATCH = at_least(_sb_env_int("SB_POLL_BATCH", 10), 1);
  c.SB_POLL_INTERVAL_SEC = at_least(_sb_env_float("SB_POLL_INTERVAL_SEC", 2.0), 0.3);
  c.SB_POLL_SHOT_WIDTH = _sb_env_int("SB_POLL_SHOT_WIDTH", 480);
  c.SB_POLL_SHOT_QUALITY = _sb_env_int("SB_POLL_SHOT_QUALITY", 55);
  c.SB_POLL_SHOT_TIMEOUT = _sb_env_float("SB_POLL_SHOT_TIMEOUT", 1.5);
  c.SB_POLL_MISS_LIMIT = at_least(_sb_env_int("SB_POLL_MISS_LIMIT", 3), 1);
  c.SB_FOCUS_WIDTH = _sb_env_int("SB_FOCUS_WIDTH", 1280);
  c.SB_FOCUS_QUALITY = _sb_env_int("SB_FOCUS_QUALITY", 65);
  c.SB_FOCUS_FPS = at_least(_sb_env_int("SB_FOCUS_FPS", 4), 1);
  c.SB_FOCUS_SCREEN_FRAC = at_most(at_least(_sb_env_float("SB_FOCUS_SCREEN_FRAC", 0.8), 0.3), 0.95);
  c.SB_FOCUS_MAX_FAILS = at_least(_sb_env_int("SB_FOCUS_MAX_FAILS", 5), 1);

  // The student-facing servers.
  c.STUDENT_SERVER_MAX_PER_IP = static_cast<int>(at_least(_sb_env_int("STUDENT_SERVER_MAX_PER_IP", 8), 0));
  c.STATUS_SERVER_MAX_PER_IP = static_cast<int>(at_least(_sb_env_int("STATUS_SERVER_MAX_PER_IP", 2), 0));

  // Proxy, then the worker sizing of the proxy window.
  c.proxy = proxy::ProxyConstants::from_env();
  c.SB_PROXY_WORKER_BASE = at_least(_sb_env_int("SB_PROXY_WORKER_BASE", 10000), 1024);
  c.SB_PROXY_WORKER_SPAN = at_least(_sb_env_int("SB_PROXY_WORKER_SPAN", 400), 8);
  c.SB_PROXY_WORKER_MEM_IDLE_MB = _sb_env_float("SB_PROXY_WORKER_MEM_IDLE_MB", 7.5);
  c.SB_PROXY_WORKER_MEM_PER_CONN_KB = _sb_env_float("SB_PROXY_WORKER_MEM_PER_CONN_KB", 17.0);

  c.SB_PROXY_SHARED_PORT = at_least(_sb_env_int("SB_PROXY_SHARED_PORT", 808), 1);
  c.SB_PROXY_SELFTEST = env::on_words("SB_PROXY_SELFTEST");
}

namespace {
Constants& storage() {
  static Constants c;
  return c;
}
}  // namespace

void load_constants() { read_constants(storage()); }
Constants& constants() { return storage(); }

}  // namespace shell
