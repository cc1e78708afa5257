// Send response (SF_NOTIFY_SEND_RESPONSE): the response's status and headers are ready and
// nothing has gone to the client yet. Here the filter decides whether the response is to be
// buffered for its workers (the send-raw-data step does the buffering): it gives OWA's proxied
// requests their proxy cookie, ends a 401 response's request state at once, reads the
// response headers the workers look at into the request's variables, adds or replaces the
// configured response headers, makes the request's outbound context, and leaves alone
// (ignored) a response too large to buffer or of a type no worker wants. The workers that
// asked for send response are then called with the outbound context in their records.
//
// Identity. Workers run only under the user's token, the duplicate the context took at
// authentication complete: set on the thread for the worker loop and reverted afterwards,
// also when the loop is left by an exception; a revert that fails ends the process. A request
// without that token calls no worker here, and is left alone from now on (no worker may see
// its response). The token stays open: the raw-data step, the last that needs it, closes it.
//
// Settings: item 21 (the largest Content-Length buffered, default 1048576), item 83 (the
// configured response headers: 1 add when missing, 2 set or add, otherwise none) with the
// add-headers list of item 82; items are read under the settings lock.
//
// The object holds no request state: one object serves every request, on many threads.
#pragma once

#include <string>
#include <vector>

#include "filter/pipeline/CBaseNotification.h"

namespace tervalis {
struct FilterSettings;
}  // namespace tervalis

namespace tervalis {

// Is the response chunked: "Transfer-Encoding:" in the request's variables exactly "chunked",
// in any case ("chunked, gzip" is not)? False without variables. Traces
// "IsChunkedInSendResponse found chunked" or "... found non chunked".
bool IsChunkedInSendResponse(const CHeadersAndIISVariables* variables);

}  // namespace tervalis

class CSendResponseNotification : public CBaseNotification {
 public:
  explicit CSendResponseNotification(CServiceWorkerList* host);

  // In order: the proxy cookie (whether or not the request proceeds); false for a request the
  // base leaves alone; a 401 runs end of request at once with this pfc and notification (the
  // duplicated token closed, the context deleted, pfc->pFilterContext null) and gives false;
  // the request's answer starts (FilterRequest::StartAnswer: a new outbound context replaces
  // any earlier one; false when the answer is already under way); with the request's
  // variables: the response headers of ResponseHeaderNames() read into them, the chunked flag
  // and the status into the outbound context, the configured headers, and for a response
  // neither chunked nor a 302, HandleContentLentgh's answer. False ends the notification without a worker call; *result
  // is not changed. No exception leaves (one gives false, traced).
  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // The record shares the request's outbound context; the callback table offers
  // WorkerWriteClient. True.
  bool SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record) override;
  // The base worker loop under the context's duplicated user token (see Identity above).
  // Without a usable token, or when the thread cannot take it on: no worker is called, the
  // request is left alone (FilterRequest::LeaveAlone), SF_STATUS_REQ_NEXT_NOTIFICATION.
  DWORD CallServiceWorkers(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification) override;

  // Whether the response (not chunked, not a 302) is to be buffered, from its Content-Length
  // and Content-Type in the request's variables; false leaves the request alone
  // (FilterRequest::LeaveAlone):
  // - Content-Length: missing or empty, zero-length flag 0; a value below 1 (as atoi reads it,
  //   saturating), flag 1; else flag 0 and the expected content length is the value, refused
  //   when above item 21.
  // - Content-Type, when not empty, against the matched subscription records in order: a
  //   record with a CONTENTTYPES list whose worker's record has status 0 wants the response
  //   when one entry is empty or found in the type (ignoring case), else that worker's record
  //   gets status 1 (it ignores the rest of the request); a record without a list wants a type
  //   that begins with "text" (any case). Any worker record of the request still at status 0
  //   also wants it.
  // - No type with the zero-length flag set: refused. Otherwise refused when nothing wants it.
  // A compressed response is not refused here (pre-processing removed Accept-Encoding).
  bool HandleContentLentgh(CFilterContext* context);

  // Adds or sets the add-headers list on the response under item 83 of `settings` (the
  // request's snapshot; see the top); failures are traced and never stop the response.
  void AddConfiguredHeaders(HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* notification,
                            const tervalis::FilterSettings& settings);
  // Unless the request's "HTTP_COOKIE" holds "b=1;" (ignoring case): when the response's
  // "X-OWA-ProxyVersion:" reads as an empty value, adds "Set-Cookie: b=1; path=/".
  void AddProxyCookie(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, HTTP_FILTER_SEND_RESPONSE* notification);

  // The response headers read into the variables, in order, names with their colon.
  const std::vector<std::string>& ResponseHeaderNames() const { return m_vecResponseHeaders; }

 private:
  std::vector<std::string> m_vecResponseHeaders;
};
