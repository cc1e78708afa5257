#include "extension/pipeline/CQuodeckExtension.h"

#include <cstring>

#include "abi/IFileCache.h"
#include "abi/IQDCounter.h"
#include "abi/ISecurityCache.h"
#include "abi/QuodeckContext.h"
#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "common/LogRedact.h"
#include "common/LogSinks.h"
#include "extension/pipeline/CommonInfo.h"
#include "extension/pipeline/ExtensionEvents.h"
#include "extension/pipeline/ModuleName.h"
#include "extension/pipeline/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/config/PlatformConfig.h"

namespace quodeck::extension {

namespace {

constexpr std::size_t kMaxCacheFolder = 259;
constexpr std::int32_t kErrorNoCommand = 50;

struct CommandName {
  const char* name;
  std::int32_t number;
};
constexpr CommandName kCommandNames[] = {
    {"viewattachment", kCommandViewAttachment}, {"cancelattachment", kCommandCancelAttachment},
    {"print", kCommandPrint},                   {"close", kCommandClose},
    {"show", kCommandShow},                     {"menu", kCommandMenu},
    {"GetFile", kCommandGetFile},
};

void CopyText(char* target, std::size_t size, const std::string& text) {
  const std::size_t count = std::min(text.size(), size - 1);
  std::memcpy(target, text.data(), count);
  target[count] = '\0';
}

}  // namespace

bool AppendUserHash(std::string& url, const std::string& userHash) {
  // The sum is compared, never kMaxCachedUrl - url.size(), which wraps for a long URL.
  if (url.size() + userHash.size() >= kMaxCachedUrl) {
    LogPrint("GetCacheServerContext hash folder exceed MAX_URL %s", userHash.c_str());
    return false;
  }
  url += "&hash=";
  url += userHash;
  return true;
}

CQuodeckExtension::CQuodeckExtension(std::string counterAppName) : m_PerfMonitor(std::move(counterAppName)) {}

CQuodeckExtension::~CQuodeckExtension() {
  // A start that was never stopped: the process is ending without TerminateExtension. The
  // library's detach guard (Exports.cpp) handles the global object; an object of a test that
  // forgot to stop is stopped here so nothing runs on into freed state.
  if (m_bInitialized.exchange(false)) Shutdown();
  StopCounters();
}

std::int32_t CQuodeckExtension::GetCommand(const ci_string& name) const {
  const auto found = m_mapCommandNames.find(name);
  return found == m_mapCommandNames.end() ? 0 : found->second;
}

void CQuodeckExtension::ReadNumber(std::int32_t settingId, std::int32_t& target) {
  std::int32_t value = 0;
  if (m_pSettings->GetSettingFromID(settingId, value, SettingsSetId::General(), EngineId(0))) target = value;
}

bool CQuodeckExtension::LoadExtensionSettings(CQDGeneralSettings* settings) {
  if (m_bInitialized.load()) return true;
  if (settings == nullptr) return false;
  CThreadTokenGuard processIdentity;
  // The log control has no product-kind field here: the record is the logging library's.
  SetLogCallback(&WriteLogFile);
  m_mapCommandNames.clear();
  for (const CommandName& command : kCommandNames) m_mapCommandNames.emplace(command.name, command.number);
  // The install root (platform.xml, the registry hives) is this library's own: when whoever
  // loaded it has not told it, it is the folder three levels above the library.
  std::string root;
  if (platform::config::InstallRoot().empty() && GetModulePath(root, kModuleLogicalName, 3)) {
    platform::config::SetInstallRoot(root);
  }
  settings->m_Handle.m_nServiceWorkerID = CHandleQDSettings::kServiceWorkerID;
  settings->m_dwInfoEventID = kEventStarted;
  settings->m_dwErrorEventID = kEventStartFailed;
  settings->m_dwMessageEventID = kEventMessage;
  if (!settings->Init("Zorbane Quodeck", kModuleLogicalName, "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2)) {
    return false;
  }
  m_pSettings = settings;
  m_bInitialized.store(true);
  SetLogCallback(&WriteLogFile);

  ReadNumber(ID_FAST_POOL_THREADS, m_nFastThreads);
  ReadNumber(ID_SLOW_POOL_THREADS, m_nSlowThreads);
  ReadNumber(ID_RETRIEVE_POOL_THREADS, m_nRetrieveThreads);
  std::int32_t flag = m_Queues.monitorRetrieveQueue ? 1 : 0;
  ReadNumber(ID_MONITOR_RETRIEVE_QUEUE, flag);
  m_Queues.monitorRetrieveQueue = flag != 0;
  flag = m_Queues.monitorConversionQueues ? 1 : 0;
  ReadNumber(ID_MONITOR_CONVERSION_QUEUES, flag);
  m_Queues.monitorConversionQueues = flag != 0;
  flag = 0;
  ReadNumber(ID_NUMBER_RESPONSE_PAGES, flag);
  m_bResponseCounter = flag != 0;
  ReadNumber(ID_REQUEST_EXPIRY, m_Queues.expirySeconds);
  LogPrint("Set timeout %d", m_Queues.expirySeconds);
  ReadNumber(ID_RETRIEVE_QUEUE_MAX, m_Queues.retrieveQueueMax);
  ReadNumber(ID_FAST_QUEUE_MAX, m_Queues.fastQueueMax);
  ReadNumber(ID_SLOW_QUEUE_MAX, m_Queues.slowQueueMax);
  m_obRetrieveQueue.SetMaximum(m_Queues.retrieveQueueMax);
  m_obFCQueue.SetMaximum(m_Queues.fastQueueMax);
  m_obSCQueue.SetMaximum(m_Queues.slowQueueMax);
  return true;
}

BOOL CQuodeckExtension::GetExtensionVersion(HSE_VERSION_INFO* version) {
  try {
    if (m_bInitialized.load()) return TRUE;
    m_bResponseCounter = false;
    // Seam: the folder cache takes the framework's page cache here (retrieval stage).
    CQDGeneralSettings* settings = GetGeneralSettings();
    m_nFastThreads = 3;
    m_nSlowThreads = 3;
    if (!LoadExtensionSettings(settings)) {
      ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventMessage, "Quodeck failed to load. Application won't be available");
      // The settings step undid itself; the singleton it made goes too.
      ReleaseGeneralSettings();
      return FALSE;
    }
    for (CQDQueuePerfObject*& block : m_pQueuePerf) block = nullptr;
    if (!CIsapiExtension::GetExtensionVersion(version)) {
      ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventBaseStartFailed);
      LogPrint("GetExtensionVersion baseISAPI return %d", 0);
      m_bInitialized.store(false);
      Shutdown();
      return FALSE;
    }
    // Seam: the retrieve pool starts here (retrieval stage); its failure runs Shutdown and
    // records kCriticalThreadPool.
    if (GetCriticalIsapiError() != 0) {
      LogPrint("GetExtensionVersion GetCriticalIsapiError return %d", 1);
      // Nothing of the product may run on a base that did not start: stop what the settings
      // step made, so the extension ends stopped and TerminateExtension has nothing to do.
      m_bInitialized.store(false);
      Shutdown();
      return TRUE;
    }
    StartCounters();
    // Seam: the folder cache, the download cache, the request monitor's timer, the reload from
    // "CacheTable.txt" with the clean-up of the temporary folder and the map-of-commands lock
    // start here (retrieval stage); a failure runs Shutdown and records kCriticalFileCache.
    ReportExtensionEvent(EVENTLOG_INFORMATION_TYPE, kEventStarted);
    LogPrint("GetExtensionVersion return %d", 1);
    return TRUE;
  } catch (...) {
    LogPrint("GetExtensionVersion failed with an exception");
    if (m_bInitialized.exchange(false)) Shutdown();
    return FALSE;
  }
}

BOOL CQuodeckExtension::TerminateExtension() {
  try {
    if (!m_bInitialized.exchange(false)) return TRUE;
    return Shutdown();
  } catch (...) {
    LogPrint("TerminateExtension failed with an exception");
    return FALSE;
  }
}

BOOL CQuodeckExtension::Shutdown() {
  // Seam: the folder cache stops deleting folders, the download cache stops, the temporary
  // folder is cleaned and "CacheTable.txt" written, the folder cache, the monitor's timer and
  // the retrieve pool stop here (retrieval stage).
  m_SecurityCache.Clear();
  ReportExtensionEvent(EVENTLOG_INFORMATION_TYPE, kEventStopped);
  LogPrint("TerminateExtension called call Term General settings. No logging after this line");
  if (m_pSettings != nullptr) m_pSettings->Uninitialize();
  // Seam: the map-of-commands lock goes here.
  m_obRetrieveQueue.Clear();
  m_obFCQueue.Clear();
  m_obSCQueue.Clear();
  StopCounters();
  const BOOL result = CIsapiExtension::TerminateExtension();
  m_pSettings = nullptr;
  ReleaseGeneralSettings();
  return result;
}

void CQuodeckExtension::StartCounters() {
  // The counters are published for the counter exports; the extension runs on without them.
  const HRESULT hr = m_PerfMonitor.Initialize();
  if (FAILED(hr)) {
    LogPrint("GetExtensionVersion counters not published hr %08x", static_cast<unsigned>(hr));
    return;
  }
  CQDGeneralPerfObject* general = nullptr;
  if (m_PerfMonitor.CreateInstance(kGeneralCategoryId, 0, "General", &general) == S_OK) {
    m_pGeneralPerf.store(general);
    m_Counter.SetPerfObject(general);
  }
  const char* const queueNames[] = {"Retrieve", "Fast", "Slow"};
  CQueueInfo* const queues[] = {&m_obRetrieveQueue, &m_obFCQueue, &m_obSCQueue};
  for (DWORD i = 0; i < 3; ++i) {
    if (m_PerfMonitor.CreateInstance(kQueueCategoryId, i, queueNames[i], &m_pQueuePerf[i]) != S_OK) {
      m_pQueuePerf[i] = nullptr;
    }
    queues[i]->SetPerfObject(m_pQueuePerf[i]);
  }
}

void CQuodeckExtension::StopCounters() {
  m_Counter.SetPerfObject(nullptr);
  m_pGeneralPerf.store(nullptr);
  // The queues let go of their blocks before the blocks are unmapped.
  for (CQueueInfo* queue : {&m_obRetrieveQueue, &m_obFCQueue, &m_obSCQueue}) queue->SetPerfObject(nullptr);
  for (CQDQueuePerfObject*& block : m_pQueuePerf) block = nullptr;
  if (m_PerfMonitor.IsInitialized()) m_PerfMonitor.UnInitialize();
}

HRESULT CQuodeckExtension::QueryService(const platform::com::Guid& service, const platform::com::Guid& iid,
                                        void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (service == IQDCounter::IID) return m_Counter.QueryInterface(iid, object);
  if (service == ISecurityCache::IID) return m_SecurityCache.QueryInterface(iid, object);
  // Seam: the folder cache (IFileCache::IID) answers here (retrieval stage); until then it is
  // not offered.
  if (service == IFileCache::IID) return E_NOINTERFACE;
  return CIsapiExtension::QueryService(service, iid, object);
}

BOOL CQuodeckExtension::GetCacheServerContext(RequestInfo* request, std::string& pageUrl,
                                              IHttpServerContext** context) {
  if (context == nullptr) return FALSE;
  *context = nullptr;
  if (request == nullptr || request->base.pServerContext == nullptr) {
    LogPrint("GetCacheServerContext CCacheServerContext failed out of mem %d", 0);
    return FALSE;
  }
  if (m_pSettings != nullptr) {
    std::string folder;
    if (m_pSettings->GetSettingFromID(ID_SERVER_CACHE_FOLDER, folder, SettingsSetId::General(), EngineId(0)) &&
        folder.size() > kMaxCacheFolder) {
      LogPrint("GetChacheServerContext TEMP path exceed MAX_PATH %s", folder.c_str());
    }
  }
  auto* quodeckContext = static_cast<QuodeckContext*>(request->base.pUserData);
  if (quodeckContext != nullptr && !quodeckContext->userHash.empty()) AppendUserHash(pageUrl, quodeckContext->userHash);
  request->base.pServerContext->AddRef();
  *context = request->base.pServerContext;
  return TRUE;
}

BOOL CQuodeckExtension::TransmitFromCache(RequestInfo*, BOOL* cachingAllowed) {
  if (cachingAllowed != nullptr) *cachingAllowed = TRUE;
  return FALSE;
}

BOOL CQuodeckExtension::PreProcessRequest(RequestInfo* request, int& queueType, void*&, bool&) {
  // The intake as far as this stage goes: the record is prepared, the raw headers and the query
  // are read, the command is looked up. The user, language and browser steps and the command
  // states come with the intake stage (Seam); until then no command has a state, and a request
  // is answered as one without a command state is: error 50.
  if (request == nullptr) return FALSE;
  request->szCacheID[0] = request->szMsgIDHash[0] = request->szFileNameHash[0] = request->szPassword[0] = '\0';
  LogPrint("[PreProcessRequest] Begins");
  if (request->base.pServerContext == nullptr) {
    LogPrint(" PreprocessRequest NULL request info or ServerContext.  fRet=FALSE");
    return FALSE;
  }
  CommonInfo info(request);
  request->pSettings = m_pSettings;
  std::string raw;
  info.GetServerVariable("ALL_RAW", raw);
  LogPrint("PreprocessRequest ALL_RAW %s", RedactSecretHeaders(raw).c_str());
  const EXTENSION_CONTROL_BLOCK* ecb = request->base.pECB;
  if (ecb != nullptr && ecb->lpszQueryString != nullptr) info.ParseQueryString(ecb->lpszQueryString);

  info.m_strLanguage = "en";
  LANGID langId = 4105;
  if (m_pSettings != nullptr) m_pSettings->m_Resource.FindLanguage(info.m_strLanguage, langId);
  info.m_wResourceLangID = langId;
  request->wLangID = langId;
  CopyText(request->szLanguage, sizeof request->szLanguage, info.m_strLanguage);

  ci_string command;
  info.GetParam("cmd", command);
  request->nCommand = GetCommand(command);
  if (request->nCommand == 0) {
    LogPrint("GetCommandURL unknown command %s", command.c_str());
    LogPrint(" PreProcessRequest failed to get command");
  } else {
    LogPrint("PreProcessRequest cmd=<%d> url=<%s> Type %d", static_cast<int>(request->nCommand), info.m_strURL.c_str(),
             queueType);
    LogPrint("PreProcessRequest no command state for command %d", static_cast<int>(request->nCommand));
  }
  ReturnResponse(request, kErrorNoCommand, info.m_strLanguage.c_str(), 0);
  LogPrint("[PreProcessRequest] Ends, fRet=%d", 0);
  return FALSE;
}

void CQuodeckExtension::FreeRequest(FrameworkRequest* request) {
  if (request == nullptr) return;
  if (CQDGeneralPerfObject* general = m_pGeneralPerf.load()) general->UpdateResponseTime(TickCount() - request->dwStartTicks);
  // Seam: a view request's context leaves the map of commands and is released here.
  CIsapiExtension::FreeRequest(request);
}

}  // namespace quodeck::extension
