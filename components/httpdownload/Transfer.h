// One GET over libcurl for the HTTP download component: the answer's status and Location, the
// body handed to a sink as it arrives, the size limit held while receiving.
//
// Only http and https are spoken (HTTP/1.1), no redirect is followed, TLS peers and names are
// verified (the system store or `caFile`), no proxy is taken from the environment, nothing is
// decompressed (the body counted is the body received), and no signal is used for time-outs.
//
// Content-Length is not trusted: the request asks the server to close the connection after its
// answer and the body is read to the end of the connection (or of the chunks), so a server
// that announces less than it sends is caught by the limit and, under the limit, by the
// mismatch; an announced length above the limit is refused before the body.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "components/httpdownload/FetchUrl.h"

namespace quodeck::httpdownload {

struct TransferRequest {
  FetchUrl url;
  std::vector<std::string> headers;  // "Name: value" lines, sent as they are
  std::size_t limit = 0;             // most body bytes accepted
  std::string caFile;                // PEM bundle to trust instead of the system store; "" for the store
  std::string proxy;                 // proxy URL; "" for a direct connection
  // Addresses the host must be reached at ("a,b"); "" lets libcurl resolve it. Set when a
  // decision was made on the resolved addresses, so that the connection goes where was judged.
  std::string pinnedAddresses;
  long connectTimeoutSeconds = 30;
  long totalTimeoutSeconds = 600;
  // The rate a transfer must keep up (bytes a second) and the seconds it may stay under it before
  // it fails: a server that accepted and stays silent, or one that drips its answer a few bytes
  // at a time, would otherwise hold the download (and its thread) up to the whole timeout.
  long lowSpeedBytes = 1024;
  long lowSpeedSeconds = 30;
  // Asked about once a second while the transfer runs, and as bytes arrive: true stops it
  // (TransferResult::stopped). Empty: never stopped.
  std::function<bool()> stop;
};

struct TransferResult {
  bool answered = false;   // an HTTP answer's head arrived
  long status = 0;         // its status
  std::string location;    // its Location header, as sent ("" when none)
  bool tooLarge = false;   // the body (or its announced length) exceeds the limit
  bool sinkFailed = false; // the sink refused bytes
  bool stopped = false;    // the request's stop check stopped the transfer
  std::size_t received = 0;
  long long announced = -1; // the 200 answer's Content-Length, -1 when it had none
  std::string error;       // what went wrong, when the transfer failed (no header values in it)
};

// Receives body bytes of a 200 answer; false stops the transfer.
using BodySink = std::function<bool(const char* data, std::size_t size)>;

// What the header and body callbacks of one transfer share.
struct TransferState {
  const TransferRequest* request;
  const BodySink* sink;
  TransferResult* result;
  bool notWanted = false;  // the answer is not a 200: its body is not read
};

// libcurl's header callback (`user` a TransferState): every header line of every answer, one
// line a call with its line end (a 1xx answer comes before the final one). Returns `size` *
// `count` to go on, 0 to stop the transfer: at the end of the head of a final answer other than
// 200, at a malformed Content-Length, or at one above the limit (tooLarge).
size_t OnHeader(char* data, size_t size, size_t count, void* user) noexcept;
// libcurl's body callback: hands a 200 answer's bytes to the sink while they stay within the
// limit; 0 (stop) for any other answer's body, past the limit (tooLarge) or when the sink fails.
size_t OnBody(char* data, size_t size, size_t count, void* user) noexcept;

// Performs the GET. The sink is called only for a 200 answer and never beyond the limit; the
// body of any other answer is not read. Returns true when the transfer ran to its end and a
// 200 answer's body matched its Content-Length.
bool Transfer(const TransferRequest& request, const BodySink& sink, TransferResult& result);

}  // namespace quodeck::httpdownload
