// The listening server of the class proxy: accepts TCP connections on an IPv4 address and
// serves each admitted one on a thread of its own, within two caps: the connections holding a
// slot (a thread) in the whole server, and those of one client address (a machine).
//
// A connection takes a slot only once its request head has come whole: until then it is read
// in one readiness loop, with no thread, under the head time-out, so that connections that
// send nothing keep nobody waiting. Over a cap it waits, still with no thread, in arrival
// order, until a slot frees or a connection becomes quiet (quiet: no request of it awaits its
// reply, nothing waits to be written either way, and no byte has moved for `evict_quiet`);
// the connection quiet longest is then closed to make room (at a machine's own cap one of that
// machine's), since browsers keep idle tunnels open for minutes. A waiting connection is
// closed when it has waited `wait_at_cap`; one whose machine hangs up is let go. A machine
// holds at most its cap of slots, and at most as many more connections that read their head or
// wait; past that a new one is closed at once.
//
// A slot is given back once nothing more is to be written to the client; the connection's end
// (the wait for the peer to close, so that closing does not reset a reply on its way) runs in
// the same readiness loop, with no thread.
//
// A room of machines going online at once must not overflow the listen queue: the accepting
// threads only accept, decide admission and hand the connection on. A starter thread starts
// connection threads when more connections are queued than threads are free, so a thread
// start never holds up accepting; a thread that has served a connection takes the next one or
// waits a while for one.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "net/socket.h"
#include "proxy/records.h"

namespace proxy {

class ThreadedHTTPProxyServer;

// A connection that has been quiet this long may be closed to make room for a new one at a cap.
inline constexpr std::chrono::milliseconds kEvictAfterQuiet{5000};
// A connection that waits this long at a cap is closed.
inline constexpr std::chrono::milliseconds kWaitAtCap{10000};
// How long a connection may take to send its request head.
inline constexpr std::chrono::milliseconds kHeadTimeout{5000};

// Tells, from the bytes of a connection as they come, when its request head is whole (or bad
// enough to be answered).
class RequestScan {
 public:
  virtual ~RequestScan() = default;
  virtual bool feed(std::string_view bytes) = 0;
};

// One admitted client connection, as the handler sees it.
struct ClientConnection {
  using Clock = std::chrono::steady_clock;
  ClientConnection() : last_io_(Clock::now().time_since_epoch().count()) {}
  net::Socket sock;
  std::string ip;  // the peer's dotted address, "?" when it has none
  int port = 0;
  // What was read before the connection took its slot: its request head and whatever came
  // with it (empty for a handler that reads its own).
  std::string early;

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
  // Nothing more is to be written to the client: the connection gives its slot back now, so
  // that the client's next connection finds it free, and ends. Called on its own thread.
  void release_slot();
  // Hands a socket of this connection (its upstream side) to the server to be closed once its
  // peer has closed, or after `within`; with no server it is closed at once.
  void close_later(net::Socket s, std::chrono::milliseconds within);
  // The descriptor of the connection's other side (a tunnel's upstream), -1 for none: data
  // that waits to be written there keeps the connection from being quiet.
  void set_peer_fd(int fd) { peer_fd_.store(fd); }
  int peer_fd() const { return peer_fd_.load(); }
  // Closed by the server to make room for a new connection.
  bool evicted() const { return evicted_.load(); }

 private:
  friend class ThreadedHTTPProxyServer;
  // Guarded by the server's _quota_lock: reading its head, waiting for a slot, in a slot.
  enum class Hold { None, Reading, Waiting, Slot };
  std::atomic<Clock::rep> last_io_;
  std::atomic<int> busy_{1};  // from its admission until its handler takes it up
  std::atomic<bool> ending_{false};
  std::atomic<bool> evicted_{false};
  std::atomic<int> peer_fd_{-1};
  ThreadedHTTPProxyServer* server_ = nullptr;  // the server that admitted it, which outlives its handling
  // Guarded by the server's _quota_lock.
  Hold hold_ = Hold::None;
  std::uint64_t id_ = 0;              // in the readiness loop
  std::unique_ptr<RequestScan> scan_;  // the readiness loop's only
  Clock::time_point arrived_{}, due_{};  // due_: the head's time-out, or the end of the wait
  bool watched_ = false;  // in the readiness loop's wait set
  bool waited_ = false;   // found no slot at once
  std::list<std::shared_ptr<ClientConnection>>::iterator wait_pos_;
  // Its thread's only.
  bool returning_ = false;  // its thread is counted as coming back for the next connection
};

// The latest connection closed to make room: the connections in progress and the cap at
// that moment (the class's, or the machine's at its own cap), and the client address of the
// closed connection.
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
// summarised by the server; the server ends the connection afterwards.
class ConnectionHandler {
 public:
  virtual ~ConnectionHandler() = default;
  virtual void handle(ClientConnection& conn) = 0;
  // How a connection's request head is read before it takes a slot (the handler finds the
  // bytes in `early`); none: the connection takes a slot as it comes, nothing read.
  virtual std::unique_ptr<RequestScan> request_scan() { return nullptr; }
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

  // The accept loop and the readiness loop of the connections without a thread (and the
  // starter of connection threads); returns after shutdown().
  void serve_forever();
  // Asks the loops to end and waits until they have ended (call from another thread).
  void shutdown();
  // Closes the listening socket. Connections already accepted go on.
  void server_close();

  // Called by the accept loop for every accepted connection: admission (or refusal at once).
  void process_request(net::Socket sock, const std::string& ip, int port);
  void handle_error(const std::string& ip, const std::exception* error);
  // Gives the connection's slot back (no-op when it holds none); a waiting connection may then
  // take it.
  void _release(ClientConnection& conn);
  QuotaStatsRecord quota_stats() const;
  std::optional<EvictionNote> last_eviction() const;
  // Each machine's connections in progress: in a slot, waiting, or reading their head.
  std::map<std::string, std::int64_t> active_by_ip() const;
  int listening_port() const { return port_; }

  // Shuts every connection in a slot down (wakes threads blocked on them), for an owner that goes.
  void shutdown_connections();
  // Waits until no connection thread is left; false when `timeout_s` passed first.
  bool wait_connections_done(double timeout_s);
  // Connection threads, the ones waiting for their next connection included.
  std::int64_t threads_alive() const;
  std::int64_t threads_waiting() const;
  // Sockets of ended connections still waiting for their peer to close.
  std::int64_t closing() const;

  // Test hook: makes the next thread starts fail.
  std::function<bool()> fail_thread_start;
  // How long a thread that has served a connection waits for the next one before it ends.
  std::chrono::milliseconds thread_linger{30000};
  // How long a connection must have been quiet before it may be closed to make room.
  std::chrono::milliseconds evict_quiet{kEvictAfterQuiet};
  // How long a connection may wait at a cap (from its arrival) before it is closed.
  std::chrono::milliseconds wait_at_cap{kWaitAtCap};
  // How long a connection may take to send its request head (from its arrival).
  std::chrono::milliseconds head_timeout{kHeadTimeout};
  // Called after each close to make room, on the thread that gave the slot on, no lock held.
  std::function<void(const EvictionNote&)> on_evict;

 private:
  friend struct ClientConnection;
  ThreadedHTTPProxyServer() = default;
  using Clock = ClientConnection::Clock;
  using ConnPtr = std::shared_ptr<ClientConnection>;
  struct Accepted {
    int fd = -1;
    std::string ip;
    int port = 0;
  };
  // A machine's connections: in a slot, and reading their head or waiting.
  struct Machine {
    std::int64_t slots = 0, pending = 0;
  };
  // The socket of an ended connection, read until its peer closes or its time is up.
  struct Closing {
    net::Socket sock;
    std::string ip;
    Clock::time_point due;
    std::size_t drained = 0;
  };

  void accept_loop();       // a helper that only accepts
  void run_loop();          // accepts, reads heads, watches waiters, ends connections
  void accept_batch();
  Accepted accept_next();
  // Readiness-loop steps.
  Clock::time_point next_wake_locked(Clock::time_point now, Clock::time_point serve_after, Clock::time_point& serve_due);
  void on_ready(std::uint64_t id, std::uint32_t events);
  void read_head(const ConnPtr& conn);
  void drain_closing_locked(std::uint64_t id, std::vector<net::Socket>& done);
  void expire(Clock::time_point now);
  void wake_loop_for_locked(Clock::time_point due);
  void close_all_pending();  // at the end: every connection without a slot is closed

  // Those named *_locked run with _quota_lock held.
  void set_due_locked(std::uint64_t id, Clock::time_point& at, Clock::time_point due);
  bool watch_locked(ClientConnection& c, std::uint32_t events);
  void unwatch_locked(ClientConnection& c);
  void start_waiting_locked(const ConnPtr& conn);
  // Out of the loop's books (reading or waiting) without a slot; the caller closes it.
  void forget_pending_locked(ClientConnection& c);
  void take_slot_locked(const ConnPtr& conn);
  void release_locked(ClientConnection& conn);
  // The one rule of quiet: the moment from which a connection in a slot counts as quiet (a
  // busy one no sooner than the quiet time from now; never for one that is ending).
  Clock::time_point quiet_from_locked(const ClientConnection& c, Clock::time_point now) const;
  bool quiet_locked(const ClientConnection& c, Clock::time_point now) const {
    return quiet_from_locked(c, now) <= now;
  }
  // The connection in a slot quiet longest (of `ip` only, when given), or none.
  ConnPtr quietest_locked(Clock::time_point now, const std::string* ip) const;
  void evict_locked(const ConnPtr& victim, std::int64_t active, std::int64_t cap, EvictionNote& note);
  bool hung_up_locked(const ClientConnection& c) const;
  // Takes out of the wait the connections of `ip` whose machine has closed them.
  std::vector<ConnPtr> drop_gone_waiters_locked(const std::string& ip);
  void close_unserved(std::vector<ConnPtr>& conns);  // no lock held
  // Whether data waits to be written to either side of the connection (no lock held).
  bool output_waits(const ClientConnection& c);
  // Gives slots to the waiting connections as far as slots and quiet connections allow. False
  // when it did nothing.
  bool serve_waiting();
  // Ends a connection's socket: its side shut (when `end_ours`), then read until its peer
  // closes, at most `within`, in the readiness loop.
  void close_later(net::Socket s, const std::string& ip, std::chrono::milliseconds within, bool end_ours);
  void finish_closing_locked(std::uint64_t id, std::vector<net::Socket>& done);

  void dispatch(ConnPtr conn);  // to a connection thread
  void evict(const ConnPtr& conn, const EvictionNote& note);
  bool short_of_threads() const;  // conn_mu_ held
  void run_starter();
  void start_for_queue(std::unique_lock<std::mutex>& g);
  int start_thread();  // 0, or the error number of the failed start
  void connection_thread();
  void serve_connection(ClientConnection& conn);
  void note_returning(ClientConnection& conn);
  static void* thread_entry(void* arg);
  void write_line(const std::string& line);

  net::Socket listener_;
  int wake_fd_ = -1;       // written once at the stop: every loop sees it
  int loop_fd_ = -1;       // the readiness loop's wait set
  int loop_wake_fd_ = -1;  // wakes the readiness loop to look at its time-outs again
  int port_ = 0;
  std::shared_ptr<ConnectionHandler> handler_;
  Caps caps_;

  mutable std::mutex _quota_lock;
  std::int64_t _active = 0;
  std::map<std::string, Machine> _machines;  // only machines with a connection in progress
  std::int64_t _peak_active = 0, _refused = 0, _evicted = 0, _waited = 0, _served = 0, _err_count = 0;
  // The connections that hold a slot, the candidates for eviction.
  std::unordered_map<const ClientConnection*, ConnPtr> _slots;
  std::optional<EvictionNote> _last_evict;
  // The readiness loop's books: connections reading their head or waiting, by id; those
  // waiting in arrival order; ended connections' sockets; and every one's time-out.
  std::unordered_map<std::uint64_t, ConnPtr> _pending;
  std::list<ConnPtr> _waiting;
  std::unordered_map<std::uint64_t, Closing> _closings;
  std::map<std::string, std::deque<std::uint64_t>> _closing_of;  // by machine, oldest first
  std::set<std::pair<Clock::time_point, std::uint64_t>> _timers;
  std::uint64_t _next_id = 0;  // the next id in the readiness loop
  bool _loop_closed = false;  // the server ends: nothing waits or is read any more
  // When the readiness loop next wakes by itself (min: it is awake and looks again anyway).
  Clock::time_point _loop_wakes_at = Clock::time_point::min();

  mutable std::mutex loop_mu_;
  std::condition_variable loop_cv_;
  bool stop_requested_ = false;
  bool loop_running_ = false;

  // Guards the fields below. Never held together with _quota_lock.
  mutable std::mutex conn_mu_;
  std::condition_variable conn_cv_;     // threads_ fell
  std::condition_variable work_cv_;     // a connection was queued, or the pool closes
  std::condition_variable starter_cv_;  // the starter has work, or the pool closes
  std::set<const ClientConnection*> open_;  // in a slot, their sockets open
  std::deque<ConnPtr> queued_;  // admitted, waiting for a thread
  std::int64_t threads_ = 0;    // connection threads alive (serving, waiting or starting)
  std::int64_t waiting_ = 0;    // threads waiting for a connection
  std::int64_t starting_ = 0;   // threads started that have not yet looked at the queue
  std::int64_t returning_ = 0;  // threads whose connection has given its slot back
  bool closing_ = false;        // the accept loop has ended: waiting threads end
  bool has_starter_ = false;    // else the accepting threads start connection threads
};

}  // namespace proxy
