#include "extension/pipeline/CQuodeckExtension.h"

#include <algorithm>
#include <cstring>
#include <utility>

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
#include "extension/pipeline/LoadSharedCache.h"
#include "extension/pipeline/ModuleName.h"
#include "extension/pipeline/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/config/PlatformConfig.h"

namespace quodeck::extension {

namespace {

constexpr std::size_t kMaxCacheFolder = 259;
// How often the folder and download caches drop expired entries, on the worker thread.
constexpr DWORD kCacheSweepMs = 10000;
constexpr std::int32_t kDefaultCacheMinutes = 30;
constexpr std::uint64_t kFileTimeMinute = 600000000ull;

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
    : m_FileCache(std::move(folderCacheClock)), m_PerfMonitor(std::move(counterAppName)) {}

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
    m_FileCache.SetPageCache(&PageCache());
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
    const HRESULT pool =
        StepFails(ProductStep::kRetrievePool)
            ? E_FAIL
            : m_ThreadPoolRetrieve.Initialize(static_cast<IIsapiExtension*>(this), GetNumRetrievePoolThreads());
    m_bRetrievePoolRunning = SUCCEEDED(pool);
    if (!m_bRetrievePoolRunning) {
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
  m_FileCache.Start();
  if (StepFails(ProductStep::kFolderCache) ||
      FAILED(WorkerThread().AddTimer(kCacheSweepMs, &m_FileCacheSweep, 0, &m_hFileCacheTimer))) {
    m_hFileCacheTimer = nullptr;
    LogPrint("GetExtensionVersion m_FileCache.Initialize failed");
    return false;
  }
  // From now on an entry that leaves the cache takes its folder with it, never one outside the
  // temporary folder where the conversions are made.
  m_FileCache.SetTempFolder(m_pSettings->m_strTempFolder);
  m_FileCache.SetDeleteFolders(true);
  std::int32_t maxKB = 0;
  if (m_pSettings->GetSettingFromID(ID_FOLDER_CACHE_MAX_KB, maxKB, SettingsSetId(0), EngineId(0))) {
    // Entries count their folders in KB: the limit stays in KB.
    if (maxKB > 0) m_FileCache.SetMaxSize(static_cast<std::uint64_t>(maxKB));
  } else {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", 0, ID_FOLDER_CACHE_MAX_KB, -1);
  }
  m_DownloadFileCache.Start();
  if (StepFails(ProductStep::kDownloadCache) ||
      FAILED(WorkerThread().AddTimer(kCacheSweepMs, &m_DownloadCacheSweep, 0, &m_hDownloadCacheTimer))) {
    m_hDownloadCacheTimer = nullptr;
    LogPrint("GetExtensionVersion m_DownloadFileCache.Initialize failed");
    return false;
  }
  if (StepFails(ProductStep::kMonitor) || FAILED(m_RequestMonitor.Initialize(WorkerThread()))) {
    LogPrint("GetExtensionVersion m_RequestMonitor.Initialize failed");
    return false;
  }
  // The folder cache comes back from "CacheTable.txt" (or the folder scan) and the temporary
  // folder is cleaned; a temporary folder that holds the install tree refuses the start.
  if (!ReloadFolderCache(&m_FileCache, m_pSettings)) return false;
  m_bFolderCacheLoaded = true;
  m_mapCommands.Open();
  return true;
}

void CQuodeckExtension::StopDownloadCache() {
  if (m_hDownloadCacheTimer != nullptr) WorkerThread().RemoveHandle(std::exchange(m_hDownloadCacheTimer, nullptr));
  // Its entries go, and their files with them.
  m_DownloadFileCache.Stop();
}

void CQuodeckExtension::StopFolderCache() {
  if (m_hFileCacheTimer != nullptr) WorkerThread().RemoveHandle(std::exchange(m_hFileCacheTimer, nullptr));
  m_FileCache.Stop();
}

void CQuodeckExtension::DrainPools() {
  m_bStopping.store(true);
  // Each pool runs the keys it holds before its threads end: the retrieve jobs first (they post
  // to the conversion pools), then the conversions. The caches, the settings and the map of
  // commands stand meanwhile.
  if (std::exchange(m_bRetrievePoolRunning, false)) m_ThreadPoolRetrieve.Shutdown();
  ShutdownConversionPools();
}

BOOL CQuodeckExtension::Shutdown() {
  DrainPools();
  // Entries dropped from now on keep their folders: they come back at the next start.
  m_FileCache.SetDeleteFolders(false);
  StopDownloadCache();
  // The temporary folder loses its loose files and "CacheTable.txt" is written, before the
  // folder cache stops; a cache that was never loaded is neither written nor cleaned.
  if (std::exchange(m_bFolderCacheLoaded, false)) SaveFolderCache(&m_FileCache, m_pSettings);
  StopFolderCache();
  m_RequestMonitor.Shutdown();
  m_SecurityCache.Clear();
  ReportExtensionEvent(EVENTLOG_INFORMATION_TYPE, kEventStopped);
  LogPrint("TerminateExtension called call Term General settings. No logging after this line");
  if (m_pSettings != nullptr) m_pSettings->Uninitialize();
  m_mapCommands.Close();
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
  if (service == IFileCache::IID) return m_FileCache.QueryInterface(iid, object);
  if (service == ISecurityCache::IID) return m_SecurityCache.QueryInterface(iid, object);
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

void CQuodeckExtension::CompleteQueuedRequest(FrameworkRequest* request) {
  LogPrint("Request Complete  %p", static_cast<void*>(request));
  if (request == nullptr) return;
  if (IRequestHandler* handler = request->pHandler) {
    try {
      handler->UninitializeHandler();
    } catch (...) {
      LogPrint("Request Complete handler failed to uninitialize %p", static_cast<void*>(request));
    }
  }
  RecordRequestHandled(request);
  IHttpServerContext* serverContext = request->pServerContext;
  if (serverContext != nullptr) serverContext->AddRef();
  EXTENSION_CONTROL_BLOCK* ecb = request->pECB;
  if (ecb != nullptr) ecb->dwHttpStatusCode = 200;
  LogPrint("Request Complete cal FreeRequest %p", static_cast<void*>(request));
  IIsapiExtension* owner = request->pExtension != nullptr ? request->pExtension : this;
  owner->FreeRequest(request);
  if (serverContext != nullptr) {
    serverContext->DoneWithSession(HSE_STATUS_SUCCESS);
    serverContext->Release();
  }
}

std::int32_t CQuodeckExtension::CacheMinutes(std::int32_t engineId, std::int32_t settingsSetId) {
  std::int32_t minutes = kDefaultCacheMinutes;
  if (m_pSettings == nullptr ||
      !m_pSettings->GetSettingFromID(ID_CACHE_MINUTES, minutes, SettingsSetId(settingsSetId), EngineId(engineId))) {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingsSetId, ID_CACHE_MINUTES, engineId);
    minutes = kDefaultCacheMinutes;
  }
  return minutes;
}

HRESULT CQuodeckExtension::AddDownloadedFileToCache(const std::string& logonUser, const std::string& url,
                                                    const std::string& filePath, std::int32_t engineId,
                                                    std::int32_t settingsSetId) {
  const std::int32_t minutes = CacheMinutes(engineId, settingsSetId);
  // A negative lifetime is no lifetime: the entry expires at once.
  const std::uint64_t expiry =
      m_DownloadFileCache.Now() + static_cast<std::uint64_t>(std::max(minutes, 0)) * kFileTimeMinute;
  SYSTEMTIME when{};
  FileTimeToSystemTime(UInt64ToFileTime(expiry), when);
  LogPrint("Download File Cache Set Expiry time dd/mm/yyyy:h:m:s:ms %d/%d/%d:%d:%d:%d", when.wDay, when.wMonth,
           when.wYear, when.wHour, when.wMinute, when.wSecond);
  const HRESULT hr = m_DownloadFileCache.Add(logonUser, url, filePath, expiry);
  if (SUCCEEDED(hr)) {
    LogPrint(" AddDownloadedFileToCache added folder to cache %s  -  %s  minutes %d", url.c_str(), filePath.c_str(),
             minutes);
  } else {
    LogPrintError(hr, " AddDownloadedFileToCache can not add folder to cache %s  -  %s ", url.c_str(), filePath.c_str());
  }
  return hr;
}

void CQuodeckExtension::RefeshTimeoutDownloadedFileToCache(const std::string& logonUser, const std::string& url,
                                                           std::int32_t engineId, std::int32_t settingsSetId) {
  const std::int32_t minutes = CacheMinutes(engineId, settingsSetId);
  const std::uint64_t expiry =
      m_DownloadFileCache.Now() + static_cast<std::uint64_t>(std::max(minutes, 0)) * kFileTimeMinute;
  const HRESULT hr = m_DownloadFileCache.Refresh(logonUser, url, expiry);
  if (FAILED(hr) && hr != HRESULT_FROM_WIN32(ERROR_NOT_FOUND)) {
    LogPrint("RefeshTimeoutDownloadedFileToCache failed to refresh %s, HR-%x", url.c_str(), static_cast<unsigned>(hr));
  }
}

bool CQuodeckExtension::RemoveDownloadedFileToCache(const std::string& logonUser, const std::string& url) {
  if (FAILED(m_DownloadFileCache.Remove(logonUser, url))) {
    LogPrint("RemoveDownloadedFileToCache failed for URL %s", url.c_str());
    return false;
  }
  return true;
}

bool CQuodeckExtension::TakeDownloadedFileFromCache(const std::string& logonUser, const std::string& url) {
  if (FAILED(m_DownloadFileCache.Take(logonUser, url))) {
    LogPrint("RemoveDownloadedFileToCache failed for URL %s", url.c_str());
    return false;
  }
  return true;
}

bool CQuodeckExtension::RemoveURLFromProcessingCommands(const std::string& cacheId, const QuodeckContext* context) {
  if (!m_mapCommands.Remove(cacheId, context)) {
    LogPrint("[RemoveURLFromProcessingCommands] didn't find SecureID %s in map ", cacheId.c_str());
    return false;
  }
  LogPrint("RemoveURLFromProcessingCommands deleted command %s from map %p", cacheId.c_str(),
           static_cast<const void*>(context));
  return true;
}

}  // namespace quodeck::extension
