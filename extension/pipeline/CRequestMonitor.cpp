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
    RequestInfo* request = nullptr;
    {
      CSyncLock hold(entry->lock);
      request = entry->request;
      // The retrieve job leaves an expired request alone: the monitor always ends this one.
      if (request == nullptr || !entry->status->Transition(ContextStatus::Expired, ContextStatus::ExpiredAnswered)) {
        continue;
      }
      entry->request = nullptr;
    }
    // One the queue crowded out to make room for another user is answered busy.
    m_Requests.Finish(*entry, request,
                      entry->crowdedOut.load()
                          ? RequestAnswer::ResponsePage(kPipelineErrorRetrieveQueueFull,
                                                        " Your share of the Retrieve queue is full. ", entry->popup)
                          : RequestAnswer::ResponsePage(kPipelineErrorExpired, " Request expired in retrieve queue. ",
                                                        entry->popup),
                      ViewEnd::kRetrieveExpiry);
    LogPrint("MonitorRetrieveQueue expired URL %s", RedactSecretUrl(entry->url).c_str());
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
    bool packetPending = false;
    {
      CSyncLock hold(entry->lock);
      request = entry->request;
      // The conversion job got there first and ended it.
      if (request == nullptr || !entry->status->Transition(ContextStatus::Expired, ContextStatus::ExpiredAnswered)) {
        continue;
      }
      entry->request = nullptr;
      // A packet still in a pool's port: its holder completes the request, but not before this
      // answer is written.
      packetPending = entry->posted.load() != 0;
      entry->answering = packetPending;
    }
    m_Requests.AnswerConversionExpiry(*entry, request);
    bool complete = !packetPending;
    if (packetPending) {
      CSyncLock hold(entry->lock);
      entry->answering = false;
      // The holder came while the answer was written and left the completion here.
      complete = entry->packetEnded;
    }
    if (complete) m_Requests.Finish(*entry, request, RequestAnswer::None(), ViewEnd::kConversionExpiry);
    LogPrint("MonitorConversionQueue expired URL %s", RedactSecretUrl(entry->url).c_str());
  }
  return true;
}

}  // namespace quodeck::extension
