// The filter's worker host: the loaded service workers in call order, whether any of them
// serves this application pool, and the six notification objects the web server's
// notifications are handed to.
//
// One instance per process (GetServiceWorkerHost), written only while the filter starts
// (GetFilterVersion: LoadServiceWorkers, InitializeServiceWorkers) and read without a lock
// afterwards by every notification thread. Clear runs at process exit.
#pragma once

#include <vector>

#include "abi/HttpFilter.h"
#include "common/CSmartHandle.h"
#include "filter/pipeline/CBaseNotification.h"
#include "filter/pipeline/CServiceWorkerDLLInfo.h"

class CServiceWorkerHost {
 public:
  CServiceWorkerHost() = default;
  ~CServiceWorkerHost() { Clear(); }
  CServiceWorkerHost(const CServiceWorkerHost&) = delete;
  CServiceWorkerHost& operator=(const CServiceWorkerHost&) = delete;

  // Each listed worker serving this pool is asked for its notifications, in list order, with
  // a trace and an event per worker. True when at least one accepted; then end of request and
  // end of net session are added to `version->dwFlags` whatever the workers asked for.
  bool InitializeServiceWorkers(HTTP_FILTER_VERSION* version);
  // SF_STATUS_REQ_NEXT_NOTIFICATION for an empty list, an inactive host or a type none of the
  // six objects serves; otherwise the object's Notify. Authentication complete reloads
  // changed settings files first.
  DWORD Dispatch(HTTP_FILTER_CONTEXT* pfc, DWORD notificationType, void* notification);
  // Releases the notification objects (last made first), then every worker record.
  void Clear();

  // The object serving `notificationType`, or null.
  CBaseNotification* NotificationFor(DWORD notificationType) const;

  std::vector<CSmartHandle<CServiceWorkerDLLInfo*>> m_vecServiceWorkers;
  bool m_bActive = false;
  CSmartHandle<CBaseNotification*> m_PreProc;
  CSmartHandle<CBaseNotification*> m_AuthComplete;
  CSmartHandle<CBaseNotification*> m_SendResponse;
  CSmartHandle<CBaseNotification*> m_SendRawData;
  CSmartHandle<CBaseNotification*> m_EndOfRequest;
  CSmartHandle<CBaseNotification*> m_EndOfSession;
};

// Builds `host`'s worker list from the filter settings (in the settings file's worker order,
// then sorted by ascending order number), its active flag and its six notification objects.
// True when the list is not empty. A worker path (item 1) that is absolute or holds ".." is
// refused with the trace and event of a path that names no file.
bool LoadServiceWorkers(CServiceWorkerHost* host);

// The folder service-worker paths are relative to: the settings folder less its last two
// components ("<root>/Tervalis/Settings/" gives "<root>/"); a text without "/" unchanged.
std::string ServiceWorkerFolder(const std::string& settingsFolder);

// The process's one host (never null).
CServiceWorkerHost* GetServiceWorkerHost();
