#include "shell/network_time.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <ctime>
#include <locale.h>

#include <curl/curl.h>

#include "text/env.h"
#include "text/pyjson.h"
#include "text/pytext.h"

namespace shell {

namespace {
constexpr double kUtc8 = 8 * 3600.0;
constexpr std::size_t kMaxBody = 1 << 20;
const char* kUserAgent =
    "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/91.0.4472.124 "
    "Safari/537.36";

const char* kDefaultServers =
    "https://www.baidu.com;"
    "https://worldtimeapi.org/api/timezone/Asia/Shanghai|json;"
    "https://api.m.taobao.com/rest/api3.do?api=mtop.common.getTimestamp|ms;"
    "ntp.aliyun.com;ntp.tencent.com;pool.ntp.org";
}  // namespace

std::vector<TimeSource> parse_time_servers(const std::string& setting) {
  std::vector<TimeSource> out;
  for (auto& raw : text::split(setting, ";")) {
    std::string e = text::strip(raw);
    if (e.empty()) continue;
    TimeSource s;
    if (text::starts_with(e, "http")) {
      s.http = true;
      auto bar = e.rfind('|');
      if (bar != std::string::npos) {
        std::string fmt = text::lower(text::strip(e.substr(bar + 1)));
        e = text::strip(e.substr(0, bar));
        if (fmt == "json") s.body = BodyFormat::JsonSeconds;
        else if (fmt == "ms") s.body = BodyFormat::MillisecondMarker;
      }
    }
    s.target = e;
    out.push_back(s);
  }
  return out;
}

std::vector<TimeSource> time_servers() {
  return parse_time_servers(env::_sb_env_str("SB_TIME_SERVERS", kDefaultServers));
}

std::optional<double> http_date_to_unix(const std::string& header) {
  static locale_t c_loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  std::tm tm{};
  const char* end = ::strptime_l(header.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm, c_loc);
  if (!end || *end != '\0') return std::nullopt;
  return static_cast<double>(::timegm(&tm));
}

std::optional<double> body_time(const std::string& raw_body, BodyFormat format, bool* failed) {
  *failed = false;
  // Invalid bytes are dropped before the body is read.
  std::string body = text::utf8_drop_invalid(raw_body);
  if (format == BodyFormat::DateOnly) return std::nullopt;
  if (format == BodyFormat::JsonSeconds) {
    text::Json j;
    try {
      j = text::json_parse(body);
    } catch (...) {
      *failed = true;
      return std::nullopt;
    }
    if (!j.is_object()) {
      *failed = true;
      return std::nullopt;
    }
    auto it = j.find("unixtime");
    if (it == j.end() || it->is_null()) return std::nullopt;
    const auto& v = *it;
    if (v.is_boolean()) {
      if (!v.get<bool>()) return std::nullopt;
      return 1.0 + kUtc8;  // true counts as the number 1
    }
    if (v.is_number()) {
      double d = v.get<double>();
      if (d == 0) return std::nullopt;
      return d + kUtc8;
    }
    if (v.is_string() && v.get<std::string>().empty()) return std::nullopt;
    if ((v.is_array() || v.is_object()) && v.empty()) return std::nullopt;
    *failed = true;
    return std::nullopt;
  }
  // The millisecond marker: "t":" followed by digits and a closing quote.
  const std::string marker = "\"t\":\"";
  auto pos = body.find(marker);
  if (pos == std::string::npos) return std::nullopt;
  auto start = pos + marker.size();
  auto close = body.find('"', start);
  if (close == std::string::npos) return std::nullopt;
  auto v = text::parse_int(body.substr(start, close - start));
  if (!v) {
    *failed = true;
    return std::nullopt;
  }
  return static_cast<double>(*v) / 1000.0 + kUtc8;
}

namespace {
struct HttpResult {
  std::string date;
  std::string body;
  bool too_big = false;
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  std::string line(data, size * n);
  // A redirect starts a new response: only the final one's header counts.
  if (text::starts_with(line, "HTTP/")) r->date.clear();
  auto colon = line.find(':');
  if (colon != std::string::npos && text::ascii_lower(line.substr(0, colon)) == "date")
    r->date = text::strip(line.substr(colon + 1));
  return size * n;
}

size_t on_body(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<HttpResult*>(user);
  if (r->body.size() + size * n > kMaxBody) {
    r->too_big = true;
    return 0;
  }
  r->body.append(data, size * n);
  return size * n;
}

std::once_flag g_curl_once;
}  // namespace

std::optional<double> query_http(const TimeSource& s) {
  std::call_once(g_curl_once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* c = curl_easy_init();
  if (!c) return std::nullopt;
  HttpResult r;
  curl_easy_setopt(c, CURLOPT_URL, s.target.c_str());
  curl_easy_setopt(c, CURLOPT_USERAGENT, kUserAgent);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 5L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, 5L);
  curl_easy_setopt(c, CURLOPT_FAILONERROR, 1L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_cleanup(c);
  // A Date header answers the query even when the body was cut short by the size limit.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && r.too_big && !r.date.empty())) return std::nullopt;
  if (!r.date.empty()) {
    auto t = http_date_to_unix(r.date);
    if (!t) return std::nullopt;
    return *t + kUtc8;
  }
  bool failed = false;
  return body_time(r.body, s.body, &failed);
}

std::optional<double> query_ntp(const TimeSource& s, double timeout_s) {
  std::string host = s.target;
  int port = 123;
  auto colon = host.rfind(':');
  if (colon != std::string::npos && host.find(':') == colon) {
    auto p = text::parse_int(host.substr(colon + 1));
    if (p && *p > 0 && *p < 65536) {
      port = static_cast<int>(*p);
      host = host.substr(0, colon);
    }
  }
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &res) != 0 || !res) return std::nullopt;
  sockaddr_in server = *reinterpret_cast<sockaddr_in*>(res->ai_addr);
  ::freeaddrinfo(res);
  server.sin_port = htons(static_cast<uint16_t>(port));
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  unsigned char req[48] = {0x1B};
  std::optional<double> out;
  if (::sendto(fd, req, sizeof req, MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&server), sizeof server) == 48) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(static_cast<long>(timeout_s * 1000));
    while (true) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
      if (left <= 0) break;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left)) <= 0) break;
      unsigned char buf[48];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      if (n < 0) break;
      // Only the server's own answer counts.
      if (from.sin_addr.s_addr != server.sin_addr.s_addr || from.sin_port != server.sin_port) continue;
      if (n >= 44) {
        std::uint32_t secs = (std::uint32_t(buf[40]) << 24) | (std::uint32_t(buf[41]) << 16) |
                             (std::uint32_t(buf[42]) << 8) | std::uint32_t(buf[43]);
        out = static_cast<double>(secs) - 2208988800.0 + kUtc8;
      }
      break;
    }
  }
  ::close(fd);
  return out;
}

std::optional<double> get_network_time(const std::vector<TimeSource>& sources) {
  for (auto& s : sources) {
    try {
      auto t = s.http ? query_http(s) : query_ntp(s);
      if (t) return t;
    } catch (...) {
    }
  }
  return std::nullopt;
}

std::string format_clock(double seconds) {
  std::time_t t = static_cast<std::time_t>(std::floor(seconds));
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

std::string local_clock_text() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace shell
