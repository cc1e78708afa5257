#include "extension/pipeline/CRequestMonitor.h"

#include <vector>

#include "common/Log.h"
#include "extension/pipeline/CQuodeckExtension.h"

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
    const CQuodeckExtension::QueueSettings& settings = m_Extension.Queues();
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
  m_Extension.RetrieveQueue().CheckExpiration(m_Extension.Queues().expirySeconds, expired);
  for (const RequestDataPtr& entry : expired) {
    CSyncLock hold(entry->lock);
    RequestInfo* request = entry->request;
    // The retrieve job leaves an expired request alone: the monitor always ends this one.
    if (request == nullptr || !entry->status->Transition(ContextStatus::Expired, ContextStatus::ExpiredAnswered)) {
      continue;
    }
    m_Extension.ReturnResponse2(request, kPipelineErrorExpired, entry->language, entry->settingsSetId, entry->engineId, entry->url,
                                entry->popup, " Request expired in retrieve queue. ");
    entry->request = nullptr;
    m_Extension.CompleteQueuedRequest(&request->base);
    LogPrint("MonitorRetrieveQueue expired URL %s", entry->url.c_str());
  }
  return true;
}

bool CRequestMonitor::MonitorConversionQueue() {
  std::vector<RequestDataPtr> expired;
  const std::int64_t expiry = m_Extension.Queues().expirySeconds;
  m_Extension.FastQueue().CheckExpiration(expiry, expired);
  m_Extension.SlowQueue().CheckExpiration(expiry, expired);
  for (const RequestDataPtr& entry : expired) {
    CSyncLock hold(entry->lock);
    RequestInfo* request = entry->request;
    // The conversion job got there first and ended it.
    if (request == nullptr || !entry->status->Transition(ContextStatus::Expired, ContextStatus::ExpiredAnswered)) {
      continue;
    }
    m_Extension.AnswerConversionExpiry(*entry, request);
    // A packet still in a pool's port is ended by the conversion job that takes it.
    if (entry->posted.load() == 0) {
      entry->request = nullptr;
      m_Extension.CompleteQueuedRequest(&request->base);
    }
    LogPrint("MonitorConversionQueue expired URL %s", entry->url.c_str());
  }
  return true;
}

}  // namespace quodeck::extension
