// The reply of a destination as the proxy passes it on: the head without the destination's
// hop-by-hop fields and with "Connection: close", the body up to the end its framing gives,
// whether the bytes come all at once or one at a time.
#include <gtest/gtest.h>

#include "proxy/reply_framing.h"

using proxy::ReplyFramer;

namespace {

// What one run of pass() shows. out joins the bytes that each feed() and the closing finish()
// gave, so a test compares the whole reply and does not depend on which call gave which byte.
struct Passed {
  std::string out;
  bool complete = false;
  // Measured after a whole piece, so it is exact only with pieces of one byte; with step 0 it is
  // simply the size of the input. It stays 0 when the end never became known.
  std::size_t fed_when_complete = 0;  // bytes fed when the reply was found whole
};

// Feeds `in` in pieces of `step` bytes (all at once for 0), then the end of the stream.
Passed pass(const std::string& in, bool head_request, std::size_t step) {
  // A framer holds the state of one connection's stream, so each run gets a new one. It has to be
  // told of a HEAD request at the start: the reply to one may carry Content-Length: 1000 with no
  // body after it, and nothing in the bytes says so.
  ReplyFramer f(head_request);
  Passed p;
  std::size_t at = 0;
  while (at < in.size()) {
    // The min() shortens the last piece: 10 bytes in steps of 7 go in as 7 and 3. An empty input
    // never enters the loop and is answered by finish() alone.
    std::size_t n = step ? std::min(step, in.size() - at) : in.size() - at;
    p.out += f.feed(std::string_view(in).substr(at, n));
    at += n;
    // Feeding goes on after the end is known, so the cases with EXTRA behind the body also prove
    // that later bytes are dropped. The second condition keeps the first offset; without it
    // fed_when_complete would move on to the size of the input.
    if (f.complete() && !p.complete) {
      p.complete = true;
      p.fed_when_complete = at;
    }
  }
  // The end of the stream also counts: a head cut off at "Content-Le" must be in out by now.
  // complete is not read again after this call, so a body that ends only by the close is reported
  // as not complete.
  p.out += f.finish();
  return p;
}

}  // namespace

// The expected output is exact to the byte: kept fields hold their order and spelling, and
// "Connection: close" comes last in a final head. In the case where Connection names both X-Hop
// and content-length, only X-Hop goes, because without the length the reader could no longer tell
// where "abc" ends.
TEST(ReplyFraming, HeadsLoseTheDestinationsConnectionAndBodiesEndByTheirFraming) {
  struct Case {
    const char* what;
    bool head_request;
    std::string in, out;
    bool complete;  // the reply's end is known before the destination closes
  } cases[] = {
      {"length, keep-alive dropped", false,
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5\r\nContent-Length: 5\r\n\r\nhello",
       "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello", true},
      {"bytes past the length are no part of it", false, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nokEXTRA",
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", true},
      {"fields that Connection names go too, framing stays", false,
       "HTTP/1.1 200 OK\r\nconnection: X-Hop, content-length\r\nX-Hop: 1\r\nProxy-Connection: keep-alive\r\n"
       "X-Kept: 2\r\ncontent-length: 3\r\n\r\nabc",
       "HTTP/1.1 200 OK\r\nX-Kept: 2\r\ncontent-length: 3\r\nConnection: close\r\n\r\nabc", true},
      {"chunks with a trailer", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n0\r\nT: 1\r\n\r\nEXTRA",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n5\r\nhello\r\n6;x=1\r\n world\r\n"
       "0\r\nT: 1\r\n\r\n",
       true},
      {"HEAD: no body whatever the length says", true, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\nConnection: close\r\n\r\n", true},
      {"304 and 204 have no body", false, "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\n\r\n",
       "HTTP/1.1 304 Not Modified\r\nETag: \"a\"\r\nConnection: close\r\n\r\n", true},
      {"204", false, "HTTP/1.1 204 No Content\r\n\r\n", "HTTP/1.1 204 No Content\r\nConnection: close\r\n\r\n", true},
      {"an interim reply goes on as it is, then the final one", false,
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nConnection: keep-alive\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", true},
      {"a length of 0", false, "HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true},
      {"no length: until the destination closes", false, "HTTP/1.0 200 OK\r\nServer: old\r\n\r\nall of it",
       "HTTP/1.0 200 OK\r\nServer: old\r\nConnection: close\r\n\r\nall of it", false},
      {"a transfer coding other than chunked last: until the close", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\nzz", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\nzz",
       false},
      {"broken chunks: the rest as it comes, until the close", false,
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nrest",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\nzz\r\nrest", false},
      {"no HTTP head: everything unchanged", false, "SSH-2.0-x\r\n\r\nbytes", "SSH-2.0-x\r\n\r\nbytes", false},
      {"a status no reply has: unchanged", false, "HTTP/1.1 000 X\r\nContent-Length: 1\r\n\r\nxy",
       "HTTP/1.1 000 X\r\nContent-Length: 1\r\n\r\nxy", false},
      {"a head the destination never finished", false, "HTTP/1.1 200 OK\r\nContent-Le",
       "HTTP/1.1 200 OK\r\nContent-Le", false},
      {"switching protocols: unchanged from there on", false,
       "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes", "HTTP/1.1 101 Switching Protocols\r\nUpgrade: x\r\n\r\nframes",
       false},
  };
  for (const auto& c : cases) {
    // Cutting the same bytes differently must change nothing. Step 1 splits each CR LF and each
    // chunk size line between two calls, step 7 puts the cuts at other places, and step 0 gives
    // head, body and surplus in one call.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      Passed p = pass(c.in, c.head_request, step);
      EXPECT_EQ(p.out, c.out) << c.what << ", pieces of " << step;
      EXPECT_EQ(p.complete, c.complete) << c.what << ", pieces of " << step;
    }
  }
}

// Pins the exact byte at which a reply counts as whole. If that came too early, body bytes would
// be lost; if too late, a reader would wait on a connection that has nothing more to send.
TEST(ReplyFraming, TheEndIsKnownWithTheLastByteOfTheBody) {
  const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n0123456789";
  Passed p = pass(reply, false, 1);
  EXPECT_TRUE(p.complete);
  // The head takes 39 bytes (17 for the status line, 20 for the length, 2 for the blank line) and
  // the body 10, so the end must be found at byte 49.
  EXPECT_EQ(p.fed_when_complete, reply.size());
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n";
  p = pass(chunked, false, 1);
  EXPECT_TRUE(p.complete);
  // The chunked body is 13 bytes long: 3 for the size line, 5 for "abc" and its CR LF, 3 for "0"
  // and its CR LF, 2 for the blank line. The end may not be reported after the eleventh, since
  // trailer fields could still follow the 0 chunk.
  EXPECT_EQ(p.fed_when_complete, chunked.size());
  ReplyFramer f(false);
  // A finished head with its one body byte still to come: the status can be read already, while
  // complete() has to wait for the body.
  f.feed("HTTP/1.1 404 Not Found\r\nContent-Length: 1\r\n\r\n");
  EXPECT_EQ(f.status(), 404);
  EXPECT_FALSE(f.complete());
}

// A reply goes on as the proxy reads it, so that the student's browser cannot read it
// otherwise: one framing, every head line ending in CR LF; or, where it has no one reading, not
// at all (the student gets a 502).
TEST(ReplyFraming, AReplyGoesOnAsTheProxyReadsItOrNotAtAll) {
  // The value alone is 65536 bytes, so together with its name and the status line the head is past
  // 64 KiB however the limit is counted. The length and the body are well formed, which leaves the
  // size as the only reason to refuse.
  const std::string big = "HTTP/1.1 200 OK\r\nX-Long: " + std::string(65536, 'a') + "\r\nContent-Length: 1\r\n\r\nx";
  struct Case {
    const char* what;
    std::string in, out;
    // These are separate results. Both are false for a reply that simply runs until the close; a
    // refused one is not complete and gives no bytes of the refused head.
    bool complete, refused;
    // The status of the latest head that was passed on. It is 404 after a 103 and a 404, 0 when
    // the first head is refused, and 100 when an interim head has gone on and the final one is
    // refused.
    int status;
  } cases[] = {
      {"Transfer-Encoding beside a length: the length goes",
       "HTTP/1.1 200 OK\r\nContent-Length: 50\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\nEXTRA",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n3\r\nabc\r\n0\r\n\r\n", true, false,
       200},
      {"a coding other than chunked last beside a length: until the close, the length gone",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nzzz",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nConnection: close\r\n\r\nzzz", false, false, 200},
      {"two lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 7\r\n\r\nhello", "", false,
       true, 0},
      {"a list of lengths that disagree", "HTTP/1.1 200 OK\r\nContent-Length: 2, 3\r\n\r\nabc", "", false, true, 0},
      {"a length that is no number", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\nabc", "", false, true, 0},
      {"one length said twice goes on once",
       "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nX: 1\r\ncontent-length: 003\r\n\r\nabcd",
       "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nX: 1\r\nConnection: close\r\n\r\nabc", true, false, 200},
      {"a blank before a colon is removed, and the field read so",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding : chunked\r\nContent-Length: 10\r\nX-B\t: b\r\n\r\n2\r\nab\r\n0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nX-B: b\r\nConnection: close\r\n\r\n2\r\nab\r\n0\r\n\r\n", true,
       false, 200},
      {"a folded line continues the value above it, with one blank",
       "HTTP/1.1 200 OK\r\nX-A: 1\r\n Connection: close\r\n\t and more\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 200 OK\r\nX-A: 1 Connection: close and more\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", true,
       false, 200},
      {"bare LF line ends become CR LF", "HTTP/1.1 200 OK\nA: 1\r\nContent-Length: 1\n\nx",
       "HTTP/1.1 200 OK\r\nA: 1\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", true, false, 200},
      {"interim heads go on as read too; the status is the final one",
       "HTTP/1.1 103 Early Hints\nLink: </a.css>\nConnection: keep-alive\n\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 103 Early Hints\r\nLink: </a.css>\r\n\r\nHTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: "
       "close\r\n\r\n",
       true, false, 404},
      {"the fields of the destination's connection go, whether Connection names them or not",
       "HTTP/1.1 200 OK\r\nUpgrade: h2c\r\nKeep-Alive: timeout=5\r\nContent-Length: 0\r\n\r\n",
       "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n", true, false, 200},
      {"a refused final head after an interim one: the interim one has gone on",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nxy",
       "HTTP/1.1 100 Continue\r\n\r\n", false, true, 100},
      {"a head over 64 KiB", big, "", false, true, 0},
      {"a line that is no field is left out, with its folds",
       "HTTP/1.1 200 OK\r\nNo colon here\r\n Content-Length: 9\r\nBad name: 1\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", true, false, 200},
      {"a bare CR in a field", "HTTP/1.1 200 OK\r\nX: a\rb\r\nContent-Length: 1\r\n\r\nx", "", false, true, 0},
      {"a folded line right after the status line is left out",
       "HTTP/1.1 200 OK\r\n X: a\r\nContent-Length: 1\r\n\r\nx",
       "HTTP/1.1 200 OK\r\nContent-Length: 1\r\nConnection: close\r\n\r\nx", true, false, 200},
  };
  for (const auto& c : cases) {
    // Step 4096 is there for the oversized head, which then arrives in 17 pieces and must be
    // refused just as when it comes whole.
    for (std::size_t step : {std::size_t{0}, std::size_t{1}, std::size_t{7}, std::size_t{4096}}) {
      // The framer is driven directly here, not through pass(), because the checks need refused()
      // and status() as well.
      ReplyFramer f(false);
      std::string out;
      // With step 0 the index jumps by the full size, which makes one turn. No min() is needed for
      // the last piece: substr() itself stops at the end of the view, and at is below the size on
      // each turn.
      for (std::size_t at = 0; at < c.in.size(); at += step ? step : c.in.size())
        out += f.feed(std::string_view(c.in).substr(at, step ? step : c.in.size()));
      // Checked before finish() on purpose: whether a reply is whole or refused has to follow from
      // the bytes received, not from the destination closing.
      EXPECT_EQ(f.complete(), c.complete) << c.what << ", pieces of " << step;
      EXPECT_EQ(f.refused(), c.refused) << c.what << ", pieces of " << step;
      EXPECT_EQ(f.status(), c.status) << c.what << ", pieces of " << step;
      // For a refused reply this call must add nothing, neither the head held back nor the rest of
      // the input; the comparison of out below would show it.
      out += f.finish();
      EXPECT_EQ(out, c.out) << c.what << ", pieces of " << step;
    }
  }
}
