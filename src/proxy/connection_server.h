// The listening server of the class proxy: accepts TCP connections on an IPv4 address and
// serves each admitted one on a thread of its own, within two caps: the connections in
// progress in the whole server and those of one client address. A connection over either
// cap is closed at once, before any thread is given to it; but when the whole-server cap is
// reached and some connection has moved no byte for `evict_quiet`, the one quiet longest is
// closed instead and the new one takes its slot (browsers keep idle tunnels open for minutes,
// and a class's idle tunnels must not lock every new page out).
//
// A room of machines going online at once must not overflow the listen queue: the accepting
// threads only accept, decide admission and queue the connection. Threads that have served a
// connection take the next one (from that queue, or straight from the listen queue) or wait
// a while for one; a starter thread starts new ones when more connections are queued than
// threads are free, so a thread start never holds up accepting.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>

#include "net/socket.h"
#include "proxy/records.h"

namespace proxy {

// A connection that has moved no byte for this long may be closed to make room for a new
// one at the whole-server cap.
inline constexpr std::chrono::milliseconds kEvictAfterQuiet{5000};

// One admitted client connection, as the handler sees it.
struct ClientConnection {
  using Clock = std::chrono::steady_clock;
  ClientConnection() : last_io_(Clock::now().time_since_epoch().count()) {}
  net::Socket sock;
  std::string ip;  // the peer's dotted address, "?" when it has none
  int port = 0;

  // Notes that a byte moved for this connection, either way (from the accept on).
  void touch() { last_io_.store(Clock::now().time_since_epoch().count(), std::memory_order_relaxed); }
  Clock::time_point last_io() const {
    return Clock::time_point(Clock::duration(last_io_.load(std::memory_order_relaxed)));
  }
  // Closed by the server to make room for a new connection.
  bool evicted() const { return evicted_.load(); }

 private:
  friend class ThreadedHTTPProxyServer;
  std::atomic<Clock::rep> last_io_;
  std::atomic<bool> evicted_{false};
  bool in_slot_ = false;  // holds a slot of the caps; guarded by the server's _quota_lock
};

// The latest connection closed to make room: the connections in progress and the cap at
// that moment, and the client address of the closed connection.
struct EvictionNote {
  std::int64_t active = 0, cap = 0;
  std::string ip;
};

// The console line of an eviction: "[代理服务] 连接已满（600/600），关闭空闲最久的连接 10.0.0.5".
std::string eviction_line(const EvictionNote& note);

// Lets an eviction line through at most once every 20 seconds.
class EvictionLineGate {
 public:
  bool pass(double now_s);

 private:
  std::mutex mu_;
  std::optional<double> last_;
};

// Serves one admitted connection on its own thread. Errors it throws are counted and
// summarised by the server; the server shuts the connection down and closes it afterwards.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual void handle(ClientConnection& conn) = 0;
};

class ThreadedHTTPProxyServer : public std::enable_shared_from_this<ThreadedHTTPProxyServer> {
 public:
  struct Caps {
    std::function<std::int64_t()> max_conn;    // read at every admission
    std::function<std::int64_t()> max_per_ip;  // read at every admission
    // When set, only the client addresses it accepts are served; the others are closed at
    // admission and counted as refused.
    std::function<bool(const std::string& ip)> allow_client;
    static Caps from_constants();
  };

  // Binds (address reuse on) and listens; throws SbFailure when that fails.
  static std::shared_ptr<ThreadedHTTPProxyServer> create(const std::string& host, int port,
                                                         std::shared_ptr<ConnectionHandler> handler,
                                                         Caps caps = Caps::from_constants(),
                                                         std::int64_t backlog = -1);
  ~ThreadedHTTPProxyServer();

  // Receives the error summary lines; standard error when empty or failing.
  std::function<void(const std::string&)> logger;
  bool verbose = false;  // SB_PROXY_VERBOSE: every error in full, no summary lines

  // The accept loop (and the starter of connection threads); returns after shutdown().
  void serve_forever();
  // Asks the accept loop to end and waits until it has ended (call from another thread).
  void shutdown();
  // Closes the listening socket. Connections already accepted go on.
  void server_close();

  // Called by the accept loop for every accepted connection: admission, then the queue of
  // connections waiting for their thread.
  void process_request(net::Socket sock, const std::string& ip, int port);
  void handle_error(const std::string& ip, const std::exception* error);
  // Takes a slot for the connection; at the whole-server cap it may free the slot of the
  // connection quiet longest, which it hands back in `evict` for the caller to close.
  bool _acquire(const std::shared_ptr<ClientConnection>& conn, std::shared_ptr<ClientConnection>& evict,
                EvictionNote& note);
  void _release(ClientConnection& conn);  // no-op when the connection holds no slot
  QuotaStatsRecord quota_stats() const;
  std::optional<EvictionNote> last_eviction() const;
  std::map<std::string, std::int64_t> active_by_ip() const;
  int listening_port() const { return port_; }

  // Shuts every open connection down (wakes threads blocked on them), for an owner that goes.
  void shutdown_connections();
  // Waits until no connection thread is left; false when `timeout_s` passed first.
  bool wait_connections_done(double timeout_s);
  // Connection threads, the ones waiting for their next connection included.
  std::int64_t threads_alive() const;
  std::int64_t threads_waiting() const;

  // Test hook: makes the next thread starts fail.
  std::function<bool()> fail_thread_start;
  // How long a thread that has served a connection waits for the next one before it ends.
  std::chrono::milliseconds thread_linger{30000};
  // How long a connection must have been quiet before it may be closed to make room.
  std::chrono::milliseconds evict_quiet{kEvictAfterQuiet};
  // Called after each such close, on the thread that admitted the new connection, no lock held.
  std::function<void(const EvictionNote&)> on_evict;

 private:
  ThreadedHTTPProxyServer() = default;
  struct Accepted {
    int fd = -1;
    std::string ip;
    int port = 0;
  };
  void accept_loop();
  Accepted accept_next(bool report);
  std::shared_ptr<ClientConnection> admit(net::Socket sock, const std::string& ip, int port);
  void evict(const std::shared_ptr<ClientConnection>& conn, const EvictionNote& note);
  void forget(const ClientConnection& conn);  // no longer in open_
  void release_locked(ClientConnection& conn);  // _quota_lock held
  std::shared_ptr<ClientConnection> accept_admitted();
  bool short_of_threads() const;  // conn_mu_ held
  void run_starter();
  void start_for_queue(std::unique_lock<std::mutex>& g);
  int start_thread();  // 0, or the error number of the failed start
  void connection_thread();
  void serve_connection(ClientConnection& conn);
  static void* thread_entry(void* arg);
  void finish_connection(ClientConnection& conn);
  void write_line(const std::string& line);

  net::Socket listener_;
  int wake_fd_ = -1;
  int port_ = 0;
  std::shared_ptr<ConnectionHandler> handler_;
  Caps caps_;

  mutable std::mutex _quota_lock;
  std::int64_t _active = 0;
  std::map<std::string, std::int64_t> _per_ip;
  std::int64_t _peak_active = 0, _refused = 0, _evicted = 0, _served = 0, _err_count = 0;
  // The connections that hold a slot, the candidates for eviction.
  std::unordered_map<const ClientConnection*, std::shared_ptr<ClientConnection>> _slots;
  std::optional<EvictionNote> _last_evict;

  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stop_requested_ = false;
  bool loop_running_ = false;

  // Guards the fields below. Never held together with _quota_lock.
  mutable std::mutex conn_mu_;
  std::condition_variable conn_cv_;     // threads_ or accepting_ fell
  std::condition_variable work_cv_;     // a connection was queued, or the pool closes
  std::condition_variable starter_cv_;  // the starter has work, or the pool closes
  std::set<const ClientConnection*> open_;  // their sockets are open (closed only after leaving)
  std::deque<std::shared_ptr<ClientConnection>> queued_;  // admitted, waiting for a thread
  std::int64_t threads_ = 0;   // connection threads alive (serving, waiting or starting)
  std::int64_t waiting_ = 0;   // threads waiting for a connection
  std::int64_t starting_ = 0;  // threads started that have not yet looked at the queue
  std::int64_t accepting_ = 0;  // connection threads taking one from the listen queue
  bool closing_ = false;       // the accept loop has ended: no more accepting, waiting threads end
  bool has_starter_ = false;   // else the accepting threads start connection threads
};

}  // namespace proxy
