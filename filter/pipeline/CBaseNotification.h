// The sequence every web-server notification of the filter runs through: pre-process the
// request, call the interested service workers one by one, act on each worker's status, then
// settle the value the web server gets. Subclasses override single steps; Notify is the fixed
// sequence and is not virtual.
//
// The objects are made at the filter's start and hold no request state: notifications of
// different requests run through one object at once on different threads. The request's state
// is its tervalis::FilterRequest (FilterRequest.h), whose record is the CFilterContext in
// pfc->pFilterContext (FilterRequest::Of finds it); every step reads and moves that state through
// the request's named operations. The notifications of one request are serialised by the web
// server.
//
// Exceptions thrown by a worker (its call, the callbacks it makes, the post-processing) are
// caught per worker: the worker's record gets status IGNORE_REQUEST and the next worker runs.
// A fault signal inside a worker (SIGSEGV and the like) is not caught: the process ends, as a
// crashing module ends a web server's worker process.
#pragma once

#include <string>

#include "abi/HttpFilter.h"
#include "abi/ServiceWorker.h"

class CServiceWorkerList;

namespace tervalis {

// The request's record for worker `id`, or null (also for a null context).
SwHandle<CDLLContext>* FindDLLContext(CFilterContext* context, DWORD id) noexcept;

}  // namespace tervalis

class CBaseNotification {
 public:
  CBaseNotification(CServiceWorkerList* host, DWORD notificationType) noexcept
      : m_pHost(host), m_dwNotificationType(notificationType) {}
  virtual ~CBaseNotification() = default;
  CBaseNotification(const CBaseNotification&) = delete;
  CBaseNotification& operator=(const CBaseNotification&) = delete;

  // The value HttpFilterProc returns to the web server for this notification.
  virtual DWORD Notify(HTTP_FILTER_CONTEXT* pfc, void* notification) final;
  // False stops the notification with *result as it stands. The base: false for no context,
  // a request that no longer proceeds (answered by a worker, or left alone), or a proxied one
  // when every worker skips proxied requests.
  virtual bool PreProcessNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification,
                                      DWORD* result);
  // Fills the request's callback slots for this notification. The base sets none: true.
  virtual bool SetServiceWorkerCallbacks(CFilterContext* context, SwHandle<CDLLContext>& record);
  // Calls each worker whose mask holds this type and that has a live record for the request,
  // in list order. SF_STATUS_REQ_NEXT_NOTIFICATION when none was called, else what the last
  // one called returned.
  virtual DWORD CallServiceWorkers(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification);
  // Acts on the record's status; true stops the call loop.
  virtual bool PostProcessNotification(CFilterContext* context, CDLLContext* record, HTTP_FILTER_CONTEXT* pfc);
  // Settles *result: FINISHED_KEEP_CONN for a request a worker answered; NEXT_NOTIFICATION (and
  // the request left alone from now on) when no subscribed worker is left. True.
  virtual bool EndOfNotification(CFilterContext* context, HTTP_FILTER_CONTEXT* pfc, void* notification, DWORD* result);

  // Does some worker whose mask holds this type have a record for the request whose status
  // is neither IGNORE_REQUEST nor REDIRECTED_REQUEST? The proxied flag is not considered.
  bool CheckAnyDLLsLeft(CFilterContext* context);

  CServiceWorkerList* Host() const noexcept { return m_pHost; }
  DWORD NotificationType() const noexcept { return m_dwNotificationType; }

 protected:
  CServiceWorkerList* m_pHost;
  DWORD m_dwNotificationType;
};
