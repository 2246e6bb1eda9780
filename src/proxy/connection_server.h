// The listening server of the class proxy: accepts TCP connections on an IPv4 address and
// serves each admitted one on a thread of its own, within two caps: the connections in
// progress in the whole server and those of one client address. A connection over the
// address's cap is closed at once, before any thread is given to it. At the whole-server cap
// the connection quiet longest (quiet: no request of it awaits its reply, nothing waits to be
// written either way, and no byte has moved for `evict_quiet`) is closed to make room, since
// browsers keep idle tunnels open for minutes; when none is quiet, the new connection waits,
// with no thread and nothing read from it, until a slot frees (the one waiting longest first)
// or a connection becomes quiet, and is closed only when it has waited `wait_at_cap`. A class
// opening one page at the same moment would otherwise lose the connections that find a slot a
// moment later.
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

class ThreadedHTTPProxyServer;

// A connection that has been quiet this long may be closed to make room for a new one at the
// whole-server cap.
inline constexpr std::chrono::milliseconds kEvictAfterQuiet{5000};
// A connection that waits this long at the whole-server cap is closed.
inline constexpr std::chrono::milliseconds kWaitAtCap{10000};

// One admitted client connection, as the handler sees it.
struct ClientConnection {
  using Clock = std::chrono::steady_clock;
  ClientConnection() : last_io_(Clock::now().time_since_epoch().count()) {}
  net::Socket sock;
  std::string ip;  // the peer's dotted address, "?" when it has none
  int port = 0;

  // Notes that a byte moved for this connection, either way (from the accept on).
  void touch() { last_io_.store(Clock::now().time_since_epoch().count(), std::memory_order_release); }
  Clock::time_point last_io() const {
    return Clock::time_point(Clock::duration(last_io_.load(std::memory_order_acquire)));
  }

  // While one lives, the connection is busy, never quiet: a request of it awaits its reply,
  // or data waits to be written to one of its sides. Its quiet time counts from the end.
  class Busy {
   public:
    explicit Busy(ClientConnection* c) : c_(c) {
      if (c_) c_->busy_.fetch_add(1);
    }
    ~Busy() {
      if (!c_) return;
      c_->touch();
      c_->busy_.fetch_sub(1);
    }
    Busy(const Busy&) = delete;
    Busy& operator=(const Busy&) = delete;

   private:
    ClientConnection* c_;
  };
  bool busy() const { return busy_.load() > 0; }

  // The connection is ending (its exchange is over): it is never closed to make room.
  void mark_ending() { ending_.store(true); }
  bool ending() const { return ending_.load(); }
  // The exchange is over as far as the client can tell (the end of its reply is on its way):
  // the connection gives its slot back now, so that the client's next connection finds it
  // free, and ends.
  void release_slot();
  // The descriptor of the connection's other side (a tunnel's upstream), -1 for none: data
  // that waits to be written there keeps the connection from being quiet.
  void set_peer_fd(int fd) { peer_fd_.store(fd); }
  int peer_fd() const { return peer_fd_.load(); }
  // Closed by the server to make room for a new connection.
  bool evicted() const { return evicted_.load(); }

 private:
  friend class ThreadedHTTPProxyServer;
  enum class Hold { None, Waiting, Slot };  // guarded by the server's _quota_lock
  std::atomic<Clock::rep> last_io_;
  std::atomic<int> busy_{1};  // from its admission until its handler takes it up
  std::atomic<bool> ending_{false};
  std::atomic<bool> evicted_{false};
  std::atomic<int> peer_fd_{-1};
  ThreadedHTTPProxyServer* server_ = nullptr;  // the server that admitted it, which outlives its handling
  Hold hold_ = Hold::None;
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
  enum class Admission { Admitted, Waiting, Refused };
  // Takes a slot for the connection, at the whole-server cap by closing the connection quiet
  // longest when there is one; else the connection waits (or, over its address's cap, is
  // refused). The caller closes a refused connection.
  Admission _acquire(const std::shared_ptr<ClientConnection>& conn);
  // Gives the connection's slot back (no-op when it holds none); a waiting connection may then
  // take it.
  void _release(ClientConnection& conn);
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
  // How long a connection may wait at the whole-server cap before it is closed.
  std::chrono::milliseconds wait_at_cap{kWaitAtCap};
  // Called after each such close, on the thread that admitted the new connection (or the one
  // that serves the waiting connections), no lock held.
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
  using Clock = ClientConnection::Clock;
  struct Waiter {
    std::shared_ptr<ClientConnection> conn;
    Clock::time_point deadline;
  };
  std::shared_ptr<ClientConnection> admit(net::Socket sock, const std::string& ip, int port);
  void dispatch(std::shared_ptr<ClientConnection> conn);  // to a connection thread
  void evict(const std::shared_ptr<ClientConnection>& conn, const EvictionNote& note);
  void forget(const ClientConnection& conn);  // no longer in open_
  // Those named *_locked run with _quota_lock held.
  void take_slot_locked(const std::shared_ptr<ClientConnection>& conn);
  void release_locked(ClientConnection& conn);
  bool quiet_locked(const ClientConnection& c, Clock::time_point quiet_since) const;
  std::shared_ptr<ClientConnection> quietest_locked(Clock::time_point quiet_since) const;
  void evict_locked(const std::shared_ptr<ClientConnection>& victim, std::int64_t max_conn, EvictionNote& note);
  std::shared_ptr<ClientConnection> next_waiter_locked();
  // Takes out of the wait the connections of `ip` whose machine has closed them; the caller
  // closes them once the lock is let go.
  std::vector<std::shared_ptr<ClientConnection>> drop_gone_waiters_locked(const std::string& ip);
  // Closes waiting connections taken out of the wait unserved (no lock held).
  void close_unserved(std::vector<std::shared_ptr<ClientConnection>>& conns);
  Clock::time_point next_wake_locked(Clock::time_point now) const;
  // Whether data waits to be written to either side of the connection (no lock held).
  bool output_waits(const ClientConnection& c);
  // Serves the waiting connections as far as slots and quiet connections allow, and closes
  // the ones that waited too long. False when it did nothing.
  bool serve_waiting();
  void run_waits();  // the thread that wakes for the waiting connections
  void close_waiting();  // at the end: every waiting connection is closed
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
  std::int64_t _peak_active = 0, _refused = 0, _evicted = 0, _waited = 0, _served = 0, _err_count = 0;
  // The connections that hold a slot, the candidates for eviction.
  std::unordered_map<const ClientConnection*, std::shared_ptr<ClientConnection>> _slots;
  std::optional<EvictionNote> _last_evict;
  std::deque<Waiter> _waiting;  // at the whole-server cap, in arrival order; counted in _per_ip
  bool _waits_closed = false;   // the server ends: no connection waits any more
  std::condition_variable _waits_cv;  // with _quota_lock: a connection began to wait, or the end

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
