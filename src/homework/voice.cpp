/*
 * Turns names into spoken sentences on a worker thread that the first queued name starts.
 * add_voice_announcement filters a name, makes sure the thread runs and pushes onto voice_queue;
 * the worker takes a batch, builds one sentence and passes it to the engine or the beep. Four
 * mutexes guard separate state: queue_mu_ the queue and the stop and done signals, voice_lock the
 * dedup record and sequence number, _voice_thread_lock the thread handle, backend_mu_ the engine
 * choice. The worker must not take _voice_thread_lock, because it is joined by threads that hold
 * it.
 */
#include "homework/voice.h"

#include <pthread.h>

#include <chrono>
#include <set>

#include "platform/speech.h"
#include "shell/constants.h"
#include "shell/print.h"
#include "text/pytext.h"

namespace homework {

namespace {

void log(const std::string& line) { shell::print("[语音播报] " + line); }

double system_clock_s() {
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

class EspeakEngine : public SpeechEngine {
 public:
  explicit EspeakEngine(platform::SpeechProgram p) : program_(std::move(p)) {}
  Outcome speak(const std::string& text, int timeout_ms, const std::atomic<bool>& cancel, std::string* why) override {
    return program_.speak(text, timeout_ms, why, &cancel);
  }

 private:
  platform::SpeechProgram program_;
};

}  // namespace

std::unique_ptr<SpeechEngine> make_espeak_engine(int rate, std::string* why) {
  auto p = platform::SpeechProgram::espeak(rate, why);
  if (!p) return nullptr;
  return std::make_unique<EspeakEngine>(std::move(*p));
}

VoiceAnnouncer::Options VoiceAnnouncer::Options::from_constants() {
  const auto& c = shell::constants();
  Options o;
  o.dedup_window_s = c.VOICE_DEDUP_WINDOW_SEC;
  // A negative setting becomes 0 before the cast; cast directly, -1 would turn into the largest
  // size_t and lift the limit.
  o.queue_max = static_cast<std::size_t>(std::max(0, c.VOICE_QUEUE_MAX));
  o.batch_threshold = static_cast<std::size_t>(std::max(0, c.VOICE_BATCH_THRESHOLD));
  o.batch_max_names = static_cast<std::size_t>(std::max(0, c.VOICE_BATCH_MAX_NAMES));
  o.speak_timeout_ms = c.VOICE_SPEAK_TIMEOUT_MS;
  o.min_interval_s = c.VOICE_MIN_INTERVAL_SEC;
  o.engine_rate = c.VOICE_ENGINE2_RATE;
  return o;
}

VoiceAnnouncer::VoiceAnnouncer(Options options, VoiceBackends backends)
    : options_(std::move(options)), backends_(std::move(backends)) {
  if (!options_.clock) options_.clock = system_clock_s;
}

VoiceAnnouncer::~VoiceAnnouncer() {
  // Set before stop_running, whose lock and notify then also wake the worker from its pause
  // between batches, where it looks at cancel_ alone.
  cancel_ = true;
  stop_running();
  std::lock_guard<std::mutex> lk(_voice_thread_lock);
  if (voice_thread.joinable()) voice_thread.join();
}

void VoiceAnnouncer::add_voice_announcement(const std::string& raw_name) {
  const std::string name = text::strip(raw_name);
  // Such names return before taking a sequence number or a place in the dedup record.
  if (name.empty() || name == "未知学生") return;
  const double now = options_.clock();
  int number;
  {
    std::lock_guard<std::mutex> lk(voice_lock);
    if (options_.dedup_window_s > 0) {
      drop_expired_recent(now);
      // A repeat does not renew the stored time: with a window of 60 seconds, a name taken at 0
      // and repeated at 30 is accepted again just after 60.
      if (voice_recent.count(name)) {
        log(name + " 在 " + std::to_string(static_cast<long long>(options_.dedup_window_s)) + " 秒内已播报过，忽略重复提交");
        return;
      }
      voice_recent[name] = now;
    }
    number = ++_voice_seq;
  }
  if (queue_length() >= options_.queue_max) {
    log("播报队列已满，丢弃本次播报");
    return;
  }
  _start_voice_thread();
  std::size_t length;
  {
    std::lock_guard<std::mutex> lk(queue_mu_);
    voice_queue.push_back(name);
    length = voice_queue.size();
  }
  queue_cv_.notify_one();
  log("已登记第 " + std::to_string(number) + " 条播报：" + name + "（队列中还有 " + std::to_string(length) + " 条）");
}

void VoiceAnnouncer::_reset_voice_dedup() {
  {
    std::lock_guard<std::mutex> lk(voice_lock);
    voice_recent.clear();
  }
  log("已重置播报去重记录");
}

void VoiceAnnouncer::_start_voice_thread() {
  std::lock_guard<std::mutex> lk(_voice_thread_lock);
  if (voice_thread.joinable() && !thread_done_) return;  // alive
  // A finished std::thread stays joinable until joined, and assigning over a joinable one would
  // terminate the program.
  if (voice_thread.joinable()) voice_thread.join();      // ended: gone for good
  // Both flags are set before the thread exists, since the loop tests voice_thread_running at once
  // and would exit on false.
  voice_thread_running = true;
  thread_done_ = false;
  voice_thread = std::thread([this] {
    // Linux allows thread names of at most 15 bytes; this one has 14.
    pthread_setname_np(pthread_self(), "VoiceAnnouncer");
    _voice_worker_loop();
    // Set under queue_mu_, so that _stop_voice_thread cannot test the flag, miss the notify and
    // sleep out its whole wait.
    std::lock_guard<std::mutex> q(queue_mu_);
    thread_done_ = true;
    done_cv_.notify_all();
  });
  log("语音播报线程已启动");
}

void VoiceAnnouncer::stop_running() {
  {
    // Under the queue's lock, so the thread cannot miss it between its check and its wait.
    std::lock_guard<std::mutex> q(queue_mu_);
    voice_thread_running = false;
  }
  queue_cv_.notify_all();
}

void VoiceAnnouncer::_stop_voice_thread() {
  stop_running();
  bool joinable, self;
  {
    std::lock_guard<std::mutex> lk(_voice_thread_lock);
    joinable = voice_thread.joinable();
    // On the voice thread itself the wait below could only run out, because the thread cannot
    // finish while it waits.
    self = joinable && voice_thread.get_id() == std::this_thread::get_id();
  }
  if (joinable && !self) {
    // This waits without joining; the handle is joined by the next start or by the destructor.
    std::unique_lock<std::mutex> q(queue_mu_);
    done_cv_.wait_for(q, std::chrono::duration<double>(options_.stop_wait_s), [&] { return thread_done_.load(); });
  }
  log("语音播报线程已停止");
}

std::string VoiceAnnouncer::_voice_build_text(const std::vector<std::string>& names) const {
  std::vector<std::string> distinct;
  std::set<std::string> seen;
  for (const auto& n : names)
    if (!n.empty() && seen.insert(n).second) distinct.push_back(n);
  if (distinct.empty()) return {};
  // With a limit of 3, the names A, B, A give "A、B作业已提交", and A, B, C, D give "A、B、C等4位同学作业已提交".
  // The number counts distinct names in order of arrival, not submissions.
  if (distinct.size() <= options_.batch_max_names) return text::join(distinct, "、") + "作业已提交";
  std::vector<std::string> first(distinct.begin(), distinct.begin() + static_cast<long>(options_.batch_max_names));
  return text::join(first, "、") + "等" + std::to_string(distinct.size()) + "位同学作业已提交";
}

void VoiceAnnouncer::_voice_worker_loop() {
  log("播报线程已启动");
  while (voice_thread_running) {
    try {
      std::vector<std::string> batch;
      std::size_t left = 0;
      {
        // Asleep until there is something to say or the thread is stopped.
        std::unique_lock<std::mutex> q(queue_mu_);
        queue_cv_.wait(q, [&] { return !voice_queue.empty() || !voice_thread_running; });
        // Waking with an empty queue means the thread was stopped; the loop condition then ends
        // it.
        if (voice_queue.empty()) continue;
        batch.push_back(voice_queue.front());
        voice_queue.pop_front();
        // The 1 is the name already taken. With a threshold of 6 and 3 names per sentence, six
        // waiting names give a batch of four and leave two, while five waiting give a batch of
        // one.
        if (voice_queue.size() + 1 >= options_.batch_threshold)
          while (batch.size() < options_.batch_max_names + 1 && !voice_queue.empty()) {
            batch.push_back(voice_queue.front());
            voice_queue.pop_front();
          }
        left = voice_queue.size();
      }
      // From here queue_mu_ is free, so uploads can go on queueing names during a sentence that
      // may last until its timeout.
      _voice_gc_dedup();
      const std::string sentence = _voice_build_text(batch);
      if (!sentence.empty()) {
        log("播报：" + sentence + "（队列剩余 " + std::to_string(left) + " 条）");
        _voice_do_speak(sentence);
      }
    } catch (const std::exception& e) {
      log(std::string("播报处理出错: ") + e.what());
    }
    std::unique_lock<std::mutex> q(queue_mu_);
    // The pause after a batch (cut short only when the object goes).
    queue_cv_.wait_for(q, std::chrono::duration<double>(options_.min_interval_s), [&] { return cancel_.load(); });
  }
  log("播报线程已退出");
}

std::string VoiceAnnouncer::_voice_init_backend() {
  std::lock_guard<std::mutex> lk(backend_mu_);
  // A choice of "beep" lasts as long as the object: only drop() in _voice_do_speak clears the
  // choice, and that is reached only with an engine.
  if (!_voice_backend.empty()) return _voice_backend;
  // The Windows voice is the first choice where it exists; this system has none.
  log("SAPI 引擎初始化失败: 此系统没有 Windows SAPI 语音");
  std::string why;
  std::unique_ptr<SpeechEngine> engine;
  try {
    if (backends_.make_engine) engine = backends_.make_engine(options_.engine_rate, &why);
    else why = "没有可用的语音引擎";
  } catch (const std::exception& e) {
    why = e.what();
  }
  if (engine) {
    _voice_engine2 = std::move(engine);
    _voice_backend = "engine2";
    log("已启用第二语音引擎（espeak-ng）");
    return _voice_backend;
  }
  log("第二语音引擎初始化失败: " + why);
  _voice_backend = "beep";
  log("语音引擎不可用，降级为提示音");
  return _voice_backend;
}

void VoiceAnnouncer::_voice_do_speak(const std::string& text) {
  if (_voice_init_backend() == "beep") return beep();
  std::string why;
  SpeechEngine::Outcome outcome;
  try {
    // Read without backend_mu_ because only the voice thread replaces the engine; holding the lock
    // here would block backend() for the whole sentence.
    outcome = _voice_engine2->speak(text, options_.speak_timeout_ms, cancel_, &why);
  } catch (const std::exception& e) {
    outcome = SpeechEngine::Outcome::NotStarted;
    why = e.what();
  }
  auto drop = [&] {
    std::lock_guard<std::mutex> lk(backend_mu_);
    _voice_engine2.reset();
    _voice_backend.clear();
  };
  switch (outcome) {
    case SpeechEngine::Outcome::Spoken: return;
    // A failed sentence keeps the engine for the next one, whereas a timeout or a failed start
    // drops it, so that _voice_init_backend makes a new one.
    case SpeechEngine::Outcome::Failed:
      log("第二语音引擎播报出错: " + why);
      return;
    case SpeechEngine::Outcome::TimedOut:
      // The engine was killed; the next sentence chooses an engine afresh.
      log("第二语音引擎播报超时，已强制结束并放弃该引擎");
      drop();
      return;
    case SpeechEngine::Outcome::NotStarted:
      log("第二语音引擎播报失败: " + why);
      drop();
      return beep();
  }
}

void VoiceAnnouncer::_voice_gc_dedup() {
  if (options_.dedup_window_s <= 0) return;
  const double now = options_.clock();
  std::lock_guard<std::mutex> lk(voice_lock);
  drop_expired_recent(now);
}

void VoiceAnnouncer::drop_expired_recent(double now) {
  // The comparison is strict: a name whose age equals the window still counts as announced.
  std::erase_if(voice_recent, [&](const auto& kv) { return now - kv.second > options_.dedup_window_s; });
}

void VoiceAnnouncer::beep() {
  try {
    if (backends_.beep) backends_.beep();
  } catch (...) {
  }
}

std::size_t VoiceAnnouncer::queue_length() {
  std::lock_guard<std::mutex> lk(queue_mu_);
  return voice_queue.size();
}

int VoiceAnnouncer::last_sequence() {
  std::lock_guard<std::mutex> lk(voice_lock);
  return _voice_seq;
}

std::size_t VoiceAnnouncer::recent_count() {
  std::lock_guard<std::mutex> lk(voice_lock);
  return voice_recent.size();
}

bool VoiceAnnouncer::thread_alive() {
  std::lock_guard<std::mutex> lk(_voice_thread_lock);
  // A thread that has ended is still joinable, so the handle alone would report it as alive.
  return voice_thread.joinable() && !thread_done_;
}

std::string VoiceAnnouncer::backend() {
  std::lock_guard<std::mutex> lk(backend_mu_);
  return _voice_backend;
}

}  // namespace homework
