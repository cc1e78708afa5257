#include "extension/pipeline/CRequestMonitor.h"

#include <vector>

#include "common/Log.h"
#include "common/LogRedact.h"
#include "extension/commands/PipelineErrors.h"
#include "extension/pipeline/CExtensionRequests.h"

namespace quodeck::extension {

CRequestMonitor::~CRequestMonitor() { Shutdown(); }

HRESULT CRequestMonitor::Initialize(platform::framework::CWorkerThread& thread) {
  HRESULT hr = m_WorkerThread.Initialize(&thread);
  if (FAILED(hr)) return hr;
  HANDLE timer = nullptr;
  hr = m_WorkerThread.AddTimer(kIntervalMs, this, 0, &timer);
  if (FAILED(hr)) {
    m_WorkerThread.Shutdown();
    return hr;
  }
  m_hTimer.store(timer);
  return S_OK;
}

void CRequestMonitor::Shutdown() {
  if (HANDLE timer = m_hTimer.exchange(nullptr)) m_WorkerThread.RemoveHandle(timer);
  m_WorkerThread.Shutdown();
}

HRESULT CRequestMonitor::Execute(DWORD_PTR, HANDLE) {
  try {
    const CExtensionRequests::QueueSettings& settings = m_Requests.Queues();
    if (settings.monitorRetrieveQueue) MonitorRetrieveQueue();
    if (settings.monitorConversionQueues) MonitorConversionQueue();
  } catch (...) {
    LogPrint("CRequestMonitor::Execute got EXCEPTION");
  }
  return S_OK;
}

HRESULT CRequestMonitor::CloseHandle(HANDLE handle) {
  HANDLE expected = handle;
  m_hTimer.compare_exchange_strong(expected, nullptr);
  return S_OK;
}

bool CRequestMonitor::MonitorRetrieveQueue() {
  std::vector<RequestDataPtr> expired;
  m_Requests.RetrieveQueue().CheckExpiration(m_Requests.Queues().expirySeconds, expired);
  for (const RequestDataPtr& entry : expired) {
    RequestData::Taken taken;
    {
      CSyncLock hold(entry->lock);
      // The retrieve job leaves an expired request alone (the queueing of a failed post too): the
      // stage decides whether it is the monitor's, as long as the view stands on the retrieve side
      // (MayEnd). Its status moves with the take: read Expired under the entry lock, under which
      // every move from Expired is made, it cannot be refused; the winner answers.
      if (entry->Status() == ContextStatus::Expired) taken = entry->Take(ViewEnd::kRetrieveExpiry);
      if (taken) WinExpiryAnswer(*entry->status);
    }
    if (!taken) {
      // The view had ended, or another road holds it: nothing of it is this monitor's.
      entry->Leave("MonitorRetrieveQueue", ViewLoss::kNotRetrieveExpiry);
      continue;
    }
    // One the queue crowded out to make room for another user is answered busy.
    m_Requests.Finish(*entry, taken,
                      entry->crowdedOut.load()
                          ? RequestAnswer::ResponsePage(kPipelineErrorRetrieveQueueFull,
                                                        " Your share of the Retrieve queue is full. ", entry->popup)
                          : RequestAnswer::ResponsePage(kPipelineErrorExpired, " Request expired in retrieve queue. ",
                                                        entry->popup));
    LogPrint("MonitorRetrieveQueue expired URL %s", MaskedUrl(entry->url));
  }
  return true;
}

bool CRequestMonitor::MonitorConversionQueue() {
  std::vector<RequestDataPtr> expired;
  const std::int64_t expiry = m_Requests.Queues().expirySeconds;
  m_Requests.FastQueue().CheckExpiration(expiry, expired);
  m_Requests.SlowQueue().CheckExpiration(expiry, expired);
  for (const RequestDataPtr& entry : expired) {
    RequestInfo* request = nullptr;
    bool answering = false;
    {
      CSyncLock hold(entry->lock);
      // Listed, its pool packet is pending: the packet's holder completes the request, but not
      // before this answer is written. The stage decides first: an entry that names no request,
      // or does not stand listed, is not the monitor's to answer. Then the status: read Expired
      // under the entry lock, under which every move from Expired is made, its move cannot be
      // refused. Not Expired: the packet's holder got there first and answered it.
      if (entry->Status() == ContextStatus::Expired) request = entry->Request();
      answering = request != nullptr && entry->Transition(ViewStage::ConversionQueued, ViewStage::ExpiryAnswering);
      if (answering) WinExpiryAnswer(*entry->status);
    }
    if (!answering) {
      // Logged once the entry lock is released, as nothing but the decision is made under it.
      entry->Leave("MonitorConversionQueue", ViewLoss::kNotConversionExpiry);
      continue;
    }
    // Copied while the request is pending: its completion may free the context.
    const auto* const context = static_cast<const QuodeckContext*>(request->base.pUserData);
    const std::int32_t queue = context != nullptr ? context->queue : 0;
    const std::string user = context != nullptr ? context->userName : std::string();
    const ci_string key(context != nullptr ? context->queueKey.c_str() : "");
    m_Requests.AnswerConversionExpiry(*entry, request);
    // The holder came while the answer was written and left the completion here (CompletionLeft,
    // from which this end may come).
    if (!entry->Transition(ViewStage::ExpiryAnswering, ViewStage::ExpiryAnswered)) {
      m_Requests.Finish(*entry, ViewEnd::kMonitorExpiry, RequestAnswer::None());
    } else if (ConversionShare* const share = m_Requests.Share(queue);
               share != nullptr && share->Unpark(user, &request->base)) {
      // Its packet was parked in its user's share, waiting for a thread that may be minutes
      // away (another conversion's end): taken back, the monitor holds it, and the view is
      // completed now, at its expiry, as its holder would complete it.
      CQueueInfo& listed = queue == 1 ? m_Requests.FastQueue() : m_Requests.SlowQueue();
      std::int64_t wait = 0;
      RequestDataPtr removed;
      listed.Remove(key, wait, removed);
      m_Requests.TakePacket(*entry);
    }
    LogPrint("MonitorConversionQueue expired URL %s", MaskedUrl(entry->url));
  }
  return true;
}

}  // namespace quodeck::extension
