// The filters of the host and the notifications they get, in the web server's order. No sockets:
// the request side (host/isapi's request runner) owns the request and the connection and hands
// the chain what a notification needs through FilterRequestHost.
//
// Order for one request, each to every filter that asked for it (dwFlags) and serves the
// connection's kind of port, highest order bits first, then load order:
//   PreprocHeaders -> (the host authenticates) -> AuthComplete -> SendResponse (once, with the
//   response head) -> SendRawData (each block that goes out: head, then body blocks) ->
//   EndOfRequest (always, also after a failure or a finished notification)
// and EndOfNetSession once when the connection closes. The notifications of one request run one
// at a time (the chain serialises them per connection); pFilterContext is kept per connection
// and per filter, null on a new connection.
//
// Every call into a filter goes through one guard: the thread's token is put back to the host's
// own identity afterwards, and a throw is caught, logged and read as SF_STATUS_REQ_ERROR.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "abi/HttpFilter.h"
#include "host/isapi/Heads.h"

namespace host::isapi {

// What the chain needs from the request side while a notification runs. Called on the
// notification's thread, from inside the filter's callbacks; none of them may raise another
// notification of the same connection (the chain refuses that as an Error).
class FilterRequestHost {
 public:
  // The server variable `name` as a filter sees it (ServerVariables.h: variables only, never a
  // header by its bare name), of the request as the filters have left it so far; false: unknown.
  virtual bool ServerVariable(const std::string& name, std::string& value) = 0;
  // Sends bytes to the client at once, outside the raw-data chain (the filter's WriteClient).
  virtual bool WriteDirect(const void* data, std::size_t size) = 0;
  // The filter answered the request itself (SF_REQ_SEND_RESPONSE_HEADER): send this head now.
  virtual bool SendHeadDirect(const std::string& status, const std::string& headerText) = 0;
  // The authenticated user's token, as a handle the filters of this request share and the
  // host closes after the request (a filter must not close it; if it does, only this handle
  // goes); null before authentication.
  virtual HANDLE UserToken() = 0;

 protected:
  ~FilterRequestHost() = default;
};

// How a notification ended for the request.
enum class FilterOutcome {
  Continue,          // go on with the request
  Finished,          // a filter answered; end the request, close the connection
  FinishedKeepConn,  // a filter answered; end the request, keep the connection
  Error,             // a filter failed: answer 500 (when nothing was sent) and close
};

class FilterChain;

// The chain's per-connection state: each filter's pFilterContext and the connection's memory
// from AllocMem. Made when a connection opens; EndOfNetSession is raised when it is destroyed
// (on the destroying thread: never an I/O thread), after an EndOfRequest for a request the
// request side left open. A connection's requests are one at a time, so its notifications never
// overlap; a second thread that raises one waits for the first.
// Statuses: NEXT_NOTIFICATION goes on with the next filter, HANDLED_NOTIFICATION ends this
// notification's chain, FINISHED / FINISHED_KEEP_CONN end the request, ERROR (or a throw, or an
// unknown status) is Error. EndOfRequest and EndOfNetSession reach every filter that asked for
// them, whatever the others answer: each filter frees its own state there.
class FilterConnection {
 public:
  virtual ~FilterConnection() = default;

  virtual FilterOutcome PreprocHeaders(FilterRequestHost& host, RequestHead& head) = 0;
  virtual FilterOutcome AuthComplete(FilterRequestHost& host, RequestHead& head) = 0;
  // Once per request; a second call for the same request calls no filter. The status a filter
  // leaves in HttpStatus is `head`'s afterwards, with its usual reason (one from 100 to 999;
  // another is refused and logged).
  virtual FilterOutcome SendResponse(FilterRequestHost& host, ResponseHead& head) = 0;
  // One block as it goes out; `block` is replaced by what the filters left (empty: withheld).
  // An empty block is passed by without a notification; the filters after one that withheld a
  // block are not called for it.
  virtual FilterOutcome SendRawData(FilterRequestHost& host, std::string& block) = 0;
  virtual void EndOfRequest(FilterRequestHost& host) = 0;
  // Added response headers (AddResponseHeaders) collected so far for this request, taken out:
  // "Name: value\r\n" lines. The request side puts them in the head before SendResponse (and
  // takes those added during it afterwards). What a request added and nobody took is dropped at
  // EndOfRequest; SF_REQ_SEND_RESPONSE_HEADER sends them with the filter's own head.
  virtual std::string TakeAddedResponseHeaders() = 0;
};

// The loaded filters, in load order. Loaded once at start (GetFilterVersion), terminated once at
// shut-down (TerminateFilter) after every connection has ended. A connection keeps the libraries
// loaded while it lives, also past the chain.
class FilterChain {
 public:
  virtual ~FilterChain() = default;

  // Whether any filter asked for `notification` (an SF_NOTIFY_* bit) on this kind of port.
  virtual bool Wants(DWORD notification, bool securePort) const = 0;
  // The state of a new connection.
  virtual std::unique_ptr<FilterConnection> OpenConnection(bool securePort) = 0;
  // TerminateFilter on each filter, in reverse load order; once.
  virtual void Terminate() = 0;
};

// Header lines as AddResponseHeaders and SF_REQ_SEND_RESPONSE_HEADER take them: each
// "Name: value" ended by CR LF; an empty text is none. One blank line at the end (the head's
// end, as some filters write it) is dropped. False for anything else.
bool ParseHeaderLines(std::string_view text, std::string& lines);

// A name GetHeader, SetHeader and AddHeader take: "Name:" for a header, or "url", "method",
// "version" (no colon) for the parts of the request line. A name without its colon that is
// no part's name is read as a header name too.
struct HeaderName {
  enum class Part { Header, Url, Method, Version } part = Part::Header;
  std::string name;  // without the colon
};
// False for a null name or one that is not a token (after its colon); the request line's parts
// only when `requestLine` (a request is being handled).
bool ParseHeaderName(const char* raw, bool requestLine, HeaderName& out);

// Loads each library (absolute path, RTLD_LOCAL), binds its three exports and calls
// GetFilterVersion. Null, with `error` naming the library and the reason, when one fails: the
// host does not start then.
std::unique_ptr<FilterChain> LoadFilterChain(const std::vector<std::filesystem::path>& libraries, std::string& error);

}  // namespace host::isapi
