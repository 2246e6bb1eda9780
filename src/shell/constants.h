// Every tunable of the console: ports, protocol values, limits and texts, set once at
// start-up. Most numeric tunables of the screen broadcast, the screen monitoring and the proxy
// take an override from the environment variable of the same name. Only SB_MAX_PPS and
// SB_STATIC_TOL change later (tuning file at start-up, quality controls at run time).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include "proxy/proxy_constants.h"

namespace shell {

struct QualityPreset {
  const char* label;
  std::int64_t max_pps;
  double static_tol;
};

struct Constants {
  // Ports (fixed).
  int MAIN_SERVER_PORT = 8888;
  int FILE_TRANSFER_PORT = 8890;
  int STATUS_CHECK_PORT = 5000;
  int STUDENT_COMMAND_PORT = 6000;
  int STUDENT_CONTROL_PORT = 8889;

  // Bulk archive transfer (fixed).
  std::int64_t BROADCAST_CHUNK_SIZE = 524288;
  double BROADCAST_MAX_BANDWIDTH_MBPS = 120;
  double BROADCAST_UTILIZATION = 0.85;
  int BROADCAST_MAX_RETRIES = 3;
  int ARCHIVE_PROTOCOL_VERSION = 2;
  std::int64_t BROADCAST_SEND_SLICE = 1048576;
  int BROADCAST_MAX_CONCURRENCY = 64;
  std::int64_t BROADCAST_INMEMORY_LIMIT = 536870912;
  double BROADCAST_RATE_LIMIT_MBPS = 0;
  bool BROADCAST_SMART_COMPRESS = true;
  std::int64_t BROADCAST_COMPRESS_SAMPLE_BYTES = 4194304;
  double BROADCAST_MIN_COMPRESS_SAVING = 0.08;
  double BROADCAST_CONNECT_TIMEOUT_SEC = 6;
  double BROADCAST_SEND_TIMEOUT_SEC = 30;
  double BROADCAST_FINAL_TIMEOUT_SEC = 600;
  std::int64_t BROADCAST_PROGRESS_STEP_BYTES = 1048576;
  std::int64_t BROADCAST_V1_CHUNK_SIZE = 2097152;
  bool FILE_SEND_VERBOSE = false;

  // Voice announcements (fixed).
  double VOICE_DEDUP_WINDOW_SEC = 0;
  int VOICE_QUEUE_MAX = 300;
  int VOICE_BATCH_THRESHOLD = 6;
  int VOICE_BATCH_MAX_NAMES = 3;
  int VOICE_SPEAK_TIMEOUT_MS = 15000;
  double VOICE_MIN_INTERVAL_SEC = 0.15;
  int VOICE_SAPI_RATE = 2;
  int VOICE_ENGINE2_RATE = 220;

  // Sign-in delivery and sign-in server (fixed).
  double SIGNIN_CONNECT_TIMEOUT = 1.5;
  double SIGNIN_RESPONSE_TIMEOUT = 2.5;
  int SIGNIN_ATTEMPTS_PER_ROUND = 2;
  int SIGNIN_RETRY_ROUNDS = 2;
  double SIGNIN_ROUND_GAP_SEC = 2.0;
  int SIGNIN_MAX_WORKERS = 16;
  int STUDENT_SERVER_BACKLOG = 128;
  double STUDENT_SERVER_RECV_TIMEOUT = 8.0;
  int STUDENT_SERVER_MAX_WORKERS = 64;
  // Connections one student address may have served at once, on the sign-in server and on the
  // status server (settings: the environment variables of the same names; 0 turns a cap off).
  // One more from that address is closed at once, so that one machine cannot hold the rest of
  // the class up.
  int STUDENT_SERVER_MAX_PER_IP = 8;
  int STATUS_SERVER_MAX_PER_IP = 2;
  int STATUS_SERVER_MAX_WORKERS = 16;

  // Sign-in log, automatic snapshot and its canvas texts (fixed).
  std::string SIGNIN_LOG_DIR_NAME = "签到日志";
  std::string SIGNIN_LOG_FILE_BASE = "到课情况";
  int AUTO_SNAPSHOT_MIN_SIGNIN = 6;
  int AUTO_SNAPSHOT_IDLE_SEC = 900;
  bool AUTO_SNAPSHOT_RAISE_WINDOW = true;
  int AUTO_SNAPSHOT_RAISE_DELAY_MS = 400;
  int AUTO_SNAPSHOT_BROADCAST_GRACE_SEC = 10;
  int AUTO_SNAPSHOT_BROADCAST_POLL_MS = 2000;
  int SIGNIN_LOG_TIP_FONT_SIZE = 16;
  int SIGNIN_LOG_TIP_MIN_FONT_SIZE = 9;
  std::string SIGNIN_LOG_COUNTDOWN_TEXT = "自动截屏倒计时：%d秒";
  std::string SIGNIN_LOG_COUNTDOWN_PAUSED_TEXT = "自动截屏倒计时：暂停（屏幕广播进行中）";
  std::string SIGNIN_LOG_COUNTDOWN_GRACE_TEXT = "自动截屏倒计时：%d秒（广播已结束）";
  int SIGNIN_LOG_COUNTDOWN_FONT_SIZE = 16;
  int SIGNIN_LOG_COUNTDOWN_MIN_FONT_SIZE = 9;
  int SIGNIN_LOG_COUNTDOWN_X_OFFSET_PX = 28;
  std::string SIGNIN_LOG_COUNTDOWN_COLOR = "#FFE082";
  int AUTO_SNAPSHOT_COUNTDOWN_TICK_MS = 1000;
  std::array<const char*, 7> WEEKDAY_CN = {"周一", "周二", "周三", "周四", "周五", "周六", "周日"};

  // Screen broadcast sender and control ball.
  int SCREEN_BROADCAST_PORT = 8900;
  std::string_view SB_MAGIC = "SB";
  int SB_TYPE_DATA = 1;
  int SB_TYPE_FRAME_HEAD = 2;
  int SB_TYPE_FRAME_TAIL = 3;
  int SB_TYPE_HEARTBEAT = 4;
  int SB_TYPE_STOP = 5;
  int SB_TYPE_MOUSE = 6;
  int SB_MOUSE_SEND_HZ = 30;
  std::int64_t SB_PACKET_SIZE = 1449;
  // Datagram header, big-endian: magic (2 bytes), type u8, sequence u16, frame id u32, total u16.
  int SB_HEADER_SIZE = 11;
  std::int64_t SB_TARGET_FPS = 10;
  std::int64_t SB_MAX_WIDTH = 1600;
  int SB_MOUSE_RADIUS = 28;
  double SB_STATIC_REFRESH_SEC = 1.5;
  std::string SB_RESAMPLE = "box";
  std::int64_t SB_STATIC_WIDTH = 1920;
  std::int64_t SB_STATIC_QUALITY = 85;
  std::int64_t SB_STATIC_SUBSAMPLING = 1;
  std::int64_t SB_STATIC_REPEAT = 2;
  std::int64_t SB_STATIC_TAIL = 16;
  double SB_STATIC_SPREAD_SEC = 0.35;
  std::int64_t SB_DYN_WIDTH = 1600;
  std::int64_t SB_DYN_QUALITY = 80;
  std::int64_t SB_DYN_QUALITY_MIN = 50;
  std::int64_t SB_DYN_SUBSAMPLING = 2;
  std::int64_t SB_DYN_REPEAT_MAX = 2;
  std::int64_t SB_DYN_TAIL = 0;
  int SB_DYN_AUTOWIDTH = 1;
  std::atomic<std::int64_t> SB_MAX_PPS{1800};
  int SB_PPS_GUARD = 1;
  double SB_PPS_WIN_SEC = 0.5;
  double SB_PPS_MAX_GROW = 1.8;
  double SB_PPS_GAIN = 0.85;
  double SB_PPS_RELEASE = 0.97;
  int SB_STATIC_SKIP = 1;
  std::atomic<double> SB_STATIC_TOL{2.0};
  double SB_MICRO_REFRESH_SEC = 0.4;
  std::int64_t SB_THUMB_W = 64;
  std::int64_t SB_THUMB_H = 36;
  double SB_STATIC_HYST = 0.5;
  double SB_CHG_PIX_DELTA = 8.0;
  double SB_CHG_PIX_FRAC = 0.02;
  std::string SB_TUNE_INI_NAME = "sb_broadcast.ini";
  std::string SB_TUNE_INI_SECTION = "broadcast";
  std::int64_t SB_MAX_PPS_MIN = 1000;
  std::int64_t SB_MAX_PPS_MAX = 2500;
  double SB_TOL_MIN = 1.0;
  double SB_TOL_MAX = 4.0;
  std::array<QualityPreset, 3> SB_QUALITY_PRESETS = {
      QualityPreset{"省网优先", 1200, 2.0}, QualityPreset{"标准", 1800, 2.0}, QualityPreset{"清晰优先", 2200, 4.0}};
  std::string SB_BROADCAST_LOG_NAME = "tavrel_broadcast.log";
  std::string SB_TEACHER_BUILD = "2026-11-03-B37";
  bool SB_WRITE_BROADCAST_LOG = false;

  // Student screen monitoring.
  int SCREEN_SHOT_PORT = 8891;
  std::int64_t SB_POLL_BATCH = 10;
  double SB_POLL_INTERVAL_SEC = 2.0;
  std::int64_t SB_POLL_SHOT_WIDTH = 480;
  std::int64_t SB_POLL_SHOT_QUALITY = 55;
  double SB_POLL_SHOT_TIMEOUT = 1.5;
  std::int64_t SB_POLL_MISS_LIMIT = 3;
  std::int64_t SB_FOCUS_WIDTH = 1280;
  std::int64_t SB_FOCUS_QUALITY = 65;
  std::int64_t SB_FOCUS_FPS = 4;
  double SB_FOCUS_SCREEN_FRAC = 0.8;
  std::int64_t SB_FOCUS_MAX_FAILS = 5;
  std::string_view SB_SHOT_MAGIC = "SHSH";
  std::int64_t SB_SHOT_MAX_FRAME = 8388608;

  // Proxy (shared with the worker process).
  proxy::ProxyConstants proxy;

  // Proxy worker sizing shown and sent by the proxy window.
  std::int64_t SB_PROXY_WORKER_BASE = 10000;
  std::int64_t SB_PROXY_WORKER_SPAN = 400;
  double SB_PROXY_WORKER_MEM_IDLE_MB = 7.5;
  double SB_PROXY_WORKER_MEM_PER_CONN_KB = 17.0;

  // The shared proxy port (SHARED_PORT of the worker supervisor).
  std::int64_t SB_PROXY_SHARED_PORT = 808;

  // Switches read at start-up.
  bool SB_PROXY_SELFTEST = false;
};

// Reads every constant and override from the environment, in table order. `load_constants`
// replaces the process-wide set; `constants()` reads it (a default set before any load).
void load_constants();
Constants& constants();
// A fresh set read from the current environment (tests).
void read_constants(Constants& c);

}  // namespace shell
