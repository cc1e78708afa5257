/*
 * Takes one service worker from a path to bound library calls, then decides per request whether
 * that worker takes a URL. The loader fills in name and pools first; Initialize then checks the
 * pool, loads the library and binds its exports. CallGetFilterVersion comes next and sets the mask
 * and the enabled flag, which CallTerminateFilter later reads. CheckFolderSubscription needs no
 * library state: it tests the rules stored under the worker's ID and reports through the caller's
 * record.
 */
#include "filter/pipeline/CServiceWorkerDLLInfo.h"

#include <cstring>
#include <type_traits>
#include <utility>

#include "common/Log.h"
#include "common/LogRedact.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/text/ci_string.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Module.h"

CServiceWorkerDLLInfo::CServiceWorkerDLLInfo(std::string path, std::int32_t loadFlag, DWORD id)
    : m_strPath(std::move(path)), m_nLoadFlag(loadFlag), m_dwID(id) {}

// The worker's own TerminateFilter is not called here; whoever ends the filter must do that
// through CallTerminateFilter while the library is still loaded.
CServiceWorkerDLLInfo::~CServiceWorkerDLLInfo() {
  // The exports die with the library: forget them before the handle goes.
  m_pfnGetFilterVersion = nullptr;
  m_pfnTerminateFilter = nullptr;
  m_pfnHttpFilterProc = nullptr;
  m_hModule.Release();
}

// Reads m_vecAppPools, so the pools must be filled in before Initialize runs. Names are compared
// whole: with the list Shop, Admin the pool "ADMIN" matches the second entry, while "Admin2"
// matches none.
bool CServiceWorkerDLLInfo::CheckAppPoolSubscription() {
  const std::string& pool = GetTervalisGeneralSettings()->m_strAppPoolName;
  bool subscribed = false;
  if (m_vecAppPools.empty()) {
    LogPrint("App pool empty for %s. Automaticalyy is subscribed", m_strName.c_str());
    subscribed = true;
  } else {
    const ci_string current(pool.c_str());
    for (const std::string& entry : m_vecAppPools) {
      if (current == ci_string(entry.c_str())) {
        subscribed = true;
        break;
      }
    }
  }
  LogPrint("SW %s with ID %d is %s to App Pool %s", m_strName.c_str(), static_cast<int>(m_dwID),
           subscribed ? "subscribed" : "not subscribed", pool.c_str());
  return subscribed;
}

bool CServiceWorkerDLLInfo::Initialize() {
  CTervalisGeneralSettings* settings = GetTervalisGeneralSettings();
  m_bPoolSubscribed = CheckAppPoolSubscription();
  // A worker of another pool leaves here with a null module and null exports, so callers must test
  // m_bPoolSubscribed before they expect a loaded library.
  if (!m_bPoolSubscribed) return true;

  HMODULE module = LoadLibraryA(m_strPath.c_str());
  if (module == nullptr) {
    // Read at once, because the tracing calls below could change the thread's last error.
    const DWORD error = GetLastError();
    LogPrintError(error, "LoadServiceWorkers LoadLibrary failed %s Error: %d", m_strPath.c_str(),
                  static_cast<int>(error));
    settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "Zorbane couldn't load Service worker %s, %s error: %d",
                             m_strName.c_str(), m_strPath.c_str(), static_cast<int>(error));
    return false;
  }
  // Stored before the exports are bound: if one is missing, dropping the record still releases the
  // library through the destructor.
  m_hModule = module;

  std::string missing;
  auto bind = [&](const char* name, const char* listed, auto& slot) {
    // Inside the lambda decltype(slot) is a reference type; the cast needs the plain function
    // pointer type under it.
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(GetProcAddress(module, name));
    if (slot != nullptr) return;
    LogPrintError(GetLastError(), "CServiceWorkerDLLInfo::Initialize() couldn't find %s", name);
    // The first name is assigned, the others appended with their blank: a library lacking only
    // TerminateFilter reads " TerminateFilter".
    if (listed[0] == ' ') {
      missing += listed;
    } else {
      missing = listed;
    }
  };
  // This call has to stay first, since its name overwrites `missing` and would wipe out names
  // already gathered. A library lacking the first two exports reads "GetFilterVersion
  // HttpFilterProc".
  bind(kGetFilterVersionName, "GetFilterVersion", m_pfnGetFilterVersion);
  bind(kHttpFilterProcName, " HttpFilterProc", m_pfnHttpFilterProc);
  bind(kTerminateFilterName, " TerminateFilter", m_pfnTerminateFilter);
  m_dwNotificationMask = 0;
  if (m_pfnGetFilterVersion == nullptr || m_pfnHttpFilterProc == nullptr || m_pfnTerminateFilter == nullptr) {
    settings->LogFilterEvent(EVENTLOG_ERROR_TYPE, "Service worker %s  couldn't find exported function %s AppPool: %s",
                             m_strName.c_str(), missing.c_str(), settings->m_strAppPoolName.c_str());
    return false;
  }
  return true;
}

// The worker fills a private record, which keeps its flags apart from those other workers have
// already put into the shared one. An answer of SF_NOTIFY_PREPROC_HEADERS |
// SF_NOTIFY_AUTHENTICATION gives the mask SF_NOTIFY_PREPROC_HEADERS. On refusal neither the mask
// nor `filterVersion` is touched.
BOOL CServiceWorkerDLLInfo::CallGetFilterVersion(HTTP_FILTER_VERSION* filterVersion) {
  HTTP_FILTER_VERSION own;
  std::memset(&own, 0, sizeof(own));
  const BOOL result = m_pfnGetFilterVersion != nullptr ? m_pfnGetFilterVersion(&own) : FALSE;
  if (result != 0) {
    const DWORD mask = own.dwFlags & ~SF_NOTIFY_AUTHENTICATION;
    if (filterVersion != nullptr) filterVersion->dwFlags |= mask;
    m_dwNotificationMask = mask;
  } else {
    // The worker may have filled the whole array, so the last byte is forced to zero before the
    // text is traced as a string.
    own.lpszFilterDesc[SF_MAX_FILTER_DESC_LEN - 1] = '\0';
    LogPrint("Service Worker failed to initialize %s, %s Version: %d", m_strName.c_str(), own.lpszFilterDesc,
             static_cast<int>(own.dwFilterVersion));
  }
  m_bEnabled = result != 0;
  return result;
}

BOOL CServiceWorkerDLLInfo::CallTerminateFilter(DWORD flags) {
  // A worker that refused in CallGetFilterVersion, or was never asked, is not told to terminate.
  if (!m_bEnabled || !m_bPoolSubscribed || m_pfnTerminateFilter == nullptr) return TRUE;
  return m_pfnTerminateFilter(flags);
}

bool CServiceWorkerDLLInfo::CheckFolderSubscription(const ci_string& url, const ci_string& extension,
                                                     tervalis::CSubscriptionMatch& record,
                                                     const CHeadersAndIISVariables& variables,
                                                     const CTervalisSettings& settings) {
  record.swid = static_cast<std::int32_t>(m_dwID);
  // Cleared first, because the exclusion test below also reads this flag and a match left from an
  // earlier worker would count as an exclusion.
  record.matched = false;
  const auto id = static_cast<std::int32_t>(m_dwID);
  const tervalis::UrlRuleList& exclusions = settings.GetSWExclusions(id);
  const tervalis::UrlRuleList& subscriptions = settings.GetSWSubscriptions(id);
  const std::map<ci_string, ci_string> query = tervalis::QueryParameterMap(variables);
  std::string queryString;
  // Traced with its secrets (szSdfhbsd above all) masked.
  if (!tervalis::LookupVariable(&variables, "QUERY_STRING", queryString) || queryString.empty()) {
    // Only the trace uses this text; the rules are matched against the parameter map built above.
    queryString = "EMPTY";
  }

  if (tervalis::MatchURLRules(url, extension, record, exclusions, query) || record.matched) {
    // The exclusion rules write into the same record as the subscriptions, so their match must be
    // undone or the caller would read it as a subscription. Type is left as it stands and is
    // traced.
    record.matched = false;
    LogPrint("CheckFolderSubscription URL excluded %s QS %s, By %d, SWID: %d", MaskedUrl(to_std_string(url)),
             MaskedParameters(queryString), static_cast<int>(record.Type), static_cast<int>(m_dwID));
    return false;
  }
  const bool subscribed = tervalis::MatchURLRules(url, extension, record, subscriptions, query);
  LogPrint("CheckFolderSubscription URL %s, QS %s, Subscribed: %d, By %d, SW_ID: %d", MaskedUrl(to_std_string(url)),
           MaskedParameters(queryString), record.matched ? 1 : 0, static_cast<int>(record.Type),
           static_cast<int>(m_dwID));
  return subscribed;
}
