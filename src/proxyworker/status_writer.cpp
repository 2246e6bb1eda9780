#include "proxyworker/status_writer.h"

#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>

#include "platform/files.h"
#include "proxy/proxy_server.h"
#include "proxyworker/worker_main.h"
#include "text/pytext.h"

namespace proxyworker {

using text::Json;

double wall_time_now() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

StatusWriter::StatusWriter(std::string path, proxy::TeacherProxyServer& server, std::int64_t port, double interval,
                           double since_fallback)
    : _path(std::move(path)),
      _server(server),
      _port(port),
      _interval(std::max(0.2, interval)),
      _since_fallback(since_fallback),
      _last_ts(wall_time_now()) {}

StatusWriter::~StatusWriter() {
  stop();
  if (_thread.joinable()) _thread.join();
}

void StatusWriter::start() {
  if (_path.empty() || _thread.joinable()) return;
  _thread = std::thread([this] {
    ::pthread_setname_np(::pthread_self(), "worker-status");
    _loop();
  });
}

void StatusWriter::stop() {
  std::lock_guard<std::mutex> lk(_stop_mu);
  _stop = true;
  _stop_cv.notify_all();
}

void StatusWriter::_loop() {
  while (true) {
    {
      std::unique_lock<std::mutex> lk(_stop_mu);
      if (_stop_cv.wait_for(lk, std::chrono::duration<double>(_interval), [this] { return _stop; })) return;
    }
    try {
      _write_once();
    } catch (const std::exception& e) {
      _worker_log(std::string("状态采集异常: ") + e.what());
    }
  }
}

Json StatusWriter::_collect() {
  Json r = Json::object();
  r["build"] = WORKER_BUILD;
  r["port"] = _port;
  r["pid"] = static_cast<std::int64_t>(::getpid());
  auto started = _server.started_at();
  r["since"] = started ? Json(*started) : Json(_since_fallback);
  double now = wall_time_now();
  r["now"] = now;
  r["mode"] = "shared";
  try {
    Json stats = _server.traffic_stats().to_json();
    for (auto it = stats.begin(); it != stats.end(); ++it) r[it.key()] = it.value();
  } catch (const std::exception& e) {
    r["stats_error"] = e.what();
  }
  try {
    auto q = _server.quota_stats();
    r["quota"] = q ? q->to_json() : Json::object();
  } catch (...) {
    r["quota"] = Json::object();
  }
  // The latest connection closed to make room: the console prints its line from here.
  if (auto last = _server.last_eviction()) {
    Json e = Json::object();
    e["active"] = last->active;
    e["cap"] = last->cap;
    e["ip"] = last->ip;
    r["evicted_last"] = e;
  }
  try {
    Json students = Json::array();
    for (auto& s : _server.student_snapshot(60)) students.push_back(s.to_json());
    r["students"] = students;
  } catch (...) {
    r["students"] = Json::array();
  }
  r["events"] = _server.pending_events();
  r.erase("pending");
  try {
    Json in = Json::object();
    for (auto& [k, v] : _server.inflight_stats()) in[k] = v;
    r["inflight"] = in;
  } catch (...) {
    r["inflight"] = Json::object();
  }
  try {
    r["rules"] = _server.site_rules().snapshot().to_json();
  } catch (...) {
    r["rules"] = Json::object();
  }
  double dt = std::max(0.001, now - _last_ts);
  std::int64_t reqs = r.contains("reqs") ? r["reqs"].get<std::int64_t>() : 0;
  std::int64_t bytes = r.contains("bytes") ? r["bytes"].get<std::int64_t>() : 0;
  r["req_rate"] = text::round_half_even(static_cast<double>(reqs - _last_reqs) / dt, 2);
  r["byte_rate"] = static_cast<std::int64_t>(std::max<double>(0, static_cast<double>(bytes - _last_bytes)) / dt);
  _last_reqs = reqs;
  _last_bytes = bytes;
  _last_ts = now;
  return r;
}

void StatusWriter::_write_once() {
  if (_path.empty()) return;
  std::lock_guard<std::mutex> lk(_write_mu);
  Json record = _collect();
  try {
    std::filesystem::path p(_path);
    if (!p.parent_path().empty() && !std::filesystem::is_directory(p.parent_path()))
      std::filesystem::create_directories(p.parent_path());
    // Written to the ".tmp" sibling, closed and put in the old record's place in one step, never
    // flushed to disk: the record is only read while the worker runs, and a flush every second
    // would be a disk write and a wait every second.
    std::error_code ec;
    if (!platform::replace_file_unflushed(_path, _path + ".tmp", text::json_dumps(record, {false, -1}), &ec, 0600))
      throw std::runtime_error(ec.message());
  } catch (const std::exception& e) {
    _worker_log(std::string("状态文件写入失败: ") + e.what());
  }
}

void StatusWriter::final_write() {
  try {
    _write_once();
  } catch (...) {
  }
}

}  // namespace proxyworker
