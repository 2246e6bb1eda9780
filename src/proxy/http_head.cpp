#include "proxy/http_head.h"

#include <algorithm>

namespace proxy {

namespace {

char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  return true;
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  static const std::string_view extra = "!#$%&'*+-.^_`|~";
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || extra.find(c) != std::string_view::npos;
  });
}

const std::string* RequestHead::get(std::string_view name) const {
  for (const auto& h : headers)
    if (iequals(h.name, name)) return &h.value;
  return nullptr;
}

std::vector<std::string> RequestHead::get_all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& h : headers)
    if (iequals(h.name, name)) out.push_back(h.value);
  return out;
}

int RequestHead::version_minor() const {
  return version.size() == 8 ? version[7] - '0' : 0;
}

RequestHeadParser::Status RequestHeadParser::fail(int code, std::string reason) {
  status_ = Status::Error;
  error_code_ = code;
  error_reason_ = std::move(reason);
  return status_;
}

RequestHeadParser::Status RequestHeadParser::feed(std::string_view data, std::size_t* consumed) {
  std::size_t used = 0;
  while (status_ == Status::NeedMore && used < data.size()) {
    std::size_t nl = data.find('\n', used);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    std::size_t room = limits_.max_head - std::min(limits_.max_head, total_);
    if (end - used > room) {
      // The head would pass its limit with these bytes.
      if (!have_request_line_) return fail(414, "Request-URI Too Long");
      return fail(431, "Request Header Fields Too Large");
    }
    pending_.append(data.substr(used, end - used));
    total_ += end - used;
    used = end;
    std::size_t line_len = pending_.size() - (nl == std::string_view::npos ? 0 : 1);
    if (line_len > limits_.max_line + 1) {  // one more for a CR before the LF
      if (!have_request_line_) return fail(414, "Request-URI Too Long");
      return fail(431, "Line too long");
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

RequestHeadParser::Status RequestHeadParser::take_line(std::string_view line) {
  if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos)
    return fail(400, "Bad request syntax");
  if (!have_request_line_) {
    if (line.empty()) return status_;  // blank lines before the request line are skipped
    std::vector<std::string_view> words;
    std::size_t i = 0;
    while (i < line.size()) {
      while (i < line.size() && is_blank(line[i])) ++i;
      std::size_t j = i;
      while (j < line.size() && !is_blank(line[j])) ++j;
      if (j > i) words.push_back(line.substr(i, j - i));
      i = j;
    }
    if (words.size() != 3) return fail(400, "Bad request syntax");
    std::string_view v = words[2];
    if (v.size() != 8 || v.substr(0, 5) != "HTTP/" || !is_digit(v[5]) || v[6] != '.' || !is_digit(v[7]))
      return fail(400, "Bad request version");
    if (v[5] != '1') return fail(v[5] >= '2' ? 505 : 400, v[5] >= '2' ? "Invalid HTTP version" : "Bad request version");
    if (!is_token(words[0])) return fail(400, "Bad request syntax");
    for (unsigned char c : words[1])
      if (c < 0x21 || c == 0x7f) return fail(400, "Bad request syntax");
    head_.method = std::string(words[0]);
    head_.target = std::string(words[1]);
    head_.version = std::string(v);
    have_request_line_ = true;
    return status_;
  }
  if (line.empty()) {
    status_ = Status::Done;
    return status_;
  }
  if (is_blank(line.front())) {
    // An obsolete folded line continues the previous value; it becomes one blank.
    if (head_.headers.empty()) return fail(400, "Bad header");
    std::string_view more = trim_blanks(line);
    std::string& value = head_.headers.back().value;
    if (!more.empty()) value += (value.empty() ? "" : " ") + std::string(more);
    return status_;
  }
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail(400, "Bad header");
  if (head_.headers.size() >= limits_.max_headers) return fail(431, "Too many headers");
  head_.headers.push_back({std::string(line.substr(0, colon)), std::string(trim_blanks(line.substr(colon + 1)))});
  return status_;
}

}  // namespace proxy
