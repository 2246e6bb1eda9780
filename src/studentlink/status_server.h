// The status server: student programs report their state here ("STATUS:..."), fetch the
// homework settings ("GET_HOMEWORK_SETTINGS") and submit homework ("SUBMIT_HOMEWORK"). Each
// connection is served on a thread of its own, up to `max_workers` at once (beyond that on the
// accepting thread), and one peer address has at most `max_per_address` served at once, so a
// machine that connects and says nothing holds up nobody else's report. The first request of
// each connection is read until its token.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "net/serving.h"
#include "net/socket.h"

namespace studentlink {

// True when a status report text says "CONNECTED" (any letter case) in its state field: the
// third ":"-field with three or more fields, the second with two.
bool status_report_connected(const std::string& text);

// Reads the first request of a connection: reads of up to 4096 bytes, accumulated until a
// request word, "STATUS:" or a newline has come, 8192 bytes have come, the peer closed, a
// read failed or `max_wait_s` passed. Each read waits up to `read_timeout_s`. Decoded as UTF-8
// with undecodable bytes replaced.
std::string recv_first_request(net::Socket& s, double max_wait_s = 10, double read_timeout_s = 10);

class StatusServer {
 public:
  struct Handlers {
    // A status report from `peer_ip`; a throw means no "ACK".
    std::function<void(const std::string& peer_ip, bool connected)> on_status;
    // The settings reply as JSON text (without the end mark); a throw gives the error object.
    std::function<std::string()> settings_json;
    // Takes over a homework submission's connection with the text after the request word.
    std::function<void(net::Socket, const std::string& initial_data)> on_submit;
  };
  struct Options {
    std::string bind_ip = "0.0.0.0";
    int port = 5000;  // 0: a free port
    int backlog = 32;
    double conn_timeout_s = 10;
    double max_wait_s = 10;
    double retry_s = 3;  // after a failed bind or accept
    int max_workers = 16;
    int max_per_address = 2;  // 0: any number
  };

  StatusServer(Options options, Handlers handlers);
  ~StatusServer();
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  void start();
  int wait_listening(double timeout_s);

  // One accepted connection, handled to its end (the loop's work per connection).
  void handle_connection(net::Socket conn);

 private:
  void loop();

  Options options_;
  Handlers handlers_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  std::unique_ptr<net::ConnectionServing> serving_;
};

}  // namespace studentlink
