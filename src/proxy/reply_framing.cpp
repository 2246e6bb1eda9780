#include "proxy/reply_framing.h"

#include <algorithm>
#include <vector>

namespace proxy {

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view trim(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::vector<std::string> tokens(std::string_view list) {
  std::vector<std::string> out;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view item = trim(list.substr(0, comma));
    if (!item.empty()) out.push_back(lower(item));
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

bool blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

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
        return out;
      case State::UntilClose:
        out.append(data.substr(pos));
        return out;
      case State::Body:
        pos += body(data.substr(pos), out);
        break;
      case State::Chunked:
        pos += chunked(data.substr(pos), out);
        break;
      case State::Head: {
        std::size_t line_begin = head_.rfind('\n');
        line_begin = line_begin == std::string::npos ? 0 : line_begin + 1;
        std::size_t nl = data.find('\n', pos);
        std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
        head_.append(data.substr(pos, end - pos));
        pos = end;
        if (head_.size() > kMaxHead) {
          out += head_;
          head_.clear();
          state_ = State::UntilClose;
          break;
        }
        if (nl != std::string_view::npos && blank_line(std::string_view(head_).substr(line_begin))) out += take_head();
        break;
      }
    }
  }
  return out;
}

std::string ReplyFramer::finish() {
  if (state_ != State::Head) return {};
  std::string out;
  out.swap(head_);
  return out;
}

std::string ReplyFramer::take_head() {
  std::string head;
  head.swap(head_);
  std::vector<std::string_view> lines;
  for (std::size_t at = 0; at < head.size();) {
    std::size_t nl = head.find('\n', at);
    std::size_t end = nl == std::string::npos ? head.size() : nl + 1;
    lines.push_back(std::string_view(head).substr(at, end - at));
    at = end;
  }
  // "HTTP/1.1 200 OK": a version, a blank, three digits, and a blank or the line's end.
  std::string_view first = lines.front();
  const std::size_t sp = first.find(' ');
  if (lines.size() < 2 || first.rfind("HTTP/", 0) != 0 || sp == std::string_view::npos || first.size() < sp + 4 ||
      !digits(first.substr(sp + 1, 3)) || (first.size() > sp + 4 && std::string_view(" \r\n").find(first[sp + 4]) == std::string_view::npos)) {
    state_ = State::UntilClose;
    return head;
  }
  std::string_view code_text = first.substr(sp + 1, 3);
  const int code = std::stoi(std::string(code_text));
  if (code < 100) {  // no status a reply can have
    state_ = State::UntilClose;
    return head;
  }
  if (code == 101) {  // another protocol follows: passed on as it comes
    state_ = State::UntilClose;
    return head;
  }
  if (code >= 100 && code < 200) return head;  // an interim reply; the final head follows

  struct Field {
    std::string_view line;
    std::string name;
  };
  std::vector<Field> fields;
  std::vector<std::string> named;  // the fields that Connection names
  std::vector<std::string> te, cl;
  for (std::size_t i = 1; i + 1 < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    std::string name = colon == std::string_view::npos ? std::string() : lower(trim(lines[i].substr(0, colon)));
    std::string_view value = colon == std::string_view::npos ? std::string_view() : trim(lines[i].substr(colon + 1));
    if (name == "connection")
      for (auto& t : tokens(value)) named.push_back(t);
    if (name == "transfer-encoding")
      for (auto& t : tokens(value)) te.push_back(t);
    if (name == "content-length") {
      std::string_view v = value;
      while (true) {  // "5, 5" is one length said twice
        std::size_t comma = v.find(',');
        cl.emplace_back(trim(v.substr(0, comma)));
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
    fields.push_back({lines[i], std::move(name)});
  }
  std::string out(first);
  for (const auto& f : fields) {
    bool hop = f.name == "connection" || f.name == "keep-alive" || f.name == "proxy-connection" ||
               (f.name != "content-length" && f.name != "transfer-encoding" &&
                std::find(named.begin(), named.end(), f.name) != named.end());
    if (!hop) out += f.line;
  }
  out += "Connection: close\r\n\r\n";

  status_ = code;
  if (head_request_ || code == 204 || code == 304) {
    state_ = State::Done;
  } else if (!te.empty()) {
    state_ = te.back() == "chunked" ? State::Chunked : State::UntilClose;
    chunk_ = Chunk::Size;
  } else if (!cl.empty()) {
    bool same = std::all_of(cl.begin(), cl.end(), [&](const std::string& v) { return digits(v) && v == cl.front(); });
    if (!same) {
      state_ = State::UntilClose;
    } else {
      left_ = std::stoll(cl.front());
      state_ = left_ > 0 ? State::Body : State::Done;
    }
  } else {
    state_ = State::UntilClose;
  }
  return out;
}

std::size_t ReplyFramer::body(std::string_view data, std::string& out) {
  std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(data.size())));
  out.append(data.substr(0, take));
  left_ -= static_cast<std::int64_t>(take);
  if (left_ == 0) state_ = State::Done;
  return take;
}

std::size_t ReplyFramer::chunked(std::string_view data, std::string& out) {
  std::size_t i = 0;
  while (i < data.size() && state_ == State::Chunked) {
    if (chunk_ == Chunk::Data) {
      std::size_t take = static_cast<std::size_t>(std::min<std::int64_t>(left_, static_cast<std::int64_t>(data.size() - i)));
      out.append(data.substr(i, take));
      i += take;
      left_ -= static_cast<std::int64_t>(take);
      if (left_ == 0) chunk_ = Chunk::DataEnd;
      continue;
    }
    // A line: the chunk's size, the line end after its data, or a trailer field.
    std::size_t nl = data.find('\n', i);
    std::size_t end = nl == std::string_view::npos ? data.size() : nl + 1;
    line_.append(data.substr(i, end - i));
    out.append(data.substr(i, end - i));
    i = end;
    if (line_.size() > kMaxChunkLine) {
      state_ = State::UntilClose;  // no framing the proxy can follow: the destination's close ends it
      break;
    }
    if (nl == std::string_view::npos) break;
    std::string line;
    line.swap(line_);
    if (chunk_ == Chunk::Size) {
      std::string_view size = trim(std::string_view(line).substr(0, line.find(';')));
      if (size.empty() || size.size() > 15 || !std::all_of(size.begin(), size.end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
          })) {
        state_ = State::UntilClose;
        break;
      }
      left_ = std::stoll(std::string(size), nullptr, 16);
      chunk_ = left_ > 0 ? Chunk::Data : Chunk::Trailer;
    } else if (chunk_ == Chunk::DataEnd) {
      if (!blank_line(line)) {
        state_ = State::UntilClose;
        break;
      }
      chunk_ = Chunk::Size;
    } else if (blank_line(line)) {
      state_ = State::Done;
    }
  }
  if (state_ == State::UntilClose) {
    out.append(data.substr(i));
    i = data.size();
  }
  return i;
}

}  // namespace proxy
