// CExtensionRequests: queueing, the ending of queued requests and the response page.
#include "extension/pipeline/CExtensionRequests.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>

#include "abi/QuodeckContext.h"
#include "common/CByteBuffer.h"
#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/PipelineErrors.h"
#include "extension/commands/ResponsePage.h"
#include "extension/commands/ResponsePages.h"
#include "extension/pipeline/CExtensionCaches.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/SettingIds.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace quodeck::extension {

namespace {

std::string CacheIdOf(const RequestInfo* request) {
  return std::string(request->szCacheID, strnlen(request->szCacheID, sizeof request->szCacheID));
}

}  // namespace

CExtensionRequests::CExtensionRequests(ExtensionHost& extension, CExtensionCaches& caches)
    : m_Extension(extension), m_Caches(caches) {
  m_mapCommands.CountViewsIn(&m_Admission);
}

void CExtensionRequests::Configure(CQDGeneralSettings* settings, const QueueSettings& queues, bool responseCounter) {
  m_pSettings = settings;
  m_Queues = queues;
  m_bResponseCounter = responseCounter;
  m_obRetrieveQueue.SetMaximum(m_Queues.retrieveQueueMax);
  m_obFCQueue.SetMaximum(m_Queues.fastQueueMax);
  m_obSCQueue.SetMaximum(m_Queues.slowQueueMax);
  for (CQueueInfo* queue : {&m_obRetrieveQueue, &m_obFCQueue, &m_obSCQueue}) queue->SetUserShare(m_Queues.userSharePercent);
  // A queue makes room for a user below his share only where the monitor answers the view it
  // crowds out.
  m_obRetrieveQueue.SetCrowdOut(m_Queues.monitorRetrieveQueue);
  m_obFCQueue.SetCrowdOut(m_Queues.monitorConversionQueues);
  m_obSCQueue.SetCrowdOut(m_Queues.monitorConversionQueues);
  // The view a queue crowds out is of the user who has used the most lately.
  for (CQueueInfo* queue : {&m_obRetrieveQueue, &m_obFCQueue, &m_obSCQueue}) queue->SetAdmission(&m_Admission);
  LogPrint("A user holds at most %d retrieve, %d fast and %d slow queue places", m_obRetrieveQueue.UserLimit(),
           m_obFCQueue.UserLimit(), m_obSCQueue.UserLimit());
}

void CExtensionRequests::ConfigureShares(std::int32_t fastThreads, std::int32_t slowThreads) {
  m_FastShare.Configure(fastThreads, m_Queues.userSharePercent);
  m_SlowShare.Configure(slowThreads, m_Queues.userSharePercent);
  m_nFastThreads = platform::framework::ResolveThreadCount(fastThreads);
  m_nSlowThreads = platform::framework::ResolveThreadCount(slowThreads);
  // Both conversion pools ask the one owner, and each keeps a thread for quiet users.
  for (ConversionShare* share : {&m_FastShare, &m_SlowShare}) {
    share->AskAdmission(&m_Admission);
    share->KeepPlace(true);
  }
  m_FastShare.SetPoolThreads(m_nFastThreads);
  m_SlowShare.SetPoolThreads(m_nSlowThreads);
  LogPrint("A user holds at most %d fast and %d slow conversion threads", m_FastShare.Limit(), m_SlowShare.Limit());
}

bool CExtensionRequests::StartRetrievePool(int threads, bool fail) {
  const HRESULT pool =
      fail ? E_FAIL : m_ThreadPoolRetrieve.Initialize(static_cast<void*>(&m_Extension), threads);
  m_bRetrievePoolRunning = SUCCEEDED(pool);
  if (m_bRetrievePoolRunning) {
    int size = threads;
    m_ThreadPoolRetrieve.GetSize(&size);
    m_RetrieveShare.Configure(size, m_Queues.userSharePercent);
    m_RetrieveShare.AskAdmission(&m_Admission);
    m_nRetrieveThreads = size;
    LogPrint("A user holds at most %d of the %d retrieve threads", m_RetrieveShare.Limit(), size);
  }
  return m_bRetrievePoolRunning;
}

void CExtensionRequests::DrainRetrievePool() {
  if (std::exchange(m_bRetrievePoolRunning, false)) m_ThreadPoolRetrieve.Shutdown();
}

void CExtensionRequests::Close() {
  m_mapCommands.Close();
  m_obRetrieveQueue.Clear();
  m_obFCQueue.Clear();
  m_obSCQueue.Clear();
}

DWORD CExtensionRequests::ProcessRequest(RequestDataPtr retrieveJob, int queueType, RequestInfo* request,
                                         bool downloadCacheHit) {
  LogPrint("[ProcessRequest] Begins. Buffer=<%p> Type=%d", static_cast<void*>(request), queueType);
  DWORD pending = 0;
  if (request == nullptr) {
    retrieveJob = RequestDataPtr();
  } else if (retrieveJob) {
    pending = QueueRetrieve(std::move(retrieveJob), request);
  } else {
    pending = QueueConversion(queueType, request, downloadCacheHit);
  }
  LogPrint("[ProcessRequest] Ends.  fRet=%d", static_cast<int>(pending));
  return pending;
}

void CExtensionRequests::EnterTicket(const RequestInfo* request, ConversionTicket* ticket) {
  if (request == nullptr || ticket == nullptr) return;
  platform::com::ComPtr<ConversionTicket> held(ticket);
  std::lock_guard<std::mutex> hold(m_TicketsLock);
  m_Tickets[request] = std::move(held);
}

void CExtensionRequests::LeaveTicket(const RequestInfo* request) {
  platform::com::ComPtr<ConversionTicket> gone;  // released after the lock
  std::lock_guard<std::mutex> hold(m_TicketsLock);
  const auto it = m_Tickets.find(request);
  if (it == m_Tickets.end()) return;
  gone = std::move(it->second);
  m_Tickets.erase(it);
}

platform::com::ComPtr<ConversionTicket> CExtensionRequests::TicketFor(const RequestInfo* request) const {
  std::lock_guard<std::mutex> hold(m_TicketsLock);
  const auto it = m_Tickets.find(request);
  return it == m_Tickets.end() ? platform::com::ComPtr<ConversionTicket>() : it->second;
}

DWORD CExtensionRequests::QueueRetrieve(RequestDataPtr entry, RequestInfo* request) {
  QuodeckContext* context = entry->context.Get();
  if (context == nullptr) {
    LogPrint("ProcessRequest got a retrieve job without a context");
    Finish(request, RequestAnswer::ErrorPage(kPipelineErrorBadRequest));
    return 0;
  }
  // The entry's share of the context and the rest of the retrieval's fields go when this returns,
  // unless the entry was posted: then the retrieve worker that runs it drops them.
  RetrievalEnd retrievalEnd(entry.Get());
  const std::string url = context->requestUrl;
  const ci_string key(context->queueKey.c_str());
  // The retrieve job's fields (download, token, context share, type) are the intake's; the facts
  // come from the context now, once, before the entry is listed.
  entry->CopyFromContext(*context);
  if (!entry->Transition(ViewStage::New, ViewStage::RetrieveQueued)) {
    // An entry queued (or ended) before is another request's road: this request is answered
    // without it.
    entry->Leave("ProcessRequest", ViewLoss::kQueuedBefore);
    Finish(request, RequestAnswer::ErrorPage(kPipelineErrorBadRequest));
    return 0;
  }
  entry->NameRequest(request);
  if (!m_obRetrieveQueue.HasRoomFor(entry->user)) {
    // Past his share of the places a user's own view is refused, while the others' still queue.
    const bool full = !m_obRetrieveQueue.HasRoom();
    Finish(*entry, ViewEnd::kRefused,
           RequestAnswer::ResponsePage(kPipelineErrorRetrieveQueueFull,
                                       full ? " Retrieve queue is full. " : " Your share of the Retrieve queue is full. ",
                                       false));
    LogPrint(full ? "[ProcessRequest] Ends Retrieving pool is full"
                  : "[ProcessRequest] Ends the user holds his share of the retrieve queue");
    return 0;
  }
  // Marked before it is listed: from then on the monitor may end it on another thread.
  request->base.dwRequestState |= kRequestStatePending;
  // The room test holds the queue lock only for the comparison: the add may still find it full.
  if (!m_obRetrieveQueue.Add(key, entry, true)) {
    // Another view of the same user may have taken his last place since the room was seen.
    const bool share = m_obRetrieveQueue.HasRoom() && !m_obRetrieveQueue.HasRoomFor(entry->user);
    Finish(*entry, ViewEnd::kRefused,
           RequestAnswer::ResponsePage(kPipelineErrorRetrieveQueueFull,
                                       share ? " Your share of the Retrieve queue is full. "
                                             : " Retrieve queue didn't accept the request. ",
                                       false));
    return 0;
  }
  std::this_thread::yield();
  // The pool's keys are plain pointers: the posted one carries a share of the entry of its own,
  // which the retrieve worker that runs it adopts (a parked packet keeps it while parked).
  RequestDataPtr packet(entry);
  RequestData* const posting = packet.Detach();
  // The user takes part in the pool's share from the post on (the worker reads the same user).
  const std::string user = context->userName;
  m_RetrieveShare.Posted(user);
  const DWORD posted = m_ThreadPoolRetrieve.QueueRequest(posting);
  if (posted == ERROR_SUCCESS) {
    GrowRetrievePoolFor(user);
    // The entry and its retrieval fields are the worker's from here: only copies are read.
    retrievalEnd.HandOver();
    LogPrint("ProcessRequest loaded the request in RetrieveQueue URL %s", MaskedUrl(url));
    return TRUE;
  }
  packet = RequestDataPtr::Adopt(posting);  // the pool did not take it: its share goes here
  m_RetrieveShare.Withdrawn(user);
  LogPrint("ProcessRequest %s URL %s error %d", " Retrieve queue failed to load the request. ", MaskedUrl(url),
           static_cast<int>(posted));
  // The entry leaves the queue before the answer, so the monitor cannot find it afterwards; one
  // it has found already is its own to answer and complete (the request stays pending).
  std::int64_t wait = 0;
  RequestDataPtr taken;
  m_obRetrieveQueue.Remove(key, wait, taken);
  RequestData::Taken ours;
  bool expired = false;
  {
    CSyncLock hold(entry->lock);
    const ContextStatus status = entry->Status();
    expired = status == ContextStatus::Expired || status == ContextStatus::ExpiredAnswered;
    if (!expired) ours = entry->Take(ViewEnd::kRefused);
  }
  if (expired) {
    LogPrint("ProcessRequest leaves the view %p to the monitor: %s", static_cast<void*>(entry.Get()),
             ViewEndName(ViewEnd::kRetrieveExpiry));
    return TRUE;
  }
  if (!ours) {
    // Ended by another thread, which completes it.
    entry->Leave("ProcessRequest", ViewLoss::kEndRefused, ViewEnd::kRefused);
    return TRUE;
  }
  Finish(*entry, ours, RequestAnswer::ErrorPage(static_cast<std::int32_t>(posted)));
  return 0;
}

namespace {

// GrowRetrievePoolFor's rule for any pool: `size` and `grow` read and set its threads.
template <class Share, class Size, class Grow>
void GrowPoolFor(Share& share, const std::string& user, int configured, Size size, Grow grow, const char* pool) {
  // Only for his first packet in the port: his others follow it on the thread it gets.
  if (user.empty() || share.Held(user) != 0 || share.PostedOf(user) > 1) return;
  int threads = 0;
  if (FAILED(size(&threads)) || threads <= 0) return;
  // The threads running conversions that gave way are not the pool's (ConversionShare::GiveWay).
  const int holding = threads - share.GivenWayByAll();
  if (holding >= 2 * configured) return;
  // Every packet in the port or running has a thread of its own before this user's gets one;
  // the kept thread is not his when he is not quiet.
  const int his = share.MayTakeKeptPlace(user) ? holding : holding - 1;
  if (share.HeldByAll() + share.PostedByAll() <= his) return;
  const HRESULT grown = grow(threads + 1);
  if (SUCCEEDED(size(&threads))) share.SetPoolThreads(threads);
  LogPrint("The %s pool starts a thread for a user who holds none: %d threads (0x%x)", pool, threads,
           static_cast<unsigned>(grown));
}

}  // namespace

void CExtensionRequests::GrowRetrievePoolFor(const std::string& user) {
  std::lock_guard<std::mutex> growth(m_PoolGrowth);
  GrowPoolFor(
      m_RetrieveShare, user, m_nRetrieveThreads, [this](int* size) { return m_ThreadPoolRetrieve.GetSize(size); },
      [this](int size) { return m_ThreadPoolRetrieve.SetSize(size); }, "retrieve");
}

void CExtensionRequests::GrowConversionPoolFor(std::int32_t queue, const std::string& user) {
  ConversionShare* const share = Share(queue);
  if (share == nullptr) return;
  std::lock_guard<std::mutex> growth(m_PoolGrowth);
  int fast = 0;
  int slow = 0;
  if (FAILED(m_Extension.PoolSize(1, &fast)) || FAILED(m_Extension.PoolSize(2, &slow))) return;
  // Near the processor count: a quarter more, as a conversion also waits on its helper's pipe.
  // Conversions that gave way run at a low priority and do not count.
  const int holding = fast + slow - m_FastShare.GivenWayByAll() - m_SlowShare.GivenWayByAll();
  if (holding >= std::max(m_nProcessors + m_nProcessors / 4, m_nFastThreads + m_nSlowThreads)) return;
  GrowPoolFor(
      *share, user, queue == 1 ? m_nFastThreads : m_nSlowThreads,
      [this, queue](int* size) { return m_Extension.PoolSize(queue, size); },
      [this, queue](int size) { return m_Extension.SetPoolSize(queue, size); }, queue == 1 ? "fast" : "slow");
}

bool CExtensionRequests::GiveWay(std::int32_t queue, const std::string& user) {
  ConversionShare* const share = Share(queue);
  if (share == nullptr || !share->GiveWay(user)) return false;
  {
    std::lock_guard<std::mutex> growth(m_PoolGrowth);
    int threads = 0;
    const int configured = queue == 1 ? m_nFastThreads : m_nSlowThreads;
    if (SUCCEEDED(m_Extension.PoolSize(queue, &threads)) && threads > 0 &&
        threads < 2 * configured + m_nProcessors) {
      const HRESULT grown = m_Extension.SetPoolSize(queue, threads + 1);
      if (SUCCEEDED(m_Extension.PoolSize(queue, &threads))) share->SetPoolThreads(threads);
      LogPrint("The %s pool starts a thread beside a conversion that gave way: %d threads (0x%x)",
               queue == 1 ? "fast" : "slow", threads, static_cast<unsigned>(grown));
    }
  }
  if (share->ParkedWaiting() && m_Extension.PostToPool(queue, ResumeParkedKey(queue)) != ERROR_SUCCESS) {
    // The pool is closing: its drain hands the parked packets on as its threads end theirs.
    LogPrint("The %s pool took no resume for its parked packets", queue == 1 ? "fast" : "slow");
  }
  return true;
}

DWORD CExtensionRequests::QueueConversion(int queueType, RequestInfo* request, bool downloadCacheHit) {
  auto* context = static_cast<QuodeckContext*>(request->base.pUserData);
  const char* const poolName = queueType == 1 ? "FAST QUEUE" : "SLOW QUEUE";
  // `entry` null: the request has none (Finish without one).
  const auto fail = [&](RequestData* entry, std::int32_t code, const std::string& reason) {
    if (m_pSettings != nullptr) {
      m_pSettings->m_EventLog.ReportSystemError((std::string("Failed to load conversion queue ") + poolName).c_str(),
                                                static_cast<DWORD>(code));
    }
    const RequestAnswer answer = code == kPipelineErrorRetrieveQueueFull || code == kPipelineErrorConversionQueuesFull
                                     ? RequestAnswer::ResponsePage(code, reason, entry != nullptr && entry->popup)
                                     : RequestAnswer::ErrorPage(code);
    if (entry != nullptr) {
      Finish(*entry, ViewEnd::kRefused, answer);
    } else {
      Finish(request, answer);
    }
  };

  if (context == nullptr) {
    // Print, close, cancel: no queue entry, straight onto the fast pool.
    request->base.dwRequestState |= kRequestStatePending;
    const DWORD posted = PostConversion(1, request);
    if (posted == ERROR_SUCCESS) {
      LogPrint("[ProcessRequest] Ends.  FAST QUEUE.  fRet=PENDING");
      return TRUE;
    }
    fail(nullptr, static_cast<std::int32_t>(posted), " Fast failed to load the queue. ");
    return 0;
  }

  const std::string url = context->requestUrl;
  const std::string user = context->userName;
  const std::int32_t settingsSetId = context->settingsSetId;
  const std::int32_t engineId = context->engineId;
  const ci_string key(context->queueKey.c_str());
  RequestDataPtr entry(new RequestData);
  entry->CopyFromContext(*context);
  entry->NameRequest(request);
  entry->popup = !downloadCacheHit;

  std::int32_t queue = 0;
  std::string reason;
  // Only an entry that takes a place is bounded by its user's share of the places.
  const auto room = [&](const CQueueInfo& target) {
    return downloadCacheHit ? target.HasRoomFor(entry->user) : target.HasRoom();
  };
  if (queueType == 1) {
    entry->type = 1;
    context->queue = context->conversionType = 1;
    const bool overflow = OverflowAllowed(settingsSetId, engineId);
    if (room(m_obFCQueue)) {
      queue = 1;
    } else if (overflow && room(m_obSCQueue)) {
      queue = 2;
      entry->type = 2;
      context->queue = context->conversionType = 2;
    } else {
      reason = m_obFCQueue.HasRoom() || (overflow && m_obSCQueue.HasRoom()) ? " Your share of the Fast queue is full. "
                                                                            : " Fast and Slow queue are full. ";
    }
  } else {
    entry->type = queueType;
    context->queue = context->conversionType = 2;
    if (room(m_obSCQueue)) {
      queue = 2;
    } else {
      reason = m_obSCQueue.HasRoom() ? " Your share of the Slow queue is full. " : " Slow queue is full. ";
    }
  }
  if (queue == 0) {
    if (downloadCacheHit) m_Caches.RefeshTimeoutDownloadedFileToCache(user, url, engineId, settingsSetId);
    fail(entry.Get(), kPipelineErrorConversionQueuesFull, reason);
    return 0;
  }

  CQueueInfo& target = queue == 1 ? m_obFCQueue : m_obSCQueue;
  // Only a document from the download cache takes a place: the queue counts exactly the entries
  // that raised it. The entry is this thread's own until it is listed: the move cannot be refused.
  request->base.dwRequestState |= kRequestStatePending;
  if (!entry->Transition(ViewStage::New, ViewStage::ConversionQueued) || !target.Add(key, entry, downloadCacheHit)) {
    LogPrint(queue == 1 ? "ProcessRequest failed to add in a TEXT request m_obFCQueue URL %s"
                        : (queueType == 1 ? "ProcessRequest failed to add in a TEXT request m_obSCQueue URL %s"
                                          : "ProcessRequest failed to add in m_obSCQueue URL %s"),
             MaskedUrl(url));
    // Another view of the same user may have taken his last place since the room was seen.
    const bool share = downloadCacheHit && target.HasRoom() && !target.HasRoomFor(entry->user);
    fail(entry.Get(), kPipelineErrorConversionQueuesFull,
         share ? (queue == 1 ? " Your share of the Fast queue is full. " : " Your share of the Slow queue is full. ")
               : (queue == 1 ? " FAST queue didn't accept the request. " : " Slow queue didn't accept the request. "));
    return 0;
  }
  // The document is this conversion's now; it leaves the download cache only once queued.
  if (downloadCacheHit) m_Caches.TakeDownloadedFileFromCache(user, url);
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
  // The entry leaves its queue before the answer; an expiry found meanwhile is ended as the
  // packet's holder ends it (TakePacket), the packet being this thread's.
  std::int64_t wait = 0;
  RequestDataPtr taken;
  target.Remove(key, wait, taken);
  if (TakePacket(*entry) == ViewEnd::kNotEnded) fail(entry.Get(), static_cast<std::int32_t>(posted), failedReason);
  return 0;
}

void CExtensionRequests::Send(const RequestData& entry, RequestInfo* request, const RequestAnswer& answer) {
  Send(entry.language, entry.settingsSetId, entry.engineId, entry.url, request, answer);
}

void CExtensionRequests::Send(const std::string& language, std::int32_t settingsSetId, std::int32_t engineId,
                              const std::string& url, RequestInfo* request, const RequestAnswer& answer) {
  switch (answer.page) {
    case RequestAnswer::Page::kNone:
      break;
    case RequestAnswer::Page::kError:
      ReturnResponse(request, answer.error, language.c_str(), answer.subError);
      break;
    case RequestAnswer::Page::kResponse:
      ReturnResponse2(request, answer.error, language, settingsSetId, engineId, url, answer.popup, answer.reason);
      break;
  }
}

bool CExtensionRequests::Finish(RequestData& entry, ViewEnd how, const RequestAnswer& answer) {
  const RequestData::Taken taken = entry.Take(how);
  if (!taken) {
    // Another thread holds the view, or ended it and completed its request: nothing of it is
    // touched here.
    entry.Leave("Finish", ViewLoss::kEndRefused, how);
    return false;
  }
  Finish(entry, taken, answer);
  return true;
}

void CExtensionRequests::Finish(RequestData& entry, const RequestData::Taken& taken, const RequestAnswer& answer) {
  if (!taken) return;
  LogPrint("Finish request %p: %s", static_cast<void*>(taken.request), ViewEndName(entry.EndedAs()));
  LeaveCommands(taken.request);
  if (!taken.answered) Send(entry, taken.request, answer);
  CompleteQueuedRequest(&taken.request->base, 200, 0, EndSession::kAlways);
}

void CExtensionRequests::Finish(RequestInfo* request, const RequestAnswer& answer) {
  if (request == nullptr) return;
  if (answer.page != RequestAnswer::Page::kNone) LeaveCommands(request);
  // An entry's defaults: English, set and engine 0, no URL.
  Send("en", 0, 0, std::string(), request, answer);
  CompleteQueuedRequest(&request->base, 200, 0, EndSession::kAlways);
}

void CExtensionRequests::Finish(RequestInfo* request, DWORD status, DWORD subStatus) {
  if (request == nullptr) return;
  // A status other than 200 is an error the framework answers with its page (AnswerStatus).
  if (status != 200) LeaveCommands(request);
  CompleteQueuedRequest(&request->base, status, subStatus, EndSession::kWhenPending);
}

void CExtensionRequests::LeaveCommands(RequestInfo* request) {
  const auto* own = static_cast<const QuodeckContext*>(request->base.pUserData);
  if (own == nullptr) return;
  const std::string cacheId = CacheIdOf(request);
  if (m_mapCommands.Remove(cacheId, own)) {
    LogPrint("RemoveURLFromProcessingCommands deleted command %s from map %p", cacheId.c_str(),
             static_cast<const void*>(own));
  }
}

HRESULT ViewFailingNotice::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = iid == platform::com::IID_IUnknown || iid == IViewFailing::IID ? static_cast<IViewFailing*>(this) : nullptr;
  return *object != nullptr ? S_OK : E_NOINTERFACE;
}

HRESULT ConversionAdmission::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = iid == platform::com::IID_IUnknown || iid == IConversionAdmission::IID
                ? static_cast<IConversionAdmission*>(this)
                : nullptr;
  return *object != nullptr ? S_OK : E_NOINTERFACE;
}

HRESULT ConversionAdmission::TicketFor(RequestInfo* request, IAdmissionTicket** ticket) {
  if (ticket == nullptr) return E_POINTER;
  *ticket = nullptr;
  const platform::com::ComPtr<ConversionTicket> found = m_Requests.TicketFor(request);
  if (!found) return S_FALSE;
  found->AddRef();
  *ticket = found.Get();
  return S_OK;
}

HRESULT ViewFailingNotice::ViewFailing(RequestInfo* request) {
  if (request == nullptr) return E_POINTER;
  m_Requests.LeaveCommands(request);
  return S_OK;
}

void CExtensionRequests::CompleteQueuedRequest(FrameworkRequest* request, DWORD status, DWORD subStatus,
                                               EndSession endSession) {
  LogPrint("Request Complete  %p", static_cast<void*>(request));
  if (request == nullptr) return;
  // A queued request's handler lets go of it here; on the framework road the dispatch did.
  IRequestHandler* handler = endSession == EndSession::kAlways ? request->pHandler : nullptr;
  if (handler != nullptr) {
    try {
      handler->UninitializeHandler();
    } catch (...) {
      LogPrint("Request Complete handler failed to uninitialize %p", static_cast<void*>(request));
    }
  }
  LogPrint("Request Complete cal FreeRequest %p", static_cast<void*>(request));
  m_Extension.EndFrameworkRequest(request, status, subStatus,
                                  endSession == EndSession::kAlways || (request->dwRequestState & kRequestStatePending) != 0);
}

ViewEnd CExtensionRequests::TakePacket(RequestData& entry) {
  ViewEnd end = ViewEnd::kNotEnded;
  RequestData::Taken taken;
  {
    CSyncLock hold(entry.lock);
    switch (entry.Status()) {
      case ContextStatus::Running:
      case ContextStatus::Canceled:
        // Off its queue the entry expires no more: the request is this holder's.
        return ViewEnd::kNotEnded;
      case ContextStatus::Expired:
        // The stage decides: the expiry is this holder's to answer only while the entry stands
        // listed (the monitor, which would have moved it on first, did not come). The status then
        // moves with the take: read Expired under the entry lock, under which every move from
        // Expired is made, it cannot be refused.
        end = ViewEnd::kConversionExpiry;
        taken = entry.Take(end);
        if (taken) WinExpiryAnswer(*entry.status);
        break;
      case ContextStatus::ExpiredAnswered:
        // The monitor won the answer. Still writing it: it completes once done. Done: this holder
        // completes, answering only what the monitor did not.
        end = ViewEnd::kMonitorExpiry;
        if (entry.Transition(ViewStage::ExpiryAnswering, ViewStage::CompletionLeft)) return end;
        taken = entry.Take(end);
        break;
    }
  }
  if (!taken) {
    // An expiry, but not this holder's to end: whoever holds the view ends it.
    entry.Leave("TakePacket", ViewLoss::kEndRefused, end);
    return end;
  }
  if (!taken.answered) AnswerConversionExpiry(entry, taken.request);
  Finish(entry, taken, RequestAnswer::None());
  return end;
}

void CExtensionRequests::AnswerConversionExpiry(RequestData& entry, RequestInfo* request) {
  // A share of its own while the context is used here; the request's may go with the request.
  QuodeckContextRef context(static_cast<QuodeckContext*>(request->base.pUserData));
  // Off the map before the answer: a retry the answer brings is a new conversion.
  RemoveURLFromProcessingCommands(CacheIdOf(request), context.Get());
  // One the queue crowded out to make room for another user is answered busy.
  Send(entry, request,
       entry.crowdedOut.load()
           ? RequestAnswer::ResponsePage(kPipelineErrorConversionQueuesFull,
                                         entry.type == 1 ? " Your share of the Fast queue is full. "
                                                         : " Your share of the Slow queue is full. ",
                                         entry.popup)
           : RequestAnswer::ResponsePage(kPipelineErrorExpired,
                                         entry.type == 1 ? " Request expired in Fast queue. "
                                                         : " Request expired in Slow queue. ",
                                         entry.popup));
  if (context) {
    if (!context->localFileGiven && !context->noKeep && !context->localFilePath.empty()) {
      m_Caches.AddDownloadedFileToCache(context->userName, entry.url, context->localFilePath, entry.engineId,
                                        entry.settingsSetId);
    }
  } else {
    LogPrint("MonitorConversionQueue found a NULL QuodeckContext downloaded file wasn't deleted or cached. It may be "
             "left behind");
  }
}

DWORD CExtensionRequests::PostConversion(std::int32_t queue, RequestInfo* request) {
  // A view's user takes part in the pool's share from the post on; the conversion worker reads
  // the same user and pool from the context. Copied before the post: the packet may run and
  // end the request at once.
  const auto* const context = static_cast<const QuodeckContext*>(request->base.pUserData);
  const std::int32_t contextQueue = context != nullptr ? context->queue : 0;
  ConversionShare* const share = Share(contextQueue);
  const std::string user = share != nullptr ? context->userName : std::string();
  if (share != nullptr) share->Posted(user);
  const DWORD posted = m_Extension.PostToPool(queue, &request->base);
  if (share != nullptr) {
    if (posted == ERROR_SUCCESS) {
      GrowConversionPoolFor(contextQueue, user);
    } else {
      share->Withdrawn(user);
    }
  }
  return posted;
}

bool CExtensionRequests::OverflowAllowed(std::int32_t settingsSetId, std::int32_t engineId) {
  std::int32_t value = 0;
  if (m_pSettings == nullptr || !m_pSettings->GetSettingFromID(ID_FAST_TO_SLOW_OVERFLOW, value,
                                                               SettingsSetId(settingsSetId), EngineId(engineId))) {
    LogPrint("GetSettingFromID int failed ID %d, SettingID %d, EngineID %d", settingsSetId, ID_FAST_TO_SLOW_OVERFLOW,
             engineId);
    return false;
  }
  return value == 1;
}

bool CExtensionRequests::RemoveURLFromProcessingCommands(const std::string& cacheId, const QuodeckContext* context) {
  if (!m_mapCommands.Remove(cacheId, context)) {
    LogPrint("[RemoveURLFromProcessingCommands] didn't find SecureID %s in map ", cacheId.c_str());
    return false;
  }
  LogPrint("RemoveURLFromProcessingCommands deleted command %s from map %p", cacheId.c_str(),
           static_cast<const void*>(context));
  return true;
}

bool CExtensionRequests::ReturnResponse2(RequestInfo* request, std::int32_t error, const std::string& language,
                                         std::int32_t settingsSetId, std::int32_t engineId, const std::string& url,
                                         bool popup, const std::string& reason) {
  if (request == nullptr) {
    LogPrint(" Return Response2 ERROR null RequestInfo");
    return false;
  }
  std::string pageNumber = "0";
  if (m_bResponseCounter) pageNumber = std::to_string(m_nPageCounter.fetch_add(1) + 1);

  EXTENSION_CONTROL_BLOCK* ecb = request->base.pECB;
  const char* query = ecb != nullptr ? ecb->lpszQueryString : nullptr;
  LogPrint("[Return Response2] Begins.  URL <%s> Status <%d> SubError <%d> Pointer %p",
           MaskedParameters(query != nullptr ? query : "NULL"), 200, error, static_cast<void*>(request));

  ResponsePage page(error, language, settingsSetId, engineId, url, popup, reason);
  page.m_bShowCounter = m_bResponseCounter;
  bool built = false;
  try {
    CByteBuffer answer;
    built = page.BuildPage(answer, request, pageNumber);
    if (built) {
      const char* text = answer.Terminate();
      // The page carries the requester's cadata cookie: the log gets it masked.
      LogPrint("[Return Response] Send what we got.  buffer=%s", MaskedForLog(text).c_str());
      if (ecb != nullptr && ecb->ServerSupportFunction != nullptr) {
        char status[] = "200 OK";
        ecb->ServerSupportFunction(ecb->ConnID, HSE_REQ_SEND_RESPONSE_HEADER, status, nullptr,
                                   reinterpret_cast<DWORD*>(const_cast<char*>(text)));
      }
    }
  } catch (const std::bad_alloc&) {
    LogPrint("[Return Response2] no memory left for the page of error %d", error);
    built = false;
  }
  LogPrint("[Return Response2] fRet = %d", built ? 1 : 0);
  return true;
}

}  // namespace quodeck::extension
