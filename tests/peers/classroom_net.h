// A classroom network of the test's own, for the screen broadcast, which sends to broadcast
// addresses and so must never run in the host's network namespace.
//
// The test (or benchmark) runs itself again inside a new network namespace (unshare, as
// root): there the teacher's side has tv0 with 10.9.0.1/24 and 10.9.1.1/24, joined by a veth
// pair to a second namespace, the student machine, whose tv1 has 10.9.0.2/24 and 10.9.1.2/24.
// Broadcasts to 10.9.0.255 and 10.9.1.255 cross the veth as on a classroom LAN, and no packet
// leaves the two namespaces.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace peers {

inline constexpr const char* kClassroomMarker = "TAVREL_CLASSROOM_NETNS";

// True inside the private namespace.
bool in_classroom_namespace();

// Runs `argv` (this program again) inside a new network namespace with the marker set (and
// the variables of `env`), and returns its exit code with its output in `output`. Needs root;
// -1 without it. An X display for it must be started out here: an X server started inside
// would take the socket name of a display that already runs outside.
int run_in_classroom_namespace(const std::vector<std::string>& argv, std::string* output, double timeout_s = 240,
                               const std::map<std::string, std::string>& env = {});

// For a benchmark's main(): outside the classroom network, runs this program again inside it
// with the same arguments (and `env`), prints what it printed and gives its exit code (1
// without root); inside it, nothing.
std::optional<int> run_benchmark_in_classroom(int argc, char** argv, double timeout_s,
                                              const std::map<std::string, std::string>& env = {});

class ClassroomNet {
 public:
  // Sets the network up; throws when it cannot (outside the private namespace above all).
  ClassroomNet();
  ~ClassroomNet();
  ClassroomNet(const ClassroomNet&) = delete;
  ClassroomNet& operator=(const ClassroomNet&) = delete;

  // The student machine's network namespace (for SbReceiver).
  int student_netns() const { return student_ns_; }
  static constexpr const char* kTeacher = "10.9.0.1";
  static constexpr const char* kStudent = "10.9.0.2";

 private:
  int student_ns_ = -1;
};

}  // namespace peers
