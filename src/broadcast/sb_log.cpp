#include "broadcast/sb_log.h"

#include <cxxabi.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <typeinfo>

#include "text/cformat.h"

namespace broadcast {

namespace fs = std::filesystem;

BroadcastLog::BroadcastLog(bool enabled, fs::path program_dir, fs::path temp_dir, std::string log_name,
                           std::string build)
    : enabled_(enabled),
      program_dir_(std::move(program_dir)),
      temp_dir_(std::move(temp_dir)),
      log_name_(std::move(log_name)),
      build_(std::move(build)) {}

std::optional<fs::path> BroadcastLog::path() const {
  std::lock_guard<std::mutex> lock(path_mu_);
  return path_;
}

bool BroadcastLog::_sb_dir_usable(const fs::path& probe_path) {
  int fd = ::open(probe_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  bool closed = ::close(fd) == 0;
  ::unlink(probe_path.c_str());  // a probe that stays behind is harmless
  return closed;
}

fs::path BroadcastLog::_sb_log_dir() const {
  try {
    std::error_code ec;
    fs::path dir = fs::absolute(program_dir_, ec);
    if (!ec && fs::is_directory(dir, ec) && _sb_dir_usable(dir / kLogProbeName)) return dir;
  } catch (...) {
  }
  return temp_dir_;
}

void BroadcastLog::write(const std::string& msg) noexcept {
  if (!enabled_) return;
  try {
    fs::path file;
    {
      std::lock_guard<std::mutex> lock(path_mu_);
      if (path_) file = *path_;
    }
    if (file.empty()) {
      fs::path dir = _sb_log_dir();
      if (dir.empty()) return;  // the next record tries again
      file = dir / log_name_;
      std::lock_guard<std::mutex> lock(path_mu_);
      path_ = file;
    }
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    std::string record = text::cformat("[%s][%s/pid%d] ", stamp, build_.c_str(), static_cast<int>(::getpid())) + msg + "\n";
    std::lock_guard<std::mutex> lock(write_mu_);
    int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < record.size()) {
      ssize_t n = ::write(fd, record.data() + done, record.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::close(fd);
  } catch (...) {
  }
}

namespace {
std::shared_ptr<BroadcastLog>& log_slot() {
  static std::shared_ptr<BroadcastLog> slot = std::make_shared<BroadcastLog>(false, fs::path(), fs::path(), "", "");
  return slot;
}
std::mutex g_log_slot_mu;
}  // namespace

std::shared_ptr<BroadcastLog> broadcast_log() {
  std::lock_guard<std::mutex> lock(g_log_slot_mu);
  return log_slot();
}

void set_broadcast_log(std::shared_ptr<BroadcastLog> log) {
  std::lock_guard<std::mutex> lock(g_log_slot_mu);
  if (log) log_slot() = std::move(log);
}

std::string error_repr(const std::exception& e) {
  std::string kind = typeid(e).name();
  int status = 0;
  if (char* d = abi::__cxa_demangle(kind.c_str(), nullptr, nullptr, &status)) {
    if (status == 0) kind = d;
    std::free(d);
  }
  if (auto p = kind.rfind("::"); p != std::string::npos) kind = kind.substr(p + 2);
  return kind + "('" + e.what() + "')";
}

}  // namespace broadcast
