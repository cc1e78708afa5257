// The two end steps of a request's state: end of request (the web server is done with one
// request) and end of net session (the connection closes). Both call every subscribed worker
// that has a record for the request, whatever its status, then let go of the request's state.
//
// The context in pfc->pFilterContext was made with `new` by pre-processing; these steps delete
// it and set the pointer to null. The duplicated user token is the context's own and is closed
// here; the web server's token (m_hUserToken) never is.
#pragma once

#include "filter/pipeline/CBaseNotification.h"

namespace tervalis {

// Empties and releases the instruction list, then releases the common pointers, the
// variables, the Exchange URLs and the worker records of `context` (the order the request's
// state is torn down in). The context itself, its outbound context and its tokens stay.
void ReleaseRequestState(CFilterContext& context) noexcept;

// Closes the context's duplicated user token when it has one, with a trace; the field is
// cleared either way.
void CloseDuplicatedToken(CFilterContext& context) noexcept;

}  // namespace tervalis

class CEndOfRequestNotification : public CBaseNotification {
 public:
  explicit CEndOfRequestNotification(CServiceWorkerList* host) noexcept
      : CBaseNotification(host, SF_NOTIFY_END_OF_REQUEST) {}

  // False (nothing to do) without a context; true otherwise, also for a handled or ignored
  // request: every worker that asked for end of request hears of it.
  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // Never stops the loop: every subscribed worker is called.
  bool PostProcessNotification(CFilterContext* context, CDLLContext* record, HTTP_FILTER_CONTEXT* pfc) override;
  // Closes the duplicated token and deletes the context (pFilterContext null). Under the
  // web server's integrated pipeline (operating-system major version 6) a request with a
  // buffered response whose raw blocks are still held back keeps its context, marked ignored
  // and with its request state released, for the raw-data step; end of net session or the
  // next pre-processing deletes it. The result is never changed. True.
  bool EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                         DWORD* result) override;

 protected:
  CEndOfRequestNotification(CServiceWorkerList* host, DWORD type) noexcept : CBaseNotification(host, type) {}
};

class CEndOfSessionNotification : public CEndOfRequestNotification {
 public:
  explicit CEndOfSessionNotification(CServiceWorkerList* host) noexcept
      : CEndOfRequestNotification(host, SF_NOTIFY_END_OF_NET_SESSION) {}

  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // Deletes a context still there (pFilterContext null), closing a duplicated token it still
  // holds. True; the result is never changed.
  bool EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                         DWORD* result) override;
};
