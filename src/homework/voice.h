// Voice announcements of stored homework: "张三作业已提交". The upload only queues the name and
// goes on; one thread, "VoiceAnnouncer", speaks the queue strictly in order, merging four
// announcements into one sentence when many wait. Speech goes through a speech engine (the
// system's speech program, one child process per sentence, killed when it overruns the time
// limit), and a short beep when no engine can be had. No call here touches a window.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/speech.h"

namespace homework {

// One speech engine, used only on the voice thread.
class SpeechEngine {
 public:
  using Outcome = platform::SpeechProgram::Outcome;
  virtual ~SpeechEngine() = default;
  // Speaks the sentence and returns when done, or after `timeout_ms` (then the utterance is cut
  // off), or once `cancel` is set. `why` gets the reason of a failure.
  virtual Outcome speak(const std::string& text, int timeout_ms, const std::atomic<bool>& cancel, std::string* why) = 0;
};

struct VoiceBackends {
  // Makes the speech engine at the given speaking rate; nothing (with the reason) when there is
  // none on this machine.
  std::function<std::unique_ptr<SpeechEngine>(int rate, std::string* why)> make_engine;
  // The short beep (880 Hz, 150 ms where the system can choose).
  std::function<void()> beep;
};

// The console's engine: espeak-ng with the Mandarin voice.
std::unique_ptr<SpeechEngine> make_espeak_engine(int rate, std::string* why);

class VoiceAnnouncer {
 public:
  struct Options {
    double dedup_window_s = 0;   // VOICE_DEDUP_WINDOW_SEC; 0 or less: off
    std::size_t queue_max = 300;  // VOICE_QUEUE_MAX
    std::size_t batch_threshold = 6;
    std::size_t batch_max_names = 3;
    int speak_timeout_ms = 15000;
    double min_interval_s = 0.15;
    int engine_rate = 220;  // VOICE_ENGINE2_RATE
    double stop_wait_s = 2.0;   // how long _stop_voice_thread waits for the thread
    std::function<double()> clock;  // wall clock in seconds (unset: the system's)
    static Options from_constants();
  };

  VoiceAnnouncer(Options options, VoiceBackends backends);
  // Ends the thread, cutting a running utterance short.
  ~VoiceAnnouncer();
  VoiceAnnouncer(const VoiceAnnouncer&) = delete;
  VoiceAnnouncer& operator=(const VoiceAnnouncer&) = delete;

  // Queues the announcement of one stored submission; returns at once.
  void add_voice_announcement(const std::string& name);
  // Forgets which names were announced (a new collection of homework begins).
  void _reset_voice_dedup();
  // Ends the voice thread: it stops at once when idle, else after its batch; waits for it at most
  // `stop_wait_s`. Announcements still queued are not spoken.
  void _stop_voice_thread();

  // The sentence for a batch of names (empty when none is left).
  std::string _voice_build_text(const std::vector<std::string>& names) const;

  // For tests and the logs.
  std::size_t queue_length();
  int last_sequence();
  std::size_t recent_count();
  bool thread_alive();
  std::string backend();  // "", "engine2" or "beep"

 private:
  void _start_voice_thread();
  void _voice_worker_loop();
  void _voice_do_speak(const std::string& text);
  std::string _voice_init_backend();
  void _voice_gc_dedup();
  // Forgets the names announced longer than the dedup window before `now` (voice_lock held).
  void drop_expired_recent(double now);
  void beep();
  void stop_running();

  Options options_;
  VoiceBackends backends_;

  std::mutex queue_mu_;
  std::condition_variable queue_cv_;
  std::deque<std::string> voice_queue;  // the names to announce

  std::mutex voice_lock;  // voice_recent, _voice_seq
  std::map<std::string, double> voice_recent;
  int _voice_seq = 0;

  std::mutex _voice_thread_lock;
  std::thread voice_thread;
  std::atomic<bool> voice_thread_running{false};
  std::atomic<bool> thread_done_{true};
  std::condition_variable done_cv_;
  std::atomic<bool> cancel_{false};  // set when the object goes: cuts an utterance short

  // Voice thread only (backend_name_ also read by backend() under backend_mu_).
  std::mutex backend_mu_;
  std::string _voice_backend;
  std::unique_ptr<SpeechEngine> _voice_engine2;
};

}  // namespace homework
