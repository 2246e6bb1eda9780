// The sign-in server: a TCP server for the students' lookups and sign-ins. One request per
// connection (one read of at most 1024 bytes), one reply with no terminator, then the
// connection is closed. Requests are read in the server layer's readiness loop and answered
// by up to `max_workers` workers in the order they came whole (see net/serving.h for the
// bounds); one peer address has at most `max_per_address` connections at once, and one more
// from it is closed unread.
#pragma once

#include <functional>
#include <string>

#include "net/serving.h"
#include "net/socket.h"

namespace studentlink {

class SignInServer {
 public:
  // The reply to one request (decoded and trimmed) from `peer_ip`. May throw: the message of
  // the failure then goes into the error reply.
  using Handler = std::function<std::string(const std::string& request, const std::string& peer_ip)>;

  struct Options {
    std::function<std::string()> bind_ip;  // read anew on every bind attempt
    int port = 8888;                       // 0: a free port
    int backlog = 128;
    double io_timeout_s = 8.0;             // every receive and send of a connection
    int max_workers = 64;
    int max_per_address = 8;               // 0: any number
    double bind_retry_s = 3.0;
    int max_incomplete = 1024;             // connections waiting for their request
    int max_queued = 0;                    // requests waiting for a worker; 0: 4 x max_workers
  };

  SignInServer(Options options, Handler handler);
  SignInServer(const SignInServer&) = delete;
  SignInServer& operator=(const SignInServer&) = delete;

  void start() { server_.start(); }
  // The port once listening (0 before); waits up to `timeout_s` for the server to listen.
  int wait_listening(double timeout_s) { return server_.wait_listening(timeout_s); }
  net::StudentServer::Counts counts() { return server_.counts(); }

  // Answers one request that has been read and replies on its connection.
  void handle_client(net::Socket& client, const net::FirstRequest& request);

 private:
  static net::StudentServer::Options server_options(const Options& o);
  void serve(net::Socket& client, const net::FirstRequest& request);

  const Options options_;
  Handler handler_;
  // Last: it goes first, stopping the workers that use the members above.
  net::StudentServer server_;
};

}  // namespace studentlink
