// The failures of the proxy engine and their short labels. Every failure the engine meets
// (a socket error, a name that does not resolve, a full lookup gate) is an SbFailure of one
// kind; `_sb_short_exc` is the one place that turns a failure into the label the teacher sees
// in the monitor panel.
#pragma once

#include <cstddef>
#include <exception>
#include <stdexcept>
#include <string>

namespace proxy {

enum class FailKind {
  General,          // any other error
  Timeout,          // a socket operation ran past its time-out
  ConnReset,        // the peer reset the connection
  BrokenPipe,       // a write to a connection the peer has closed
  InvalidArgument,  // a value that cannot be used ("空域名")
  AddrLookup,       // the platform's address lookup failed (a name that does not exist)
  Lookup,           // a lookup failure: the name codec, or a name that cannot be used now
};

class SbFailure : public std::runtime_error {
 public:
  SbFailure(FailKind kind, const std::string& text, int code = 0, std::string kind_name = {});
  FailKind kind() const { return kind_; }
  int code() const { return code_; }  // errno, when the failure came from one
  const std::string& kind_name() const { return kind_name_; }
  // Also true for a copy sliced to SbFailure.
  bool is_dns_busy() const { return dns_ == 1; }
  bool is_dns_fail() const { return dns_ == 2; }

 protected:
  int dns_ = 0;

 private:
  FailKind kind_;
  int code_;
  std::string kind_name_;
};

// The lookup gate was full and no expired answer was at hand: the caller gives up at once.
class SbDnsBusy : public SbFailure {
 public:
  explicit SbDnsBusy(const std::string& text) : SbFailure(FailKind::General, text, 0, "_SbDnsBusy") { dns_ = 1; }
};

// The host name cannot be used now: no address, only IPv6 without usable IPv6, a failed
// lookup, or a failure still remembered. A lookup failure like any other name failure.
class SbDnsFail : public SbFailure {
 public:
  explicit SbDnsFail(const std::string& text) : SbFailure(FailKind::Lookup, text, 0, "_SbDnsFail") { dns_ = 2; }
};

// The failure that an errno value stands for, with the platform's text ("Connection refused").
SbFailure failure_from_errno(int code, const std::string& context = {});

// The kind name shown in log lines for any exception.
std::string failure_kind_name(const std::exception& e);
// The failure's text trimmed, each line feed replaced by a space.
std::string failure_text(const std::exception& e);

// The short label of a failure: "超时", "DNS忙", "域名解析失败", "对方拒绝连接", "连接被断开",
// "连接被重置", "客户端已断开", or the failure's text cut to `limit` characters.
std::string _sb_short_exc(const std::exception& e, std::size_t limit = 28);

// The first `limit` characters (code points) of UTF-8 text.
std::string utf8_prefix(const std::string& s, std::size_t limit);

}  // namespace proxy
