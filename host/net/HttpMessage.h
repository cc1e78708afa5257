// What host/net hands to the request handler and what it writes back: a whole parsed request
// in, a whole response out. The handler sees no socket and no Beast type.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace host::net {

struct HttpRequest {
  std::string method;                 // as sent ("GET")
  std::string target;                 // the request target as sent, undecoded ("/a%20b?x=1")
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  // The header fields in arrival order, names as sent (ALL_RAW needs them unchanged).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  std::string remoteAddress;
  std::uint16_t remotePort = 0;
  std::string localAddress;
  std::uint16_t localPort = 0;

  // The value of the first field named `name` (compared ignoring case); nullptr when none.
  const std::string* Header(std::string_view name) const;
};

struct HttpResponse {
  unsigned status = 200;
  // Header fields to send; Content-Length is set by host/net from the body.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // HEAD: send the headers (and the body's length) without the body.
  bool omitBody = false;
  // Close the connection after this answer even when the client asked to keep it.
  bool close = false;
};

// Turns a request into its response. Runs on a worker thread, never on an I/O thread; may
// block. A handler that throws answers 500 (the exception goes no further).
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// A small answer of host/net's own (errors): a text/plain body naming the status.
HttpResponse PlainResponse(unsigned status, std::string text = {});

}  // namespace host::net
