#include "proxy/failure.h"

#include <cerrno>

#include "net/socket.h"
#include "text/pytext.h"

namespace proxy {

SbFailure::SbFailure(FailKind kind, const std::string& text, int code, std::string kind_name)
    : std::runtime_error(text), kind_(kind), code_(code), kind_name_(std::move(kind_name)) {
  if (kind_name_.empty()) {
    switch (kind_) {
      case FailKind::Timeout: kind_name_ = "TimeoutError"; break;
      case FailKind::ConnReset: kind_name_ = "ConnectionResetError"; break;
      case FailKind::BrokenPipe: kind_name_ = "BrokenPipeError"; break;
      case FailKind::InvalidArgument: kind_name_ = "ValueError"; break;
      case FailKind::AddrLookup: kind_name_ = "gaierror"; break;
      case FailKind::Lookup: kind_name_ = "LookupError"; break;
      case FailKind::General: kind_name_ = code_ ? "OSError" : "Error"; break;
    }
  }
}

SbFailure failure_from_errno(int code, const std::string& context) {
  std::string text = net::error_text(code);
  if (!context.empty()) text = context + ": " + text;
  switch (code) {
    case ETIMEDOUT:
    case EAGAIN:
      return SbFailure(FailKind::Timeout, code == EAGAIN ? std::string("timed out") : text, ETIMEDOUT);
    case ECONNRESET: return SbFailure(FailKind::ConnReset, text, code);
    case EPIPE: return SbFailure(FailKind::BrokenPipe, text, code);
    case EINVAL: return SbFailure(FailKind::InvalidArgument, text, code, "OSError");
    case ECONNREFUSED: return SbFailure(FailKind::General, text, code, "ConnectionRefusedError");
    case ECONNABORTED: return SbFailure(FailKind::General, text, code, "ConnectionAbortedError");
    default: return SbFailure(FailKind::General, text, code);
  }
}

std::string failure_kind_name(const std::exception& e) {
  if (auto* f = dynamic_cast<const SbFailure*>(&e)) return f->kind_name();
  if (dynamic_cast<const std::bad_alloc*>(&e)) return "MemoryError";
  return "Error";
}

std::string failure_text(const std::exception& e) {
  return text::strip(text::replace_all(e.what(), "\n", " "));
}

std::string utf8_prefix(const std::string& s, std::size_t limit) {
  std::u32string cps = text::utf8_decode(s);
  if (cps.size() <= limit) return s;
  return text::utf8_encode(std::u32string_view(cps).substr(0, limit));
}

std::string _sb_short_exc(const std::exception& e, std::size_t limit) {
  const auto* f = dynamic_cast<const SbFailure*>(&e);
  FailKind kind = f ? f->kind() : FailKind::General;
  int code = f ? f->code() : 0;
  if (kind == FailKind::Timeout) return "超时";
  if (f && f->is_dns_busy()) return "DNS忙";
  if (kind == FailKind::Lookup || kind == FailKind::AddrLookup) return "域名解析失败";
  std::string t = failure_text(e);
  if (t.empty()) t = failure_kind_name(e);
  auto has = [&](const char* w) { return t.find(w) != std::string::npos; };
  // Linux reports the refused, reset, aborted and timed-out connections by errno; the
  // numbers and words are those of other platforms' error texts.
  if (code == ECONNREFUSED || has("10061") || (has("拒绝") && has("积极"))) return "对方拒绝连接";
  if (code == ECONNRESET || code == ECONNABORTED || has("10054") || has("10053")) return "连接被断开";
  if (code == ETIMEDOUT || has("10060") || text::ascii_lower(t).find("timed out") != std::string::npos) return "超时";
  if (kind == FailKind::ConnReset) return "连接被重置";
  if (kind == FailKind::BrokenPipe) return "客户端已断开";
  if (limit == 0) return {};
  if (text::utf8_length(t) > limit) return utf8_prefix(t, limit - 1) + "…";
  return t;
}

}  // namespace proxy
