// CIsapiExtension: the extension's request framework base. The web server's three calls land
// here; the product plugs in through the virtual operations (PreProcessRequest: intake;
// ProcessRequest: queueing; the pool sizes; the cache-server context). It owns the framework's
// parts: the request heap, the worker thread (timers of the caches and the monitor), two
// conversion pools (fast and slow), the library cache, the page cache, the service map and the
// request statistics.
//
// Start (GetExtensionVersion): each failed step undoes the steps before it, records a critical
// error (24604-24610, platform/framework/ErrorPages.h) with an error event, and still returns TRUE; from
// then on every request is answered with the critical-error page, and TerminateExtension finds
// nothing to stop. Only a null version record gives FALSE.
//
// Stop (TerminateExtension): services, fast then slow pool (each waiting up to 36000 ms), the
// caches, the worker thread, the heap. Safe to call on a base that never started or stopped
// already. Start and stop run on one thread with no request running.
//
// No exception leaves the three entry calls: a throw is logged and turns into a failure.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

#include "abi/HttpExtension.h"
#include "abi/RequestFramework.h"
#include "abi/RequestInfo.h"
#include "extension/commands/CErrorProvider.h"
#include "extension/commands/RequestData.h"
#include "platform/framework/DllCache.h"
#include "platform/framework/FileCache.h"
#include "platform/framework/PerfMon.h"
#include "platform/framework/RequestHeap.h"
#include "platform/framework/ServiceMap.h"
#include "platform/framework/StencilCache.h"
#include "platform/framework/ThreadPool.h"
#include "platform/framework/WorkerThread.h"

namespace quodeck::extension {

// The extension's version as the version record carries it (7.5).
inline constexpr DWORD kExtensionVersion = 0x00070005;

// A bit of FrameworkRequest::dwRequestState: the request statistics have counted the request.
inline constexpr LONG kRequestStateCounted = 0x1;
// A bit of FrameworkRequest::dwRequestState: the request was handed to a pool while the web
// server's call returned pending, so its completion tells the web server it is done.
inline constexpr LONG kRequestStatePending = 0x2;

// The framework's pool worker: runs each request it is given through the extension's dispatch.
class CIsapiWorker {
 public:
  using RequestType = FrameworkRequest*;
  BOOL Initialize(void*) { return TRUE; }
  // `extension` is the pool's worker parameter, the IIsapiExtension.
  void Execute(FrameworkRequest* request, void* extension);
  void Terminate(void*) {}
};

class CIsapiExtension : public IIsapiExtension, public IServiceProvider {
 public:
  // The start steps, in order (tests make one fail).
  enum class StartStep { kNone, kRequestHeap, kWorkerThread, kCriticalSection, kPools, kDllCache, kPageCache,
                         kStencilCache };

  CIsapiExtension();
  virtual ~CIsapiExtension();
  CIsapiExtension(const CIsapiExtension&) = delete;
  CIsapiExtension& operator=(const CIsapiExtension&) = delete;

  // The three calls of the web server.
  virtual BOOL GetExtensionVersion(HSE_VERSION_INFO* version);
  virtual DWORD HttpExtensionProc(EXTENSION_CONTROL_BLOCK* ecb);
  virtual BOOL TerminateExtension();

  // The recorded critical error; 0 when none.
  DWORD GetCriticalIsapiError() const { return critical_.load(); }
  // Records `code` (the first one stays), with an error event of its CriticalErrorMessage.
  void SetCriticalIsapiError(DWORD code);

  // IUnknown: the object is global; nothing is counted.
  HRESULT QueryInterface(const platform::com::Guid& iid, void** object) override;
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }

  // IIsapiExtension.
  BOOL DispatchStencilCall(FrameworkRequest* request) override;
  void RequestComplete(FrameworkRequest* request, DWORD status, DWORD subStatus) override;
  // The first step of RequestComplete: the control block's status is `status`, and a status
  // other than 200 answers with the framework's page for it when nothing was sent yet.
  void AnswerStatus(FrameworkRequest* request, DWORD status, DWORD subStatus);
  // The end every road shares: AnswerStatus, the record freed by the extension that made it,
  // then, when `endSession`, the web server told the session is done (its context is held
  // across the free, which lets go of the record's reference).
  void EndRequest(FrameworkRequest* request, DWORD status, DWORD subStatus, bool endSession);
  FrameworkRequest* CreateRequest() override;
  void FreeRequest(FrameworkRequest* request) override;
  HRESULT AddService(const platform::com::Guid& service, const platform::com::Guid& iid,
                     platform::com::IUnknown* object, HINSTANCE instance) override;
  HRESULT RemoveService(const platform::com::Guid& service, const platform::com::Guid& iid) override;

  // IServiceProvider: the service map (the product answers its own services first).
  HRESULT QueryService(const platform::com::Guid& service, const platform::com::Guid& iid, void** object) override;

  // What the product plugs in.
  virtual const char* GetExtensionDesc() { return "Quodeck extension"; }
  virtual int GetNumPoolThreads() { return 0; }
  virtual int GetNumSlowPoolThreads() { return 0; }
  virtual int GetNumRetrievePoolThreads() { return 0; }
  // The intake: TRUE hands the request on to ProcessRequest with what it left in the three
  // outs; FALSE means it has answered the request (or chosen to answer nothing): the framework
  // completes it with status 200.
  virtual BOOL PreProcessRequest(RequestInfo* request, int& queueType, RequestDataPtr& retrieveJob,
                                 bool& downloadCacheHit);
  // Queueing: non-zero when the request is pending (it is completed later, on another thread).
  virtual DWORD ProcessRequest(RequestDataPtr retrieveJob, int queueType, RequestInfo* request,
                               bool downloadCacheHit);

  // What a fast or slow pool thread does with a request it takes (the framework's: dispatch it).
  virtual void ExecuteQueued(FrameworkRequest* request) { DispatchStencilCall(request); }

  // Test hook: the start step that is to fail (kNone: none).
  void FailStartStepForTesting(StartStep step) { failStep_ = step; }

  platform::framework::CRequestHeap& RequestHeap() { return heap_; }
  platform::framework::CWorkerThread& WorkerThread() { return worker_; }
  platform::framework::CFileCache& PageCache() { return pageCache_; }
  platform::framework::CPerfMonRequestStats& RequestStats() { return stats_; }
  // The conversion pools (their keys are requests).
  platform::framework::CThreadPool<CIsapiWorker>& FastPool() { return fastPool_; }
  platform::framework::CThreadPool<CIsapiWorker>& SlowPool() { return slowPool_; }

  // Records the request as handled in the request statistics, once per request: FreeRequest
  // records one that nobody recorded before.
  void RecordRequestHandled(FrameworkRequest* request);

  // A timer client that sweeps a cache on the worker thread.
  template <class Cache>
  class SweepClient final : public platform::framework::IWorkerThreadClient {
   public:
    explicit SweepClient(Cache& cache) : cache_(cache) {}
    HRESULT Execute(DWORD_PTR, HANDLE) override {
      cache_.Sweep();
      return S_OK;
    }
    HRESULT CloseHandle(HANDLE) override { return S_OK; }

   private:
    Cache& cache_;
  };

 protected:
  // Milliseconds of the monotonic clock (a request's start tick).
  static DWORD TickCount();
  // Ends the fast and then the slow pool, each after running the keys it holds (the stop drains
  // them before the parts they use go).
  void ShutdownConversionPools();

 private:
  // Runs one step: false when it failed or the test hook makes it fail.
  bool StepSucceeds(StartStep step, bool succeeded) const { return succeeded && failStep_ != step; }
  // Stops what the start made, in reverse order; each part only when it was started.
  void StopParts();
  // The answer of a request while a critical error is recorded.
  DWORD SendCriticalErrorPage(EXTENSION_CONTROL_BLOCK* ecb);
  DWORD HttpExtensionProcUnguarded(EXTENSION_CONTROL_BLOCK* ecb);

  std::atomic<DWORD> critical_{0};
  StartStep failStep_ = StartStep::kNone;

  platform::framework::CRequestHeap heap_;
  platform::framework::CWorkerThread worker_;
  platform::framework::CThreadPool<CIsapiWorker> fastPool_;
  platform::framework::CThreadPool<CIsapiWorker> slowPool_;
  CErrorProvider errorProvider_;
  platform::framework::CDllCache dllCache_;
  platform::framework::CFileCache pageCache_;
  platform::framework::CStencilCache stencilCache_;
  platform::framework::CServiceMap services_{&dllCache_};
  platform::framework::CPerfMonRequestStats stats_;
  SweepClient<platform::framework::CDllCache> dllSweep_{dllCache_};
  SweepClient<platform::framework::CFileCache> pageSweep_{pageCache_};
  SweepClient<platform::framework::CStencilCache> stencilSweep_{stencilCache_};
  HANDLE dllTimer_ = nullptr;
  HANDLE pageTimer_ = nullptr;
  HANDLE stencilTimer_ = nullptr;

  // What is running (so that a stop undoes only that).
  bool heapReady_ = false;
  bool workerRunning_ = false;
  bool poolsRunning_ = false;
  bool cachesRunning_ = false;
};

}  // namespace quodeck::extension
