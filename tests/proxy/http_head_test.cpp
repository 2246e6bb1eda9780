// The request-head reader: raw bytes kept, limits, malformed heads, feeding in pieces, and
// the one deadline for the whole head on a live connection.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "net/socket.h"
#include "proxy/http_head.h"
#include "proxy/proxy_server.h"
#include "proxy/request_handler.h"

using namespace proxy;
using Status = RequestHeadParser::Status;

namespace {

// The parser is kept beside the status because the accepted head, the error code and the reason
// are all read from it after the feed.
struct Parsed {
  Status st;
  std::size_t used = 0;
  RequestHeadParser p;
};

// Feeds the text in one call. `used` receives the count of bytes taken, which is how a test finds
// where the head ended.
Parsed parse(const std::string& s, HeadLimits lim = {}) {
  Parsed r{Status::NeedMore, 0, RequestHeadParser(lim)};
  r.st = r.p.feed(s, &r.used);
  return r;
}

}  // namespace

TEST(HttpHead, KeepsRawBytesAndOrder) {
  // One request mixes the tolerated forms: an empty line before the request line, doubled spaces
  // between its parts, a header ended by a bare LF, and a value folded onto a second line. Folding
  // joins the parts with a single space, giving "one two".
  std::string req = "\r\nGET  http://a.example/x?y  HTTP/1.1\r\nHost: a.example\r\nX-Bin: \xe9\xff\x01 z \t\r\n"
                    "x-bin: second\nFolded: one\r\n  two \r\n\r\nBODY";
  Parsed r = parse(req);
  ASSERT_EQ(r.st, Status::Done);
  const RequestHead& h = r.p.head();
  EXPECT_EQ(h.method, "GET");
  EXPECT_EQ(h.target, "http://a.example/x?y");
  EXPECT_EQ(h.version, "HTTP/1.1");
  ASSERT_EQ(h.headers.size(), 4u);
  EXPECT_EQ(h.headers[1].name, "X-Bin");
  // Blanks and tabs around the value are trimmed, while bytes outside ASCII and the control byte
  // 0x01 stay as sent.
  EXPECT_EQ(h.headers[1].value, "\xe9\xff\x01 z");
  EXPECT_EQ(*h.get("X-BIN"), "\xe9\xff\x01 z");
  EXPECT_EQ(h.get_all("x-bin"), (std::vector<std::string>{"\xe9\xff\x01 z", "second"}));
  EXPECT_EQ(*h.get("folded"), "one two");
  // The reader stops right after the blank line, so body bytes that came in the same read stay
  // with the caller.
  EXPECT_EQ(req.substr(r.used), "BODY");
  EXPECT_EQ(h.version_minor(), 1);
}

TEST(HttpHead, PiecesGiveTheSameHeadAsTheWhole) {
  std::string req = "POST /p HTTP/1.0\r\nA: 1\r\nContent-Length: 3\r\n\r\nabc";
  // The head is 45 bytes, so a step of 5 can end exactly on it, while steps of 2 and 17 put body
  // bytes in the same piece as its end.
  for (std::size_t step : {1u, 2u, 5u, 17u}) {
    RequestHeadParser p;
    std::size_t pos = 0, used = 0;
    Status st = Status::NeedMore;
    while (st == Status::NeedMore && pos < req.size()) {
      std::string piece = req.substr(pos, step);
      st = p.feed(piece, &used);
      // Advance by what was taken, not by the step: the last piece may hold bytes of the body,
      // which must not be skipped.
      pos += used;
    }
    ASSERT_EQ(st, Status::Done) << step;
    EXPECT_EQ(req.substr(pos), "abc") << step;
    EXPECT_EQ(*p.head().get("content-length"), "3");
    EXPECT_EQ(p.head().version_minor(), 0);
  }
}

TEST(HttpHead, MalformedAndOversizedHeads) {
  // In order: 64 bytes for a line, 256 for the whole head, 3 headers. The syntax cases stay below
  // all three, so their errors come from the syntax alone.
  HeadLimits small{64, 256, 3};
  struct Case {
    std::string req;
    int code;
    std::string reason;
  } cases[] = {
      {"GET /\r\n\r\n", 400, "Bad request syntax"},
      {"GET / HTTP/1.1 extra\r\n\r\n", 400, "Bad request syntax"},
      {"GET / HTTX/1.1\r\n\r\n", 400, "Bad request version"},
      {"GET / HTTP/2.0\r\n\r\n", 505, "Invalid HTTP version"},
      {"G(T / HTTP/1.1\r\n\r\n", 400, "Bad request syntax"},
      {"GET /\x01 HTTP/1.1\r\n\r\n", 400, "Bad request syntax"},
      {"GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "Bad header"},
      {"GET / HTTP/1.1\r\nSpace : before\r\n\r\n", 400, "Bad header"},
      {"GET / HTTP/1.1\r\n folded-first\r\n\r\n", 400, "Bad header"},
      {"GET / HTTP/1.1\r\nA: b\rc\r\n\r\n", 400, "Bad request syntax"},
      {"GET /" + std::string(80, 'a') + " HTTP/1.1\r\n\r\n", 414, "Request-URI Too Long"},
      {"GET / HTTP/1.1\r\nA: " + std::string(80, 'a') + "\r\n\r\n", 431, "Line too long"},
      {"GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\nC: 3\r\nD: 4\r\n\r\n", 431, "Too many headers"},
      {"GET / HTTP/1.1\r\nA: " + std::string(2, '\0') + "\r\n\r\n", 400, "Bad request syntax"},
  };
  for (const auto& c : cases) {
    Parsed r = parse(c.req, small);
    EXPECT_EQ(r.st, Status::Error) << c.req;
    EXPECT_EQ(r.p.error_code(), c.code) << c.req;
    EXPECT_EQ(r.p.error_reason(), c.reason) << c.req;
  }
  // The whole head over its limit, every line within its own.
  std::string many = "GET /" + std::string(50, 'p') + " HTTP/1.1\r\n";
  // Each of the four lines has 64 characters before its CR LF, exactly the line limit, and three
  // headers are allowed. Together with the blank line that makes 4 * 66 + 2 = 266 bytes, over 256.
  for (int i = 0; i < 3; ++i) many += "H" + std::to_string(i) + ": " + std::string(60, 'v') + "\r\n";
  Parsed r = parse(many + "\r\n", small);
  EXPECT_EQ(r.p.error_code(), 431);
  // A line without its end is refused once it is too long, without waiting for more.
  EXPECT_EQ(parse("GET /" + std::string(100, 'a'), small).st, Status::Error);
  // The counterpart: an unfinished line still within the limits is no error, and the reader asks
  // for more.
  EXPECT_EQ(parse("GET / HTTP/1.1\r\nA: partial", small).st, Status::NeedMore);
}

TEST(HttpHead, DestinationAndHostPort) {
  // The second argument is the port used when the text gives none, or one that is not a number.
  auto hp = [](const char* v) { return parse_host_port(v, 80); };
  EXPECT_EQ(hp("h:8080"), std::make_pair(std::string("h"), std::int64_t(8080)));
  EXPECT_EQ(hp("h"), std::make_pair(std::string("h"), std::int64_t(80)));
  EXPECT_EQ(hp("[::1]:8443"), std::make_pair(std::string("::1"), std::int64_t(8443)));
  EXPECT_EQ(hp("[::1]x"), std::make_pair(std::string("::1"), std::int64_t(80)));
  EXPECT_EQ(hp("h:abc"), std::make_pair(std::string("h"), std::int64_t(80)));
  EXPECT_EQ(hp("h:"), std::make_pair(std::string("h"), std::int64_t(80)));
  EXPECT_EQ(hp("  h : 81 "), std::make_pair(std::string("h"), std::int64_t(81)));
  EXPECT_EQ(hp(":443"), std::make_pair(std::string(""), std::int64_t(443)));
  // The last colon divides host from port. Here "c" is not a number, so the default 80 applies and
  // the host keeps its own colon.
  EXPECT_EQ(hp("a:b:c"), std::make_pair(std::string("a:b"), std::int64_t(80)));
  // The range is not checked here, so a caller can receive a port above 65535. The same port in an
  // absolute target throws instead, as checked below.
  EXPECT_EQ(hp("h:99999"), std::make_pair(std::string("h"), std::int64_t(99999)));
  EXPECT_FALSE(hp("   "));

  // Builds the head by hand, without the parser. A null `host` means no Host header at all, while
  // "" means one with an empty value.
  auto dest = [](const std::string& target, const char* host = nullptr) {
    RequestHead h;
    h.method = "GET";
    h.target = target;
    if (host) h.headers.push_back({"Host", host});
    return determine_destination(h);
  };
  auto d = dest("http://User@Ex.AMPLE/a?b=1#c");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host, "ex.ample");
  EXPECT_EQ(d->port, 80);
  EXPECT_EQ(d->path, "/a?b=1#c");
  d = dest("HTTPS://ex.ample");
  EXPECT_EQ(d->port, 443);  // the scheme compared without case
  EXPECT_EQ(d->path, "/");
  // Port 0 in the target counts as no port, so the scheme's default is used.
  EXPECT_EQ(dest("http://ex.ample:0/")->port, 80);
  EXPECT_EQ(dest("ftp://ex.ample/f")->port, 80);
  d = dest("http://[2001:db8::1]:8081/x");
  EXPECT_EQ(d->host, "2001:db8::1");
  EXPECT_EQ(d->port, 8081);
  d = dest("/p?q", "h.example:81");
  EXPECT_EQ(d->host, "h.example");
  EXPECT_EQ(d->port, 81);
  EXPECT_EQ(d->path, "/p?q");
  EXPECT_FALSE(dest("/p"));
  EXPECT_FALSE(dest("/p", "\xe3\x80\x80"));  // a Host that trims to nothing
  EXPECT_FALSE(dest("http:///x", ""));
  // Malformed brackets or ports throw, whereas a missing host gives an empty result: a caller has
  // to handle both.
  EXPECT_THROW(dest("http://[::1/x"), std::exception);
  EXPECT_THROW(dest("http://h:99999/x"), std::exception);
  EXPECT_THROW(dest("http://h:8a/x"), std::exception);
}

TEST(HttpHead, OneDeadlineForTheWholeHead) {
  ProxyConstants cfg = proxy_constants();
  cfg.SB_PROXY_HEADER_TIMEOUT = 2;
  EngineOptions o;
  o.settings = cfg;
  TeacherProxyServer p({}, std::nullopt, "", o);
  // Port 0 lets the system pick a free port, which listening_port() then reports.
  ASSERT_TRUE(p.start("127.0.0.1", 0));
  auto s = net::connect_tcp("127.0.0.1", p.listening_port(), 5);
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  std::string line = "GET http://a.example/ HTTP/1.1\r\nX-Slow: " + std::string(100, 'x');
  bool closed = false;
  for (char c : line) {  // one byte every 100 ms: each read is quick, the head never ends
    // A true result is an error: the server's close can show up first as a failed send.
    if (s->send_all(std::string(1, c), 1)) {
      closed = true;
      break;
    }
    std::string got;
    // The short read also paces the loop, waiting up to 0.1 s between bytes. A timeout or received
    // data leaves the loop running.
    auto e = s->recv_some(got, 100, 0.1);
    if (e.status == net::Status::Closed) {
      closed = true;
      break;
    }
  }
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_TRUE(closed);
  EXPECT_LT(took, 6.0);  // the head had 2 s in all; sending it would take 13 s
  // An oversized request line gets 414 at once, and a plain request 501 for an unknown method.
  auto big = net::connect_tcp("127.0.0.1", p.listening_port(), 5);
  // No line end is sent, so the 414 has to come from the length alone.
  big->send_all("GET /" + std::string(70000, 'a'), 5);
  std::string reply;
  big->recv_until_close(reply, 65536, 5);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 414 Request-URI Too Long");
  auto trace = net::connect_tcp("127.0.0.1", p.listening_port(), 5);
  // BREW is a well-formed token, so the head itself is accepted and the method is refused
  // afterwards. The 501 comes even though the request has no Host to give a destination.
  trace->send_all("BREW /pot HTTP/1.1\r\n\r\n", 5);
  trace->recv_until_close(reply, 65536, 5);
  EXPECT_EQ(reply.substr(0, reply.find("\r\n")), "HTTP/1.1 501 Unsupported method ('BREW')");
  // Neither the timed-out head nor the two refused requests may leave an event behind.
  EXPECT_TRUE(p.drain_events().empty());
}
