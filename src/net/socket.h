// TCP sockets with deadlines, the way every exchange with a student machine and every server
// of the console uses them: descriptors are close-on-exec, sends never raise SIGPIPE, waits
// go through poll() (no 1024-descriptor limit), and every blocking step has a time limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace net {

// Outcome of one I/O step.
enum class Status { Ok, Timeout, Closed, Error };

struct IoError {
  Status status = Status::Ok;
  int code = 0;          // errno, when there is one
  std::string message;   // text for logs and message boxes
  explicit operator bool() const { return status != Status::Ok; }
};

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() { close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      o.fd_ = -1;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void close();
  // Wakes a thread blocked on this socket (close() from another thread does not).
  void shutdown_both();
  void shutdown_write();

  // Sends every byte before the deadline.
  IoError send_all(std::string_view data, double timeout_s);
  // Reads what is there (at most `max` bytes), waiting up to `timeout_s` for the first byte.
  // Closed with an empty result at the peer's end of stream.
  IoError recv_some(std::string& out, std::size_t max, double timeout_s);
  // The same into a buffer of the caller's: `got` is how many bytes came (0 unless Ok).
  IoError recv_into(char* buf, std::size_t max, std::size_t& got, double timeout_s);
  // Waits up to `timeout_s` until the socket has something to read (bytes, its end or an error)
  // or `wake_fd` becomes readable. Ok when the socket is ready; Timeout otherwise, `*woken`
  // telling whether the wake descriptor ended the wait early (it is not read here).
  IoError wait_readable(double timeout_s, int wake_fd, bool* woken);
  // Reads until the peer closes or `max` bytes have come, each read waiting up to `timeout_s`.
  IoError recv_until_close(std::string& out, std::size_t max, double timeout_s);
  // Reads exactly `n` bytes.
  IoError recv_exact(std::string& out, std::size_t n, double timeout_s);
  // Reads and drops what the peer already sent, so that close() does not reset the
  // connection and destroy a reply still on its way.
  void drain();

  void set_nodelay(bool on = true);
  // Acknowledges what comes next at once instead of after the kernel's delay (a peer that
  // holds back its next piece until its last is acknowledged sends it a round trip later, not
  // up to 200 ms later). Lasts until the kernel goes back to delaying: set before each read.
  void quick_ack();
  // The kernel's smoothed round-trip time of the connection, in seconds; 0 when unknown.
  double smoothed_rtt() const;
  std::string peer_ip() const;
  int peer_port() const;
  std::string local_ip() const;
  int local_port() const;

 private:
  int fd_ = -1;
};

// Connects to host:port (an IPv4 address or a name), giving up after `timeout_s`. A non-empty
// `bind_ip` fixes the local address first (tests give each fake machine its own 127.0.0.x).
// A `stop` that answers true ends the wait early (asked every 50 ms).
std::optional<Socket> connect_tcp(const std::string& host, int port, double timeout_s, IoError* err = nullptr,
                                  const std::string& bind_ip = "", const std::function<bool()>& stop = {});

// A listening IPv4 TCP socket. Port 0 picks a free port (read it back with local_port()).
std::optional<Socket> listen_tcp(const std::string& ip, int port, int backlog, bool reuse_addr, IoError* err = nullptr);

// Waits up to `timeout_s` for a connection. Timeout when none came.
std::optional<Socket> accept_conn(Socket& listener, double timeout_s, IoError* err = nullptr);

// A UDP IPv4 socket, optionally bound (port 0 = any).
std::optional<Socket> udp_socket(const std::string& bind_ip = "", int port = -1, IoError* err = nullptr);
IoError udp_send_to(Socket& s, std::string_view data, const std::string& ip, int port);

bool is_ipv4(const std::string& text);

// errno as text: "Connection refused", "Connection timed out" ...
std::string error_text(int code);

// Ignores SIGPIPE for the whole process (sends use MSG_NOSIGNAL as well).
void ignore_sigpipe();
// Raises the open-file limit to its hard maximum, for servers that hold many connections.
void raise_fd_limit();

}  // namespace net
