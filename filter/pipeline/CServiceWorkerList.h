// The filter's loaded service workers in call order, and whether any of them serves this
// application pool: what every notification step walks.
//
// Written only while the filter starts (GetFilterVersion: LoadWorkerList,
// InitializeServiceWorkers) and read without a lock afterwards by every notification thread.
#pragma once

#include <string>
#include <vector>

#include "abi/HttpFilter.h"
#include "common/CSmartHandle.h"
#include "filter/pipeline/CServiceWorkerDLLInfo.h"

class CServiceWorkerList {
 public:
  CServiceWorkerList() = default;
  virtual ~CServiceWorkerList() { ClearWorkers(); }
  CServiceWorkerList(const CServiceWorkerList&) = delete;
  CServiceWorkerList& operator=(const CServiceWorkerList&) = delete;

  // Each listed worker serving this pool is asked for its notifications, in list order, with
  // a trace and an event per worker. True when at least one accepted; then end of request and
  // end of net session are added to `version->dwFlags` whatever the workers asked for.
  bool InitializeServiceWorkers(HTTP_FILTER_VERSION* version);
  // Releases every worker record; the list is inactive afterwards.
  void ClearWorkers();

  std::vector<CSmartHandle<CServiceWorkerDLLInfo*>> m_vecServiceWorkers;
  bool m_bActive = false;
};

// Builds `list`'s workers from the filter settings (in the settings file's worker order, then
// sorted by ascending order number) and its active flag. True when the list is not empty. A
// worker path (item 1) that is absolute or holds ".." is refused with the trace and event of a
// path that names no file.
bool LoadWorkerList(CServiceWorkerList* list);

// The folder service-worker paths are relative to: the settings folder less its last two
// components ("<root>/Tervalis/Settings/" gives "<root>/"); a text without "/" unchanged.
std::string ServiceWorkerFolder(const std::string& settingsFolder);
