// The two end steps of a request's state: end of request (the web server is done with one
// request) and end of net session (the connection closes). Both call every subscribed worker
// that has a record for the request, whatever its status, then let go of the request's state.
//
// The request in pfc->pFilterContext (tervalis::FilterRequest) ends here through its Finish:
// held blocks of its answer go out unchanged, its duplicated user token is closed (the web
// server's own token never is), and the pointer becomes null.
#pragma once

#include "filter/pipeline/CBaseNotification.h"

class CEndOfRequestNotification : public CBaseNotification {
 public:
  explicit CEndOfRequestNotification(CServiceWorkerList* host) noexcept
      : CBaseNotification(host, SF_NOTIFY_END_OF_REQUEST) {}

  // False (nothing to do) without a context; true otherwise, also for an answered or left-alone
  // request: every worker that asked for end of request hears of it.
  bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                              DWORD* result) override;
  // Never stops the loop: every subscribed worker is called.
  bool PostProcessNotification(CFilterContext* context, CDLLContext* record, HTTP_FILTER_CONTEXT* pfc) override;
  // Finishes the request (FilterRequest::Finish): its held blocks go out unchanged, and the
  // raw-data step has nothing left of it. The result is never changed. True.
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
  // Finishes a request still there (the connection closed before its request ended). True;
  // the result is never changed.
  bool EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                         DWORD* result) override;
};
