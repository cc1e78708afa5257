// One service worker: where its library lies, what the settings file says of it (name, order,
// load flag, application pools, whether it skips proxied requests) and, once Initialize has
// loaded it, its three exports and the notifications it asked for.
//
// A record is filled during the filter's start and read without a lock afterwards, on every
// thread that serves a notification. A record whose pool flag is false is listed but its
// library is never loaded or called.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "abi/HttpFilter.h"
#include "abi/ServiceWorker.h"
#include "common/CSmartHandle.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/text/ci_string.h"

class CServiceWorkerDLLInfo {
 public:
  // `path` the library's full path, `loadFlag` worker item 2, `id` the worker's ID.
  CServiceWorkerDLLInfo(std::string path, std::int32_t loadFlag, DWORD id);
  // Releases the module handle (the library is unloaded when its last holder lets go).
  virtual ~CServiceWorkerDLLInfo();
  CServiceWorkerDLLInfo(const CServiceWorkerDLLInfo&) = delete;
  CServiceWorkerDLLInfo& operator=(const CServiceWorkerDLLInfo&) = delete;

  // Pool check, then the library load and the binding of its three exports. True also for a
  // worker of another pool (listed, never loaded). False, with a trace and an error event, when
  // the library cannot be loaded or lacks an export; the caller then drops the record.
  bool Initialize();
  // Sets nothing: true when the pool list is empty or names the current application pool
  // (ignoring case), with a trace either way.
  bool CheckAppPoolSubscription();
  // Asks the worker which notifications it wants, with a zeroed version record of its own.
  // Accepted: the worker's flags less SF_NOTIFY_AUTHENTICATION become its mask and are ORed
  // into `filterVersion->dwFlags`. Returns the worker's answer; sets the enabled flag.
  BOOL CallGetFilterVersion(HTTP_FILTER_VERSION* filterVersion);
  // The worker's TerminateFilter when it is enabled and serves this pool; TRUE otherwise.
  BOOL CallTerminateFilter(DWORD flags);
  // Does the worker take the request's `url` (`extension`: its last segment from the first ".",
  // dot included, or empty)? `record` gets the worker's ID and what its rules matched. The
  // worker's own exclusions win: a URL they match is not taken (the record is left unmarked).
  // Otherwise the worker's subscriptions decide. The query parameters and the query string
  // (traced) come from `variables`; the worker's rules from `settings`, the settings file the
  // request reads.
  bool CheckFolderSubscription(const ci_string& url, const ci_string& extension, tervalis::CSubscriptionMatch& record,
                               const CHeadersAndIISVariables& variables, const CTervalisSettings& settings);

  std::string m_strPath;
  std::string m_strName;
  std::int32_t m_nOrder = 0;  // ascending call order
  std::int32_t m_nLoadFlag = 0;
  DWORD m_dwID = 0;
  bool m_bPoolSubscribed = true;
  std::vector<std::string> m_vecAppPools;
  CSmartHandle<HMODULE, LibraryPolicy> m_hModule;
  DWORD m_dwNotificationMask = 0;
  bool m_bEnabled = false;
  bool m_bSkipProxied = true;
  PFN_SW_GETFILTERVERSION m_pfnGetFilterVersion = nullptr;
  PFN_SW_TERMINATEFILTER m_pfnTerminateFilter = nullptr;
  PFN_SW_HTTPFILTERPROC m_pfnHttpFilterProc = nullptr;
};
