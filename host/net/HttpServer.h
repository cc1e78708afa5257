// The HTTP/1.1 server of the host over Boost.Beast: accepts on one address, reads each request
// within the limits, hands it to the handler on a worker pool, writes the answer back as the
// handler sends it (whole, or in pieces through its ResponseChannel, also after the handler
// returned), and keeps the connection for the next request when both sides allow it.
//
// Limits and what the client sees when it breaks one:
//   a request head over maxHeaderBytes            -> 431, connection closed
//   a body (Content-Length or chunks) over maxBodyBytes -> 413, connection closed
//   a body the budget of bodies in memory has no room for -> 503, connection closed
//   a head with a folded header line (a line after the request line that starts with a blank
//   or a tab, obs-fold; host/net/FoldedLines.h) -> 400 as soon as the fold arrives, connection
//   closed: the handler never sees the request, whatever its method, path or body
//   any other malformed request                   -> 400, connection closed
//   a head not complete within headerTimeout      -> connection closed, no answer
//   no new request within keepAlive after an answer -> connection closed
// Accepted sockets get TCP_NODELAY: a handler's answer goes out at once.
//
// A request goes to the handler once its head is read; its body is read only when the handler
// asks (ResponseChannel::ReadBody), so a request refused on its head costs no body memory. Every
// body being read or held counts against bodyBudgetBytes (a Content-Length body its whole
// length up front, a chunked one as it grows) until its ReceivedBody::hold goes. At most
// maxConnections connections are open at once (by default as many as the process's file limit
// leaves room for: host/net/FileLimit.h): past it the server accepts nothing more, and new
// clients wait in the listen queue until a connection ends. One client address (an IPv6 client
// by its /64: host/net/ClientAddress.h) holds at most maxConnectionsPerAddress of them (with
// kShareOfThePlaces: a quarter of them, at most 256, host/net/FileLimit.h AddressShare): a new
// connection of an address that holds that many is closed at once (no answer), so one client's
// many slow connections cannot fill the places and leave every other client waiting in the
// listen queue. Under pressure, with more than three quarters of the places taken, a connection
// that has not sent its first whole head gets pressureHeaderTimeout (from its accept) instead of
// headerTimeout, also one accepted before the pressure began: slow heads of many addresses give
// their places back quickly while clients that send a request at once are served as usual.
//
// Threads: `ioThreads` threads run the sockets, each its own share of the connections (one event
// loop per thread); `workerThreads` threads run the handler. An I/O thread never calls the
// handler nor destroys a handler's ConnectionState. Each connection has one request in flight at
// a time: it reads the next only after the answer's Finish. A worker's Finish of a kept
// connection does not wake the connection's I/O thread: that thread waits for the client's next
// request meanwhile and finds the answer finished when it comes.
//
// The quick handler (optional) sees each request first, on the I/O thread that read it, so an
// answer that needs no worker skips the hand-off. It must not block for long and must not run
// module code; it either declines (returns false, having sent nothing: the request goes to the
// handler on a worker as usual) or answers the request whole before it returns (Send, then
// Finish). On its channel Send only collects the bytes; they are written when it returns.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "host/net/HttpMessage.h"

namespace host::net {

// ServerOptions::maxConnectionsPerAddress: one address's share follows the places (AddressShare).
inline constexpr std::size_t kShareOfThePlaces = static_cast<std::size_t>(-1);

struct ServerOptions {
  std::string address = "127.0.0.1";
  std::uint16_t port = 0;  // 0: any free port; Port() tells which
  std::size_t maxHeaderBytes = 16 * 1024;
  std::uint64_t maxBodyBytes = 10 * 1024 * 1024;
  std::chrono::milliseconds headerTimeout{10000};
  std::chrono::milliseconds keepAlive{15000};
  unsigned ioThreads = 4;
  unsigned workerThreads = 8;
  std::size_t maxConnections = 0;  // 0: derived from the file limit at Start (ConnectionCapacity)
  // One client address's share: that many, kShareOfThePlaces (a quarter of the places, at most
  // 256), or 0: no share of its own (maxConnections alone).
  std::size_t maxConnectionsPerAddress = 0;
  // The head time-out of a connection without a whole first head while more than three quarters
  // of the places are taken (the shorter of it and headerTimeout counts).
  std::chrono::milliseconds pressureHeaderTimeout{3000};
  std::uint64_t bodyBudgetBytes = 128 * 1024 * 1024;
};

// What the server holds now and held at most (read by tests and benchmarks).
struct ServerCounters {
  std::size_t capacity = 0;  // the places for connections (maxConnections, or derived); 0 before Start
  std::size_t addressShare = 0;  // the places one client address may hold; 0: no share (or before Start)
  std::size_t openConnections = 0;
  std::size_t peakConnections = 0;
  std::uint64_t refusedConnections = 0;  // closed at once: their address held its share (or gone)
  std::uint64_t bodyBytesHeld = 0;      // reserved for bodies being read or held
  std::uint64_t peakBodyBytesHeld = 0;
};

// See above: true when it answered `request` through `channel`; it may take from `request`
// (its body) only then.
using QuickHandler = std::function<bool(HttpRequest& request, const ResponseChannelPtr& channel)>;

class HttpServer {
 public:
  HttpServer(ServerOptions options, RequestHandler handler);
  HttpServer(ServerOptions options, StreamingHandler handler);
  HttpServer(ServerOptions options, StreamingHandler handler, QuickHandler quick);
  ~HttpServer();  // Stop()
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Binds, listens and starts the threads. False, with the reason in `error` (an address that
  // does not parse, a port in use), when it cannot; nothing runs then.
  bool Start(std::string& error);

  // The port bound by Start (the chosen one when the options said 0); 0 before.
  std::uint16_t Port() const;

  ServerCounters Counters() const;

  // Runs `work` on a worker thread (a handler's next step after it waited elsewhere). False,
  // running nothing, once the workers are gone (after Stop).
  bool RunOnWorker(std::function<void()> work);

  // Stops accepting and ends the idle connections; a connection with an answer in progress
  // ends when the answer is finished. Returns at once. Safe to call more than once.
  void StopAccepting();

  // StopAccepting, then waits until every answer in progress is finished (a channel someone
  // still holds unfinished keeps Stop waiting), closes every connection, destroys their
  // ConnectionStates on the workers and joins every thread. Safe to call twice and from any
  // thread but a worker or I/O thread.
  void Stop();

  struct Impl;  // the sockets, threads and connections; defined with the server

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace host::net
