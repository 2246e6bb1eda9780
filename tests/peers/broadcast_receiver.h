// The student side of the screen broadcast, for tests and benchmarks: a UDP receiver on the
// broadcast port that records every datagram with its arrival time and destination address,
// a parser of the datagram header written from the wire layout (not the console's code), an
// assembler that joins data fragments back into frames by frame id and sequence number the
// way a student machine would (counting repeated copies and resent leading fragments, and
// checking the three frame heads and the tail), a fault injector that drops and reorders
// datagrams, and a meter of datagrams per second.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace peers {

// Datagram types of the broadcast.
enum SbType : int { kSbData = 1, kSbHead = 2, kSbTail = 3, kSbHeartbeat = 4, kSbStop = 5, kSbMouse = 6 };

struct SbDatagram {
  double at = 0;       // steady-clock seconds at arrival
  std::string dest;    // the address the datagram was sent to
  std::string bytes;   // the whole datagram
  bool valid = false;  // 11 bytes or more, magic "SB"
  int type = 0;
  std::uint16_t seq = 0;
  std::uint32_t frame_id = 0;
  std::uint16_t total = 0;
  std::string payload;
};

// Reads the 11-byte big-endian header: "SB", type u8, seq u16, frame id u32, total u16.
SbDatagram parse_sb(std::string bytes, double at = 0, std::string dest = "");
double steady_seconds();

// The datagrams of one type, and only those sent to `dest` when it is given.
std::vector<SbDatagram> of_type(const std::vector<SbDatagram>& ds, int type, const std::string& dest = "");

// One frame as a student machine puts it together.
struct AssembledFrame {
  std::uint32_t frame_id = 0;
  std::vector<std::string> heads;              // payload of every head, in arrival order
  std::map<std::uint16_t, std::string> fragments;
  std::map<std::uint16_t, int> copies;         // data datagrams per sequence number
  std::vector<std::uint16_t> seq_order;        // sequence numbers in arrival order
  int data_datagrams = 0;
  std::optional<std::uint16_t> tail_total;
  bool conflicting_copies = false;             // two copies of one fragment differed

  bool heads_agree() const;
  // Tail seen and every fragment 0 .. total-1 there.
  bool complete() const;
  std::string jpeg() const;  // the fragments joined in order
  // Full passes: the smallest number of copies over the fragments 0 .. total-1.
  int passes() const;
  // Fragments sent once more than `passes()`; they must be the leading ones.
  int extras() const;
  bool extras_lead() const;
};

class FrameAssembler {
 public:
  // Data, heads and tails go into their frame; other types are counted.
  void feed(const SbDatagram& d);
  const std::map<std::uint32_t, AssembledFrame>& frames() const { return frames_; }
  // Frame ids in the order their first datagram came.
  const std::vector<std::uint32_t>& order() const { return order_; }
  std::vector<std::uint32_t> completed() const;
  int others = 0, invalid = 0;

 private:
  std::map<std::uint32_t, AssembledFrame> frames_;
  std::vector<std::uint32_t> order_;
};

// Drops a share of the datagrams and lets the rest out of order within a window.
class FaultInjector {
 public:
  FaultInjector(double drop_rate, std::size_t reorder_window, std::uint32_t seed = 1);
  std::vector<SbDatagram> pass(const SbDatagram& d);
  std::vector<SbDatagram> flush();
  int dropped = 0;

 private:
  double drop_;
  std::size_t window_;
  std::mt19937 rng_;
  std::vector<SbDatagram> held_;
};

// Datagrams per second over a span of arrival times.
class RateMeter {
 public:
  void add(double at) { times_.push_back(at); }
  void add_all(const std::vector<SbDatagram>& ds, std::optional<int> type = std::nullopt);
  std::size_t count(double from, double to) const;
  double rate(double from, double to) const;
  // The highest and lowest rate over consecutive windows of `window` seconds in [from, to).
  std::pair<double, double> window_extremes(double from, double to, double window) const;

 private:
  std::vector<double> times_;
};

// A UDP receiver on `port` of every address (or `ip`), made in the network namespace
// `netns_fd` when that is 0 or more. It records from its own thread until destroyed.
class SbReceiver {
 public:
  explicit SbReceiver(int port, const std::string& ip = "0.0.0.0", int netns_fd = -1);
  ~SbReceiver();
  SbReceiver(const SbReceiver&) = delete;
  SbReceiver& operator=(const SbReceiver&) = delete;

  std::vector<SbDatagram> snapshot();
  std::size_t size();
  void clear();
  // Waits until `done` holds for what came so far.
  bool wait_for(const std::function<bool(const std::vector<SbDatagram>&)>& done, double timeout_s);

 private:
  void run();
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<SbDatagram> got_;
  std::thread thread_;
};

}  // namespace peers
