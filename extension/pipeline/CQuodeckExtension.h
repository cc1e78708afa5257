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
//
// Shape: the extension keeps the life cycle, the intake (user, language, command, hash
// folders) and the counters; the caches are a CExtensionCaches, the request tables, queues and
// retrieve pool a CExtensionRequests, and the expiry monitor a CRequestMonitor over it. The names
// the rest of the tree knows stay here as forwards. The commands reach the pipeline only through
// PipelineServices, the request side and the pool workers reach this object only through
// ExtensionHost; this class implements both.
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
#include "extension/commands/PipelineServices.h"
#include "extension/commands/RequestData.h"
#include "extension/pipeline/CCommandMap.h"
#include "extension/pipeline/CExtensionCaches.h"
#include "extension/pipeline/EngineWarmUp.h"
#include "extension/pipeline/CExtensionRequests.h"
#include "extension/pipeline/CFileCacheAttach.h"
#include "extension/pipeline/CFileCacheDownload.h"
#include "extension/pipeline/CIsapiExtension.h"
#include "extension/pipeline/CQDPerfMonitor.h"
#include "extension/pipeline/CQueueInfo.h"
#include "extension/pipeline/CQuodeckWorkers.h"
#include "extension/pipeline/CRequestMonitor.h"
#include "extension/pipeline/StopGrace.h"
#include "extension/pipeline/CSecurityCache.h"
#include "extension/pipeline/ExtensionHost.h"
#include "platform/framework/ThreadPool.h"
#include "platform/text/ci_string.h"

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

class CQuodeckExtension : public CIsapiExtension, public PipelineServices, public ExtensionHost {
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

  BOOL PreProcessRequest(RequestInfo* request, int& queueType, RequestDataPtr& retrieveJob,
                         bool& downloadCacheHit) override;
  void FreeRequest(FrameworkRequest* request) override;

  // --- Queueing, dispatch and completion ---
  // The web server's request entry: the settings reload check, then the framework's entry.
  // Refused (HSE_STATUS_ERROR) while the extension stops.
  DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) override;
  // CExtensionRequests::ProcessRequest.
  DWORD ProcessRequest(RequestDataPtr retrieveJob, int queueType, RequestInfo* request,
                       bool downloadCacheHit) override {
    return m_Requests.ProcessRequest(std::move(retrieveJob), queueType, request, downloadCacheHit);
  }
  // On a conversion thread: a cancel request, or a view whose status is Canceled, is completed
  // here (the view's own download deleted); anything else runs the handler library.
  BOOL DispatchStencilCall(FrameworkRequest* request) override { return DispatchQueued(request, nullptr); }
  // The same with the view's entry (ExtensionHost): a canceled view ends through it, and a view
  // handed to the handler library is ended as dispatched before; a view whose entry refuses that
  // end (it had ended, or stands elsewhere than Converting) is left alone, by its named case. A
  // view without its entry is dispatched as ViewEnd::kDispatchedUnlisted, which only the log
  // records.
  BOOL DispatchQueued(FrameworkRequest* request, RequestData* entry) override;
  // --- ExtensionHost: what the request side and the workers ask of the extension ---
  DWORD PostToPool(std::int32_t queue, FrameworkRequest* request) override {
    return queue == 2 ? SlowPool().QueueRequest(request) : FastPool().QueueRequest(request);
  }
  HRESULT PoolSize(std::int32_t queue, int* size) override {
    return queue == 2 ? SlowPool().GetSize(size) : FastPool().GetSize(size);
  }
  HRESULT SetPoolSize(std::int32_t queue, int size) override {
    return queue == 2 ? SlowPool().SetSize(size) : FastPool().SetSize(size);
  }
  void EndFrameworkRequest(FrameworkRequest* request, DWORD status, DWORD subStatus, bool endSession) override {
    EndRequest(request, status, subStatus, endSession);
  }
  void RunRetrieve(RequestData* entry) override { CQuodeckRetrieveWorker::RunWithinShare(*this, entry); }
  // A fast or slow pool thread's key: the conversion worker.
  void ExecuteQueued(FrameworkRequest* request) override { CQuodeckExtensionWorker::Execute(request, *this); }
  // Every request of the extension ends through CExtensionRequests::Finish, the framework
  // road's too (the handler library's run of a conversion, the intake's own answer).
  void RequestComplete(FrameworkRequest* request, DWORD status, DWORD subStatus) override;

  // The download cache (CExtensionCaches).
  HRESULT AddDownloadedFileToCache(const std::string& logonUser, const std::string& url, const std::string& filePath,
                                   std::int32_t engineId, std::int32_t settingsSetId) override {
    return m_Caches.AddDownloadedFileToCache(logonUser, url, filePath, engineId, settingsSetId);
  }
  void RefeshTimeoutDownloadedFileToCache(const std::string& logonUser, const std::string& url, std::int32_t engineId,
                                          std::int32_t settingsSetId) {
    m_Caches.RefeshTimeoutDownloadedFileToCache(logonUser, url, engineId, settingsSetId);
  }
  bool RemoveDownloadedFileToCache(const std::string& logonUser, const std::string& url) {
    return m_Caches.RemoveDownloadedFileToCache(logonUser, url);
  }
  bool TakeDownloadedFileFromCache(const std::string& logonUser, const std::string& url) {
    return m_Caches.TakeDownloadedFileFromCache(logonUser, url);
  }

  bool RemoveURLFromProcessingCommands(const std::string& cacheId, const QuodeckContext* context) {
    return m_Requests.RemoveURLFromProcessingCommands(cacheId, context);
  }

  CExtensionCaches& Caches() override { return m_Caches; }
  CExtensionRequests& Requests() override { return m_Requests; }
  PipelineServices& Services() override { return *this; }
  CFileCacheAttach& FolderCache() { return m_Caches.FolderCache(); }
  CFileCacheDownload& DownloadCache() { return m_Caches.DownloadCache(); }
  CCommandMap& Commands() { return m_Requests.Commands(); }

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

  // --- Checks against the caches (CExtensionCaches) ---
  bool CheckSecurityCache(CommonInfo& info) { return m_Caches.CheckSecurityCache(info); }
  bool CheckSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash) {
    return m_Caches.CheckSharedCache(info, isProtected, passwordHash);
  }
  bool CheckSecurityAndSharedCache(CommonInfo& info) override { return m_Caches.CheckSecurityAndSharedCache(info); }
  bool CheckSecurityAndSharedCache(CommonInfo& info, bool& isProtected, std::string& passwordHash) {
    return m_Caches.CheckSecurityAndSharedCache(info, isProtected, passwordHash);
  }
  bool PutPasswordInCache(CommonInfo& info, const std::string& password) {
    return m_Caches.PutPasswordInCache(info, password);
  }
  int VerifyCache(bool& answered, CommonInfo& info) override { return m_Caches.VerifyCache(answered, info); }
  bool AnswerDownloadFromFolderCache(const RequestData& entry, RequestInfo* request) {
    return m_Caches.AnswerDownloadFromFolderCache(entry, request);
  }
  HRESULT GetPrimarySMTPAddress(CommonInfo& info, std::string& mailbox, std::int32_t exchangeVersion) override {
    return m_Caches.GetPrimarySMTPAddress(info, mailbox, exchangeVersion);
  }

  // --- PipelineServices: what the commands ask of the pipeline ---
  bool IsSecureIdListed(const std::string& userHash, const std::string& user, const std::string& cacheId) override {
    return m_Caches.IsSecureIdListed(userHash, user, cacheId);
  }
  bool CachedDocumentPassword(const std::string& cacheId, std::string& password) override {
    return m_Caches.CachedDocumentPassword(cacheId, password);
  }
  std::string DownloadedFilePath(const std::string& logonUser, const std::string& url) override {
    return m_Caches.DownloadCache().FilePath(logonUser, url);
  }
  IFileCache* DownloadFileCache() override { return &m_Caches.DownloadCache(); }
  IFileCache* PageFileCache() override { return &PageCache(); }
  bool RetrieveQueueHasRoom(const std::string& user) override {
    if (m_Requests.RetrieveQueue().HasPlaceFor(user)) return true;
    m_Requests.Owner().ViewRefused(user);
    return false;
  }
  CommandReservation ReserveCommand(const std::string& cacheId) override { return Commands().Reserve(cacheId); }
  bool FillCommand(const std::string& cacheId, QuodeckContext* context) override {
    return Commands().Fill(cacheId, context);
  }
  void DropCommandReservation(const std::string& cacheId) override { Commands().DropReservation(cacheId); }
  CancelOutcome CancelCommand(const std::string& cacheId, const std::string& logonUser,
                              ContextStatus& status) override {
    return Commands().Cancel(cacheId, logonUser, status);
  }

  // --- Response page (CExtensionRequests) ---
  bool ReturnResponse2(RequestInfo* request, std::int32_t error, const std::string& language, std::int32_t settingsSetId,
                       std::int32_t engineId, const std::string& url, bool popup, const std::string& reason) override {
    return m_Requests.ReturnResponse2(request, error, language, settingsSetId, engineId, url, popup, reason);
  }

  // --- The request side (CExtensionRequests) ---
  CRequestMonitor& RequestMonitor() { return m_RequestMonitor; }
  platform::framework::CThreadPool<RetrievePoolWorker>& RetrievePool() { return m_Requests.RetrievePool(); }
  CQDGeneralSettings* Settings() const override { return m_pSettings; }

  // The retrieve engine of a job (CreateEngRetrieve); tests give their own. The engine borrows
  // what the job names for its one call (RetrieveJob, CRetrieve.h).
  using EngineFactory = std::function<std::unique_ptr<CRetrieve>(CQDGeneralSettings*, const RetrieveJob&)>;
  void SetEngineFactoryForTesting(EngineFactory factory) { m_CreateEngine = std::move(factory); }
  std::unique_ptr<CRetrieve> CreateEngine(const RetrieveJob& job) override;
  // What runs a dispatched request instead of the handler library (tests); it must end the
  // request as the framework does (RequestComplete).
  using DispatchHook = std::function<BOOL(FrameworkRequest*)>;
  void SetDispatchForTesting(DispatchHook hook) { m_DispatchHook = std::move(hook); }

  // The stop's grace (StopGrace.h): `wait` decides when it runs out (empty: kStopGrace on the
  // steady clock), and `afterEnd` (may be empty) runs after the stop ended the conversions still
  // running (tests release what their own dispatch holds, as a killed helper ends a conversion).
  void SetStopGraceForTesting(StopGrace::Wait wait, std::function<void()> afterEnd) {
    m_StopGraceWait = std::move(wait);
    m_AfterEndForTesting = std::move(afterEnd);
  }

  // The product's start steps after the framework base (tests make one fail).
  enum class ProductStep { kNone, kRetrievePool, kFolderCache, kDownloadCache, kMonitor };
  void FailProductStepForTesting(ProductStep step) { m_FailStep = step; }

  bool IsInitialized() const { return m_bInitialized.load(); }
  bool IsStopping() const { return m_bStopping.load(); }
  bool ResponseCounter() const { return m_Requests.ResponseCounter(); }
  using QueueSettings = CExtensionRequests::QueueSettings;
  const QueueSettings& Queues() const { return m_Requests.Queues(); }
  CQDPerfMonitor& PerfMonitor() { return m_PerfMonitor; }
  CQueueInfo& RetrieveQueue() { return m_Requests.RetrieveQueue(); }
  CQueueInfo& FastQueue() { return m_Requests.FastQueue(); }
  CQueueInfo& SlowQueue() { return m_Requests.SlowQueue(); }
  CSecurityCache& SecurityCache() { return m_Caches.SecurityCache(); }
  CQDCounter& Counter() { return m_Counter; }

 private:
  // The shut-down sequence (the initialised flag already cleared); the base's result.
  BOOL Shutdown();
  // Refuses new work and drains the retrieve, fast and slow pools, in that order; conversions
  // still running when the stop's grace runs out are ended (EndRunningConversions).
  void DrainPools();
  // Ends the conversions still running at a stop: their helpers are killed, and every helper
  // started until the pools are drained goes at once; each such view is answered as busy.
  void EndRunningConversions();
  bool StepFails(ProductStep step) const { return m_FailStep == step; }
  void StartCounters();
  void StopCounters();
  void ReadNumber(std::int32_t settingId, std::int32_t& target);
  // Start-up steps of the two caches, the monitor and the map of commands; false when one
  // cannot start.
  bool StartCaches();

  std::atomic<bool> m_bInitialized{false};
  std::int32_t m_nFastThreads = 3;
  std::int32_t m_nSlowThreads = 3;
  std::int32_t m_nRetrieveThreads = 0;
  std::map<ci_string, std::int32_t> m_mapCommandNames;
  CQDGeneralSettings* m_pSettings = nullptr;

  CQDPerfMonitor m_PerfMonitor;
  CQDCounter m_Counter;
  std::atomic<CQDGeneralPerfObject*> m_pGeneralPerf{nullptr};
  // The queues' counter blocks (retrieve, fast, slow), handed to the queues while published.
  CQDQueuePerfObject* m_pQueuePerf[3] = {nullptr, nullptr, nullptr};

  std::atomic<bool> m_bStopping{false};
  ProductStep m_FailStep = ProductStep::kNone;
  EngineFactory m_CreateEngine;
  DispatchHook m_DispatchHook;
  StopGrace::Wait m_StopGraceWait;
  std::function<void()> m_AfterEndForTesting;
  // The caches, then the request side, then the expiry monitor over it: the monitor's thread and
  // the retrieve pool's end before what they use goes.
  CExtensionCaches m_Caches;
  // Started once the extension has started; joined first at shut-down (EngineWarmUp.h).
  EngineWarmUp m_EngineWarmUp;
  CExtensionRequests m_Requests{*this, m_Caches};
  ViewFailingNotice m_ViewFailing{m_Requests};
  ConversionAdmission m_Admission{m_Requests};
  CRequestMonitor m_RequestMonitor{m_Requests};

  // Every few seconds, on the worker thread: the directory connections its server let go of
  // (stopped, restarted) are closed, not left half-closed until the next lookup
  // (platform::directory::CloseLostConnections). Not a start step: the extension runs on
  // without it.
  struct DirectoryConnections {
    static constexpr DWORD kSweepMs = 5000;
    void Sweep();
  };
  DirectoryConnections m_DirectoryConnections;
  SweepClient<DirectoryConnections> m_DirectorySweep{m_DirectoryConnections};
  HANDLE m_hDirectoryTimer = nullptr;
};

}  // namespace quodeck::extension
