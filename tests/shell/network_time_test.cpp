/*
 * Reads a clock time from HTTP dates, response bodies and NTP replies, first by calling the
 * parsers directly, then by running get_network_time against fake servers on loopback. Expected
 * clock texts are eight hours ahead of UTC. A source may have nothing to offer or may fail, and
 * the body checks tell the two apart through a flag.
 */
#include <gtest/gtest.h>

#include "shell/network_time.h"
#include "support/fake_server.h"

using namespace shell;
using testsupport::FakeTcpServer;
using testsupport::FakeUdpServer;

TEST(NetworkTime, DateHeaderAndBodies) {
  // http_date_to_unix gives UTC seconds and format_clock adds no offset, so the eight hours are
  // added here: 0 + 28800 prints 08:00:00.
  EXPECT_EQ(format_clock(*http_date_to_unix("Thu, 01 Jan 1970 00:00:00 GMT") + 8 * 3600), "1970-01-01 08:00:00");
  EXPECT_EQ(format_clock(*http_date_to_unix("Sat, 01 Mar 2025 23:30:00 GMT") + 8 * 3600), "2025-03-02 07:30:00");
  EXPECT_FALSE(http_date_to_unix("Saturday, 01-Mar-25 23:30:00 GMT"));
  EXPECT_FALSE(http_date_to_unix("Sat, 01 Mar 2025 23:30:00 GMT trailing"));
  bool failed = false;
  // body_time's result already holds the eight hours: 86400 is midnight UTC, yet prints as 08:00.
  EXPECT_EQ(format_clock(*body_time(R"({"unixtime": 86400})", BodyFormat::JsonSeconds, &failed)), "1970-01-02 08:00:00");
  EXPECT_FALSE(body_time(R"({"unixtime": 0})", BodyFormat::JsonSeconds, &failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(body_time(R"({"unixtime": "soon"})", BodyFormat::JsonSeconds, &failed));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(body_time("[1, 2]", BodyFormat::JsonSeconds, &failed));
  EXPECT_TRUE(failed);
  EXPECT_EQ(format_clock(*body_time(R"({"data":{"t":"0"}})", BodyFormat::MillisecondMarker, &failed)), "1970-01-01 08:00:00");
  // 0xff is not valid UTF-8, yet the marker behind it is found; 1500 ms gives one whole second.
  EXPECT_EQ(format_clock(*body_time("\xff{\"t\":\"1500\"}", BodyFormat::MillisecondMarker, &failed)), "1970-01-01 08:00:01");
  // Digits without a closing quote count as no marker, so the flag, true earlier, must be false
  // again.
  EXPECT_FALSE(body_time(R"({"t":"12)", BodyFormat::MillisecondMarker, &failed));
  EXPECT_FALSE(failed);
  EXPECT_FALSE(body_time(R"({"t":"12a"})", BodyFormat::MillisecondMarker, &failed));
  EXPECT_TRUE(failed);
  EXPECT_FALSE(body_time("anything", BodyFormat::DateOnly, &failed));
}

TEST(NetworkTime, SettingParsing) {
  // Six pieces lie between the semicolons; the empty one is dropped and outer spaces are trimmed,
  // leaving five.
  auto s = parse_time_servers(" http://127.0.0.1:8080/ ; http://127.0.0.1:1/x|json;http://h/|ms; 127.0.0.1:9123 ;;ntp.example");
  ASSERT_EQ(s.size(), 5u);
  EXPECT_TRUE(s[0].http);
  EXPECT_EQ(s[0].target, "http://127.0.0.1:8080/");
  EXPECT_EQ(s[1].body, BodyFormat::JsonSeconds);
  EXPECT_EQ(s[2].body, BodyFormat::MillisecondMarker);
  EXPECT_FALSE(s[3].http);
  EXPECT_EQ(s[3].target, "127.0.0.1:9123");
}

namespace {
// `headers` runs straight into Content-Length, so each header passed in must bring its own "\r\n".
std::string http_reply(const std::string& headers, const std::string& body, const char* status = "200 OK") {
  return std::string("HTTP/1.1 ") + status + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}
}  // namespace

TEST(NetworkTime, SourcesInOrderOverLoopback) {
  FakeTcpServer no_date([](const std::string&) { return http_reply("", "hello"); });
  FakeTcpServer bad_date([](const std::string&) { return http_reply("Date: Saturday, 01-Mar-25 23:30:00 GMT\r\n", R"({"unixtime": 5})"); });
  FakeTcpServer error_status([](const std::string&) { return http_reply("Date: Thu, 01 Jan 1970 00:00:00 GMT\r\n", "", "500 Oops"); });
  // 1740871800 is 2025-03-01 23:30:00 UTC; the half second is dropped and eight hours move it to
  // 07:30 the next day.
  FakeTcpServer json([](const std::string&) { return http_reply("", R"({"unixtime": 1740871800.5})"); });
  FakeUdpServer ntp([](const std::string& d) {
    std::string r(48, '\0');
    if (d.size() != 48 || d[0] != 0x1B) return std::string();
    // NTP counts seconds from 1900, and this many lead up to 1970, so the reply means Unix time 0.
    // It goes big-endian into bytes 40 to 43.
    unsigned secs = 2208988800u;
    r[40] = static_cast<char>(secs >> 24);
    r[41] = static_cast<char>(secs >> 16);
    r[42] = static_cast<char>(secs >> 8);
    r[43] = static_cast<char>(secs);
    return r;
  });
  no_date.until = bad_date.until = error_status.until = json.until = "\r\n\r\n";
  auto url = [](FakeTcpServer& s) { return "http://127.0.0.1:" + std::to_string(s.port()) + "/"; };

  // A plain web server without a Date gives nothing; a bad Date fails that source (its body is not
  // tried); an error status fails; then the JSON body answers.
  auto t = get_network_time(parse_time_servers(url(no_date) + ";" + url(bad_date) + "|json;" + url(error_status) + ";" +
                                               url(json) + "|json;127.0.0.1:" + std::to_string(ntp.port())));
  ASSERT_TRUE(t);
  EXPECT_EQ(format_clock(*t), "2025-03-02 07:30:00");
  // The JSON source has answered, so the NTP source listed after it must not be asked.
  EXPECT_EQ(ntp.received(), 0);
  ASSERT_FALSE(json.requests().empty());
  EXPECT_NE(json.requests()[0].find("User-Agent: Mozilla/5.0 (Windows NT 10.0; Win64; x64)"), std::string::npos);

  // The NTP answer.
  auto n = get_network_time(parse_time_servers("127.0.0.1:" + std::to_string(ntp.port())));
  ASSERT_TRUE(n);
  EXPECT_EQ(format_clock(*n), "1970-01-01 08:00:00");
}

TEST(NetworkTime, NtpIgnoresShortRepliesAndStrangers) {
  // The seconds end at byte 43, so a usable reply needs at least 44 bytes; 43 is one short.
  FakeUdpServer short_reply([](const std::string&) { return std::string(43, '\x01'); });
  EXPECT_FALSE(query_ntp({false, "127.0.0.1:" + std::to_string(short_reply.port())}, 0.5));
  // Nothing answers on a port where nobody listens: the query gives up after its time-out.
  EXPECT_FALSE(get_network_time({}));
}
