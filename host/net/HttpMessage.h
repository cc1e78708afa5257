// What host/net hands to the request handler and what it writes back. A handler sees no socket
// and no Beast type: a whole parsed request in; out, either one whole HttpResponse (the simple
// handler) or the bytes of the answer written through a ResponseChannel, in pieces and from any
// thread, after the handler itself has returned (the streaming handler).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/text/ci_string.h"

namespace host::net {

struct HttpRequest {
  std::string method;                 // as sent ("GET")
  std::string target;                 // the request target as sent, undecoded ("/a%20b?x=1")
  unsigned versionMajor = 1;
  unsigned versionMinor = 1;
  // The header fields in arrival order, names as sent (ALL_RAW needs them unchanged).
  std::vector<std::pair<std::string, std::string>> headers;
  // The body. The server hands a request over as soon as its head is read: a head that
  // announces a body has `bodyPending` set and an empty `body` until the handler asks for it
  // (ResponseChannel::ReadBody), so a request refused on its head never has its body buffered.
  // A RequestHandler (whole answers) gets the body read already.
  std::string body;
  bool bodyPending = false;
  bool chunked = false;               // the body comes in chunks (its length was not announced)
  std::uint64_t contentLength = 0;    // the announced length (0 when chunked or none)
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

// What ResponseChannel::ReadBody gives: the body, or why there is none.
struct ReceivedBody {
  // 0: read; else the status to answer, the connection closing after it: 413 (over
  // maxBodyBytes), 400 (malformed framing), 503 (the server's budget for bodies in memory is
  // spent: nothing was read).
  unsigned refusal = 0;
  bool gone = false;  // the client went away or was too slow: nothing can be answered
  std::string bytes;
  // Holds the body's share of the server's budget: keep it as long as `bytes` (or a copy) is
  // kept; the share returns when the last copy of `hold` goes.
  std::shared_ptr<const void> hold;
};

// The way back to the client for one request. Thread-safe; Send and Finish may come from any
// thread but an I/O thread of the server, and after the handler has returned.
class ResponseChannel {
 public:
  virtual ~ResponseChannel() = default;

  // Sends `bytes` as they are (the caller frames the answer: status line, header fields, body).
  // Returns when they are written. False when the client is gone, the write timed out, the
  // server is closing the connection, or the answer was finished: nothing is sent then.
  virtual bool Send(std::string_view bytes) = 0;

  // Sends `first` and then `second` as Send(first + second) does, in one write where the channel
  // can (a gather write: neither is copied to join the other). The default joins them.
  virtual bool SendBoth(std::string_view first, std::string_view second) {
    if (first.empty() || second.empty()) return Send(first.empty() ? second : first);
    std::string joined;
    joined.reserve(first.size() + second.size());
    joined.append(first).append(second);
    return Send(joined);
  }

  // Ends the answer, once (later calls do nothing). `keepConnection`: the connection may serve
  // the next request; it does only when the client asked for that too and the server is not
  // stopping, otherwise it is closed. A channel destroyed unfinished finishes with a close.
  // Until Finish the connection reads no further request.
  virtual void Finish(bool keepConnection) = 0;

  // Whether the client asked to keep the connection after this answer.
  virtual bool ClientKeepsConnection() const = 0;

  // The request was HEAD: an answer's body must not be sent.
  virtual bool IsHead() const = 0;

  // Reads the request's body (see HttpRequest::bodyPending), once per request, and calls
  // `done` with it: at once on the calling thread when there is none to read, else on a worker
  // thread once it is read. A "100 Continue" the client asked for goes out only now. A body
  // never asked for is never buffered: the connection closes after the answer (the client's
  // rest is read and dropped, a few KiB at a time), so ClientKeepsConnection is false until
  // the body has been read. Not for the quick handler (it gets a refusal 500).
  virtual void ReadBody(std::function<void(ReceivedBody)> done) = 0;
};
using ResponseChannelPtr = std::shared_ptr<ResponseChannel>;

// State a handler keeps per connection (e.g. the filters' per-connection contexts). Made by the
// handler on the first request of a connection; destroyed on a worker thread once the
// connection has ended and its last answer is finished.
class ConnectionState {
 public:
  virtual ~ConnectionState() = default;
};

// Turns a request into its response. Runs on a worker thread, never on an I/O thread; may
// block. A handler that throws answers 500 (the exception goes no further).
using RequestHandler = std::function<HttpResponse(const HttpRequest&)>;

// Takes a request and answers it through `channel`, now or later from another thread. Runs on a
// worker thread. `state` is the connection's slot (null on a connection's first request); the
// handler may fill it and reads it on later requests of the same connection (one at a time).
// A handler that throws before sending anything answers 500.
using StreamingHandler =
    std::function<void(HttpRequest request, ResponseChannelPtr channel, std::unique_ptr<ConnectionState>& state)>;

// The field every answer of the host carries, and its value.
inline constexpr const char* kNoSniffField = "X-Content-Type-Options";
inline constexpr const char* kNoSniffValue = "nosniff";

// ---- Case folding: the one of platform/text/ci_string.h (the 26 ASCII letters fold, every
// other byte, 0x80-0xFF included, stands for itself, and no locale takes part) ----
using quodeck::ContainsNoCase;
using quodeck::EqualsNoCase;
using quodeck::LowerAscii;
using quodeck::ToLowerAscii;
using quodeck::ToUpperAscii;
using quodeck::UpperAscii;

// A small answer of host/net's own (errors): a text/plain body naming the status.
HttpResponse PlainResponse(unsigned status, std::string text = {});

// The reason phrase of a status ("Not Found"); "Unknown" for a code without one.
std::string_view ReasonPhrase(unsigned status);

// The bytes of `response` as an HTTP/1.<minor> answer with its Content-Length, with
// "Connection: close" unless `keepConnection` (and "keep-alive" for an HTTP/1.0 client that
// keeps it), and "X-Content-Type-Options: nosniff" unless it has that field already (every
// answer of the host carries it: no browser guesses a type the answer does not name); the body
// left out when `omitBody` or response.omitBody.
std::string FormatResponse(const HttpResponse& response, unsigned versionMinor, bool keepConnection, bool omitBody);

}  // namespace host::net
