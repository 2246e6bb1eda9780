// The worker's status file: one WorkerStatusRecord (JSON) rewritten every interval, through a
// ".tmp" sibling, so that the console's reader always sees a whole record.
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "text/pyjson.h"

namespace proxy {
class TeacherProxyServer;
}

namespace proxyworker {

class StatusWriter {
 public:
  StatusWriter(std::string path, proxy::TeacherProxyServer& server, std::int64_t port, double interval = 1.0,
               double since_fallback = 0);
  ~StatusWriter();

  void start();
  void stop();
  // One collection and one replacement of the file (nothing with an empty path). A failure of
  // the collection reaches the caller; failures of the file steps are logged.
  void _write_once();
  void final_write();
  text::Json _collect();
  double interval() const { return _interval; }

 private:
  void _loop();
  std::string _path;
  proxy::TeacherProxyServer& _server;
  std::int64_t _port;
  double _interval;
  double _since_fallback;
  std::mutex _write_mu;  // one write at a time (the main thread and the writer thread)
  std::mutex _stop_mu;
  std::condition_variable _stop_cv;
  bool _stop = false;
  std::thread _thread;
  std::int64_t _last_reqs = 0, _last_bytes = 0;
  double _last_ts;
};

double wall_time_now();

}  // namespace proxyworker
