// The status server: student programs report their state here ("STATUS:..."), fetch the
// homework settings ("GET_HOMEWORK_SETTINGS") and submit homework ("SUBMIT_HOMEWORK"). The
// first request of each connection is read until its token in the server layer's readiness
// loop, and up to `max_workers` workers answer the requests in the order they came whole (see
// net/serving.h for the bounds), so machines that connect and say nothing hold up nobody
// else's report; one peer address has at most `max_per_address` connections at once.
#pragma once

#include <functional>
#include <string>

#include "net/serving.h"
#include "net/socket.h"

namespace studentlink {

// True when a status report text says "CONNECTED" (any letter case) in its state field: the
// third ":"-field with three or more fields, the second with two.
bool status_report_connected(const std::string& text);

// How the first request of a connection is read: reads of up to 4096 bytes, accumulated until
// a request word, "STATUS:" or a newline has come, 8192 bytes have come, the peer closed, a
// read failed or `max_wait_s` passed. Each read waits up to `read_timeout_s`.
net::RequestReading status_request_reading(double max_wait_s = 10, double read_timeout_s = 10);
// Reads the first request that way on this thread; decoded as UTF-8 with undecodable bytes
// replaced.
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
    int max_incomplete = 1024;  // connections waiting for their request
    int max_queued = 0;         // requests waiting for a worker; 0: 4 x max_workers
  };

  StatusServer(Options options, Handlers handlers);
  StatusServer(const StatusServer&) = delete;
  StatusServer& operator=(const StatusServer&) = delete;

  void start() { server_.start(); }
  int wait_listening(double timeout_s) { return server_.wait_listening(timeout_s); }
  net::StudentServer::Counts counts() { return server_.counts(); }

  // One connection whose first request has been read, answered; the server layer ends it
  // (unless a submission took it over).
  void handle_connection(net::Socket& conn, const std::string& request);

 private:
  static net::StudentServer::Options server_options(const Options& o);

  const Options options_;
  Handlers handlers_;
  // Last: it goes first, stopping the workers that use the members above.
  net::StudentServer server_;
};

}  // namespace studentlink
