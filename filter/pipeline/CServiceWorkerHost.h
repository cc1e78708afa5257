// The filter's dispatcher: the worker list (CServiceWorkerList) with the six notification
// objects the web server's notifications are handed to.
//
// One instance per process (GetServiceWorkerHost), written only while the filter starts
// (GetFilterVersion: LoadServiceWorkers, InitializeServiceWorkers) and read without a lock
// afterwards by every notification thread. Clear runs at process exit. The notification
// objects see only the worker list, never the dispatcher.
#pragma once

#include "abi/HttpFilter.h"
#include "common/CSmartHandle.h"
#include "filter/pipeline/CBaseNotification.h"
#include "filter/pipeline/CServiceWorkerList.h"

class CServiceWorkerHost : public CServiceWorkerList {
 public:
  CServiceWorkerHost() = default;
  ~CServiceWorkerHost() override { Clear(); }

  // Makes the six notification objects over this list (each step has its own: send response
  // decides what is buffered and makes the outbound context, send raw data buffers, un-chunks
  // and rebuilds the response).
  void MakeNotifications();
  // SF_STATUS_REQ_NEXT_NOTIFICATION for an empty list, an inactive host or a type none of the
  // six objects serves; otherwise the object's Notify. Authentication complete reloads
  // changed settings files first.
  DWORD Dispatch(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* notification);
  // Releases the notification objects (last made first), then every worker record.
  void Clear();

  // The object serving `notificationType`, or null.
  CBaseNotification* NotificationFor(DWORD notificationType) const;

  CSmartHandle<CBaseNotification*> m_PreProc;
  CSmartHandle<CBaseNotification*> m_AuthComplete;
  CSmartHandle<CBaseNotification*> m_SendResponse;
  CSmartHandle<CBaseNotification*> m_SendRawData;
  CSmartHandle<CBaseNotification*> m_EndOfRequest;
  CSmartHandle<CBaseNotification*> m_EndOfSession;
};

// The worker list (LoadWorkerList), then the notification objects. True when the list is not
// empty.
bool LoadServiceWorkers(CServiceWorkerHost* host);

// The process's one host (never null).
CServiceWorkerHost* GetServiceWorkerHost();
