// The per-connection request logic of the class proxy: one request per connection, either a
// plain HTTP request forwarded to its destination or a CONNECT tunnel, with the block page
// for refused hosts and every outcome accounted in the owning TeacherProxyServer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "proxy/connection_server.h"
#include "proxy/http_head.h"
#include "proxy/ip_address.h"

namespace proxy {

class TeacherProxyServer;

// Host and port of a "host:port" value ("[v6]:port" too); the default port when the port is
// missing or not a number. Nothing when the value trims to empty.
std::optional<std::pair<std::string, std::int64_t>> parse_host_port(std::string_view value, std::int64_t default_port);

struct Destination {
  std::string host;
  std::int64_t port = 80;
  std::string path;  // origin form, forwarded as is
};

// The destination of a plain request: from an absolute URL, or from the Host header. Nothing
// when there is none; throws SbFailure (InvalidArgument) for a target URL that cannot be split.
std::optional<Destination> determine_destination(const RequestHead& head);

// The block page: one line of HTML with "{host}" where the refused address goes.
extern const std::string_view SB_BLOCK_HTML;
std::string _sb_html_escape(std::string_view text);
std::string block_page(std::string_view host);

// An HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT").
std::string http_date();

// One request on one client connection: the head, the bytes read past it, the write time-out
// in force and the close flag, with the replies the proxy writes itself.
class HttpExchange {
 public:
  HttpExchange(ClientConnection& conn, TeacherProxyServer& parent);
  ClientConnection& conn;
  RequestHead head;
  std::string rbuf;             // bytes read after the head (the start of the body)
  double write_timeout;         // SB_PROXY_HEADER_TIMEOUT until the request went upstream
  bool close_connection = false;

  // Sends every byte within the write time-out; false when that failed.
  bool send(std::string_view data);
  // The error reply: status line, Server, Date, Connection: close, a short HTML body (none for HEAD).
  void send_error(int code, const std::string& reason);
  void log_message(const std::string& text);

 private:
  TeacherProxyServer& parent_;
};

class ProxyRequestHandler : public ConnectionHandler {
 public:
  explicit ProxyRequestHandler(TeacherProxyServer& parent) : parent_(parent) {}
  void handle(ClientConnection& conn) override;
  std::unique_ptr<RequestScan> request_scan() override;

 private:
  bool read_head(HttpExchange& ex);
  void handle_http(HttpExchange& ex);
  void forward_request(HttpExchange& ex);
  void handle_connect(HttpExchange& ex);
  // The address a destination resolves to; throws SbDnsBusy, SbDnsFail, SbFailure, or
  // BlockedDestination for an address of this machine (is_own_machine).
  IpAddress resolve_upstream(const std::string& host, std::int64_t port);
  net::Socket open_upstream(const IpAddress& addr, std::int64_t port);
  // The 502 answer to a failed lookup or connect, with its accounting (kind "http" or "tunnel").
  void refuse_upstream(HttpExchange& ex, const std::string& kind, const std::string& target_txt,
                       const std::string& detail, const std::exception& e);

  TeacherProxyServer& parent_;
};

}  // namespace proxy
