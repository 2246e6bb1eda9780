#include "proxy/reply_framing.h"

#include <algorithm>
#include <vector>

namespace proxy {

namespace {

bool digits(std::string_view s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

std::string ReplyFramer::feed(std::string_view data) {
  std::string out;
  std::size_t pos = 0;
  while (pos < data.size()) {
    switch (state_) {
      case State::Done:
      case State::Refused:
        return out;
      case State::UntilClose:
        out.append(data.substr(pos));
        return out;
      case State::Body: {
        std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(data.size() - pos)));
        out.append(data.substr(pos, take));
        pos += take;
        left_ -= static_cast<std::int64_t>(take);
        if (left_ == 0) state_ = State::Done;
        break;
      }
      case State::Chunked: {
        std::size_t n = chunks_.feed(data.substr(pos));
        out.append(data.substr(pos, n));
        pos += n;
        if (chunks_.status() == ChunkedBody::Status::Done) state_ = State::Done;
        // No framing the proxy can follow: the destination's close ends it.
        if (chunks_.status() == ChunkedBody::Status::Error) state_ = State::UntilClose;
        break;
      }
      case State::Head: {
        std::size_t used = 0;
        const auto st = parser_.feed(data.substr(pos), &used);
        raw_.append(data.substr(pos, used));
        pos += used;
        if (no_reply_head() || (st != ReplyHeadParser::Status::NeedMore && parser_.head().code == 101)) {
          // Not HTTP, or another protocol follows: passed on as it comes.
          if (parser_.head().code == 101) status_ = 101;
          out += raw_;
          raw_.clear();
          state_ = State::UntilClose;
        } else if (st == ReplyHeadParser::Status::Error) {
          refuse(parser_.error_code() == 400 ? "回复头有无法读取的行" : "回复头超过 64 KiB");
        } else if (st == ReplyHeadParser::Status::Done) {
          out += take_head();
        }
        break;
      }
    }
  }
  return out;
}

std::string ReplyFramer::finish() {
  if (state_ != State::Head) return {};
  std::string out;
  out.swap(raw_);
  return out;
}

bool ReplyFramer::no_reply_head() const {
  std::string_view held(raw_);
  const std::string_view http = "HTTP/";
  const std::size_t n = std::min(held.size(), http.size());
  if (held.substr(0, n) != http.substr(0, n)) return true;
  const std::size_t nl = held.find('\n');
  if (nl == std::string_view::npos && parser_.status() != ReplyHeadParser::Status::Error) return false;  // still coming
  return reply_status(held.substr(0, nl)) == 0;
}

void ReplyFramer::refuse(std::string why) {
  state_ = State::Refused;
  refusal_ = std::move(why);
  raw_.clear();
}

std::string ReplyFramer::take_head() {
  const ReplyHead head = parser_.head();
  parser_ = ReplyHeadParser(kReplyHeadLimits);  // for the head that follows an interim one
  raw_.clear();
  const int code = head.code;
  std::string out = head.status_line + "\r\n";
  const std::vector<const HeaderField*> fields = end_to_end_fields(head);
  if (code < 200) {  // an interim reply; the final head follows
    for (const HeaderField* f : fields) append_field(out, *f);
    out += "\r\n";
    status_ = code;
    return out;
  }

  const bool te = head.has("Transfer-Encoding");
  std::vector<std::string> codings, lengths;
  for (const auto& v : head.get_all("Transfer-Encoding"))
    for (auto& c : list_items(v)) codings.push_back(std::move(c));
  const bool cl = head.has("Content-Length");
  for (const auto& v : head.get_all("Content-Length"))  // "5, 5" is one length said twice
    for (auto& l : list_items(v)) lengths.push_back(std::move(l));
  if (!te && cl) {
    // A length is the body's end only when every one given is the same number.
    const bool numbers = !lengths.empty() && std::all_of(lengths.begin(), lengths.end(), digits);
    if (!numbers) {
      refuse("Content-Length 无效");
      return {};
    }
    if (std::any_of(lengths.begin(), lengths.end(), [&](const std::string& l) { return std::stoll(l) != std::stoll(lengths.front()); })) {
      refuse("Content-Length 互相矛盾");
      return {};
    }
  }
  bool length_written = false;
  for (const HeaderField* f : fields) {
    if (iequals(f->name, "content-length")) {
      // Transfer-Encoding frames the body: the length goes. Else it goes on once.
      if (!te && !length_written) append_field(out, {f->name, lengths.front()});
      length_written = true;
      continue;
    }
    append_field(out, *f);
  }
  out += "Connection: close\r\n\r\n";

  status_ = code;
  if (head_request_ || code == 204 || code == 304) {
    state_ = State::Done;
  } else if (te) {
    state_ = !codings.empty() && codings.back() == "chunked" ? State::Chunked : State::UntilClose;
  } else if (cl) {
    left_ = std::stoll(lengths.front());
    state_ = left_ > 0 ? State::Body : State::Done;
  } else {
    state_ = State::UntilClose;
  }
  return out;
}

}  // namespace proxy
