#include "proxy/request_handler.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>

#include "proxy/failure.h"
#include "proxy/local_addresses.h"
#include "proxy/proxy_server.h"
#include "proxy/reply_framing.h"
#include "proxy/site_rules.h"
#include "text/pytext.h"

namespace proxy {

namespace {

using Clock = std::chrono::steady_clock;

double since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// A destination the proxy refuses to reach: an address of this machine, or the proxy itself.
struct BlockedDestination : std::runtime_error {
  BlockedDestination() : std::runtime_error("blocked destination") {}
};

// An answer the proxy gives itself about the request body (400, 411, 413, 503).
struct BodyRefusal {
  int code;
  std::string reason, note_status, event_status, detail_suffix;
};

// How long a destination that has sent its whole reply is given to close its side.
constexpr std::chrono::milliseconds kDestinationCloses{100};

// The request head, whole or bad enough to be answered, as the connection server reads it
// before the connection takes a slot.
class HeadScan : public RequestScan {
 public:
  bool feed(std::string_view bytes) override {
    return parser_.feed(bytes, nullptr) != RequestHeadParser::Status::NeedMore;
  }

 private:
  RequestHeadParser parser_;
};

[[noreturn]] void throw_io(const net::IoError& e) {
  if (e.status == net::Status::Timeout) throw SbFailure(FailKind::Timeout, "timed out", ETIMEDOUT);
  if (e.code) throw failure_from_errno(e.code);
  throw SbFailure(FailKind::BrokenPipe, e.message.empty() ? "connection closed" : e.message);
}

// Python's int() of a text: blanks around it, an optional sign, digits.
std::optional<std::int64_t> to_int(std::string_view s) { return text::parse_int(s); }

// Reads the request body from the bytes already read past the head and then the socket.
class BodyReader {
 public:
  BodyReader(HttpExchange& ex, double timeout) : ex_(ex), timeout_(timeout) {}
  // Up to n bytes (fewer when the client ends the stream); throws on a time-out or error.
  std::string read_n(std::size_t n) {
    std::string out;
    while (out.size() < n) {
      if (pos_ >= ex_.rbuf.size() && !fill()) break;
      std::size_t take = std::min(n - out.size(), ex_.rbuf.size() - pos_);
      out.append(ex_.rbuf, pos_, take);
      pos_ += take;
    }
    return out;
  }
  // The bytes at hand, read from the socket when none are; empty at the end of the stream.
  // consume() says how many of them were taken.
  std::string_view next() {
    if (pos_ >= ex_.rbuf.size() && !fill()) return {};
    return std::string_view(ex_.rbuf).substr(pos_);
  }
  void consume(std::size_t n) { pos_ += n; }

 private:
  bool fill() {
    ex_.rbuf.clear();
    pos_ = 0;
    std::string chunk;
    net::IoError e = ex_.conn.sock.recv_some(chunk, 65536, timeout_);
    if (e.status == net::Status::Closed && e.code == 0) return false;
    if (e) throw_io(e);
    ex_.conn.touch();
    ex_.rbuf = std::move(chunk);
    return true;
  }
  HttpExchange& ex_;
  double timeout_;
  std::size_t pos_ = 0;
};

}  // namespace

// ---- small parts ------------------------------------------------------------------------

std::optional<std::pair<std::string, std::int64_t>> parse_host_port(std::string_view value_in,
                                                                   std::int64_t default_port) {
  std::string value = text::strip(value_in);
  if (value.empty()) return std::nullopt;
  auto port_of = [&](std::string_view p) { return to_int(p).value_or(default_port); };
  if (value.front() == '[' && value.find(']') != std::string::npos) {
    std::size_t close = value.find(']');
    std::string host = value.substr(1, close - 1);
    std::string rest = value.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return std::make_pair(host, port_of(std::string_view(rest).substr(1)));
    return std::make_pair(host, default_port);
  }
  std::size_t colon = value.rfind(':');
  if (colon == std::string::npos) return std::make_pair(value, default_port);
  return std::make_pair(text::strip(value.substr(0, colon)), port_of(std::string_view(value).substr(colon + 1)));
}

std::optional<Destination> determine_destination(const RequestHead& head) {
  const std::string& t = head.target;
  std::string scheme, rest = t;
  std::size_t colon = t.find(':');
  if (colon != std::string::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(t[0]))) {
    bool ok = std::all_of(t.begin(), t.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    });
    if (ok) {
      scheme = text::ascii_lower(t.substr(0, colon));
      rest = t.substr(colon + 1);
    }
  }
  std::string netloc;
  if (rest.rfind("//", 0) == 0) {
    std::size_t end = rest.find_first_of("/?#", 2);
    netloc = rest.substr(2, end == std::string::npos ? std::string::npos : end - 2);
    rest = end == std::string::npos ? std::string() : rest.substr(end);
    if ((netloc.find('[') != std::string::npos) != (netloc.find(']') != std::string::npos))
      throw SbFailure(FailKind::InvalidArgument, "Invalid IPv6 URL");
  }
  if (!scheme.empty() && !netloc.empty()) {
    std::string fragment, query;
    if (std::size_t h = rest.find('#'); h != std::string::npos) {
      fragment = rest.substr(h + 1);
      rest.resize(h);
    }
    if (std::size_t q = rest.find('?'); q != std::string::npos) {
      query = rest.substr(q + 1);
      rest.resize(q);
    }
    std::string hostinfo = netloc.substr(netloc.rfind('@') == std::string::npos ? 0 : netloc.rfind('@') + 1);
    std::string host, port_text;
    if (std::size_t b = hostinfo.find('['); b != std::string::npos) {
      std::size_t e = hostinfo.find(']', b);
      if (e == std::string::npos) throw SbFailure(FailKind::InvalidArgument, "Invalid IPv6 URL");
      host = hostinfo.substr(b + 1, e - b - 1);
      std::string after = hostinfo.substr(e + 1);
      if (std::size_t c = after.find(':'); c != std::string::npos) port_text = after.substr(c + 1);
    } else {
      std::size_t c = hostinfo.find(':');
      host = hostinfo.substr(0, c);
      if (c != std::string::npos) port_text = hostinfo.substr(c + 1);
    }
    host = text::lower(host);
    if (host.empty()) return std::nullopt;
    std::int64_t port = 0;
    if (!port_text.empty()) {
      if (!std::all_of(port_text.begin(), port_text.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
          port_text.size() > 5 || std::stoll(port_text) > 65535)
        throw SbFailure(FailKind::InvalidArgument, "Port could not be cast to integer value as '" + port_text + "'");
      port = std::stoll(port_text);
    }
    if (port == 0) port = scheme == "https" ? 443 : 80;
    std::string path = rest.empty() ? "/" : rest;
    if (!query.empty()) path += "?" + query;
    if (!fragment.empty()) path += "#" + fragment;
    return Destination{host, port, path};
  }
  const std::string* hv = head.get("Host");
  if (!hv || hv->empty()) return std::nullopt;
  auto hp = parse_host_port(*hv, 80);
  if (!hp || hp->first.empty()) return std::nullopt;  // a Host that trims to nothing
  return Destination{hp->first, hp->second, t.empty() ? std::string("/") : t};
}

const std::string_view SB_BLOCK_HTML =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>这个站点现在不能访问</title></head>"
    "<body style=\"margin:0;background:#f5f6f7;font-family:'Microsoft YaHei',Arial;\">"
    "<div style=\"max-width:620px;margin:70px auto;padding:28px 30px;background:#fff;border-radius:8px;"
    "line-height:1.9;color:#333;\">"
    "<div style=\"font-size:20px;font-weight:bold;color:#c0392b;margin-bottom:14px;\">这个站点现在不能访问</div>"
    "<div>老师已开启「限制访问站点」，这节课只能访问允许的网站。</div>"
    "<div style=\"color:#888;margin-top:10px;\">被拦下的地址：{host}<br>确实需要它的话，请让老师把它加进白名单。</div>"
    "</div></body></html>";

std::string _sb_html_escape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string block_page(std::string_view host) {
  return text::replace_all(SB_BLOCK_HTML, "{host}", _sb_html_escape(host));
}

std::string http_date() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday], tm.tm_mday,
                months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// ---- the exchange ---------------------------------------------------------------------------

HttpExchange::HttpExchange(ClientConnection& c, TeacherProxyServer& parent)
    : conn(c), write_timeout(static_cast<double>(parent.settings().SB_PROXY_HEADER_TIMEOUT)), parent_(parent) {}

bool HttpExchange::send(std::string_view data) {
  conn.touch();
  return !conn.sock.send_all(data, write_timeout);
}

void HttpExchange::log_message(const std::string& text) { parent_._verbose("客户端" + conn.ip + ": " + text); }

void HttpExchange::send_error(int code, const std::string& reason) {
  log_message("code " + std::to_string(code) + ", message " + reason);
  std::string body = "<!doctype html><html><head><meta charset=\"utf-8\"><title>Error response</title></head><body>"
                     "<h1>Error response</h1><p>Error code: " + std::to_string(code) + "</p><p>Message: " +
                     _sb_html_escape(reason) + ".</p></body></html>\n";
  std::string out = "HTTP/1.1 " + std::to_string(code) + " " + reason + "\r\nServer: classroom-proxy\r\nDate: " +
                    http_date() + "\r\nConnection: close\r\nContent-Type: text/html;charset=utf-8\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n";
  if (head.method != "HEAD") out += body;
  send(out);
  close_connection = true;
}

// ---- the handler --------------------------------------------------------------------------

bool ProxyRequestHandler::read_head(HttpExchange& ex) {
  // One deadline for the whole head, not one per read: a client that trickles bytes gets no more time.
  auto deadline = Clock::now() + std::chrono::duration<double>(parent_.settings().SB_PROXY_HEADER_TIMEOUT);
  RequestHeadParser parser;
  std::string chunk = std::move(ex.conn.early);  // what the server read before the slot
  while (true) {
    if (chunk.empty()) {
      double left = std::chrono::duration<double>(deadline - Clock::now()).count();
      if (left <= 0) {
        if (parser.started()) ex.log_message("Request timed out");
        return false;
      }
      net::IoError e = ex.conn.sock.recv_some(chunk, 16384, left);
      if (e.status == net::Status::Timeout) continue;
      if (e) return false;  // closed or reset before a whole head came
      ex.conn.touch();
    }
    std::size_t used = 0;
    auto st = parser.feed(chunk, &used);
    if (st == RequestHeadParser::Status::Error) {
      ex.head.method = parser.head().method;
      ex.send_error(parser.error_code(), parser.error_reason());
      return false;
    }
    if (st == RequestHeadParser::Status::Done) {
      ex.head = parser.head();
      ex.rbuf = chunk.substr(used);
      return true;
    }
    chunk.clear();
  }
}

std::unique_ptr<RequestScan> ProxyRequestHandler::request_scan() { return std::make_unique<HeadScan>(); }

void ProxyRequestHandler::handle(ClientConnection& conn) {
  conn.sock.set_nodelay();
  HttpExchange ex(conn, parent_);
  if (!read_head(ex)) return;
  static const char* plain[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "OPTIONS", "PATCH"};
  const std::string& m = ex.head.method;
  if (std::find(std::begin(plain), std::end(plain), m) != std::end(plain))
    handle_http(ex);
  else if (m == "CONNECT")
    handle_connect(ex);
  else
    ex.send_error(501, "Unsupported method ('" + m + "')");
}

void ProxyRequestHandler::handle_http(HttpExchange& ex) {
  // A request that awaits its reply keeps its connection busy (a long poll is no idle one).
  ClientConnection::Busy awaiting(&ex.conn);
  parent_._enter("http");
  struct Leave {
    TeacherProxyServer& p;
    ~Leave() { p._leave("http"); }
  } leave{parent_};
  forward_request(ex);
}

IpAddress ProxyRequestHandler::resolve_upstream(const std::string& host, std::int64_t port) {
  std::string text = parent_.resolver().resolve(host, static_cast<int>(port));
  auto addr = parse_ip_literal(text);
  if (!addr) throw SbFailure(FailKind::InvalidArgument, "unusable address " + text);
  // The proxy is no way into the teacher's machine (its servers, and the proxy itself), on
  // any port and by whatever name: the address it would connect to decides.
  if (is_own_machine(*addr)) throw BlockedDestination();
  return *addr;
}

net::Socket ProxyRequestHandler::open_upstream(const IpAddress& a, std::int64_t port) {
  if (port < 0 || port > 65535) throw SbFailure(FailKind::General, "connect(): port must be 0-65535.", 0, "OverflowError");
  sockaddr_storage ss{};
  socklen_t len;
  if (a.family == AF_INET) {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa->sin_addr, a.b.data(), 4);
    len = sizeof *sa;
  } else {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<std::uint16_t>(port));
    std::memcpy(&sa->sin6_addr, a.b.data(), 16);
    len = sizeof *sa;
  }
  int fd = ::socket(a.family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) throw failure_from_errno(errno);
  net::Socket s(fd);
  double timeout = static_cast<double>(parent_.settings().SB_PROXY_UPSTREAM_TIMEOUT);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    if (errno != EINPROGRESS) throw failure_from_errno(errno);
    pollfd p{fd, POLLOUT, 0};
    int r;
    do r = ::poll(&p, 1, static_cast<int>(timeout * 1000)); while (r < 0 && errno == EINTR);
    if (r == 0) throw SbFailure(FailKind::Timeout, "timed out", ETIMEDOUT);
    int soerr = 0;
    socklen_t sl = sizeof soerr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl);
    if (r < 0 || soerr) throw failure_from_errno(soerr ? soerr : errno);
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  s.set_nodelay();
  return s;
}

void ProxyRequestHandler::refuse_upstream(HttpExchange& ex, const std::string& kind, const std::string& target_txt,
                                          const std::string& detail, const std::exception& e) {
  const bool tunnel = kind == "tunnel";
  const auto* f = dynamic_cast<const SbFailure*>(&e);
  std::string line, note, event;
  int code = 502;
  std::string reason;
  if (f && f->is_dns_busy()) {
    line = (tunnel ? "解析排队已满，拒绝隧道 " : "解析排队已满，快速拒绝 ") + target_txt + ": " + e.what();
    note = "DNS忙";
    event = "DNS忙（解析队列满）";
    reason = "DNS busy";
  } else if (f && f->is_dns_fail()) {
    line = (tunnel ? "域名不可用，拒绝隧道 " : "域名不可用，直接拒绝 ") + target_txt + ": " + e.what();
    note = "解析失败";
    event = std::string("域名解析失败: ") + e.what();
    reason = "DNS failed";
  } else {
    line = (tunnel ? "CONNECT " : "连接上游 ") + target_txt + " 失败: " + e.what();
    note = "连不上";
    event = "连不上上游: " + _sb_short_exc(e);
    reason = "Bad gateway";
  }
  parent_._verbose(line);
  parent_._bump(0, 0, 1);
  parent_._note(ex.conn.ip, 1, 0, target_txt, note, kind);
  parent_.push_event("error", ex.conn.ip, detail, event);
  ex.send_error(code, reason);
}

void ProxyRequestHandler::forward_request(HttpExchange& ex) {
  TeacherProxyServer& p = parent_;
  const ProxyConstants& cfg = p.settings();
  const std::string ip = ex.conn.ip;
  const auto t0 = Clock::now();
  const std::string& method = ex.head.method;

  std::optional<Destination> dest;
  try {
    dest = determine_destination(ex.head);
  } catch (const SbFailure& e) {
    ex.log_message(std::string("目标无法拆分: ") + e.what());  // answered like a request without a target
  }
  if (!dest) {
    ex.send_error(400, "Bad request");
    p._note(ip, 1, 0, {}, "400", "http");
    p.push_event("error", ip, "请求无法解析目标", "400");
    return;
  }
  const std::string& host = dest->host;
  const std::int64_t port = dest->port;
  const std::string target_txt = host + ":" + std::to_string(port);
  const std::string detail = method + " " + target_txt;

  if (!p.site_allowed(host)) {
    p.reject_blocked(ex, host, ip, "http");
    return;
  }

  // The body's framing must be one the proxy can pass on whole.
  auto refuse = [&](const BodyRefusal& r, bool failure) {
    if (failure) p._bump(0, 0, 1);
    p._note(ip, 1, 0, target_txt, r.note_status, "http");
    p.push_event("error", ip, detail + r.detail_suffix, r.event_status);
    ex.send_error(r.code, r.reason);
  };
  const std::vector<std::string> te_values = ex.head.get_all("Transfer-Encoding");
  const std::string* cl_value = ex.head.get("Content-Length");
  bool chunked = false;
  if (!te_values.empty()) {
    if (cl_value) {
      refuse({400, "Bad request", "400", "400", "（Content-Length 与 Transfer-Encoding 并存）"}, false);
      return;
    }
    std::vector<std::string> codings;
    for (const auto& v : te_values)
      for (auto& c : list_items(v)) codings.push_back(std::move(c));
    if (codings.empty() || codings.back() != "chunked") {
      refuse({411, "Length Required", "411", "411 需要 Content-Length", "（请求体长度不明）"}, false);
      return;
    }
    chunked = true;
  }
  std::int64_t content_length = cl_value ? to_int(*cl_value).value_or(0) : 0;
  if (content_length > cfg.SB_PROXY_MAX_BODY) {
    char mb[64];
    std::snprintf(mb, sizeof mb, "%.1f", content_length / 1048576.0);
    p._verbose("请求体 " + std::to_string(content_length) + " 字节超过上限 " + std::to_string(cfg.SB_PROXY_MAX_BODY) +
               "，直接拒绝 <- " + ip);
    refuse({413, "Request body too large", "413", "413 请求体过大", std::string("（请求体 ") + mb + " MB 超过上限）"},
           true);
    return;
  }

  // The body, held whole; all bodies together stay within SB_PROXY_MAX_BODY_TOTAL.
  std::int64_t reserved = 0;
  struct Release {
    TeacherProxyServer& p;
    std::int64_t& n;
    ~Release() { p.release_body(n); }
  } release{p, reserved};
  const BodyRefusal busy{503, "Too many request bodies", "503", "503 请求体总量超限", "（同时上传的请求体太多）"};
  std::string body;
  const double body_timeout = static_cast<double>(cfg.SB_PROXY_HEADER_TIMEOUT);
  if (content_length > 0 || chunked) {
    if (content_length > 0 && !p.reserve_body(content_length)) {
      refuse(busy, true);
      return;
    }
    reserved = std::max<std::int64_t>(0, content_length);
    const std::string* expect = ex.head.get("Expect");
    if (expect && iequals(text::strip(*expect), "100-continue") && ex.head.version_minor() >= 1)
      ex.send("HTTP/1.1 100 Continue\r\n\r\n");
    BodyReader reader(ex, body_timeout);
    if (!chunked) {
      body = reader.read_n(static_cast<std::size_t>(content_length));
    } else {
      // Relayed with its chunked framing unchanged; read whole to know where it ends.
      const BodyRefusal bad{400, "Bad chunked body", "400", "400", "（分块请求体格式错误）"};
      ChunkedBody chunks;
      while (chunks.status() == ChunkedBody::Status::NeedMore) {
        std::string_view piece = reader.next();
        if (piece.empty()) return refuse(bad, false);  // the student ended its stream first
        std::size_t n = chunks.feed(piece);
        if (chunks.status() == ChunkedBody::Status::Error) return refuse(bad, false);
        if (chunks.data_size() > cfg.SB_PROXY_MAX_BODY)
          return refuse({413, "Request body too large", "413", "413 请求体过大", "（分块请求体超过上限）"}, true);
        if (!p.reserve_body(static_cast<std::int64_t>(n))) return refuse(busy, true);
        reserved += static_cast<std::int64_t>(n);
        body.append(piece.substr(0, n));
        reader.consume(n);
      }
    }
  }

  net::Socket upstream;
  try {
    IpAddress addr = resolve_upstream(host, port);
    upstream = open_upstream(addr, port);
  } catch (const BlockedDestination&) {
    p.reject_blocked(ex, host, ip, "http");
    return;
  } catch (const std::exception& e) {
    refuse_upstream(ex, "http", target_txt, detail, e);
    return;
  }

  std::int64_t got_bytes = 0;
  std::string status_code = "—";
  bool maxlife_hit = false;
  ReplyFramer reply(method == "HEAD");
  const double up_timeout = static_cast<double>(cfg.SB_PROXY_UPSTREAM_TIMEOUT);
  try {
    p._verbose("转发 " + method + " " + target_txt + dest->path + " <- " + ip);
    std::string out = method + " " + dest->path + " HTTP/1.1\r\n";
    // Proxy-Authorization is meant for this proxy alone: forwarded, it would hand the
    // student's proxy credential to every site.
    for (const HeaderField* h : end_to_end_fields(ex.head))
      if (!iequals(h->name, "proxy-authorization")) append_field(out, *h);
    out += "Connection: close\r\n\r\n";
    if (auto e = upstream.send_all(out, up_timeout)) throw_io(e);
    if (!body.empty())
      if (auto e = upstream.send_all(body, up_timeout)) throw_io(e);
    ex.conn.touch();
    std::string().swap(body);
    p.release_body(reserved);
    reserved = 0;
    ex.write_timeout = static_cast<double>(cfg.SB_PROXY_CLIENT_TIMEOUT);
    auto pass_on = [&](const std::string& out) {
      ex.conn.touch();
      if (auto we = ex.conn.sock.send_all(out, ex.write_timeout)) throw_io(we);
      got_bytes += static_cast<std::int64_t>(out.size());
    };
    std::string chunk;
    while (true) {
      net::IoError e = upstream.recv_some(chunk, static_cast<std::size_t>(cfg.SB_PROXY_CHUNK), up_timeout);
      if (e.status == net::Status::Closed && e.code == 0) {
        if (std::string rest = reply.finish(); !rest.empty()) pass_on(rest);
        break;
      }
      if (e) throw_io(e);
      std::string out = reply.feed(chunk);
      if (reply.status() > 0) status_code = std::to_string(reply.status());  // the final one once it came
      if (!out.empty()) pass_on(out);
      if (reply.refused()) {
        // Nothing of it has gone on (but interim heads): the student gets an answer it can read.
        p._verbose("转发 " + target_txt + " 的回复无法转交: " + reply.refusal());
        p._bump(0, 0, 1);
        status_code = "502 回复无效";
        ex.send_error(502, "Bad gateway");
        break;
      }
      if (reply.complete()) {
        // The whole reply is written: the student's next connection must find its slot free,
        // whenever the destination closes this one, and its connection ends now. The
        // destination, asked to close, closes its side at once; it is let close first (with
        // no thread), so that what a closed connection leaves behind (TIME_WAIT) stays on its
        // side and does not pile up among this machine's ports toward a busy site.
        ex.conn.release_slot();
        ex.conn.sock.shutdown_write();
        ex.conn.close_later(std::move(upstream), kDestinationCloses);
        break;
      }
      if (cfg.SB_PROXY_CONN_MAXLIFE > 0 && since(t0) > static_cast<double>(cfg.SB_PROXY_CONN_MAXLIFE)) {
        maxlife_hit = true;
        break;
      }
    }
  } catch (const std::exception& e) {
    p._verbose("转发 " + target_txt + " 时发生异常: " + e.what());
    p._bump(0, 0, 1);
    if (status_code == "—") status_code = _sb_short_exc(e);
  }
  upstream.shutdown_both();
  upstream.close();
  ex.close_connection = true;
  p._bump(1, got_bytes);
  if (maxlife_hit) status_code = "超寿命(" + std::to_string(cfg.SB_PROXY_CONN_MAXLIFE) + "s)";
  p._note(ip, 1, got_bytes, target_txt, status_code, "http");
  p.push_event("http", ip, detail, status_code, got_bytes, since(t0));
}

void ProxyRequestHandler::handle_connect(HttpExchange& ex) {
  TeacherProxyServer& p = parent_;
  const ProxyConstants& cfg = p.settings();
  const std::string ip = ex.conn.ip;
  const auto t0 = Clock::now();
  auto hp = parse_host_port(ex.head.target, 443);
  const std::string host = hp ? hp->first : std::string();
  const std::int64_t port = hp ? hp->second : 443;
  const std::string target_txt = host + ":" + std::to_string(port);
  const std::string detail = "隧道 " + target_txt;
  // Busy until the tunnel is answered; then only while data waits to be written.
  std::optional<ClientConnection::Busy> awaiting(std::in_place, &ex.conn);
  if (host.empty()) {
    ex.send_error(400, "Bad CONNECT request");
    p._note(ip, 1, 0, {}, "400", "tunnel");
    p.push_event("error", ip, "CONNECT 目标为空", "400");
    return;
  }
  if (!p.site_allowed(host)) {
    p.reject_blocked(ex, host, ip, "tunnel");
    return;
  }
  p._verbose("建立HTTPS隧道 " + target_txt + " <- " + ip);
  net::Socket upstream;
  try {
    IpAddress addr = resolve_upstream(host, port);
    // A public destination only on the ports the settings name (443 by default).
    std::vector<int> ports = cfg.connect_ports();
    bool private_dest = _sb_is_private_host(host) || ip_is_private(addr);
    if (!private_dest && std::find(ports.begin(), ports.end(), port) == ports.end()) {
      p._verbose("隧道端口不允许 " + target_txt + " <- " + ip);
      p._note(ip, 1, 0, target_txt, "端口受限", "tunnel");
      p.push_event("error", ip, detail, "403 端口不允许");
      ex.send_error(403, "Port not allowed");
      return;
    }
    upstream = open_upstream(addr, port);
  } catch (const BlockedDestination&) {
    p.reject_blocked(ex, host, ip, "tunnel");
    return;
  } catch (const std::exception& e) {
    refuse_upstream(ex, "tunnel", target_txt, detail, e);
    return;
  }
  ex.conn.touch();
  if (auto e = ex.conn.sock.send_all("HTTP/1.1 200 Connection Established\r\nProxy-agent: classroom-proxy\r\n\r\n",
                                     ex.write_timeout)) {
    p._verbose("CONNECT 回握手失败: " + e.message);
    p._bump(0, 0, 1);
    upstream.close();
    ex.close_connection = true;
    return;
  }
  ex.close_connection = true;
  awaiting.reset();
  p._note(ip, 1, 0, target_txt, "隧道中", "tunnel");
  p.push_event("tunnel", ip, detail, "已建立");
  p._enter("tunnel");
  std::pair<std::int64_t, std::string> result;
  {
    struct Leave {
      TeacherProxyServer& p;
      ~Leave() { p._leave("tunnel"); }
    } leave{p};
    // Bytes the client sent right after its CONNECT head belong to the tunnel.
    std::int64_t early = 0;
    if (!ex.rbuf.empty() && !upstream.send_all(ex.rbuf, static_cast<double>(cfg.SB_PROXY_UPSTREAM_TIMEOUT)))
      early = static_cast<std::int64_t>(ex.rbuf.size());
    result = p._relay_sockets(ex.conn.sock, upstream, &ex.conn);
    result.first += early;
  }
  if (ex.conn.evicted()) result.second = "空闲让位";  // closed to make room for a new connection
  p._bump(1, result.first);
  p._note(ip, 0, result.first, {}, result.second, "tunnel");
  p.push_event("tunnel", ip, detail, "已关闭·" + result.second, result.first, since(t0));
}

// ---- the block page ----------------------------------------------------------------------------

void TeacherProxyServer::reject_blocked(HttpExchange& ex, const std::string& host, const std::string& ip,
                                        std::string kind) {
  if (kind.empty()) kind = "http";
  try {
    _site_rules->note_blocked();
  } catch (...) {
  }
  bool report = false;
  try {
    auto key = std::make_pair(ip, text::lower(host));
    double now = wall_time();
    std::lock_guard<std::mutex> g(_block_lock);
    auto it = _block_seen.find(key);
    double last = it == _block_seen.end() ? 0.0 : it->second;
    if (now - last >= 20.0) {
      if (_block_seen.size() > 400) _block_seen.clear();
      _block_seen[key] = now;
      report = true;
    }
  } catch (...) {
  }
  if (report) {
    try {
      _note(ip, 1, 0, host, "站点受限", kind);
      push_event("error", ip, std::string(kind == "tunnel" ? "隧道" : "请求") + " " + host, "403 站点受限");
    } catch (...) {
    }
  }
  try {
    std::string page = block_page(host);
    std::string head = "HTTP/1.1 403 Forbidden\r\n";
    if (kind != "tunnel") head += "Server: classroom-proxy\r\nDate: " + http_date() + "\r\n";
    head += "Content-Type: text/html; charset=utf-8\r\nContent-Length: " + std::to_string(page.size()) +
            "\r\nConnection: close\r\n\r\n";
    if (kind != "tunnel") ex.log_message("\"" + ex.head.method + " " + ex.head.target + " " + ex.head.version + "\" 403 -");
    if (kind == "tunnel" || ex.head.method != "HEAD") head += page;
    ex.send(head);
  } catch (...) {
  }
  ex.close_connection = true;
}

// ---- the socket relay ----------------------------------------------------------------------------

namespace {

// Waits until `fd` takes data again; a peer that takes nothing for `stall_s` seconds ends the
// relay as a time-out (a write to a side that stops reading cannot wait without bound).
void wait_writable(int fd, double stall_s) {
  while (true) {
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(stall_s * 1000));
    if (r < 0 && errno == EINTR) continue;
    if (r == 0) throw SbFailure(FailKind::Timeout, "timed out", ETIMEDOUT);
    if (r < 0) throw failure_from_errno(errno);
    return;
  }
}

// One direction of the relay. With a pipe, chunks move from socket to socket inside the
// kernel (splice); without one they pass through a buffer.
struct Direction {
  int from, to;
  int pipe_r = -1, pipe_w = -1;
  std::vector<char>* buf;
  std::size_t chunk;
  double stall_s;
  ClientConnection* activity;  // touched for each chunk read, before it is passed on

  ~Direction() {
    if (pipe_r >= 0) ::close(pipe_r);
    if (pipe_w >= 0) ::close(pipe_w);
  }
  bool open_pipe() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC | O_NONBLOCK) != 0) return false;
    pipe_r = p[0];
    pipe_w = p[1];
    ::fcntl(pipe_w, F_SETPIPE_SZ, static_cast<int>(chunk));
    return true;
  }
  // Reads at most one chunk and passes all of it on: the bytes moved, 0 at the end of the
  // stream, -1 when nothing was there after all.
  ssize_t pass() {
    ssize_t n;
    if (pipe_w >= 0) {
      do n = ::splice(from, nullptr, pipe_w, nullptr, chunk, SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
      while (n < 0 && errno == EINTR);
    } else {
      do n = ::recv(from, buf->data(), std::min(chunk, buf->size()), MSG_DONTWAIT);
      while (n < 0 && errno == EINTR);
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return -1;
    if (n < 0) throw failure_from_errno(errno);
    if (n == 0) return 0;
    // Before the bytes move on: a byte the other side has seen is never newer than the note.
    if (activity) activity->touch();
    std::size_t off = 0, len = static_cast<std::size_t>(n);
    while (off < len) {
      ssize_t k = pipe_r >= 0 ? ::splice(pipe_r, nullptr, to, nullptr, len - off, SPLICE_F_MOVE | SPLICE_F_NONBLOCK)
                              : ::send(to, buf->data() + off, len - off, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (k > 0) {
        off += static_cast<std::size_t>(k);
        continue;
      }
      if (k < 0 && errno == EINTR) continue;
      if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ClientConnection::Busy writing(activity);  // data waits to be written: not quiet
        wait_writable(to, stall_s);
        continue;
      }
      throw failure_from_errno(k < 0 ? errno : EPIPE);
    }
    return n;
  }
};

}  // namespace

std::pair<std::int64_t, std::string> TeacherProxyServer::_relay_sockets(net::Socket& client_sock,
                                                                        net::Socket& upstream_sock,
                                                                        ClientConnection* activity) {
  const auto started = Clock::now();
  auto last = started;
  std::int64_t moved = 0;
  std::string reason;
  const std::int64_t maxlife = _cfg.SB_PROXY_CONN_MAXLIFE;
  const double idle = static_cast<double>(_cfg.SB_PROXY_TUNNEL_IDLE);
  const std::string life_reason = "超寿命(" + std::to_string(maxlife) + "s)";
  auto past = [](Clock::time_point t, double s) { return std::chrono::duration<double>(Clock::now() - t).count() > s; };
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::int64_t>(4096, _cfg.SB_PROXY_CHUNK));
  std::vector<char> buf;
  const int fds[2] = {client_sock.fd(), upstream_sock.fd()};
  for (int fd : fds) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  Direction dir[2] = {{fds[0], fds[1], -1, -1, &buf, chunk, idle, activity},
                      {fds[1], fds[0], -1, -1, &buf, chunk, idle, activity}};
  if (!(dir[0].open_pipe() && dir[1].open_pipe())) {
    for (auto& d : dir) {
      if (d.pipe_r >= 0) ::close(d.pipe_r), ::close(d.pipe_w);
      d.pipe_r = d.pipe_w = -1;
    }
    buf.resize(chunk);
  }
  const int tick_ms = std::max(1, static_cast<int>(_relay_timeout * 1000));
  if (activity) activity->set_peer_fd(fds[1]);
  try {
    while (reason.empty()) {
      pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
      int r = ::poll(p, 2, tick_ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        throw failure_from_errno(errno);
      }
      if (r == 0) {
        if (maxlife > 0 && past(started, static_cast<double>(maxlife))) {
          _verbose("HTTPS隧道到寿命上限，主动收回");
          reason = life_reason;
        } else if (past(last, idle)) {
          _verbose("HTTPS隧道空闲超时，收回（多半是学生关了浏览器）");
          reason = "空闲超时";
        }
        continue;
      }
      // The student's side first when both are ready; each side is read at most once a pass.
      for (int i = 0; i < 2 && reason.empty(); ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = dir[i].pass();
        if (n < 0) continue;
        if (n == 0) {
          reason = i == 0 ? "客户端断开" : "上游关闭";
          break;
        }
        moved += n;
        // Take a few more before the next wait while data keeps coming, which saves a
        // readiness wait per chunk on a busy tunnel. (A read seldom fills a whole chunk: the
        // pipe holds one chunk's worth of pages, and socket data lies in partly filled ones.)
        for (int more = 0; more < 7; ++more) {
          n = dir[i].pass();
          if (n <= 0) break;
          moved += n;
        }
        last = Clock::now();
        if (n == 0) {
          reason = i == 0 ? "客户端断开" : "上游关闭";
          break;
        }
      }
      if (reason.empty() && maxlife > 0 && past(started, static_cast<double>(maxlife))) reason = life_reason;
    }
  } catch (const std::exception& e) {
    _verbose(std::string("HTTPS隧道转发异常: ") + e.what());
    _bump(0, 0, 1);
    reason = _sb_short_exc(e);
  }
  if (activity) {
    activity->mark_ending();  // over: never closed to make room now
    activity->set_peer_fd(-1);
  }
  upstream_sock.shutdown_both();
  client_sock.shutdown_both();
  upstream_sock.close();
  return {moved, reason};
}

}  // namespace proxy
