// CWorkerThread: the request framework's housekeeping thread. It runs periodic timers; each
// tick calls the timer's client on that one thread. A CWorkerThread either runs its own thread
// (Initialize()) or joins the thread of another one (Initialize(other)): caches and the request
// monitor hold a CWorkerThread member that joins the extension's thread, so all their timers
// run on one thread.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "platform/framework/ThreadPoolCore.h"
#include "platform/framework/TimerClock.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace platform::framework {

// How long a worker thread's shut-down waits for its thread by default, in milliseconds.
inline constexpr DWORD kWorkerThreadShutdownWaitMs = 10000;

// What a timer calls. Both calls must return; the thread runs one call at a time.
class IWorkerThreadClient {
 public:
  // One tick of the timer `handle`, on the worker thread, with the parameter given to AddTimer.
  // The result is not looked at.
  virtual HRESULT Execute(DWORD_PTR param, HANDLE handle) = 0;
  // The timer `handle` is gone (RemoveHandle, or the shut-down of the thread): called once; no
  // Execute of that timer comes afterwards, and none runs meanwhile unless that Execute is the
  // caller of RemoveHandle. The handle names the timer within
  // the worker thread only; it is not a kernel handle, so there is nothing to close with it.
  virtual HRESULT CloseHandle(HANDLE handle) = 0;

 protected:
  ~IWorkerThreadClient() = default;
};

class CWorkerThread {
 public:
  // The thread reads time from `clock` (null: SteadyTimerClock::Instance()), which must outlive
  // the thread. A joining CWorkerThread uses the clock of the thread it joins.
  explicit CWorkerThread(TimerClock* clock = nullptr);
  CWorkerThread(const CWorkerThread&) = delete;
  CWorkerThread& operator=(const CWorkerThread&) = delete;
  // Shutdown() with the default wait.
  ~CWorkerThread();

  // Starts this object's own thread. E_UNEXPECTED when it already has one or has joined one;
  // HRESULT_FROM_WIN32 of the creation error when the thread cannot be made.
  HRESULT Initialize();
  // Joins the thread of `other` (its own thread, or the one it joined). E_UNEXPECTED when this
  // object already has a thread or has joined one, or when `other` has neither; E_INVALIDARG
  // for null or for this object itself.
  HRESULT Initialize(CWorkerThread* other);

  // Adds a timer that ticks every intervalMs milliseconds, the first time intervalMs after now;
  // ticks that the thread could not run in time fold into one. *handle receives the timer's
  // handle (never null). E_POINTER for a null handle out, E_INVALIDARG for a null client or a
  // zero interval, E_UNEXPECTED when there is no thread.
  HRESULT AddTimer(DWORD intervalMs, IWorkerThreadClient* client, DWORD_PTR param, HANDLE* handle);

  // Removes a timer: no tick of it starts afterwards, a tick running on the worker thread is
  // waited for (unless the caller is that tick), and the client's CloseHandle is called once, on
  // the calling thread. E_HANDLE for a handle this thread does not run, E_UNEXPECTED when there
  // is no thread.
  HRESULT RemoveHandle(HANDLE handle);

  // Own thread: stops it, waiting up to waitMs, then closes every timer left (the client's
  // CloseHandle, once each, on the calling thread). A thread still busy in a tick after the wait
  // is logged and let go with its timers and state untouched (HRESULT_FROM_WIN32(WAIT_TIMEOUT));
  // as with CThreadPool, the module must then stay loaded. Joined: removes the timers added
  // through this object and leaves the thread. S_OK at once when there is no thread. Either way
  // the object can be initialised again afterwards.
  HRESULT Shutdown(DWORD waitMs = kWorkerThreadShutdownWaitMs);

  // Where the diagnostic lines of Shutdown go (default: the debug output).
  void SetLogCallback(PoolLog log);

 private:
  struct Core;
  static void* ThreadEntry(void* core);

  // Lock order: mutex_ (this object's binding) before the core's mutex.
  std::mutex mutex_;
  TimerClock* clock_;
  std::shared_ptr<Core> core_;  // the thread's state: own or joined
  bool ownsThread_ = false;
  std::vector<HANDLE> joinedTimers_;  // joined: the timers added through this object
  PoolLog log_;
};

}  // namespace platform::framework
