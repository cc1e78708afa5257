/*
 * Runs the web server's calls into the extension: start-up, one call for each request, and
 * shut-down. Start-up brings up the parts in order; a failed step stops them again and records a
 * code in critical_, after which requests get only the critical error page. Otherwise a request
 * record is created, goes through PreProcessRequest and ProcessRequest, and ends in EndRequest,
 * which answers, counts and frees it. A pending request keeps its session until EndRequest tells
 * the server that it is done.
 */
#include "extension/pipeline/CIsapiExtension.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "common/Log.h"
#include "extension/commands/ExtensionEvents.h"
#include "platform/framework/Dispatch.h"
#include "platform/framework/ErrorPages.h"
#include "platform/framework/ServerContext.h"

namespace quodeck::extension {

using platform::framework::CServerContext;

using platform::framework::kCriticalDllCache;
using platform::framework::kCriticalPageCache;
using platform::framework::kCriticalRequestHeap;
using platform::framework::kCriticalSection;
using platform::framework::kCriticalStencilCache;
using platform::framework::kCriticalThreadPool;
using platform::framework::kCriticalWorkerThread;

namespace {

// How often the caches look for what to drop, on the worker thread.
constexpr DWORD kDllCacheSweepMs = 60000;
constexpr DWORD kPageCacheSweepMs = 10000;
constexpr DWORD kStencilCacheSweepMs = 60000;

}  // namespace

// A void pointer must be cast back to the type it was made from, here IIsapiExtension, before the
// step down to the class. The class has more than one base, so a direct cast could give a wrong
// address.
void CIsapiWorker::Execute(FrameworkRequest* request, void* extension) {
  // The pools' worker parameter is the extension's IIsapiExtension.
  static_cast<CIsapiExtension*>(static_cast<IIsapiExtension*>(extension))->ExecuteQueued(request);
}

CIsapiExtension::CIsapiExtension() = default;

// After TerminateExtension the running flags are already clear, so this second StopParts skips the
// pools, timers, caches and worker.
CIsapiExtension::~CIsapiExtension() { StopParts(); }

// The count is cut to 32 bits and wraps after about 49.7 days. Differences stay right across one
// wrap because the subtraction is unsigned: a start at 4294967290 and an end at 4 give 10 ms.
DWORD CIsapiExtension::TickCount() {
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<DWORD>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

// Only the first code is kept, logged and reported: the exchange succeeds only while critical_ is
// 0, which stands for no error. Later failures leave the first cause in place.
void CIsapiExtension::SetCriticalIsapiError(DWORD code) {
  DWORD none = 0;
  if (!critical_.compare_exchange_strong(none, code)) return;
  const std::string text = platform::framework::CriticalErrorMessage(code);
  LogPrint("%s", text.c_str());
  ReportExtensionEvent(EVENTLOG_ERROR_TYPE, kEventMessage, text.c_str());
}

// A failed step still returns TRUE, so the extension stays loaded and can answer requests with the
// critical error page. Only a null version gives FALSE. Each step relies on those before it: the
// sweep timers, for example, are added to the worker thread started earlier.
BOOL CIsapiExtension::GetExtensionVersion(HSE_VERSION_INFO* version) {
  if (version == nullptr) return FALSE;
  try {
    heapReady_ = StepSucceeds(StartStep::kRequestHeap, true);
    if (!heapReady_) {
      SetCriticalIsapiError(kCriticalRequestHeap);
      return TRUE;
    }
    workerRunning_ = StepSucceeds(StartStep::kWorkerThread, SUCCEEDED(worker_.Initialize()));
    if (!workerRunning_) {
      StopParts();
      SetCriticalIsapiError(kCriticalWorkerThread);
      return TRUE;
    }
    // The framework's lock cannot fail to exist here; the step stays so its failure road holds.
    if (!StepSucceeds(StartStep::kCriticalSection, true)) {
      StopParts();
      SetCriticalIsapiError(kCriticalSection);
      return TRUE;
    }
    IIsapiExtension* self = this;
    // Set before the pools start, so that StopParts also shuts down the fast pool when only the
    // slow one fails.
    poolsRunning_ = true;
    if (!StepSucceeds(StartStep::kPools, SUCCEEDED(fastPool_.Initialize(self, GetNumPoolThreads())) &&
                                             SUCCEEDED(slowPool_.Initialize(self, GetNumSlowPoolThreads())))) {
      StopParts();
      SetCriticalIsapiError(kCriticalThreadPool);
      return TRUE;
    }
    // Set before the first timer is added, so that a failure at any of the three cache steps makes
    // StopParts remove the timers already added and stop the caches.
    cachesRunning_ = true;
    if (!StepSucceeds(StartStep::kDllCache, SUCCEEDED(worker_.AddTimer(kDllCacheSweepMs, &dllSweep_, 0, &dllTimer_)))) {
      StopParts();
      SetCriticalIsapiError(kCriticalDllCache);
      return TRUE;
    }
    if (!StepSucceeds(StartStep::kPageCache, SUCCEEDED(worker_.AddTimer(kPageCacheSweepMs, &pageSweep_, 0, &pageTimer_)))) {
      StopParts();
      SetCriticalIsapiError(kCriticalPageCache);
      return TRUE;
    }
    if (!StepSucceeds(StartStep::kStencilCache,
                      SUCCEEDED(worker_.AddTimer(kStencilCacheSweepMs, &stencilSweep_, 0, &stencilTimer_)))) {
      StopParts();
      SetCriticalIsapiError(kCriticalStencilCache);
      return TRUE;
    }
    version->dwExtensionVersion = kExtensionVersion;
    std::snprintf(version->lpszExtensionDesc, sizeof version->lpszExtensionDesc, "%s", GetExtensionDesc());
    return TRUE;
  } catch (...) {
    // An exception from any step ends up here, so the request heap code set below does not prove
    // that the heap was the part that failed.
    LogPrint("CIsapiExtension::GetExtensionVersion failed with an exception");
    StopParts();
    SetCriticalIsapiError(kCriticalRequestHeap);
    return TRUE;
  }
}

// Leaves poolsRunning_ set, so a later StopParts calls Shutdown on both pools once more.
void CIsapiExtension::ShutdownConversionPools() {
  if (!poolsRunning_) return;
  fastPool_.Shutdown();
  slowPool_.Shutdown();
}

// Takes the parts down in roughly the reverse of their start. The pools stop before the caches
// their requests use, and the timers are removed while the worker that holds them still runs. The
// flags let this be called after a partial start or a second time. critical_ is left alone, so a
// failed start is still remembered afterwards.
void CIsapiExtension::StopParts() {
  services_.RemoveAll();
  if (poolsRunning_) {
    fastPool_.Shutdown();
    slowPool_.Shutdown();
    poolsRunning_ = false;
  }
  if (cachesRunning_) {
    // A start that failed at an earlier cache step never added the later timers, hence a null
    // check for each.
    if (dllTimer_ != nullptr) worker_.RemoveHandle(dllTimer_);
    if (pageTimer_ != nullptr) worker_.RemoveHandle(pageTimer_);
    if (stencilTimer_ != nullptr) worker_.RemoveHandle(stencilTimer_);
    dllTimer_ = pageTimer_ = stencilTimer_ = nullptr;
    dllCache_.Stop();
    pageCache_.Stop();
    cachesRunning_ = false;
  }
  if (workerRunning_) {
    worker_.Shutdown();
    workerRunning_ = false;
  }
  heapReady_ = false;
}

// Returns TRUE even when stopping threw; the exception is logged and does not reach the web
// server.
BOOL CIsapiExtension::TerminateExtension() {
  try {
    StopParts();
  } catch (...) {
    LogPrint("CIsapiExtension::TerminateExtension failed with an exception");
  }
  return TRUE;
}

DWORD CIsapiExtension::SendCriticalErrorPage(EXTENSION_CONTROL_BLOCK* ecb) {
  // The request heap may be the part that failed: the context comes from one of its own.
  platform::framework::CRequestHeap heap;
  CServerContext* context = CServerContext::Create(heap, ecb);
  if (context == nullptr) return HSE_STATUS_ERROR;
  platform::framework::SendFrameworkAnswer(
      context, platform::framework::RenderCriticalErrorPage(&errorProvider_, critical_.load()));
  // The context lives in the local heap, so it must be released before the heap goes out of scope.
  context->Release();
  ecb->dwHttpStatusCode = 500;
  return HSE_STATUS_SUCCESS;
}

// The web server calls this entry point, so no C++ exception may leave it; one becomes
// HSE_STATUS_ERROR.
DWORD CIsapiExtension::HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb) {
  try {
    return HttpExtensionProcUnguarded(ecb);
  } catch (...) {
    LogPrint("CIsapiExtension::HttpExtensionProc failed with an exception");
    return HSE_STATUS_ERROR;
  }
}

DWORD CIsapiExtension::HttpExtensionProcUnguarded(EXTENSION_CONTROL_BLOCK* ecb) {
  if (ecb == nullptr) return HSE_STATUS_ERROR;
  // Checked before anything is taken from heap_, which may not be usable after a failed start.
  if (critical_.load() != 0) return SendCriticalErrorPage(ecb);
  FrameworkRequest* request = CreateRequest();
  if (request == nullptr) return HSE_STATUS_ERROR;
  CServerContext* context = CServerContext::Create(heap_, ecb);
  if (context == nullptr) {
    // The record is freed directly, not through FreeRequest: the request has not been counted as
    // received yet, and FreeRequest would count it as finished.
    heap_.Free(request);
    return HSE_STATUS_ERROR;
  }
  // The request now owns the reference that came with the context; FreeRequest releases it.
  request->pServerContext = context;
  request->pDllCache = &dllCache_;
  request->dwRequestType = -1;
  request->dwRequestState = 0;
  request->pExtension = this;
  request->dwStartTicks = TickCount();
  request->pECB = ecb;
  stats_.OnRequestReceived();

  RequestInfo* info = AsRequestInfo(request);
  int queueType = 1;
  RequestDataPtr retrieveJob;
  bool downloadCacheHit = false;
  // A false return ends the request with 200, for which AnswerStatus renders no page, so whatever
  // refuses a request here must have sent its answer already.
  if (!PreProcessRequest(info, queueType, retrieveJob, downloadCacheHit)) {
    RequestComplete(request, 200, 0);
    return HSE_STATUS_SUCCESS;
  }
  // The record may already be freed when ProcessRequest returns, so only its result is used.
  // Nonzero means the request goes on elsewhere, and HSE_STATUS_PENDING makes the server keep the
  // session open until DoneWithSession.
  return ProcessRequest(std::move(retrieveJob), queueType, info, downloadCacheHit) != 0 ? HSE_STATUS_PENDING
                                                                              : HSE_STATUS_SUCCESS;
}

// Lets each request through and leaves the caller's values as they were: queue type 1, no retrieve
// job, no download cache hit.
BOOL CIsapiExtension::PreProcessRequest(RequestInfo*, int&, RequestDataPtr&, bool&) { return TRUE; }

DWORD CIsapiExtension::ProcessRequest(RequestDataPtr, int, RequestInfo* request, bool) {
  // The framework's own road: the request is answered on this thread.
  if (request != nullptr) DispatchStencilCall(&request->base);
  // Zero tells the caller that the request is finished; DispatchStencilCall has completed it on
  // both of its paths.
  return 0;
}

FrameworkRequest* CIsapiExtension::CreateRequest() {
  // Allocates the larger RequestInfo although the framework part is returned, because
  // HttpExtensionProcUnguarded goes on to use the same memory as a RequestInfo. cbSize records
  // that full size.
  auto* request = static_cast<FrameworkRequest*>(heap_.Allocate(sizeof(RequestInfo)));
  if (request != nullptr) request->cbSize = sizeof(RequestInfo);
  return request;
}

// Both EndRequest and FreeRequest call this; the counted bit makes the second call do nothing. It
// must run while the context is still held, since it asks whether an answer was started. A request
// without a context counts as answered.
void CIsapiExtension::RecordRequestHandled(FrameworkRequest* request) {
  if (request == nullptr || (request->dwRequestState & kRequestStateCounted) != 0) return;
  request->dwRequestState |= kRequestStateCounted;
  auto* context = static_cast<CServerContext*>(request->pServerContext);
  const bool answered = context == nullptr || context->AnswerStarted();
  stats_.OnRequestFinished(TickCount() - request->dwStartTicks, answered);
}

void CIsapiExtension::FreeRequest(FrameworkRequest* request) {
  if (request == nullptr) return;
  RecordRequestHandled(request);
  if (request->pServerContext != nullptr) request->pServerContext->Release();
  heap_.Free(request);
}

// Completes the request on either path, so the caller must not touch the record afterwards.
// HTTP_FAIL_NO_PROCESS is ended like a success, with 200 and no error page; other results are
// split into status and sub-status.
BOOL CIsapiExtension::DispatchStencilCall(FrameworkRequest* request) {
  const HTTP_CODE result = platform::framework::DispatchRequest(request, dllCache_, stencilCache_, this);
  if (result == HTTP_SUCCESS || result == HTTP_FAIL_NO_PROCESS) {
    RequestComplete(request, 200, 0);
    return TRUE;
  }
  RequestComplete(request, HttpCodeStatus(result), HttpCodeSubCode(result));
  return FALSE;
}

void CIsapiExtension::AnswerStatus(FrameworkRequest* request, DWORD status, DWORD subStatus) {
  if (request == nullptr) return;
  if (request->pECB != nullptr) request->pECB->dwHttpStatusCode = status;
  auto* context = static_cast<CServerContext*>(request->pServerContext);
  if (context == nullptr) return;
  // An error page is sent only when no answer has begun, since it would otherwise be appended to
  // output already on its way.
  if (status != 200 && !context->AnswerStarted()) {
    platform::framework::SendFrameworkAnswer(context,
                                             platform::framework::RenderErrorPage(&errorProvider_, status, subStatus));
  }
}

void CIsapiExtension::RequestComplete(FrameworkRequest* request, DWORD status, DWORD subStatus) {
  if (request == nullptr) return;
  // A pending request ends only when the web server is told so, after the record is freed.
  EndRequest(request, status, subStatus, (request->dwRequestState & kRequestStatePending) != 0);
}

void CIsapiExtension::EndRequest(FrameworkRequest* request, DWORD status, DWORD subStatus, bool endSession) {
  if (request == nullptr) return;
  AnswerStatus(request, status, subStatus);
  RecordRequestHandled(request);  // here, whichever extension frees the record
  IHttpServerContext* session = endSession ? request->pServerContext : nullptr;
  // FreeRequest drops the request's own reference, so a pending session needs another one to
  // survive until DoneWithSession. That call comes last because the server may then reclaim the
  // control block.
  if (session != nullptr) session->AddRef();
  // The record came from the heap of the extension that created it, so it goes back through that
  // one, which need not be this object.
  IIsapiExtension* owner = request->pExtension != nullptr ? request->pExtension : this;
  owner->FreeRequest(request);
  if (session != nullptr) {
    session->DoneWithSession(HSE_STATUS_SUCCESS);
    session->Release();
  }
}

HRESULT CIsapiExtension::AddService(const platform::com::Guid& service, const platform::com::Guid& iid,
                                    platform::com::IUnknown* object, HINSTANCE instance) {
  return services_.Add(service, iid, object, instance);
}

HRESULT CIsapiExtension::RemoveService(const platform::com::Guid& service, const platform::com::Guid& iid) {
  return services_.Remove(service, iid);
}

HRESULT CIsapiExtension::QueryService(const platform::com::Guid& service, const platform::com::Guid& iid,
                                      void** object) {
  if (object == nullptr) return E_POINTER;
  return services_.Query(service, iid, object);
}

// IUnknown is answered with the IIsapiExtension base, so that repeated queries for it give one and
// the same pointer. Each cast picks the base that matches the asked interface, and an unknown one
// sets the result to null.
HRESULT CIsapiExtension::QueryInterface(const platform::com::Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == platform::com::IID_IUnknown || iid == IIsapiExtension::IID) {
    *object = static_cast<IIsapiExtension*>(this);
    return S_OK;
  }
  if (iid == IServiceProvider::IID) {
    *object = static_cast<IServiceProvider*>(this);
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

}  // namespace quodeck::extension
