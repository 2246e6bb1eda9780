// The sign-in server: a TCP server for the students' lookups and sign-ins. One request per
// connection (one read of at most 1024 bytes), one reply with no terminator, then the
// connection is closed. Up to `max_workers` connections are served on threads of their own;
// beyond that the accepting thread serves the connection itself. One peer address has at most
// `max_per_address` connections served at once; one more from it is closed unread.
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
  };

  SignInServer(Options options, Handler handler);
  // Stops accepting, lets the connections being served end and joins the server thread.
  ~SignInServer();
  SignInServer(const SignInServer&) = delete;
  SignInServer& operator=(const SignInServer&) = delete;

  void start();
  // The port once listening (0 before); waits up to `timeout_s` for the server to listen.
  int wait_listening(double timeout_s);

  // Reads, answers and replies on one connection (the accept loop's work per connection).
  void handle_client(net::Socket& client);

 private:
  void server_thread();
  void serve(net::Socket& client);

  Options options_;
  Handler handler_;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  int port_ = 0;
  std::unique_ptr<net::ConnectionServing> serving_;
};

}  // namespace studentlink
