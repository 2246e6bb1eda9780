// Text-to-speech through a speech program (espeak-ng) started once per sentence as a child
// process: the sentence goes to its standard input, and a child that is still speaking when
// the time is up is killed, so a stuck engine never holds up what comes after it.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <vector>

namespace platform {

class SpeechProgram {
 public:
  // `exe` is started with `args`; the text to speak is written to its standard input.
  SpeechProgram(std::string exe, std::vector<std::string> args);

  // espeak-ng with the Mandarin voice "cmn" at `rate` words a minute, when the program and its
  // voice are installed; otherwise nothing, and `why` says what is missing.
  static std::optional<SpeechProgram> espeak(int rate, std::string* why = nullptr);

  enum class Outcome {
    Spoken,    // the program ended by itself with status 0
    TimedOut,  // still speaking after the time limit (or cancelled): killed
    Failed,    // it ended with an error status or by a signal
    NotStarted,
  };
  // Speaks `text`, waiting at most `timeout_ms`. Setting `*cancel` ends the wait early (the
  // child is killed as on a time-out). `why` gets the reason of a failure.
  Outcome speak(const std::string& text, int timeout_ms, std::string* why = nullptr,
                const std::atomic<bool>* cancel = nullptr) const;

  const std::string& exe() const { return exe_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::string exe_;
  std::vector<std::string> args_;
};

}  // namespace platform
