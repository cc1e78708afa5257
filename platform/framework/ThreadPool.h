// CThreadPool<Worker>: the request framework's thread pool. N threads take completion keys from
// one queue (what an I/O completion port is on Windows); each thread owns one Worker for its
// whole life.
//
// A Worker class provides:
//   using RequestType = ...;                  // a pointer or an integer type, carried as a key
//   Worker();                                 // made on the pool thread, lives on its stack
//   BOOL Initialize(void* workerParam);       // on the pool thread, before its first key;
//                                             // FALSE (with the thread's last error) fails the start
//   void Execute(RequestType request, void* workerParam);  // one key, on the pool thread
//   void Terminate(void* workerParam);        // on the pool thread, after its last key
// Terminate runs only after an Initialize that succeeded. A Worker member that throws is
// contained on its thread: a throwing constructor or Initialize fails the start (E_FAIL), a
// throwing Execute loses that key only (logged), a throwing Terminate is logged.
//
// Keys: posting kEndThreadKey (-1) ends the one thread that takes it; Shutdown posts one per
// thread. Keys are taken first in, first out; which thread takes which key is not fixed.
//
// Trap (module unload): a Shutdown that gives up waiting (it returns
// HRESULT_FROM_WIN32(WAIT_TIMEOUT) and logs the ids of the threads still running) lets those
// threads go on: their worker, the queue and the worker parameter must stay valid, and the code
// of the module that instantiated the pool must stay loaded, until they end. The pool never
// destroys state under a live thread; the module that owns the pool must not be unloaded then.
//
// Control calls (Initialize, SetSize, Shutdown) are made by one thread at a time; QueueRequest
// and GetSize may be called from any thread at any time.
#pragma once

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "platform/framework/ThreadPoolCore.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Types.h"

namespace platform::framework {

template <class Worker>
class CThreadPool {
 public:
  using RequestType = typename Worker::RequestType;
  static_assert(std::is_pointer_v<RequestType> || std::is_integral_v<RequestType> || std::is_enum_v<RequestType>,
                "a request travels as a pointer-sized completion key");

  CThreadPool() = default;
  CThreadPool(const CThreadPool&) = delete;
  CThreadPool& operator=(const CThreadPool&) = delete;
  // Shuts the pool down with the default wait.
  ~CThreadPool() { Shutdown(); }

  // Starts ResolveThreadCount(numThreads) threads (0: two per processor; -n: n per processor),
  // each with a stack of stackSize bytes (0: the system default), and returns once every one
  // has run its worker's Initialize. When one fails, the threads already started are shut down
  // and that failure is returned (HRESULT_FROM_WIN32 of the thread's last error, E_FAIL when it
  // set none): no thread is left. E_UNEXPECTED when the pool is running already.
  HRESULT Initialize(void* workerParam = nullptr, int numThreads = 0, DWORD stackSize = 0) {
    std::lock_guard<std::mutex> control(controlMutex_);
    if (CurrentCore()) return E_UNEXPECTED;
    auto core = std::make_shared<PoolCore>(log_);
    workerParam_ = workerParam;
    stackSize_ = stackSize;
    const HRESULT hr = PoolCore::StartThreads(core, ResolveThreadCount(numThreads), stackSize, &ThreadBody, workerParam);
    if (FAILED(hr)) {
      core->EndThreads(core->LiveThreads(), true, kThreadPoolShutdownWaitMs);
      return hr;
    }
    std::lock_guard<std::mutex> lock(coreMutex_);
    core_ = std::move(core);
    return S_OK;
  }

  // Ends every thread: one end key per thread after the keys already queued, then the queue is
  // closed (later posts fail with ERROR_INVALID_HANDLE; keys behind the end keys are dropped).
  // Waits up to waitMs for the threads; the ones still running then are logged and let go
  // (see the trap above). S_OK when every thread ended, HRESULT_FROM_WIN32(WAIT_TIMEOUT) if not,
  // S_OK at once when the pool is not running.
  HRESULT Shutdown(DWORD waitMs = kThreadPoolShutdownWaitMs) {
    std::lock_guard<std::mutex> control(controlMutex_);
    std::shared_ptr<PoolCore> core;
    {
      std::lock_guard<std::mutex> lock(coreMutex_);
      core = std::move(core_);
    }
    if (!core) return S_OK;
    return core->EndThreads(core->LiveThreads(), true, waitMs);
  }

  // The number of threads that take keys (a thread that took an end key no longer counts).
  HRESULT GetSize(int* numThreads) const {
    if (numThreads == nullptr) return E_POINTER;
    const std::shared_ptr<PoolCore> core = CurrentCore();
    *numThreads = core ? static_cast<int>(core->ActiveThreads()) : 0;
    return S_OK;
  }

  // Grows the running pool to ResolveThreadCount(numThreads) threads (the new ones initialised
  // as by Initialize; a failure is returned and the threads started before it stay), or shrinks
  // it by posting end keys and waiting up to the default shut-down wait for that many threads to
  // end (HRESULT_FROM_WIN32(WAIT_TIMEOUT) when they did not; they end when they reach their key).
  // E_UNEXPECTED when the pool is not running.
  HRESULT SetSize(int numThreads) {
    std::lock_guard<std::mutex> control(controlMutex_);
    const std::shared_ptr<PoolCore> core = CurrentCore();
    if (!core) return E_UNEXPECTED;
    const std::size_t wanted = static_cast<std::size_t>(ResolveThreadCount(numThreads));
    const std::size_t live = core->ActiveThreads();
    if (wanted > live) {
      return PoolCore::StartThreads(core, static_cast<int>(wanted - live), stackSize_, &ThreadBody, workerParam_);
    }
    if (wanted < live) return core->EndThreads(live - wanted, false, kThreadPoolShutdownWaitMs);
    return S_OK;
  }

  // Posts one request. ERROR_SUCCESS, or the post's Win32 error: ERROR_INVALID_HANDLE when the
  // pool is not running (never started, or shut down), or the error set by FailPostsForTesting.
  [[nodiscard]] DWORD QueueRequest(RequestType request) {
    const DWORD injected = failPosts_.load(std::memory_order_relaxed);
    if (injected != ERROR_SUCCESS) return injected;
    const std::shared_ptr<PoolCore> core = CurrentCore();
    if (!core) return ERROR_INVALID_HANDLE;
    return core->Post(ToKey(request));
  }

  // Where the pool's diagnostic lines go (default: the debug output). Takes effect at the next
  // Initialize and for the running pool.
  void SetLogCallback(PoolLog log) {
    std::lock_guard<std::mutex> control(controlMutex_);
    log_ = log;
    if (const std::shared_ptr<PoolCore> core = CurrentCore()) core->SetLog(std::move(log));
  }

  // Test hook: while `error` is not ERROR_SUCCESS, every QueueRequest fails with it and posts
  // nothing, so that a caller's road for a failed post can be tested.
  void FailPostsForTesting(DWORD error) { failPosts_.store(error, std::memory_order_relaxed); }

 private:
  static ULONG_PTR ToKey(RequestType request) {
    if constexpr (std::is_pointer_v<RequestType>) {
      return reinterpret_cast<ULONG_PTR>(request);
    } else {
      return static_cast<ULONG_PTR>(request);
    }
  }
  static RequestType FromKey(ULONG_PTR key) {
    if constexpr (std::is_pointer_v<RequestType>) {
      return reinterpret_cast<RequestType>(key);
    } else {
      return static_cast<RequestType>(key);
    }
  }

  // The life of one pool thread. The worker is destroyed before the thread reports its end.
  static void ThreadBody(PoolCore& core, PoolCore::ThreadRecord& record, void* workerParam) {
    std::optional<Worker> worker;
    HRESULT started = E_FAIL;
    try {
      worker.emplace();
      SetLastError(ERROR_SUCCESS);
      if (worker->Initialize(workerParam)) {
        started = S_OK;
      } else {
        const DWORD error = GetLastError();
        started = error == ERROR_SUCCESS ? E_FAIL : HRESULT_FROM_WIN32(error);
      }
    } catch (...) {
      core.Log("CThreadPool worker construction or Initialize threw; the thread does not start");
    }
    core.ReportStart(record, started);
    if (FAILED(started)) return;

    ULONG_PTR key = 0;
    while (core.NextKey(record, key)) {
      try {
        worker->Execute(FromKey(key), workerParam);
      } catch (...) {
        char line[96];
        std::snprintf(line, sizeof line, "CThreadPool worker Execute threw; key %p is dropped",
                      reinterpret_cast<void*>(key));
        core.Log(line);
      }
    }
    try {
      worker->Terminate(workerParam);
    } catch (...) {
      core.Log("CThreadPool worker Terminate threw");
    }
  }

  std::shared_ptr<PoolCore> CurrentCore() const {
    std::lock_guard<std::mutex> lock(coreMutex_);
    return core_;
  }

  // Lock order: controlMutex_ (serialises the control calls) before coreMutex_.
  std::mutex controlMutex_;
  mutable std::mutex coreMutex_;  // guards core_ only; held for a pointer copy
  std::shared_ptr<PoolCore> core_;
  PoolLog log_;
  void* workerParam_ = nullptr;
  DWORD stackSize_ = 0;
  std::atomic<DWORD> failPosts_{ERROR_SUCCESS};
};

}  // namespace platform::framework
