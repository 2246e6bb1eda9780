#include "proxy/http_head.h"

#include <algorithm>

namespace proxy {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || extra.find(c) != std::string_view::npos;
  });
}

const std::string* HeaderFields::get(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::vector<std::string> HeaderFields::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

int RequestHead::version_minor() const {
  return version.size() == 8 ? version[7] - '0' : 0;
}

int RequestHead::read_start_line(std::string_view line, RequestHead& head, std::string& reason) {
  reason = "Bad request syntax";
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return 400;
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && is_blank(line[i])) ++i;
    std::size_t j = i;
    while (j < line.size() && !is_blank(line[j])) ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  if (words.size() != 3) return 400;
  std::string_view v = words[2];
  if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !is_digit(v[5]) || v[6] != '.' || !is_digit(v[7])) {
    reason = "Bad request version";
    return 400;
  }
  if (v[5] != '1') {
    reason = v[5] >= '2' ? "Invalid HTTP version" : "Bad request version";
    return v[5] >= '2' ? 505 : 400;
  }
  if (!is_token(words[0])) return 400;
  for (unsigned char c : words[1])
    if (c < 0x21 || c == 0x7f) return 400;
  head.method = std::string(words[0]);
  head.target = std::string(words[1]);
  head.version = std::string(v);
  return 0;
}

int reply_status(std::string_view first) {
  const std::size_t sp = first.find(' ');
  if (first.rfind("HTTP/", 0) != 0 || sp == std::string_view::npos || first.size() < sp + 4) return 0;
  std::string_view code = first.substr(sp + 1, 3);
  if (!std::all_of(code.begin(), code.end(), is_digit)) return 0;
  if (first.size() > sp + 4 && std::string_view(" \r\n").find(first[sp + 4]) == std::string_view::npos) return 0;
  const int n = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
  return n >= 100 ? n : 0;  // below 100: no status a reply can have
}

int ReplyHead::read_start_line(std::string_view line, ReplyHead& head, std::string& reason) {
  reason = "Bad status line";
  const int code = reply_status(line);
  if (code == 0) return 400;
  head.code = code;
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return 400;
  head.status_line = std::string(line);
  return 0;
}

template <class Head>
typename HeadParser<Head>::Status HeadParser<Head>::fail(int code, std::string reason) {
  status_ = Status::Error;
  error_code_ = code;
  error_reason_ = std::move(reason);
  return status_;
}

template <class Head>
typename HeadParser<Head>::Status HeadParser<Head>::feed(std::string_view data, std::size_t* consumed) {
  std::size_t used = 0;
  while (status_ == Status::NeedMore && used < data.size()) {
    std::size_t nl = data.find('\n', used);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::size_t room = limits_.max_head - std::min(limits_.max_head, total_);
    if (end - used > room) {
      // The head would pass its limit with these bytes.
      if (!have_start_line_) fail(414, "Request-URI Too Long");
      else fail(431, "Request Header Fields Too Large");
      break;
    }
    pending_.append(data.substr(used, end - used));
    total_ += end - used;
    used = end;
    std::size_t line_len = pending_.size() - (nl == std::string_view::npos ? 0 : 1);
    if (line_len > limits_.max_line + 1) {  // one more for a CR before the LF
      if (!have_start_line_) fail(414, "Request-URI Too Long");
      else fail(431, "Line too long");
      break;
    }
    if (nl == std::string_view::npos) break;
    std::string line = std::move(pending_);
    pending_.clear();
    line.pop_back();                                 // LF
    if (!line.empty() && line.back() == '\r') line.pop_back();
    take_line(line);
  }
  if (consumed) *consumed = used;
  return status_;
}

template <class Head>
typename HeadParser<Head>::Status HeadParser<Head>::take_line(std::string_view line) {
  if (!have_start_line_) {
    if (line.empty() && !Head::kReply) return status_;  // blank lines before the request line are skipped
    std::string reason;
    if (int code = Head::read_start_line(line, head_, reason)) return fail(code, reason);
    have_start_line_ = true;
    return status_;
  }
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
    return fail(400, "Bad request syntax");
  if (line.empty()) {
    status_ = Status::Done;
    return status_;
  }
  if (is_blank(line.front())) {
    // An obsolete folded line continues the previous value; it becomes one blank.
    if (dropping_) return status_;
    if (head_.headers.empty()) return Head::kReply ? drop_line() : fail(400, "Bad header");
    std::string_view more = trim_blanks(line);
    std::string& value = head_.headers.back().value;
    if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
    return status_;
  }
  dropping_ = false;
  std::size_t colon = line.find(':');
  std::string_view name = line.substr(0, colon == std::string_view::npos ? 0 : colon);
  if (Head::kReply) name = trim_blanks(name);
  if (colon == std::string_view::npos || !is_token(name)) return Head::kReply ? drop_line() : fail(400, "Bad header");
  if (head_.headers.size() >= limits_.max_headers) return fail(431, "Too many headers");
  head_.headers.push_back({std::string(name), std::string(trim_blanks(line.substr(colon + 1)))});
  return status_;
}

template <class Head>
typename HeadParser<Head>::Status HeadParser<Head>::drop_line() {
  dropping_ = true;
  return status_;
}

template class HeadParser<RequestHead>;
template class HeadParser<ReplyHead>;

std::vector<std::string> list_items(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trim_blanks(list.substr(0, comma));
    if (!item.empty()) {
      std::string low(item);
      for (char& c : low) c = lower_ascii(c);
      out.push_back(std::move(low));
    }
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

std::vector<const HeaderField*> end_to_end_fields(const HeaderFields& head) {
  std::vector<std::string> named;  // the fields that Connection names
  for (const auto& h : head.headers)
    if (iequals(h.name, "connection"))
      for (auto& t : list_items(h.value)) named.push_back(std::move(t));
  std::vector<const HeaderField*> out;
  for (const auto& h : head.headers) {
    bool hop = false;
    for (std::string_view n : {"connection", "keep-alive", "proxy-connection", "te", "upgrade", "close"})
      hop = hop || iequals(h.name, n);
    if (!hop && !iequals(h.name, "content-length") && !iequals(h.name, "transfer-encoding"))
      hop = std::any_of(named.begin(), named.end(), [&](const std::string& n) { return iequals(h.name, n); });
    if (!hop) out.push_back(&h);
  }
  return out;
}

void append_field(std::string& out, const HeaderField& field) {
  out += field.name;
  out += ": ";
  out += field.value;
  out += "\r\n";
}

std::size_t ChunkedBody::feed(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && status_ == Status::NeedMore) {
    switch (part_) {
      case Part::Data: {
        std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(data.size() - i)));
        i += take;
        left_ -= static_cast<std::int64_t>(take);
        if (left_ == 0) part_ = Part::DataEnd;
        break;
      }
      case Part::Size: {
        std::size_t nl = data.find('\n', i);
        std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        line_.append(data.substr(i, end - i));
        i = end;
        if (line_.size() > kMaxSizeLine) status_ = Status::Error;
        else if (nl != std::string_view::npos) take_size_line();
        break;
      }
      case Part::DataEnd: {  // CR LF, or a bare LF
        const char c = data[i++];
        if (c == '\r' && !cr_) {
          cr_ = true;
        } else if (c == '\n') {
          cr_ = false;
          part_ = Part::Size;
        } else {
          status_ = Status::Error;
        }
        break;
      }
      case Part::Trailer: {  // field lines up to an empty one
        const char c = data[i++];
        if (++trailer_ > kMaxTrailer) {
          status_ = Status::Error;
        } else if (c == '\n') {
          if (trailer_line_ == 0 || (trailer_line_ == 1 && cr_)) status_ = Status::Done;
          trailer_line_ = 0;
          cr_ = false;
        } else {
          ++trailer_line_;
          cr_ = c == '\r';
        }
        break;
      }
    }
  }
  return i;
}

void ChunkedBody::take_size_line() {
  std::string line;
  line.swap(line_);
  std::string_view size = std::string_view(line).substr(0, line.find(';'));
  auto space = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
  while (!size.empty() && space(size.front())) size.remove_prefix(1);
  while (!size.empty() && space(size.back())) size.remove_suffix(1);
  if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), is_hex)) {
    status_ = Status::Error;
    return;
  }
  left_ = std::stoll(std::string(size), nullptr, 16);
  data_size_ = left_ > std::numeric_limits<std::int64_t>::max() - data_size_ ? std::numeric_limits<std::int64_t>::max()
                                                                              : data_size_ + left_;
  part_ = left_ > 0 ? Part::Data : Part::Trailer;
}

}  // namespace proxy
