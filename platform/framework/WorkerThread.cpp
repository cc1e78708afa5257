#include "platform/framework/WorkerThread.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <thread>
#include <utility>

#include "platform/win32/Clock.h"
#include "platform/win32/Debug.h"
#include "platform/win32/LastError.h"

namespace platform::framework {

namespace {

// Timer handles are unique in the process, so a handle of a removed timer never names another.
HANDLE NewTimerHandle() {
  static std::atomic<std::uintptr_t> last{0};
  return reinterpret_cast<HANDLE>(++last);
}

void WriteLog(const PoolLog& log, const char* line) {
  if (log) {
    log(line);
  } else {
    OutputDebugStringA(line);
  }
}

}  // namespace

// The state of one worker thread, shared by the objects bound to it and by the thread itself:
// it lives until the last of them lets go, so a thread let go by Shutdown never outlives it.
struct CWorkerThread::Core {
  struct Timer {
    HANDLE handle;
    DWORD intervalMs;
    IWorkerThreadClient* client;
    DWORD_PTR param;
    ULONGLONG due;
  };

  Core(TimerClock* c, PoolLog l) : clock(c), log(std::move(l)) {}

  // The thread's next timer to tick, or null.
  Timer* Earliest() {
    auto it = std::min_element(timers.begin(), timers.end(),
                               [](const Timer& a, const Timer& b) { return a.due < b.due; });
    return it == timers.end() ? nullptr : &*it;
  }

  // Takes a timer out and calls its client's CloseHandle: once, with no tick of it running on
  // the worker thread unless the caller is that tick.
  HRESULT Remove(HANDLE handle) {
    IWorkerThreadClient* client = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex);
      const auto it = std::find_if(timers.begin(), timers.end(), [handle](const Timer& t) { return t.handle == handle; });
      if (it == timers.end()) return E_HANDLE;
      client = it->client;
      timers.erase(it);
      if (std::this_thread::get_id() != threadId) {
        tickDone.wait(lock, [&] { return ticking != handle; });
      }
    }
    wake.notify_all();
    client->CloseHandle(handle);
    return S_OK;
  }

  TimerClock* const clock;
  const PoolLog log;
  // Lock order: taken after a CWorkerThread's own mutex; the clock's lock is taken inside it.
  std::mutex mutex;
  std::condition_variable wake;      // the thread waits on it (through the clock)
  std::condition_variable tickDone;  // a tick ended, or the thread did
  std::vector<Timer> timers;
  HANDLE ticking = nullptr;          // the timer whose Execute runs now
  bool stopping = false;
  bool ended = false;
  std::thread::id threadId;  // set by the thread when it starts
  DWORD kernelThreadId = 0;  // for the log
  pthread_t thread{};        // written before the core is shared, read by Shutdown
};

CWorkerThread::CWorkerThread(TimerClock* clock) : clock_(clock != nullptr ? clock : &SteadyTimerClock::Instance()) {}

CWorkerThread::~CWorkerThread() { Shutdown(); }

void* CWorkerThread::ThreadEntry(void* raw) {
  std::unique_ptr<std::shared_ptr<Core>> share(static_cast<std::shared_ptr<Core>*>(raw));
  Core& core = **share;
  std::unique_lock<std::mutex> lock(core.mutex);
  core.threadId = std::this_thread::get_id();
  core.kernelThreadId = GetCurrentThreadId();
  while (!core.stopping) {
    const ULONGLONG now = core.clock->NowMs();
    Core::Timer* next = core.Earliest();
    if (next == nullptr || next->due > now) {
      core.clock->WaitUntil(lock, core.wake, next == nullptr ? kNoDeadline : next->due);
      continue;
    }
    // Ticks missed while the thread was busy (or the clock jumped) fold into this one; the
    // timer stays on its period.
    next->due += ((now - next->due) / next->intervalMs + 1) * next->intervalMs;
    const HANDLE handle = next->handle;
    IWorkerThreadClient* client = next->client;
    const DWORD_PTR param = next->param;
    core.ticking = handle;
    lock.unlock();
    try {
      client->Execute(param, handle);
    } catch (...) {
      WriteLog(core.log, "CWorkerThread timer client Execute threw");
    }
    lock.lock();
    core.ticking = nullptr;
    core.tickDone.notify_all();
  }
  core.ended = true;
  core.tickDone.notify_all();
  return nullptr;  // the thread's share of the core goes with `share`
}

HRESULT CWorkerThread::Initialize() {
  std::lock_guard<std::mutex> guard(mutex_);
  if (core_) return E_UNEXPECTED;
  auto core = std::make_shared<Core>(clock_, log_);
  auto* share = new std::shared_ptr<Core>(core);
  const int rc = pthread_create(&core->thread, nullptr, &CWorkerThread::ThreadEntry, share);
  if (rc != 0) {
    delete share;
    return HRESULT_FROM_WIN32(Win32ErrorFromErrno(rc));
  }
  core_ = std::move(core);
  ownsThread_ = true;
  return S_OK;
}

HRESULT CWorkerThread::Initialize(CWorkerThread* other) {
  if (other == nullptr || other == this) return E_INVALIDARG;
  std::shared_ptr<Core> theirs;
  {
    std::lock_guard<std::mutex> guard(other->mutex_);
    theirs = other->core_;
  }
  std::lock_guard<std::mutex> guard(mutex_);
  if (core_) return E_UNEXPECTED;
  if (!theirs) return E_UNEXPECTED;
  {
    std::lock_guard<std::mutex> lock(theirs->mutex);
    if (theirs->stopping) return E_UNEXPECTED;
  }
  core_ = std::move(theirs);
  ownsThread_ = false;
  return S_OK;
}

HRESULT CWorkerThread::AddTimer(DWORD intervalMs, IWorkerThreadClient* client, DWORD_PTR param, HANDLE* handle) {
  if (handle == nullptr) return E_POINTER;
  *handle = nullptr;
  if (client == nullptr || intervalMs == 0) return E_INVALIDARG;
  std::lock_guard<std::mutex> guard(mutex_);
  if (!core_) return E_UNEXPECTED;
  const HANDLE added = NewTimerHandle();
  {
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->stopping) return E_UNEXPECTED;
    core_->timers.push_back(Core::Timer{added, intervalMs, client, param, core_->clock->NowMs() + intervalMs});
  }
  core_->wake.notify_all();
  if (!ownsThread_) joinedTimers_.push_back(added);
  *handle = added;
  return S_OK;
}

HRESULT CWorkerThread::RemoveHandle(HANDLE handle) {
  std::shared_ptr<Core> core;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    core = core_;
    if (core && !ownsThread_) std::erase(joinedTimers_, handle);
  }
  if (!core) return E_UNEXPECTED;
  return core->Remove(handle);
}

HRESULT CWorkerThread::Shutdown(DWORD waitMs) {
  // The binding is taken whole first and mutex_ is not held below: a tick or a CloseHandle may
  // call this object (AddTimer, RemoveHandle) without blocking the shut-down.
  std::shared_ptr<Core> core;
  bool ownThread = false;
  std::vector<HANDLE> joinedTimers;
  PoolLog log;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    core = std::move(core_);
    core_.reset();
    ownThread = ownsThread_;
    ownsThread_ = false;
    joinedTimers.swap(joinedTimers_);
    log = log_;
  }
  if (!core) return S_OK;
  if (!ownThread) {
    for (HANDLE handle : joinedTimers) core->Remove(handle);  // E_HANDLE: the owner closed it already
    return S_OK;
  }

  bool ended = false;
  DWORD threadId = 0;
  {
    std::unique_lock<std::mutex> lock(core->mutex);
    core->stopping = true;
    core->wake.notify_all();
    ended = core->tickDone.wait_for(lock, std::chrono::milliseconds(waitMs), [&] { return core->ended; });
    threadId = core->kernelThreadId;
  }
  if (!ended) {
    // Busy in a tick: the thread, its timers and their clients are left as they are.
    char line[160];
    std::snprintf(line, sizeof line,
                  "CWorkerThread::Shutdown thread %u did not end within %u ms; it is left running with its timers",
                  static_cast<unsigned>(threadId), static_cast<unsigned>(waitMs));
    WriteLog(log, line);
    pthread_detach(core->thread);
    return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
  }
  pthread_join(core->thread, nullptr);
  std::vector<Core::Timer> left;
  {
    std::lock_guard<std::mutex> lock(core->mutex);
    left.swap(core->timers);
  }
  for (const Core::Timer& timer : left) timer.client->CloseHandle(timer.handle);
  return S_OK;
}

void CWorkerThread::SetLogCallback(PoolLog log) {
  std::lock_guard<std::mutex> guard(mutex_);
  log_ = std::move(log);
}

}  // namespace platform::framework
