#include "extension/pipeline/CQuodeckExtension.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "abi/IAnswerFirst.h"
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
#include "extension/commands/CRetrieve.h"
#include "extension/commands/RetrieveFactory.h"
#include "extension/commands/CommonInfo.h"
#include "extension/commands/ExtensionEvents.h"
#include "extension/commands/RequestEnds.h"
#include "extension/commands/ResponsePages.h"
#include "extension/pipeline/EngineWorkFolders.h"
#include "extension/pipeline/ModuleName.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/directory/ConnectionPool.h"
#include "platform/process/ProcessState.h"
#include "platform/config/PlatformConfig.h"

namespace quodeck::extension {

namespace {

constexpr std::size_t kMaxCacheFolder = 259;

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

CQuodeckExtension::CQuodeckExtension(std::string counterAppName, CFileCacheAttach::UtcClock folderCacheClock)
    : m_PerfMonitor(std::move(counterAppName)), m_Caches(std::move(folderCacheClock), *this) {}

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
  QueueSettings queues = m_Requests.Queues();
  std::int32_t flag = queues.monitorRetrieveQueue ? 1 : 0;
  ReadNumber(ID_MONITOR_RETRIEVE_QUEUE, flag);
  queues.monitorRetrieveQueue = flag != 0;
  flag = queues.monitorConversionQueues ? 1 : 0;
  ReadNumber(ID_MONITOR_CONVERSION_QUEUES, flag);
  queues.monitorConversionQueues = flag != 0;
  flag = 0;
  ReadNumber(ID_NUMBER_RESPONSE_PAGES, flag);
  const bool responseCounter = flag != 0;
  ReadNumber(ID_REQUEST_EXPIRY, queues.expirySeconds);
  LogPrint("Set timeout %d", queues.expirySeconds);
  ReadNumber(ID_RETRIEVE_QUEUE_MAX, queues.retrieveQueueMax);
  ReadNumber(ID_FAST_QUEUE_MAX, queues.fastQueueMax);
  ReadNumber(ID_SLOW_QUEUE_MAX, queues.slowQueueMax);
  ReadNumber(ID_USER_CONVERSION_SHARE, queues.userSharePercent);
  m_Caches.SetSettings(settings);
  m_Requests.Configure(settings, queues, responseCounter);
  m_Requests.ConfigureShares(m_nFastThreads, m_nSlowThreads);
  return true;
}

BOOL CQuodeckExtension::GetExtensionVersion(HSE_VERSION_INFO* version) {
  try {
    if (m_bInitialized.load()) return TRUE;
    m_Caches.FolderCache().SetPageCache(&PageCache());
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
    m_bStopping.store(false);
    if (!m_Requests.StartRetrievePool(GetNumRetrievePoolThreads(), StepFails(ProductStep::kRetrievePool))) {
      LogPrint("GetExtensionVersion m_ThreadPoolRetrieve failed to Initialize ");
      ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventRetrievePoolFailed);
      m_bInitialized.store(false);
      Shutdown();
      SetCriticalIsapiError(platform::framework::kCriticalThreadPool);
      return TRUE;
    }
    if (GetCriticalIsapiError() != 0) {
      LogPrint("GetExtensionVersion GetCriticalIsapiError return %d", 1);
      // Nothing of the product may run on a base that did not start: stop what the settings
      // step made, so the extension ends stopped and TerminateExtension has nothing to do.
      m_bInitialized.store(false);
      Shutdown();
      return TRUE;
    }
    StartCounters();
    if (!StartCaches()) {
      ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventCachesFailed);
      m_bInitialized.store(false);
      Shutdown();
      SetCriticalIsapiError(platform::framework::kCriticalFileCache);
      return TRUE;
    }
    // No conversion has run yet: what the engines' work folders hold was left by a process
    // that ended mid-conversion (a user's document copy among it).
    RemoveEngineWorkFolders(platform::config::InstallRoot());
    // The engines start ahead what their first conversion would wait for (the office helper),
    // in the background: the start does not wait for it.
    m_EngineWarmUp.Start(EngineClassIds(*settings->m_Handle.Snapshot()));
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

bool CQuodeckExtension::StartCaches() {
  if (!m_Caches.StartFolderCache(WorkerThread(), StepFails(ProductStep::kFolderCache))) return false;
  if (!m_Caches.StartDownloadCache(WorkerThread(), StepFails(ProductStep::kDownloadCache))) return false;
  if (StepFails(ProductStep::kMonitor) || FAILED(m_RequestMonitor.Initialize(WorkerThread()))) {
    LogPrint("GetExtensionVersion m_RequestMonitor.Initialize failed");
    return false;
  }
  if (FAILED(WorkerThread().AddTimer(DirectoryConnections::kSweepMs, &m_DirectorySweep, 0, &m_hDirectoryTimer))) {
    LogPrint("GetExtensionVersion the directory connections' sweep could not be started");
    m_hDirectoryTimer = nullptr;
  }
  // The folder cache comes back from "CacheTable.txt" (or the folder scan) and the temporary
  // folder is cleaned; a temporary folder that holds the install tree refuses the start.
  if (!m_Caches.ReloadFolderCache()) return false;
  m_Requests.OpenCommands();
  return true;
}

void CQuodeckExtension::DrainPools() {
  m_bStopping.store(true);
  // The conversions in progress get a few seconds to finish; what still runs then is ended, so
  // that a stop never waits for the longest conversion's time limit.
  StopGrace grace(kStopGrace, [this] { EndRunningConversions(); }, m_StopGraceWait);
  // Each pool runs the keys it holds before its threads end: the retrieve jobs first (they post
  // to the conversion pools), then the conversions. The caches, the settings and the map of
  // commands stand meanwhile.
  m_Requests.DrainRetrievePool();
  ShutdownConversionPools();
  grace.Finish();
  // Helpers start normally again (a test's next start in this process).
  if (grace.Ended()) platform::process::FinishEndingConversions();
}

void CQuodeckExtension::EndRunningConversions() {
  const std::size_t ended = platform::process::EndConversions();
  LogPrint("TerminateExtension the host is stopping: the conversions still running after %d s are ended (%d helpers)",
           static_cast<int>(kStopGrace.count()), static_cast<int>(ended));
  if (m_AfterEndForTesting) m_AfterEndForTesting();
}

BOOL CQuodeckExtension::Shutdown() {
  m_EngineWarmUp.Join();
  DrainPools();
  // Entries dropped from now on keep their folders: they come back at the next start.
  m_Caches.KeepFoldersFromNowOn();
  m_Caches.StopDownloadCache(WorkerThread());
  // The temporary folder loses its loose files and "CacheTable.txt" is written, before the
  // folder cache stops; a cache that was never loaded is neither written nor cleaned.
  m_Caches.SaveFolderCache();
  m_Caches.StopFolderCache(WorkerThread());
  m_RequestMonitor.Shutdown();
  if (m_hDirectoryTimer != nullptr) {
    WorkerThread().RemoveHandle(m_hDirectoryTimer);
    m_hDirectoryTimer = nullptr;
  }
  m_Caches.ClearSecurity();
  ReportExtensionEvent(EVENTLOG_INFORMATION_TYPE, kEventStopped);
  LogPrint("TerminateExtension called call Term General settings. No logging after this line");
  if (m_pSettings != nullptr) m_pSettings->Uninitialize();
  m_Requests.Close();
  StopCounters();
  const BOOL result = CIsapiExtension::TerminateExtension();
  m_pSettings = nullptr;
  m_Caches.SetSettings(nullptr);
  m_Requests.SetSettings(nullptr);
  ReleaseGeneralSettings();
  return result;
}

void CQuodeckExtension::DirectoryConnections::Sweep() {
  const std::size_t closed = platform::directory::CloseLostConnections();
  if (closed > 0) LogPrint("The directory let go of %d kept connections: closed", static_cast<int>(closed));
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
  CQueueInfo* const queues[] = {&RetrieveQueue(), &FastQueue(), &SlowQueue()};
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
  for (CQueueInfo* queue : {&RetrieveQueue(), &FastQueue(), &SlowQueue()}) queue->SetPerfObject(nullptr);
  for (CQDQueuePerfObject*& block : m_pQueuePerf) block = nullptr;
  if (m_PerfMonitor.IsInitialized()) m_PerfMonitor.UnInitialize();
}

HRESULT CQuodeckExtension::QueryService(const platform::com::Guid& service, const platform::com::Guid& iid,
                                        void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (service == IQDCounter::IID) return m_Counter.QueryInterface(iid, object);
  if (service == IFileCache::IID) return m_Caches.FolderCache().QueryInterface(iid, object);
  if (service == ISecurityCache::IID) return m_Caches.SecurityCache().QueryInterface(iid, object);
  if (service == IAnswerFirst::IID) {
    // DispatchStencilCall's framework flushes a handler's answer before it releases the handler.
    static AnswerFirstPromise promise;
    return promise.QueryInterface(iid, object);
  }
  if (service == IViewFailing::IID) return m_ViewFailing.QueryInterface(iid, object);
  if (service == IConversionAdmission::IID) return m_Admission.QueryInterface(iid, object);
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

void CQuodeckExtension::FreeRequest(FrameworkRequest* request) {
  if (request == nullptr) return;
  const DWORD elapsed = TickCount() - request->dwStartTicks;
  LogPrint("[FreeRequest] Begins %p Elapsed seconds: %d MS: %d", static_cast<void*>(request),
           static_cast<int>(elapsed / 1000), static_cast<int>(elapsed % 1000));
  if (request->pServerContext != nullptr) {
    auto* context = static_cast<QuodeckContext*>(request->pUserData);
    if (context != nullptr) {
      if (CQDGeneralPerfObject* general = m_pGeneralPerf.load()) general->UpdateResponseTime(elapsed);
      // A view request: its own entry leaves the map of commands (never a newer request's
      // under the same id), then the request's share of the context goes.
      if (request->cbSize >= sizeof(RequestInfo)) {
        const RequestInfo* info = AsRequestInfo(request);
        RemoveURLFromProcessingCommands(std::string(info->szCacheID, strnlen(info->szCacheID, sizeof info->szCacheID)),
                                        context);
      }
      request->pUserData = nullptr;
      context->Release();
    } else {
      LogPrint("[FreeRequest] Not view request or user data null.  pData=<%X>", 0);
    }
  } else {
    LogPrint("FreeRequest NULL pointers");
  }
  CIsapiExtension::FreeRequest(request);
}

DWORD CQuodeckExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const char* query = ecb != nullptr ? ecb->lpszQueryString : nullptr;
  LogPrint("[HttpExtensionProc] Start. QueryString %s", MaskedParameters(query != nullptr ? query : "NULL"));
  // A recorded critical error is answered by the framework's page before anything else.
  if (GetCriticalIsapiError() == 0) {
    if (m_bStopping.load()) {
      LogPrint("[HttpExtensionProc] End. The extension stops: request refused");
      return HSE_STATUS_ERROR;
    }
    if (m_pSettings != nullptr && m_bInitialized.load()) {
      bool changed = false;
      m_pSettings->ReloadSettings(changed);
    }
  }
  const DWORD status = CIsapiExtension::HttpExtensionProc(ecb);
  LogPrint("[HttpExtensionProc] End. Status %d", static_cast<int>(status));
  return status;
}

std::unique_ptr<CRetrieve> CQuodeckExtension::CreateEngine(const RetrieveJob& job) {
  if (m_CreateEngine) return m_CreateEngine(m_pSettings, job);
  return CreateEngRetrieve(m_pSettings, job);
}

void CQuodeckExtension::RequestComplete(FrameworkRequest* request, DWORD status, DWORD subStatus) {
  RequestInfo* info = AsRequestInfo(request);
  if (info == nullptr) {
    CIsapiExtension::RequestComplete(request, status, subStatus);
    return;
  }
  m_Requests.Finish(info, status, subStatus);
}

BOOL CQuodeckExtension::DispatchQueued(FrameworkRequest* request, RequestData* entry) {
  RequestInfo* info = AsRequestInfo(request);
  if (info != nullptr && EndOf(info->nCommand) == CommandEnd::kQueuedComplete) {
    // The cancel command answered the browser already: completed only.
    m_Requests.Finish(info, RequestAnswer::None());
    LogPrint("DispatchStencilCall detects a cancel command");
    return FALSE;
  }
  auto* context = request != nullptr ? static_cast<QuodeckContext*>(request->pUserData) : nullptr;
  const bool view = info != nullptr && EndOf(info->nCommand) == CommandEnd::kQueuedView;
  if (view && entry == nullptr) {
    // No entry takes this view's end: the log records it.
    LogPrint("DispatchStencilCall %p: %s", static_cast<void*>(request), ViewEndName(ViewEnd::kDispatchedUnlisted));
  }
  if (view && context != nullptr && context->Status() == ContextStatus::Canceled) {
    // Only a file this request downloaded goes; one it was given (a cache's) stays.
    if (!context->localFileGiven && !context->localFilePath.empty()) {
      CThreadTokenGuard processIdentity;
      if (!DeleteFileIfExists(context->localFilePath)) {
        LogPrintError(GetLastError(), " DispatchStencilCall Can not delete file from HDD %s from request URL %s",
                      context->localFilePath.c_str(), MaskedUrl(context->requestUrl));
      }
    }
    if (entry != nullptr) {
      m_Requests.Finish(*entry, ViewEnd::kDispatched, RequestAnswer::None());
    } else {
      m_Requests.Finish(info, RequestAnswer::None());
    }
    LogPrint("DispatchStencilCall detects a conversion request canceled");
    return FALSE;
  }
  // The request is the dispatch's from here: the framework ends it (RequestComplete).
  if (entry != nullptr && !entry->Take(ViewEnd::kDispatched)) {
    entry->Leave("DispatchStencilCall", ViewLoss::kEndRefused, ViewEnd::kDispatched);
    return FALSE;
  }
  LogPrint("DispatchStencilCall calls default baseISAPI function");
  if (m_DispatchHook) return m_DispatchHook(request);
  return CIsapiExtension::DispatchStencilCall(request);
}

}  // namespace quodeck::extension
