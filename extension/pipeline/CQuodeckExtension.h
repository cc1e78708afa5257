// CQuodeckExtension: the extension object. One global instance lives for the life of the
// library (Exports.cpp); tests make their own.
//
// Lifecycle: loaded -> started (GetExtensionVersion TRUE, initialised flag set) -> stopped
// (TerminateExtension, flag clear). GetExtensionVersion while started repeats nothing;
// TerminateExtension while stopped does nothing and returns TRUE. A start that fails after the
// settings step undoes what it did (settings included), so a FALSE start and a critical-error
// start both end stopped; a critical-error start answers every request with the framework's
// critical-error page.
//
// Start, after the framework base: the retrieve pool (its failure: event 0xE0000086 and the
// critical error 24607), then the folder cache, the download cache and the request monitor
// (a failure: event 0xE0000087 and the critical error 24613), the reload of the folder cache
// and the map of commands. A failed start undoes only the steps that completed: a cache that was
// never loaded is neither written nor cleaned.
//
// Stop: new work is refused first; the retrieve pool and then the fast and slow pools drain
// (each waiting request is answered and completed once) while the caches, the settings and the
// map of commands still stand; then the caches, the monitor, the settings, the queues and the
// framework go.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "abi/HttpExtension.h"
#include "abi/RequestInfo.h"
#include "common/ci_string.h"
#include "extension/pipeline/CCommandMap.h"
#include "extension/pipeline/CFileCacheAttach.h"
#include "extension/pipeline/CFileCacheDownload.h"
#include "extension/pipeline/CIsapiExtension.h"
#include "extension/pipeline/CQDPerfMonitor.h"
#include "extension/pipeline/CQueueInfo.h"
#include "extension/pipeline/CQuodeckWorkers.h"
#include "extension/pipeline/CRequestMonitor.h"
#include "extension/pipeline/CSecurityCache.h"
#include "platform/framework/ThreadPool.h"

class CQDGeneralSettings;

namespace quodeck::extension {

class CommonInfo;
class CRetrieve;
struct RetrieveJob;

// The longest page URL plus user hash that a cached page's URL may carry (the URL buffer holds
// 2085 characters, "&hash=" included).
inline constexpr std::size_t kMaxCachedUrl = 2078;

// Appends "&hash=" and `userHash` to `url` when their lengths together stay below
// kMaxCachedUrl (so every user has his own cached copy of a page); otherwise logs and leaves
// `url` alone. True when appended.
bool AppendUserHash(std::string& url, const std::string& userHash);

class CQuodeckExtension : public CIsapiExtension {
 public:
  // `counterAppName` names the counters' shared block ("Quodeck_Performance"); tests that run in
  // parallel processes give their own. `folderCacheClock` is the folder cache's UTC clock (null:
  // the system's); tests give their own to see expiries and last accesses move.
  explicit CQuodeckExtension(std::string counterAppName = CQDPerfMonitor::kAppName,
                             CFileCacheAttach::UtcClock folderCacheClock = nullptr);
  ~CQuodeckExtension() override;

  BOOL GetExtensionVersion(HSE_VERSION_INFO* version) override;
  BOOL TerminateExtension() override;

  // The start-up settings step: the log sink, the command-name map, the settings object's
  // service-worker id and event ids, its Init as the process identity, then the pool sizes,
  // the monitor switches, the page numbering, the expiry and the queue sizes (a missing
  // setting keeps its default). True at once when already initialised; false when Init fails.
  bool LoadExtensionSettings(CQDGeneralSettings* settings);

  const char* GetExtensionDesc() override { return "Quodeck extension by Zorbane Incorporated"; }
  int GetNumPoolThreads() override { return m_nFastThreads; }
  int GetNumSlowPoolThreads() override { return m_nSlowThreads; }
  int GetNumRetrievePoolThreads() override { return m_nRetrieveThreads; }

  // The counter service, the security cache and the folder cache by service id; other ids go to
  // the framework's service map.
  HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) override;

  // The server context a handler's cacheable page is written through, and the page's cache URL
  // made per user (AppendUserHash with the request's context's user-hash folder). Nothing is ever
  // answered from the page cache (TransmitFromCache), so no copy is kept: the context is the
  // request's own, with one reference. Setting 16 (the cache folder) is checked as the caching
  // context would take it; a folder of 260 characters or more is logged and not used. False
  // (*context null) without a request or a server context.
  BOOL GetCacheServerContext(RequestInfo* request, std::string& pageUrl, IHttpServerContext** context);
  // Sets *cachingAllowed and returns FALSE: nothing is answered from the page cache.
  BOOL TransmitFromCache(RequestInfo* request, BOOL* cachingAllowed);

  BOOL PreProcessRequest(RequestInfo* request, int& queueType, void*& retrieveJob, bool& downloadCacheHit) override;
  void FreeRequest(FrameworkRequest* request) override;

  // --- Queueing, dispatch and completion (CQuodeckExtensionQueueing.cpp) ---
  // The web server's request entry: the settings reload check, then the framework's entry.
  // Refused (HSE_STATUS_ERROR) while the extension stops.
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) override;
  // After the intake accepted a request. `retrieveJob` (a RetrieveData, owned from here on) puts
  // it on the retrieve queue and pool (full: 61 " Retrieve queue is full. "); without one a view
  // (the context in the record's user data) goes on the fast (type 1; the slow one when setting
  // 30 is 1) or slow queue and pool (62 with the reason when full or refused), anything else
  // straight onto the fast pool. Non-zero while the request is pending; 0 when it has been
  // answered and completed here. A listed entry leaves its queue before a failed post is answered.
  DWORD ProcessRequest(void* retrieveJob, int queueType, RequestInfo* request, bool downloadCacheHit) override;
  // On a conversion thread: a cancel request, or a view whose status is Canceled, is completed
  // here (the view's own download deleted); anything else runs the handler library.
  BOOL DispatchStencilCall(FrameworkRequest* request) override;
  // A fast or slow pool thread's key: the conversion worker.
  void ExecuteQueued(FrameworkRequest* request) override { CQuodeckExtensionWorker::Execute(request, *this); }

  // Ends a request that a queue, a worker or the expiry monitor took over (it has been answered):
  // the handler named by the record lets go of it, the request statistics count it, the
  // record is freed through the request's IIsapiExtension (FreeRequest: the map of commands and
  // the context share go), and the web server is told the request is done (HTTP status 200).
  void CompleteQueuedRequest(FrameworkRequest* request);

  // The download cache, keyed by the user and the URL (CFileCacheDownload). The expiry is
  // setting 9 minutes (of the settings set and engine; 30 when it cannot be read) from now.
  // Add: a failed add leaves the file where it is. Refresh: a new expiry, the file stays.
  // Remove: false when there is no entry; the file goes with the entry.
  HRESULT AddDownloadedFileToCache(const std::string& logonUser, const std::string& url, const std::string& filePath,
                                   std::int32_t engineId, std::int32_t settingsSetId);
  void RefeshTimeoutDownloadedFileToCache(const std::string& logonUser, const std::string& url, std::int32_t engineId,
                                          std::int32_t settingsSetId);
  bool RemoveDownloadedFileToCache(const std::string& logonUser, const std::string& url);
  // The queued conversion takes the cached download: the entry goes, its file stays (the
  // conversion's now). False, logged, when there was no entry.
  bool TakeDownloadedFileFromCache(const std::string& logonUser, const std::string& url);

  // Erases `cacheId` from the map of commands when `context` (the caller's own) holds it: true
  // when erased, false (logged) when the id is absent or a newer request holds it.
  bool RemoveURLFromProcessingCommands(const std::string& cacheId, const QuodeckContext* context);

  CFileCacheAttach& FolderCache() { return m_FileCache; }
  CFileCacheDownload& DownloadCache() { return m_DownloadFileCache; }
  CCommandMap& Commands() { return m_mapCommands; }

  // The command number of a "cmd" value (ignoring case); 0 for none.
  std::int32_t GetCommand(const ci_string& name) const;

  // --- Intake and identity (CQuodeckExtensionIntake.cpp) ---
  // The request's command: "cmd" through the command-name map into nCommand, "fn" (for view and
  // cancel: else WR340U1, Base64-decoded and unescaped) into the context's URL, the queue type
  // from "1tig62". False for no query, no or an unknown command, or an undecodable URL.
  bool GetCommand(RequestInfo* request, CommonInfo& info);
  // The user's hash folder (from the logon user and the cookie) and, for someone else's item
  // (m65l64x, or a "mid" of "OUM."), the owner's. False (the intake answers 51) when a hash
  // cannot be made or m65l64x holds one of ( ) = * (an error event too).
  bool CalculateUserHash(CommonInfo& info);

  // --- Checks against the caches (CQuodeckExtensionCaches.cpp) ---
  // Whether the security cache lists the context's cache id for its user (logon user and user
  // hash); errors 74 and 59 stay in the context.
  bool CheckSecurityCache(CommonInfo& info);
  // Whether the folder cache holds the context's cache id with its folder on disk; on a hit the
  // record's fields go into the context (and the record's message-id hash and password into
  // the request record), the entry's last access becomes now and its expiry now plus setting 9
  // minutes. Errors 59 and 68 stay in the context.
  bool CheckSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash);
  // CheckSecurityCache, then CheckSharedCache; a listed id whose folder is gone is taken off the
  // user's list. The second form also gives what CheckSharedCache gives.
  bool CheckSecurityAndSharedCache(CommonInfo& info);
  bool CheckSecurityAndSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash);
  // Stores a document password with the cached conversion and in the context.
  bool PutPasswordInCache(CommonInfo& info, const std::string& password);
  // Answers a view request from a cached conversion: the redirect, or the password prompt.
  // `answered` tells the view whether it must stop; the result is 0 only when a page it built
  // could not be sent. Only a user the security cache lists, or one whose own access to the
  // source was just checked (CommonInfo::m_bSourceCheckedAsUser), is ever redirected or
  // prompted; anyone else's request is converted (result 1, not answered).
  int VerifyCache(bool& answered, CommonInfo& info);
  // On the retrieve thread, once the user's own download of a web document succeeded (his
  // access to it checked as him, the one road by which a web document becomes his): when the
  // folder cache holds a conversion of the request's cache id, VerifyCache answers the request
  // from it (lists his secure id and sends the redirect, or the password prompt), so that no
  // second folder is made for the same conversion. True when the request was answered (the
  // caller completes it and deletes the download); false, answering nothing, when there is no
  // such conversion or VerifyCache leaves the request to be converted.
  bool AnswerDownloadFromFolderCache(const RetrieveData& job);
  // The mailbox GUID of the user (or of the owner of someone else's item; "_A": the archive),
  // lower case and without braces, cached per user under its own lock. A negative HRESULT on
  // failure.
  HRESULT GetPrimarySMTPAddress(CommonInfo& info, std::string& mailbox, std::int32_t exchangeVersion);

  // --- Response page (CQuodeckExtensionPages.cpp) ---
  // Sends the response page (commands/ResponsePage.h) of `error` with "200 OK"; with the
  // response counter on (setting 59) the busy text carries the next page number. False only for
  // a null request.
  bool ReturnResponse2(RequestInfo* request, std::int32_t error, const std::string& language, std::int32_t settingsSetId,
                       std::int32_t engineId, const std::string& url, bool popup, const std::string& reason);

  // --- Ending queued requests (CQuodeckExtensionQueueing.cpp) ---
  // Under the entry lock, by the thread that holds the request's pool packet (the conversion
  // job, or the poster whose post failed) after the entry left its queue: lowers the pending
  // packets, and ends an expired request (answering 63 when this thread moves it to
  // ExpiredAnswered) or one the monitor answered. True when the request is still the caller's to
  // run (Running or Canceled); the entry's request is emptied either way.
  bool EndTakenPacket(RequestData& entry, RequestInfo* request);
  // Answers an expired view in a conversion queue with 63 (the queue's reason), keeps its
  // downloaded file in the download cache unless it was given or must not be kept, and takes
  // its cache id out of the map of commands; the caller has won Expired -> ExpiredAnswered.
  void AnswerConversionExpiry(RequestData& entry, RequestInfo* request);
  // Posts a request to the fast (1) or slow (2) pool: ERROR_SUCCESS or the post's error.
  DWORD PostConversion(std::int32_t queue, RequestInfo* request);
  // Setting 30 of the settings set and engine: a text request may overflow to the slow queue.
  bool OverflowAllowed(std::int32_t settingsSetId, std::int32_t engineId);
  CRequestMonitor& RequestMonitor() { return m_RequestMonitor; }
  platform::framework::CThreadPool<CQuodeckRetrieveWorker>& RetrievePool() { return m_ThreadPoolRetrieve; }
  CQDGeneralSettings* Settings() const { return m_pSettings; }

  // The retrieve engine of a job (CreateEngRetrieve); tests give their own.
  using EngineFactory = std::function<std::unique_ptr<CRetrieve>(CQDGeneralSettings*, const RetrieveJob&)>;
  void SetEngineFactoryForTesting(EngineFactory factory) { m_CreateEngine = std::move(factory); }
  std::unique_ptr<CRetrieve> CreateEngine(const RetrieveJob& job);
  // What runs a dispatched request instead of the handler library (tests); it must end the
  // request as the framework does (RequestComplete).
  using DispatchHook = std::function<BOOL(FrameworkRequest*)>;
  void SetDispatchForTesting(DispatchHook hook) { m_DispatchHook = std::move(hook); }

  // The product's start steps after the framework base (tests make one fail).
  enum class ProductStep { kNone, kRetrievePool, kFolderCache, kDownloadCache, kMonitor };
  void FailProductStepForTesting(ProductStep step) { m_FailStep = step; }

  bool IsInitialized() const { return m_bInitialized.load(); }
  bool IsStopping() const { return m_bStopping.load(); }
  bool ResponseCounter() const { return m_bResponseCounter; }
  // Read by the start-up settings step; used by the queues and the monitor.
  struct QueueSettings {
    bool monitorRetrieveQueue = true;
    bool monitorConversionQueues = true;
    std::int32_t expirySeconds = 20;
    std::int32_t retrieveQueueMax = 40;
    std::int32_t fastQueueMax = 30;
    std::int32_t slowQueueMax = 10;
  };
  const QueueSettings& Queues() const { return m_Queues; }
  CQDPerfMonitor& PerfMonitor() { return m_PerfMonitor; }
  // The three request queues (maxima: settings 53, 55, 54) and the security cache.
  CQueueInfo& RetrieveQueue() { return m_obRetrieveQueue; }
  CQueueInfo& FastQueue() { return m_obFCQueue; }
  CQueueInfo& SlowQueue() { return m_obSCQueue; }
  CSecurityCache& SecurityCache() { return m_SecurityCache; }
  CQDCounter& Counter() { return m_Counter; }

 private:
  // The shut-down sequence (the initialised flag already cleared); the base's result.
  BOOL Shutdown();
  // Refuses new work and drains the retrieve, fast and slow pools, in that order.
  void DrainPools();
  bool StepFails(ProductStep step) const { return m_FailStep == step; }
  // ProcessRequest's two roads.
  DWORD QueueRetrieve(RetrieveData* job, RequestInfo* request);
  DWORD QueueConversion(int queueType, RequestInfo* request, bool downloadCacheHit);
  void StartCounters();
  void StopCounters();
  void ReadNumber(std::int32_t settingId, std::int32_t& target);
  // Start-up steps of the two caches and the map of commands; false when a cache cannot start.
  bool StartCaches();
  void StopDownloadCache();
  void StopFolderCache();
  // Setting 9 of the settings set and engine: the minutes a cache entry lives (30 unread).
  std::int32_t CacheMinutes(std::int32_t engineId, std::int32_t settingsSetId);

  // The folder cache (offered to the handler library as IFileCache) and the download cache:
  // swept by timers on the base's worker thread while the extension runs.
  CFileCacheAttach m_FileCache;
  CFileCacheDownload m_DownloadFileCache;
  SweepClient<CFileCacheAttach> m_FileCacheSweep{m_FileCache};
  SweepClient<CFileCacheDownload> m_DownloadCacheSweep{m_DownloadFileCache};
  HANDLE m_hFileCacheTimer = nullptr;
  // Set once the start-up reloaded the folder cache: only then does the shut-down write it.
  bool m_bFolderCacheLoaded = false;
  HANDLE m_hDownloadCacheTimer = nullptr;
  // The map of commands; its lock is a leaf.
  CCommandMap m_mapCommands;

  std::atomic<bool> m_bInitialized{false};
  bool m_bResponseCounter = false;
  std::int32_t m_nFastThreads = 3;
  std::int32_t m_nSlowThreads = 3;
  std::int32_t m_nRetrieveThreads = 0;
  QueueSettings m_Queues;
  std::map<ci_string, std::int32_t> m_mapCommandNames;
  CQDGeneralSettings* m_pSettings = nullptr;

  CQDPerfMonitor m_PerfMonitor;
  CQDCounter m_Counter;
  std::atomic<CQDGeneralPerfObject*> m_pGeneralPerf{nullptr};
  // The queues' counter blocks (retrieve, fast, slow), handed to the queues while published.
  CQDQueuePerfObject* m_pQueuePerf[3] = {nullptr, nullptr, nullptr};

  // The response pages' numbers (ReturnResponse2).
  std::atomic<std::int64_t> m_nPageCounter{0};
  // Mailbox ids by user key (lower-case "domain\user", "_A" appended for the archive). Its own
  // lock, a leaf: no directory read and no other lock is taken while it is held.
  std::mutex m_csMailboxIds;
  std::map<std::string, std::string> m_mapMailboxIds;

  CQueueInfo m_obRetrieveQueue{40};
  CQueueInfo m_obFCQueue{30};
  CQueueInfo m_obSCQueue{10};
  CSecurityCache m_SecurityCache;

  std::atomic<bool> m_bStopping{false};
  ProductStep m_FailStep = ProductStep::kNone;
  EngineFactory m_CreateEngine;
  DispatchHook m_DispatchHook;
  // The expiry monitor on the worker thread, and the retrieve pool (its worker parameter is this
  // object's IIsapiExtension). Last, so their threads are gone before anything they use.
  CRequestMonitor m_RequestMonitor{*this};
  bool m_bRetrievePoolRunning = false;
  platform::framework::CThreadPool<CQuodeckRetrieveWorker> m_ThreadPoolRetrieve;
};

}  // namespace quodeck::extension
