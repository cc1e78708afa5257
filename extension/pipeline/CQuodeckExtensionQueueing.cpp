// CQuodeckExtension's request entry, queueing, dispatch and the ending of queued requests.
#include <cstring>
#include <string>
#include <thread>

#include "abi/QuodeckContext.h"
#include "common/CThreadTokenGuard.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/CRetrieve.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/pipeline/ResponsePages.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

// Setting 30: a text request may go to the slow queue when the fast one is full (1).
constexpr std::int32_t kSettingFastToSlowOverflow = 30;

// The length is bounded by the array, so an id that fills szCacheID without a terminator is taken
// whole instead of being read past its end.
std::string CacheIdOf(const RequestInfo* request) {
  return std::string(request->szCacheID, strnlen(request->szCacheID, sizeof request->szCacheID));
}

}  // namespace

// Gate in front of the framework's entry. A null control block is only logged as NULL here and
// passed on to the base class.
DWORD CQuodeckExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  const char* query = ecb != nullptr ? ecb->lpszQueryString : nullptr;
  LogPrint("[HttpExtensionProc] Start. QueryString %s",
           query != nullptr ? RedactSecretParameters(query).c_str() : "NULL");
  // A recorded critical error is answered by the framework's page before anything else.
  if (GetCriticalIsapiError() == 0) {
    // The stop test sits inside the critical-error test, so with a critical error recorded even a
    // stopping extension lets the request through to the base class.
    if (m_bStopping.load()) {
      LogPrint("[HttpExtensionProc] End. The extension stops: request refused");
      return HSE_STATUS_ERROR;
    }
    // Settings are reloaded before the request is processed, so that it runs on the current
    // values, and only once initialization has finished.
    if (m_pSettings != nullptr && m_bInitialized.load()) {
      bool changed = false;
      m_pSettings->ReloadSettings(changed);
    }
  }
  const DWORD status = CIsapiExtension::HttpExtensionProc(ecb);
  LogPrint("[HttpExtensionProc] End. Status %d", static_cast<int>(status));
  return status;
}

// Takes ownership of the retrieve job and picks the queue: with a job the document is still to be
// retrieved, without one the request goes to conversion. Returns 0 when the request was already
// ended here, and nonzero when it stays pending for a worker or the monitor to complete.
DWORD CQuodeckExtension::ProcessRequest(void* retrieveJob, int queueType, RequestInfo* request, bool downloadCacheHit) {
  LogPrint("[ProcessRequest] Begins. Buffer=<%p> Type=%d", static_cast<void*>(request), queueType);
  auto* job = static_cast<RetrieveData*>(retrieveJob);
  DWORD pending = 0;
  if (request == nullptr) {
    delete job;
  } else if (job != nullptr) {
    pending = QueueRetrieve(job, request);
  } else {
    pending = QueueConversion(queueType, request, downloadCacheHit);
  }
  LogPrint("[ProcessRequest] Ends.  fRet=%d", static_cast<int>(pending));
  return pending;
}

// Lists the request in the retrieve queue first and posts the job to the pool second, so the entry
// can already be found when a worker starts. Each return of 0 comes after the request has been
// answered and completed.
DWORD CQuodeckExtension::QueueRetrieve(RetrieveData* job, RequestInfo* request) {
  // Frees the job on every early return; ownership is given up only after the pool has accepted
  // it.
  std::unique_ptr<RetrieveData> owned(job);
  QuodeckContext* context = job->context.Get();
  if (context == nullptr) {
    LogPrint("ProcessRequest got a retrieve job without a context");
    ReturnResponse(request, kPipelineErrorBadRequest, "en", 0);
    CompleteQueuedRequest(&request->base);
    return 0;
  }
  // Copies, because after a successful post the worker owns the job and may free it, and its
  // context with it, while this thread still logs the URL.
  const std::string language = context->language;
  const std::string url = job->url;
  const ci_string key(context->queueKey.c_str());
  const auto answer = [&](std::int32_t error, const char* reason) {
    ReturnResponse2(request, error, language, context->settingsSetId, context->engineId, url, false, reason);
    CompleteQueuedRequest(&request->base);
  };
  if (!m_obRetrieveQueue.HasRoom()) {
    answer(kPipelineErrorRetrieveQueueFull, " Retrieve queue is full. ");
    LogPrint("[ProcessRequest] Ends Retrieving pool is full");
    return 0;
  }
  RequestDataPtr entry(new RequestData);
  entry->CopyFromContext(*context);
  entry->url = url;
  entry->type = job->type;
  entry->request = request;
  entry->posted.store(1);
  // Marked before it is listed: from then on the monitor may end it on another thread.
  request->base.dwRequestState |= kRequestStatePending;
  // The room test holds the queue lock only for the comparison: the add may still find it full.
  if (!m_obRetrieveQueue.Add(key, entry, true)) {
    answer(kPipelineErrorRetrieveQueueFull, " Retrieve queue didn't accept the request. ");
    return 0;
  }
  std::this_thread::yield();
  const DWORD posted = m_ThreadPoolRetrieve.QueueRequest(job);
  if (posted == ERROR_SUCCESS) {
    owned.release();  // the retrieve worker's now
    LogPrint("ProcessRequest loaded the request in RetrieveQueue URL %s", url.c_str());
    return TRUE;
  }
  LogPrint("ProcessRequest %s URL %s error %d", " Retrieve queue failed to load the request. ", url.c_str(),
           static_cast<int>(posted));
  // The entry leaves the queue before the answer, so the monitor cannot find it afterwards; one
  // it has found already is its own to answer and complete (the request stays pending).
  std::int64_t wait = 0;
  RequestDataPtr taken;
  m_obRetrieveQueue.Remove(key, wait, taken);
  // The entry lock keeps the status from changing between this check and the answer. If the entry
  // has not expired, its request pointer is cleared before the request is completed, so nobody
  // reaches a finished request through the entry.
  CSyncLock hold(entry->lock);
  const ContextStatus status = entry->Status();
  if (status == ContextStatus::Expired || status == ContextStatus::ExpiredAnswered) return TRUE;
  entry->request = nullptr;
  ReturnResponse(request, static_cast<std::int32_t>(posted), language.c_str(), 0);
  CompleteQueuedRequest(&request->base);
  return 0;
}

// Chooses a conversion queue, lists the entry, takes the document out of the download cache and
// posts the packet, in that order. A failure at any step ends the request once, through fail or
// EndTakenPacket.
DWORD CQuodeckExtension::QueueConversion(int queueType, RequestInfo* request, bool downloadCacheHit) {
  auto* context = static_cast<QuodeckContext*>(request->base.pUserData);
  const char* const poolName = queueType == 1 ? "FAST QUEUE" : "SLOW QUEUE";
  // Ends a request that could not be queued: event log, answer, completion. Completion comes last
  // because the answer still needs the request.
  const auto fail = [&](std::int32_t code, const std::string& language, std::int32_t settingsSetId,
                        std::int32_t engineId, const std::string& url, bool popup, const std::string& reason) {
    if (m_pSettings != nullptr) {
      m_pSettings->m_EventLog.ReportSystemError((std::string("Failed to load conversion queue ") + poolName).c_str(),
                                                static_cast<DWORD>(code));
    }
    // Only the queue-full codes get the page with the reason text. Any other code, such as a Win32
    // error from posting to the pool, gets the plain answer and the reason is dropped.
    if (code == kPipelineErrorRetrieveQueueFull || code == kPipelineErrorConversionQueuesFull) {
      ReturnResponse2(request, code, language, settingsSetId, engineId, url, popup, reason);
    } else {
      ReturnResponse(request, code, language.c_str(), 0);
    }
    CompleteQueuedRequest(&request->base);
  };

  if (context == nullptr) {
    // Print, close, cancel: no queue entry, straight onto the fast pool.
    request->base.dwRequestState |= kRequestStatePending;
    const DWORD posted = PostConversion(1, request);
    if (posted == ERROR_SUCCESS) {
      LogPrint("[ProcessRequest] Ends.  FAST QUEUE.  fRet=PENDING");
      return TRUE;
    }
    fail(static_cast<std::int32_t>(posted), "en", 0, 0, std::string(), false, " Fast failed to load the queue. ");
    return 0;
  }

  // Copied while the request is still this thread's: once the packet is posted, a worker may
  // finish the request and release the context before the last log line here.
  const std::string language = context->language;
  const std::string url = context->requestUrl;
  const std::string user = context->userName;
  const std::int32_t settingsSetId = context->settingsSetId;
  const std::int32_t engineId = context->engineId;
  const ci_string key(context->queueKey.c_str());
  RequestDataPtr entry(new RequestData);
  entry->CopyFromContext(*context);
  entry->request = request;
  entry->popup = !downloadCacheHit;
  // Counts the one packet about to be posted. It is set before the entry is listed, since other
  // threads can see the entry from then on; EndTakenPacket takes it back.
  entry->posted.store(1);

  std::int32_t queue = 0;
  std::string reason;
  // A text request prefers the fast queue. Example: type 1 with the fast queue full, setting 30 at
  // 1 and room in the slow queue gives queue 2, and both entry and context are rewritten to type
  // 2, so a later expiry names the slow queue.
  if (queueType == 1) {
    entry->type = 1;
    context->queue = context->conversionType = 1;
    const bool overflow = OverflowAllowed(settingsSetId, engineId);
    if (m_obFCQueue.HasRoom()) {
      queue = 1;
    } else if (overflow && m_obSCQueue.HasRoom()) {
      queue = 2;
      entry->type = 2;
      context->queue = context->conversionType = 2;
    } else {
      reason = " Fast and Slow queue are full. ";
    }
  } else {
    // The entry keeps the requested type, while the context records 2 for whichever type came in;
    // there is no overflow from slow to fast.
    entry->type = queueType;
    context->queue = context->conversionType = 2;
    if (m_obSCQueue.HasRoom()) {
      queue = 2;
    } else {
      reason = " Slow queue is full. ";
    }
  }
  if (queue == 0) {
    // Nothing has been taken from the download cache yet, so the document is still there for a
    // repeated request.
    if (downloadCacheHit) RefeshTimeoutDownloadedFileToCache(user, url, engineId, settingsSetId);
    fail(kPipelineErrorConversionQueuesFull, language, settingsSetId, engineId, url, entry->popup, reason);
    return 0;
  }

  // Chosen by the queue decided above, not by queueType, so an overflowed text request is listed
  // and posted on the slow side.
  CQueueInfo& target = queue == 1 ? m_obFCQueue : m_obSCQueue;
  // Only a document from the download cache takes a place: the queue counts exactly the entries
  // that raised it.
  request->base.dwRequestState |= kRequestStatePending;
  if (!target.Add(key, entry, downloadCacheHit)) {
    LogPrint(queue == 1 ? "ProcessRequest failed to add in a TEXT request m_obFCQueue URL %s"
                        : (queueType == 1 ? "ProcessRequest failed to add in a TEXT request m_obSCQueue URL %s"
                                          : "ProcessRequest failed to add in m_obSCQueue URL %s"),
             url.c_str());
    fail(kPipelineErrorConversionQueuesFull, language, settingsSetId, engineId, url, entry->popup,
         queue == 1 ? " FAST queue didn't accept the request. " : " Slow queue didn't accept the request. ");
    return 0;
  }
  // The document is this conversion's now; it leaves the download cache only once queued.
  if (downloadCacheHit) TakeDownloadedFileFromCache(user, url);
  const DWORD posted = PostConversion(queue, request);
  if (posted == ERROR_SUCCESS) {
    std::this_thread::yield();
    LogPrint(queue == 1 ? "[ProcessRequest] Ends.  FAST QUEUE.  fRet=PENDING"
                        : "[ProcessRequest] Ends.  SLOW QUEUE.  fRet=PENDING");
    return TRUE;
  }
  LogPrint(queue == 1 ? "ProcessRequest FAILED to load FAST QUEUE URL %d" : "ProcessRequest FAILED to load SLOW QUEUE URL %d",
           static_cast<int>(posted));
  const char* failedReason = queue == 1 ? " FAST queue failed to load the request. "
                                        : (queueType == 1 ? " FAST is Full Sow queue failed to load the request. "
                                                          : " Slow queue failed to load. ");
  // The entry leaves its queue before the answer; an expiry found meanwhile is ended by
  // EndTakenPacket, the packet being this thread's.
  std::int64_t wait = 0;
  RequestDataPtr taken;
  // Removal comes before the entry lock is taken, so this thread does not hold the entry lock
  // while it works on the queue.
  target.Remove(key, wait, taken);
  CSyncLock hold(entry->lock);
  // True means nobody has ended the request, so it is answered here. On false it is already
  // completed and must not be touched again.
  if (EndTakenPacket(*entry, request)) {
    fail(static_cast<std::int32_t>(posted), language, settingsSetId, engineId, url, entry->popup, failedReason);
  }
  return 0;
}

// Settles a request whose packet the calling thread holds; the caller must hold the entry lock. It
// gives back the packet count and detaches the request, then completes an expired one itself and
// returns false. For a running or canceled entry it returns true, leaving answer and completion to
// the caller.
bool CQuodeckExtension::EndTakenPacket(RequestData& entry, RequestInfo* request) {
  entry.posted.fetch_sub(1);
  entry.request = nullptr;
  switch (entry.Status()) {
    case ContextStatus::Expired:
      // Under the entry lock nobody else moves it: this thread answers.
      if (entry.status->Transition(ContextStatus::Expired, ContextStatus::ExpiredAnswered)) {
        AnswerConversionExpiry(entry, request);
      }
      CompleteQueuedRequest(&request->base);
      return false;
    case ContextStatus::ExpiredAnswered:
      // The monitor answered and left the completion to the packet's holder.
      CompleteQueuedRequest(&request->base);
      return false;
    case ContextStatus::Running:
    case ContextStatus::Canceled:
      break;
  }
  return true;
}

// Sends the expiry page, returns the downloaded file to the cache and takes the URL off the
// processing commands. It must run before the request is completed, because it reads the context
// and the cache id from it.
void CQuodeckExtension::AnswerConversionExpiry(RequestData& entry, RequestInfo* request) {
  ReturnResponse2(request, kPipelineErrorExpired, entry.language, entry.settingsSetId, entry.engineId, entry.url, entry.popup,
                  entry.type == 1 ? " Request expired in Fast queue. " : " Request expired in Slow queue. ");
  // A share of its own while the context is used here; the request's may go with the request.
  QuodeckContextRef context(static_cast<QuodeckContext*>(request->base.pUserData));
  if (context) {
    // Only a file this request downloaded and may keep goes back to the cache; one it was given,
    // or an empty path, is left alone.
    if (!context->localFileGiven && !context->noKeep && !context->localFilePath.empty()) {
      AddDownloadedFileToCache(context->userName, entry.url, context->localFilePath, entry.engineId,
                               entry.settingsSetId);
    }
  } else {
    LogPrint("MonitorConversionQueue found a NULL QuodeckContext downloaded file wasn't deleted or cached. It may be "
             "left behind");
  }
  RemoveURLFromProcessingCommands(CacheIdOf(request), context.Get());
}

// Any value other than 2 goes to the fast pool, which is also how requests without a context are
// posted.
DWORD CQuodeckExtension::PostConversion(std::int32_t queue, RequestInfo* request) {
  return queue == 2 ? SlowPool().QueueRequest(&request->base) : FastPool().QueueRequest(&request->base);
}

// Overflow needs an explicit 1: missing settings, a failed read or any other value keeps text
// requests out of the slow queue.
bool CQuodeckExtension::OverflowAllowed(std::int32_t settingsSetId, std::int32_t engineId) {
  std::int32_t value = 0;
  if (m_pSettings == nullptr || !m_pSettings->GetSettingFromID(kSettingFastToSlowOverflow, value,
                                                               SettingsSetId(settingsSetId), EngineId(engineId))) {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingsSetId, kSettingFastToSlowOverflow,
             engineId);
    return false;
  }
  return value == 1;
}

// A factory set in m_CreateEngine takes precedence over the built-in one.
std::unique_ptr<CRetrieve> CQuodeckExtension::CreateEngine(const RetrieveJob& job) {
  if (m_CreateEngine) return m_CreateEngine(m_pSettings, job);
  return CreateEngRetrieve(m_pSettings, job);
}

// Last check before a queued request is handled: canceled work is completed here and returns
// FALSE, and everything else goes to the hook if one is set, otherwise to the framework.
BOOL CQuodeckExtension::DispatchStencilCall(FrameworkRequest* request) {
  RequestInfo* info = AsRequestInfo(request);
  if (info != nullptr && info->nCommand == kCommandCancelAttachment) {
    // The cancel command answered the browser already.
    CompleteQueuedRequest(request);
    LogPrint("DispatchStencilCall detects a cancel command");
    return FALSE;
  }
  auto* context = request != nullptr ? static_cast<QuodeckContext*>(request->pUserData) : nullptr;
  if (info != nullptr && info->nCommand == kCommandViewAttachment && context != nullptr &&
      context->Status() == ContextStatus::Canceled) {
    // Only a file this request downloaded goes; one it was given (a cache's) stays.
    if (!context->localFileGiven && !context->localFilePath.empty()) {
      // The guard lasts only for this block, so it is gone before the request is completed.
      CThreadTokenGuard processIdentity;
      if (!DeleteFileIfExists(context->localFilePath)) {
        LogPrintError(GetLastError(), " DispatchStencilCall Can not delete file from HDD %s from request URL %s",
                      context->localFilePath.c_str(), context->requestUrl.c_str());
      }
    }
    // Completed only after the last use of the context, whose path and URL the log line above
    // still reads.
    CompleteQueuedRequest(request);
    LogPrint("DispatchStencilCall detects a conversion request canceled");
    return FALSE;
  }
  LogPrint("DispatchStencilCall calls default baseISAPI function");
  if (m_DispatchHook) return m_DispatchHook(request);
  return CIsapiExtension::DispatchStencilCall(request);
}

}  // namespace quodeck::extension
