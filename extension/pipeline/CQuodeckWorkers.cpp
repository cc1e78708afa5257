#include "extension/pipeline/CQuodeckWorkers.h"

#include <chrono>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include "common/CImpersonationScope.h"
#include "common/CThreadTokenGuard.h"
#include "common/CTimeBlock.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/CRetrieve.h"
#include "extension/commands/ResponsePages.h"
#include "extension/commands/WebContentId.h"
#include "extension/pipeline/CExtensionCaches.h"
#include "extension/pipeline/CExtensionRequests.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/framework/Clocks.h"
#include "platform/framework/ThreadTimes.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

void LogWait(const char* format, const std::string& url, std::int64_t seconds) {
  LogPrint(format, MaskedUrl(url), static_cast<int>((seconds / 3600) % 24), static_cast<int>((seconds / 60) % 60),
           static_cast<int>(seconds % 60));
}

std::int64_t AgeSeconds(const RequestData& entry) {
  return std::chrono::duration_cast<std::chrono::seconds>(platform::framework::FrameworkSteadyNow() -
                                                          entry.createTime)
      .count();
}

// The request's file-name hash, as far as its field holds one.
std::string_view FileNameHashOf(const RequestInfo& request) {
  return {request.szFileNameHash, strnlen(request.szFileNameHash, sizeof request.szFileNameHash)};
}

}  // namespace

void DeleteDownloadedFile(const std::string& path) {
  if (path.empty()) return;
  CThreadTokenGuard processIdentity;
  if (!DeleteFileIfExists(path)) {
    LogPrintError(GetLastError(), " QuodeckRetriveWorker Can not delete file from HDD %s", path.c_str());
  }
}

void CQuodeckRetrieveWorker::RunWithinShare(ExtensionHost& extension, RequestData* entry) {
  // A packet runs only within its user's share of the pool (PoolShare.h): parked when he holds
  // his share, else run here, and the packets parked for him meanwhile after it on this same
  // thread. Each packet carries one share of its entry: kept while parked, adopted by the
  // Execute that runs it. The user is copied first: once parked or run, the entry is another
  // thread's (a thread of his that takes a parked packet over).
  std::string user = entry != nullptr && entry->context ? entry->context->userName : std::string();
  PoolShare<RequestData*>& share = extension.Requests().RetrieveShare();
  if (user.empty()) {
    Execute(extension, RequestDataPtr::Adopt(entry));
    return;
  }
  RequestData* const first = share.Take(user, entry);
  if (first == nullptr) {
    // Parked, with its share: whichever thread takes it over runs it.
    LogPrint("CQuodeckRetrieveWorker::RunWithinShare parks %p: its user holds his share of the pool",
             static_cast<void*>(entry));
    return;
  }
  // Next hands the thread on to the users in turn: `user` follows the packet being run. What a
  // download costs the processors is its user's use.
  for (RequestData* next = first; next != nullptr; next = share.Next(user)) {
    const double started = platform::framework::ThreadProcessorSeconds();
    Execute(extension, RequestDataPtr::Adopt(next));
    extension.Requests().Owner().Spent(user, platform::framework::ThreadProcessorSeconds() - started);
  }
}

void CQuodeckRetrieveWorker::Execute(ExtensionHost& extension, RequestDataPtr entry) {
  if (!entry) {
    LogPrint("RetrieveWorker Execute Request type NULL");
    return;
  }
  // The entry's share of the context (and the rest of what only the retrieval reads) goes when
  // this job is done, on every road (the entry may live on in a conversion queue, or in the
  // monitor's hands): the entry never keeps the context alive past its retrieval. Made first,
  // so it goes last.
  RetrievalEnd retrievalEnd(entry.Get());
  CTimeBlock timing("CQuodeckRetrieveWorker::Execute");
  if (!entry->context) {
    LogPrint("RetrieveWorker Execute Request type NULL");
    return;
  }
  QuodeckContext& context = *entry->context;
  LogPrint("Retrieve Execute before Remove");
  std::int64_t wait = 0;
  RequestDataPtr listed;
  if (extension.Requests().RetrieveQueue().Remove(ci_string(context.queueKey.c_str()), wait, listed)) {
    LogWait("Retrieve Execute Time spend in Queue URL %s H:M:S: %d:%d:%d", entry->Url(), wait);
    if (listed.Get() != entry.Get()) {
      LogPrint("Retrieve Execute found another entry listed under the key of URL %s", MaskedUrl(entry->Url()));
    }
  } else {
    // Only a queued request is posted; off the queue, its entry is still this job's alone.
    LogPrint("Retrieve Execute didn't find URL %s in queue", MaskedUrl(entry->Url()));
  }
  // The job takes its view: queued, or never queued (New). Refused: the view has ended (the
  // monitor's retrieve-queue expiry) and nothing of it but the shares is this job's.
  if (!entry->Transition(ViewStage::RetrieveQueued, ViewStage::Retrieving) &&
      !entry->Transition(ViewStage::New, ViewStage::Retrieving)) {
    // The job holds no request to run: the operators' text for that, then the road's case.
    LogPrint("RetrieveWorker Execute Request type NULL");
    entry->Leave("RetrieveWorker Execute", ViewLoss::kEndedBeforeRetrieval);
    return;
  }
  // The request the entry names: empty once the monitor has taken it (an expiry the queue's
  // check found before this job took the entry off, which the monitor ends).
  RequestInfo* const request = entry->Request();
  if (request == nullptr) {
    LogPrint("RetrieveWorker Execute Request type NULL");
    entry->Leave("RetrieveWorker Execute", ViewLoss::kEndedBeforeRetrieval);
    return;
  }
  if (TestCancel(extension, *entry, false)) return;

  {
    // Nothing is fetched as the process: without the user's token the retrieval fails with 45.
    std::optional<CImpersonationScope> asUser;
    DWORD tokenError = ERROR_INVALID_HANDLE;
    if (entry->token != nullptr && entry->token != INVALID_HANDLE_VALUE) {
      asUser.emplace(entry->token, false);
      tokenError = asUser->Error();
    }
    if (tokenError != 0) {
      LogPrintError(tokenError, "Retrieve thread can not set the User Token for %s", MaskedUrl(entry->Url()));
      context.retrievalError = kPipelineErrorNoToken;
      context.retrievalSubError = static_cast<LONG>(tokenError);
      if (CQDGeneralSettings* settings = extension.Settings()) {
        settings->m_EventLog.ReportSystemError(
            ("Quodeck failed to impersonate the retrieve thread with user credentials " + entry->Url()).c_str(), tokenError);
      }
    } else {
      // The engine borrows the view's facts from the entry, the request's values from the request
      // and its write-back places from the context (RetrieveJob): it is gone before this job
      // finishes the request and before retrievalEnd drops the context share and the description.
      const RetrieveJob job{.entry = *entry,
                            .fileNameHash = FileNameHashOf(*request),
                            .browserType = request->nBrowserType,
                            .partialAmount = request->nPartialAmount,
                            .lcid = request->wLangID,
                            .fileName = context.fileName,
                            .subError = &context.retrievalSubError,
                            .localFileGiven = &context.localFileGiven};
      std::unique_ptr<CRetrieve> engine = extension.CreateEngine(job);
      if (!engine) {
        LogPrint("Can not Create engine retrieve %d %s", entry->download ? entry->download->downloadType : -1,
                 MaskedUrl(entry->Url()));
        context.retrievalError = kPipelineErrorNoEngine;
      } else {
        LONG code = 0;
        try {
          code = engine->CopyAttachment(context.localFilePath);
        } catch (...) {
          LogPrint("Can not retrieve %s. The engine threw", MaskedUrl(entry->Url()));
          code = kPipelineErrorCopyFailed;
        }
        if (code != 0) {
          LogPrint("Can not retrieve %s. Return code %d", MaskedUrl(entry->Url()), static_cast<int>(code));
          context.retrievalError = code;
        } else if (!context.noKeep && engine->m_nDownloadedSize == 0) {
          LogPrint("DownloadFileSize is Zero %d,  RequestComplete %s", 0, MaskedUrl(entry->Url()));
          asUser.reset();
          engine.reset();
          // The file goes before the request: its completion may free the context.
          const std::string emptyFile = context.localFilePath;
          extension.Requests().Finish(*entry, ViewEnd::kRetrieveStopped,
                                      RequestAnswer::ErrorPage(kPipelineErrorEmptyDownload, context.retrievalSubError));
          DeleteDownloadedFile(emptyFile);
          return;
        } else if (code == 0 && entry->download && entry->download->downloadType == kDownloadWeb &&
                   !TakeWebContentId(*request, context.localFilePath)) {
          context.retrievalError = kPipelineErrorCopyFailed;
        }
      }
    }
  }

  if (TestCancel(extension, *entry, true)) return;

  // A web document someone converted already: this user's download has just shown that he may
  // read it, so he is sent to that conversion instead of making a second folder of it. The view
  // is this job's here: it is listed in no queue (the monitor expires only listed entries) and a
  // cancel only marks it.
  const std::string downloaded = context.localFilePath;
  if (entry->download && entry->download->downloadType == kDownloadWeb &&
      extension.Caches().AnswerDownloadFromFolderCache(*entry, request)) {
    // Answered already: completed only.
    extension.Requests().Finish(*entry, ViewEnd::kFolderCacheAnswer, RequestAnswer::None());
    DeleteDownloadedFile(downloaded);
    return;
  }

  const bool overflow = extension.Requests().OverflowAllowed(context.settingsSetId, context.engineId);
  // What the answers need, copied while the request is still this job's.
  const std::string path = context.localFilePath;
  const bool noKeep = context.noKeep;
  std::string reason;
  DWORD code = 0;
  const Dispatched dispatched = DispatchToConversionQueues(extension, entry, request, reason, overflow, code);
  // Posted: the conversion job's now; the entry's context share goes here. Lost: its ender's.
  if (dispatched == Dispatched::kPosted || dispatched == Dispatched::kLost) return;
  if (dispatched == Dispatched::kRefused) {
    // A later request finds the document without a second download.
    if (!noKeep) entry->CacheDownloadedFile(extension.Services(), path);
    // The page names the user's own address; the event, which others read, its masked form.
    if (CQDGeneralSettings* settings = extension.Settings()) {
      settings->LogEvent(EVENTLOG_WARNING_TYPE, "%s%s", reason.c_str(), RedactSecretUrl(entry->url).c_str());
    }
    reason += entry->url;
    extension.Requests().Finish(*entry, ViewEnd::kConversionRefused,
                                RequestAnswer::ResponsePage(kPipelineErrorConversionQueuesFull, reason, false));
    return;
  }
  if (CQDGeneralSettings* settings = extension.Settings()) {
    settings->m_EventLog.ReportSystemError(("Failed to load conversion queues for attachment " + entry->Url()).c_str(), code);
  }
  LogPrint("RetrieveWorker::Execute %s", reason.c_str());
  // The failed post left this job holding the packet: an expiry found meanwhile ends as the
  // holder ends it.
  if (extension.Requests().TakePacket(*entry) == ViewEnd::kNotEnded) {
    DeleteDownloadedFile(path);
    extension.Requests().Finish(*entry, ViewEnd::kConversionRefused,
                                RequestAnswer::ErrorPage(static_cast<std::int32_t>(code)));
  }
}

bool CQuodeckRetrieveWorker::TestCancel(ExtensionHost& extension, RequestData& entry, bool afterDownload) {
  QuodeckContext& context = *entry.context;
  // What the entry lock decided (kNotEnded: the job goes on; kRetrieveExpiry: the monitor ends
  // it), with the request taken for the cases this job ends; carried out after the lock.
  ViewEnd end = ViewEnd::kNotEnded;
  RequestData::Taken taken;
  std::int64_t age = 0;
  {
    CSyncLock hold(entry.lock);
    if (afterDownload && (context.retrievalError != 0 || context.retrievalSubError != 0)) {
      end = ViewEnd::kRetrieveStopped;
    } else if (entry.status) {
      for (bool decided = false; !decided;) {
        decided = true;
        switch (entry.Status()) {
          case ContextStatus::Running:
            age = AgeSeconds(entry);
            if (age < extension.Requests().Queues().expirySeconds) break;
            // A cancel may take the cell first: then the request is a canceled one. The cell moves
            // only for a view the stage gives this job (else its take below is refused).
            if (MayEnd(ViewEnd::kRetrieveTooOld, entry.Stage()) && !ExpireAroundDownload(*entry.status)) {
              decided = false;
              break;
            }
            end = ViewEnd::kRetrieveTooOld;
            break;
          case ContextStatus::Canceled:
            end = ViewEnd::kRetrieveCanceled;
            break;
          case ContextStatus::Expired:
            // The monitor answers and completes it.
            LogPrint("TestCancel Execute Retrieve %s occurred for URL - %s", "EXPIRED", MaskedUrl(entry.Url()));
            end = ViewEnd::kRetrieveExpiry;
            break;
          case ContextStatus::ExpiredAnswered:
            LogPrint("TestCancel Execute Retrieve EXPIRED_HANDLED occurred for URL - %s  ", MaskedUrl(entry.Url()));
            LogPrint("TestCancel Execute Retrieve %s occurred for URL - %s", "EXPIRED", MaskedUrl(entry.Url()));
            end = ViewEnd::kRetrieveExpiry;
            break;
        }
      }
    }
    if (end != ViewEnd::kNotEnded && end != ViewEnd::kRetrieveExpiry) taken = entry.Take(end);
  }
  if (end != ViewEnd::kNotEnded && end != ViewEnd::kRetrieveExpiry && !taken) {
    // The stage refused this job's end: another thread holds the view, and nothing of it (the
    // request, the download kept or deleted for it) is touched here.
    entry.Leave("TestCancel", ViewLoss::kEndRefused, end);
    return true;
  }

  CExtensionRequests& requests = extension.Requests();
  switch (end) {
    case ViewEnd::kRetrieveStopped:
      LogPrint("TestCancel send ReturnResponse %d,  RequestComplete %s", static_cast<int>(context.retrievalError),
               MaskedUrl(entry.Url()));
      requests.Finish(entry, taken,
                      RequestAnswer::ErrorPage(context.retrievalError != 0 ? context.retrievalError : kPipelineErrorCopyFailed,
                                               context.retrievalSubError));
      break;
    case ViewEnd::kRetrieveTooOld: {
      const std::string reason =
          std::string(" Request expired ") + (afterDownload ? " after attachment was downloaded. " : " before download. ");
      if (afterDownload && !context.noKeep) entry.CacheDownloadedFile(extension.Services(), context.localFilePath);
      LogPrint("TestCancel Request EXPIRED %s occurred for URL: %s ,Sec: %d", afterDownload ? " after " : " before ",
               MaskedUrl(entry.Url()), static_cast<int>(age));
      requests.Finish(entry, taken, RequestAnswer::ResponsePage(kPipelineErrorExpired, reason, entry.popup));
      break;
    }
    case ViewEnd::kRetrieveCanceled:
      if (afterDownload) {
        // The download is this request's own: kept for a later view, or deleted.
        if (!context.noKeep) {
          entry.CacheDownloadedFile(extension.Services(), context.localFilePath);
          LogPrint("TestCancel CANCELED add to DownloadCache after attachment was downloaded. %s",
                   MaskedUrl(entry.Url()));
        } else {
          DeleteDownloadedFile(context.localFilePath);
        }
      }
      LogPrint("TestCancel Execute Retrieve CANCELED occurred for URL - %s ", MaskedUrl(entry.Url()));
      LogPrint("TestCancel Execute Retrieve %s occurred for URL - %s", "CANCELED", MaskedUrl(entry.Url()));
      requests.Finish(entry, taken, RequestAnswer::None());
      break;
    default:  // kNotEnded: goes on; kRetrieveExpiry: the monitor's
      break;
  }
  const bool ended = end != ViewEnd::kNotEnded;
  LogPrint("RetrieveWorker  TestCancel exit with Cancel status %s", ended ? "true" : "false");
  return ended;
}

CQuodeckRetrieveWorker::Dispatched CQuodeckRetrieveWorker::DispatchToConversionQueues(
    ExtensionHost& extension, const RequestDataPtr& entry, RequestInfo* request, std::string& reason,
    bool overflowAllowed, DWORD& code) {
  CTimeBlock timing("DispatchToConversionQueues");
  QuodeckContext& context = *entry->context;
  const ci_string key(context.queueKey.c_str());
  const std::string file = context.localFilePath.empty() ? std::string("Empty") : context.localFilePath;
  code = 0;
  const auto refused = [&]() {
    code = static_cast<DWORD>(kPipelineErrorConversionQueuesFull);
    return Dispatched::kRefused;
  };
  const auto queueOn = [&](std::int32_t queue, const char* refusedLog, const char* refusedReason,
                           const char* failedReason) -> Dispatched {
    CQueueInfo& target = queue == 1 ? extension.Requests().FastQueue() : extension.Requests().SlowQueue();
    if (!entry->Transition(ViewStage::Retrieving, ViewStage::ConversionQueued)) {
      // Not this job's view any more (it ended meanwhile): its context is its ender's, so nothing
      // of it is written; nothing is listed, nothing answered.
      entry->Leave("DispatchToConversionQueues", ViewLoss::kLeftRetrieving);
      return Dispatched::kLost;
    }
    // Only this job moves a view on from ConversionQueued before it is listed and posted.
    context.queue = context.conversionType = queue;
    entry->type = queue;
    if (!target.Add(key, entry, true)) {
      LogPrint(refusedLog, MaskedUrl(entry->Url()));
      // Another view of the same user may have taken his last place since the room was seen.
      const bool share = target.HasRoom() && !target.HasRoomFor(entry->user);
      reason = share ? (queue == 1 ? " Your share of the Fast Queue is full " : " Your share of the Slow Queue is full ")
                     : refusedReason;
      return refused();
    }
    const int status = static_cast<int>(entry->Status());
    const DWORD posted = extension.Requests().PostConversion(queue, request);
    if (posted == ERROR_SUCCESS) {
      // The request and the context are the conversion job's from here: only copies are read.
      LogPrint("Retrieving Execute Load %s QUEUE URL - %s Status %d, File - %s  Pointer %p",
               queue == 1 ? "FAST" : "SLOW", MaskedUrl(entry->Url()), status, file.c_str(),
               static_cast<void*>(request));
      std::this_thread::yield();
      return Dispatched::kPosted;
    }
    reason = failedReason;
    LogPrint("Retrieving Execute FAILED to load %s QUEUE URL  - %s Status %d, File - %s Error %d",
             queue == 1 ? "FAST" : "SLOW", MaskedUrl(entry->Url()), status, file.c_str(), static_cast<int>(posted));
    // Off its queue again before the request is answered: the monitor must not find it.
    std::int64_t wait = 0;
    RequestDataPtr taken;
    target.Remove(key, wait, taken);
    code = posted;
    return Dispatched::kPostFailed;
  };
  // A user past his share of a queue's places is refused there as for a full queue; the room
  // the others need stays theirs (CQueueInfo).
  const std::string& user = entry->user;
  if (entry->type == 1) {
    if (extension.Requests().FastQueue().HasRoomFor(user)) {
      return queueOn(1, "DispatchToConversion failed to add in m_obFCQueue URL %s",
                     " Fast Queue didn't accept the request ", " Fast Queue failed to load the request ");
    }
    if (overflowAllowed && extension.Requests().SlowQueue().HasRoomFor(user)) {
      return queueOn(2, "DispatchToConversion failed to add in m_obSCQueue URL %s",
                     " Fast is Full, Slow Queue didn't accept the request ", " Fast is Full, Slow failed to load the request ");
    }
    const bool full = !extension.Requests().FastQueue().HasRoom() && !(overflowAllowed && extension.Requests().SlowQueue().HasRoom());
    reason = full ? " Fast & Slow Queue are full " : " Your share of the Fast Queue is full ";
    LogPrint(full ? "DispatchToConversionQueues FAST & SLOW Conversion Queue is Full %s"
                  : "DispatchToConversionQueues the user holds his share of the FAST Conversion Queue %s",
             MaskedUrl(entry->Url()));
    return refused();
  }
  if (!extension.Requests().SlowQueue().HasRoomFor(user)) {
    const bool full = !extension.Requests().SlowQueue().HasRoom();
    reason = full ? " Slow Queue is full " : " Your share of the Slow Queue is full ";
    LogPrint(full ? "DispatchToConversionQueues SLOW Conversion Queue is Full %s"
                  : "DispatchToConversionQueues the user holds his share of the SLOW Conversion Queue %s",
             MaskedUrl(entry->Url()));
    return refused();
  }
  return queueOn(2, "DispatchToConversion failed to add in m_obSCQueue URL %s", " Slow Queue didn't accept the request ",
                 " Slow Queue failed to load the request ");
}

namespace {

// While a packet of `user` runs on this thread: the view's ticket (ConversionTicket.h), which
// the handler gives the engine, is open and listed for the request; the thread's own processor
// time goes to the owner's meter when the run ends (the helpers' comes through the ticket). A
// conversion that gives way makes the pool count the thread out and start another.
class RunTicket {
 public:
  RunTicket(ExtensionHost& extension, std::int32_t queue, const std::string& user, FrameworkRequest* request)
      : requests_(extension.Requests()), request_(AsRequestInfo(request)), user_(user),
        started_(platform::framework::ThreadProcessorSeconds()) {
    CExtensionRequests* const requests = &requests_;
    ticket_ = new ConversionTicket(requests_.Owner(), user,
                                   request_ != nullptr ? CacheIdOf(*request_) : std::string(),
                                   [requests, queue, user] { return requests->GiveWay(queue, user); });
    requests_.EnterTicket(request_, ticket_);
  }
  ~RunTicket() {
    requests_.LeaveTicket(request_);
    ticket_->Close();
    ticket_->Release();
    requests_.Owner().Spent(user_, platform::framework::ThreadProcessorSeconds() - started_);
  }
  RunTicket(const RunTicket&) = delete;
  RunTicket& operator=(const RunTicket&) = delete;
  // Whether the packet gave way (and holds no place of its user's share since).
  bool GaveWay() const { return ticket_->GaveWay(); }

 private:
  static std::string CacheIdOf(const RequestInfo& request) {
    return std::string(request.szCacheID, strnlen(request.szCacheID, sizeof request.szCacheID));
  }
  CExtensionRequests& requests_;
  const RequestInfo* const request_;
  const std::string user_;
  const double started_;
  ConversionTicket* ticket_ = nullptr;
};

}  // namespace

void CQuodeckExtensionWorker::Execute(FrameworkRequest* request, ExtensionHost& extension) {
  // A view's packet runs only within its user's share of the pool (ConversionShare.h): parked
  // when he holds his share, else run here, and the packets parked for him meanwhile after it
  // on this same thread. The user and the pool are copied first: a run frees its request.
  std::int32_t queue = 0;
  std::string user;
  FrameworkRequest* first = nullptr;
  if (request != nullptr && (request == ResumeParkedKey(1) || request == ResumeParkedKey(2))) {
    // A thread started for a conversion that gave way: the parked packets are its work.
    queue = request == ResumeParkedKey(2) ? 2 : 1;
    first = extension.Requests().Share(queue)->Resume(user);
    if (first == nullptr) return;
  } else {
    const auto* const context = request != nullptr && AsRequestInfo(request) != nullptr
                                    ? static_cast<const QuodeckContext*>(request->pUserData)
                                    : nullptr;
    ConversionShare* const share = context != nullptr ? extension.Requests().Share(context->queue) : nullptr;
    if (share == nullptr || context->userName.empty()) {
      Run(request, extension);
      return;
    }
    queue = context->queue;
    user = context->userName;
    first = share->Take(user, request);
    if (first == nullptr) {
      LogPrint("CQuodeckExtensionWorker::Execute parks %p: its user holds his share of the pool",
               static_cast<void*>(request));
      return;
    }
  }
  ConversionShare& share = *extension.Requests().Share(queue);
  // Next hands the thread on to the users in turn: `user` follows the packet being run.
  for (FrameworkRequest* next = first; next != nullptr;) {
    bool gaveWay = false;
    {
      RunTicket ticket(extension, queue, user, next);
      Run(next, extension);
      gaveWay = ticket.GaveWay();
    }
    next = share.Next(user, gaveWay);
  }
}

void CQuodeckExtensionWorker::Run(FrameworkRequest* request, ExtensionHost& extension) {
  LogPrint("CQuodeckExtensionWorker::Execute Starts %p", static_cast<void*>(request));
  CTimeBlock timing("CQuodeckExtensionWorker::Execute");
  RequestInfo* const info = AsRequestInfo(request);
  auto* const context = request != nullptr ? static_cast<QuodeckContext*>(request->pUserData) : nullptr;
  bool run = request != nullptr;
  // The view's entry, when it was listed; the dispatch ends it (ViewEnd::kDispatched). A view
  // whose entry its queue does not list goes to the dispatch without it
  // (ViewEnd::kDispatchedUnlisted).
  RequestDataPtr entry;
  if (info != nullptr && context != nullptr) {
    // The context lives while the packet is pending: the request's share goes only when the
    // request is completed, which no one does before this job ran.
    LogPrint("CQuodeckExtensionWorker::Execute Pull the request from Queue %p request status %d",
             static_cast<void*>(request), static_cast<int>(context->Status()));
    const char* const name = context->queue == 1 ? "FAST" : "SLOW";
    CExtensionRequests& requests = extension.Requests();
    CQueueInfo* const queue =
        context->queue == 1 ? &requests.FastQueue() : (context->queue == 2 ? &requests.SlowQueue() : nullptr);
    std::int64_t wait = 0;
    if (queue == nullptr) {
      LogPrint("ExtensionWorker Execute unexpected Conversion Type %d", static_cast<int>(context->queue));
    } else if (queue->Remove(ci_string(context->queueKey.c_str()), wait, entry)) {
      const std::string format = std::string("Conversion Execute Time spend in ") + name + " Queue URL %s H:M:S: %d:%d:%d";
      LogWait(format.c_str(), context->requestUrl, wait);
    } else {
      LogPrint("Conversion Execute Could find item in %s Queue URL %s", name, MaskedUrl(context->requestUrl));
    }
    // Not found (no road posts a view its queue does not list): the dispatch takes it without its
    // entry and logs its end (kDispatchedUnlisted).
    if (entry) {
      if (requests.TakePacket(*entry) != ViewEnd::kNotEnded) {
        LogPrint("CQuodeckExtensionWorker::Execute URL EXPIRED %s", MaskedUrl(entry->url));
        run = false;
      } else if (!entry->Transition(ViewStage::ConversionQueued, ViewStage::Converting)) {
        // Not listed as a conversion (its stage says another road holds it): left alone.
        entry->Leave("CQuodeckExtensionWorker::Execute", ViewLoss::kNotListedConversion);
        run = false;
      }
    }
  }
  // A running request, or a canceled one (the dispatch completes it without the handler). The
  // dispatch runs on this thread to the request's end (the framework's RequestComplete), ending
  // the view's entry as dispatched before it hands the request on.
  if (run) extension.DispatchQueued(request, entry.Get());
  LogPrint("CQuodeckExtensionWorker::Execute Exit");
}

}  // namespace quodeck::extension
