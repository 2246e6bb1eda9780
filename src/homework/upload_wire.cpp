/*
 * Turns raw bytes and lines from the student machine into checked values, doing no input or output
 * of its own. The header reader keeps one growing buffer and judges all of it again after each
 * piece, so the result follows from the bytes gathered and not from where they were cut.
 * parse_item_header only splits a line and leaves the path as sent; safe_relative_path is the step
 * that refuses or cleans it, using safe_component on each part. Refusals come back as states,
 * kinds or empty optionals.
 */
#include "homework/upload_wire.h"

#include "text/pytext.h"

namespace homework {

namespace {

// Length of the UTF-8 sequence that `lead` begins, 0 for a byte that begins none.
std::size_t sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms, and F5 upward lies beyond U+10FFFF, so none of
  // these counts as a lead byte.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// True when `tail` is the beginning of a valid UTF-8 sequence that lacks its last bytes.
bool unfinished_sequence(std::string_view tail) {
  const unsigned char c0 = static_cast<unsigned char>(tail[0]);
  const std::size_t need = sequence_length(c0);
  if (need == 0 || tail.size() >= need) return false;
  for (std::size_t i = 1; i < tail.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(tail[i]);
    unsigned char lo = 0x80, hi = 0xBF;
    // Only the second byte has narrower ranges: after E0 and F0 they shut out overlong forms,
    // after ED the surrogates, after F4 values above U+10FFFF.
    if (i == 1) {
      if (c0 == 0xE0) lo = 0xA0;
      else if (c0 == 0xED) hi = 0x9F;
      else if (c0 == 0xF0) lo = 0x90;
      else if (c0 == 0xF4) hi = 0x8F;
    }
    if (c < lo || c > hi) return false;
  }
  return true;
}

}  // namespace

bool utf8_valid_prefix(std::string_view s) {
  // Only the last three bytes can hold the start of an unfinished sequence.
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    const unsigned char c = static_cast<unsigned char>(s[s.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // a continuation byte: look further back
    // For text ending in E4 BD, the first step back meets BD, a continuation byte; the second
    // meets E4, which needs three bytes and has two. Only the text before E4 must then be valid in
    // full.
    if (sequence_length(c) > back) {
      if (!unfinished_sequence(s.substr(s.size() - back))) return false;
      return text::utf8_valid(s.substr(0, s.size() - back));
    }
    break;
  }
  return text::utf8_valid(s);
}

UploadHeaderReader::State UploadHeaderReader::feed(std::string_view bytes) {
  if (state_ != State::NeedMore) return state_;
  // The buffer never grows past the limit, so this cannot wrap. With 65530 bytes held and 10
  // arriving, 6 are kept and the header is judged as ended, which rules out NeedMore.
  const std::size_t room = kMaxHeaderBytes - buf_.size();
  const bool over = bytes.size() > room;
  buf_.append(bytes.substr(0, room));
  state_ = judge(over || buf_.size() >= kMaxHeaderBytes);
  return state_;
}

UploadHeaderReader::State UploadHeaderReader::finish() {
  if (state_ == State::NeedMore) state_ = judge(true);
  return state_;
}

UploadHeaderReader::State UploadHeaderReader::judge(bool at_end) {
  if (at_end ? !text::utf8_valid(buf_) : !utf8_valid_prefix(buf_)) return State::NotUtf8;
  const auto colon = buf_.find(':');
  if (colon == std::string::npos) return at_end ? State::NoSeparator : State::NeedMore;
  const std::string_view body = std::string_view(buf_).substr(colon + 1);
  // The parser would report a cut character as malformed, not as an early end, and the header
  // would be refused too soon.
  if (!at_end && !text::utf8_valid(body)) return State::NeedMore;  // a character still on its way
  try {
    json_ = text::json_parse(body);
    return State::Done;
  } catch (const nlohmann::json::parse_error& e) {
    // An error past the last byte means the text ended too early: more may come.
    if (!at_end && e.byte > body.size()) return State::NeedMore;
    json_error_ = e.what();
    return State::BadJson;
  } catch (const std::exception& e) {
    json_error_ = e.what();
    return State::BadJson;
  }
}

std::string UploadHeaderReader::length_field() const {
  const auto colon = buf_.find(':');
  return colon == std::string::npos ? buf_ : buf_.substr(0, colon);
}

std::string UploadHeaderReader::json_text() const {
  const auto colon = buf_.find(':');
  return colon == std::string::npos ? std::string() : buf_.substr(colon + 1);
}

ItemHeader parse_item_header(std::string_view line) {
  ItemHeader h;
  if (line == "FOLDER_COMPLETE") {
    h.kind = ItemHeader::Kind::Complete;
    return h;
  }
  // Tested before the general split, which would read "DIR:a" as a file named DIR.
  if (text::starts_with(line, "DIR:")) {
    h.kind = ItemHeader::Kind::Dir;
    h.path = std::string(line.substr(4));
    return h;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) return h;
  h.kind = ItemHeader::Kind::File;
  h.path = std::string(line.substr(0, colon));
  h.size_text = std::string(line.substr(colon + 1));
  // An unusable size still leaves the kind File, with size empty, so a caller must test size
  // before using it.
  if (auto n = text::parse_int(h.size_text); n && *n >= 0 && *n <= kMaxUploadSize) h.size = *n;
  return h;
}

std::string safe_component(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // Where char is signed, bytes of multi-byte characters are negative; the unsigned copy keeps
    // them from passing for control characters.
    const unsigned char u = static_cast<unsigned char>(c);
    switch (c) {
      case '\\': case '/': case ':': case '*': case '?': case '"': case '<': case '>': case '|':
        out.push_back('_');
        break;
      default:
        out.push_back(u < 0x20 || u == 0x7F ? '_' : c);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> safe_relative_path(std::string_view path) {
  if (!path.empty() && (path.front() == '\\' || path.front() == '/')) return std::nullopt;
  if (path.find(':') != std::string_view::npos || path.find('\0') != std::string_view::npos) return std::nullopt;
  std::vector<std::string> parts;
  std::size_t start = 0;
  // "a/./b/" gives a and b: the empty part after the last separator is visited and dropped. An
  // empty path or "." yields an empty list, which is not a refusal.
  while (start <= path.size()) {
    std::size_t end = path.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") parts.push_back(safe_component(part));
    start = end + 1;
  }
  return parts;
}

std::string limit_text(double megabytes) { return text::format_float(megabytes); }

}  // namespace homework
