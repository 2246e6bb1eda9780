// The clock's one-time network time query: web servers (the HTTP "Date" header, or a time in
// the body) and NTP servers, tried in order until one answers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace shell {

enum class BodyFormat { DateOnly, JsonSeconds, MillisecondMarker };

struct TimeSource {
  bool http = false;      // an http:// or https:// URL; otherwise an NTP server
  std::string target;     // the URL, or "host" / "host:port" of the NTP server
  BodyFormat body = BodyFormat::DateOnly;
};

// The sources from the setting SB_TIME_SERVERS: entries separated by ";", each "URL",
// "URL|json", "URL|ms" or an NTP "host[:port]". Without the setting, the built-in list.
std::vector<TimeSource> time_servers();
std::vector<TimeSource> parse_time_servers(const std::string& setting);

// The first time a source gives, as seconds of the wall clock of UTC+8 (the UTC instant plus
// 8 hours), or nothing when every source fails.
std::optional<double> get_network_time(const std::vector<TimeSource>& sources);

// One source each (the query's steps, for tests).
std::optional<double> http_date_to_unix(const std::string& header);  // "Thu, 01 Jan 1970 00:00:00 GMT"
std::optional<double> body_time(const std::string& body, BodyFormat format, bool* failed);
std::optional<double> query_http(const TimeSource& s);
std::optional<double> query_ntp(const TimeSource& s, double timeout_s = 5.0);

// "%Y-%m-%d %H:%M:%S" of seconds since the epoch taken as they are (no zone applied).
std::string format_clock(double seconds);
// The machine's local time in the same form.
std::string local_clock_text();

}  // namespace shell
