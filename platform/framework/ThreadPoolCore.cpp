/*
 * Runs the pool's threads around a shared key queue, with one record per thread that moves from
 * reported to leaving to ended under mutex_. StartThreads and EndThreads change the pool by
 * waiting on changed_ until the records show what they need. Each thread holds a share of the
 * core, so a thread that outlasts the shut-down still has a valid queue and record.
 */
#include "platform/framework/ThreadPoolCore.h"

#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/Clock.h"
#include "platform/win32/Debug.h"
#include "platform/win32/LastError.h"

namespace platform::framework {

int ProcessorCount() {
  const unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 1 : static_cast<int>(std::min<unsigned>(count, INT_MAX));
}

int ResolveThreadCount(int requested) {
  if (requested > 0) return requested;
  // Widened before negation, since the lowest int has no positive counterpart. On 4 processors, 0
  // gives 2 * 4 = 8 threads and -3 gives 3 * 4 = 12.
  const long long perProcessor = requested == 0 ? kThreadsPerProcessor : -static_cast<long long>(requested);
  return static_cast<int>(std::min<long long>(perProcessor * ProcessorCount(), INT_MAX));
}

struct PoolCore::StartArgs {
  std::shared_ptr<PoolCore> core;  // the thread's share: the core outlives every thread
  ThreadRecord* record;
  ThreadBody body;
  void* workerParam;
};

PoolCore::PoolCore(PoolLog log) : log_(std::move(log)) {}

void* PoolCore::ThreadEntry(void* raw) {
  std::unique_ptr<StartArgs> args(static_cast<StartArgs*>(raw));
  PoolCore& core = *args->core;
  ThreadRecord& record = *args->record;
  {
    std::lock_guard<std::mutex> lock(core.mutex_);
    record.threadId = GetCurrentThreadId();
  }
  args->body(core, record, args->workerParam);
  {
    std::lock_guard<std::mutex> lock(core.mutex_);
    // A body that returned without reporting would leave StartThreads waiting forever, so its
    // start is recorded as failed here.
    if (!record.reported) {
      record.reported = true;
      record.startResult = E_FAIL;
    }
    record.ended = true;
  }
  // The core is still valid here because args holds a share of it until the function returns.
  core.changed_.notify_all();
  return nullptr;  // args go here, and with them this thread's share of the core
}

HRESULT PoolCore::StartThreads(const std::shared_ptr<PoolCore>& core, int count, DWORD stackSize, ThreadBody body,
                               void* workerParam) {
  for (int i = 0; i < count; ++i) {
    ThreadRecord* record = nullptr;
    {
      std::lock_guard<std::mutex> lock(core->mutex_);
      // The list keeps each record at a fixed address while others come and go; the thread and
      // this function both hold pointers to it.
      record = &core->threads_.emplace_back();
    }
    // A record left behind after a failed creation would never be marked ended, and would count as
    // a live thread in every later wait.
    auto forgetRecord = [&] {
      std::lock_guard<std::mutex> lock(core->mutex_);
      core->threads_.remove_if([record](const ThreadRecord& r) { return &r == record; });
    };

    pthread_attr_t attr;
    pthread_attr_init(&attr);
    int rc = 0;
    if (stackSize != 0) {
      const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
      std::size_t size = std::max<std::size_t>(stackSize, PTHREAD_STACK_MIN);
      // Rounds up to whole pages: 20000 bytes with 4096-byte pages become 5 pages, 20480 bytes.
      size = (size + page - 1) / page * page;
      rc = pthread_attr_setstacksize(&attr, size);
    }
    // ThreadEntry takes ownership once the thread is created; if creation fails, it is deleted
    // below.
    auto* args = new StartArgs{core, record, body, workerParam};
    pthread_t handle{};
    if (rc == 0) rc = pthread_create(&handle, &attr, &PoolCore::ThreadEntry, args);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
      delete args;
      forgetRecord();
      return HRESULT_FROM_WIN32(Win32ErrorFromErrno(rc));
    }

    HRESULT started = S_OK;
    {
      std::unique_lock<std::mutex> lock(core->mutex_);
      record->handle = handle;
      core->changed_.wait(lock, [record] { return record->reported; });
      started = record->startResult;
    }
    if (FAILED(started)) {
      // The thread reports its failure before its body returns and still writes to its record
      // afterwards, so it must be joined before the record is removed.
      pthread_join(handle, nullptr);
      forgetRecord();
      return started;
    }
  }
  return S_OK;
}

std::size_t PoolCore::LiveThreadsLocked() const {
  return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), [](const ThreadRecord& record) {
    return !record.ended && !record.letGo;
  }));
}

// Narrower than the live count: a thread that has taken its end key but is still finishing is
// live, yet no longer active.
std::size_t PoolCore::ActiveThreadsLocked() const {
  return static_cast<std::size_t>(std::count_if(threads_.begin(), threads_.end(), [](const ThreadRecord& record) {
    return record.reported && SUCCEEDED(record.startResult) && !record.leaving && !record.ended && !record.letGo;
  }));
}

std::size_t PoolCore::ActiveThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return ActiveThreadsLocked();
}

std::size_t PoolCore::LiveThreads() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return LiveThreadsLocked();
}

void PoolCore::JoinEnded() {
  std::vector<pthread_t> ended;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto it = threads_.begin(); it != threads_.end();) {
      if (it->ended && !it->letGo) {
        ended.push_back(it->handle);
        it = threads_.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Joined without the lock, so other users of the core are not held up. Threads already let go
  // are skipped above, as a detached thread cannot be joined.
  for (pthread_t handle : ended) pthread_join(handle, nullptr);
}

HRESULT PoolCore::EndThreads(std::size_t count, bool closeQueue, DWORD waitMs) {
  std::size_t target = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const std::size_t active = ActiveThreadsLocked();
    // The target counts live threads, so those already leaving are waited for too: with 8 active,
    // 1 leaving and count 3, the wait lasts until 5 are live. A count above the active number
    // gives 0 instead of wrapping around.
    target = active > count ? active - count : 0;
  }
  for (std::size_t i = 0; i < count; ++i) queue_.Push(kEndThreadKey);
  // Closed only after the end keys are in, because a closed queue refuses further keys.
  if (closeQueue) queue_.Close();

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  bool allEnded = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    allEnded = changed_.wait_until(lock, deadline, [&] { return LiveThreadsLocked() <= target; });
  }
  JoinEnded();
  // A shrink that runs out of time lets nobody go: its threads stay on record and can be joined by
  // a later call.
  if (allEnded || !closeQueue) return allEnded ? S_OK : HRESULT_FROM_WIN32(WAIT_TIMEOUT);

  // The threads still running are busy in their worker. Their worker, the queue and this core
  // stay alive until they end (each holds the core); nothing is destroyed under them.
  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (ThreadRecord& record : threads_) {
      if (record.ended || record.letGo) continue;
      record.letGo = true;
      pthread_detach(record.handle);
      char line[160];
      std::snprintf(line, sizeof line,
                    "CThreadPool::Shutdown thread %u did not end within %u ms; it is left running with its worker",
                    static_cast<unsigned>(record.threadId), static_cast<unsigned>(waitMs));
      lines.emplace_back(line);
    }
  }
  // Logged after the lock is released, because Log takes mutex_ itself.
  for (const std::string& line : lines) Log(line.c_str());
  return HRESULT_FROM_WIN32(WAIT_TIMEOUT);
}

DWORD PoolCore::Post(ULONG_PTR key) {
  switch (queue_.Push(key)) {
    case BlockingQueue<ULONG_PTR>::PushResult::Ok:
      return ERROR_SUCCESS;
    case BlockingQueue<ULONG_PTR>::PushResult::Full:
      return ERROR_NO_SYSTEM_RESOURCES;
    case BlockingQueue<ULONG_PTR>::PushResult::Closed:
      break;
  }
  return ERROR_INVALID_HANDLE;
}

void PoolCore::ReportStart(ThreadRecord& record, HRESULT result) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    record.reported = true;
    record.startResult = result;
  }
  changed_.notify_all();
}

// Blocks in the queue without holding mutex_. An end key and a failed Pop are treated alike: the
// thread is marked as leaving and must not ask again.
bool PoolCore::NextKey(ThreadRecord& record, ULONG_PTR& key) {
  if (queue_.Pop(key) && key != kEndThreadKey) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  record.leaving = true;
  return false;
}

void PoolCore::Log(const char* line) const {
  PoolLog log;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The callback is copied so that it runs without the lock; it may then call back into the
    // core, and SetLog may replace it meanwhile.
    log = log_;
  }
  if (log) {
    log(line);
  } else {
    OutputDebugStringA(line);
  }
}

void PoolCore::SetLog(PoolLog log) {
  std::lock_guard<std::mutex> lock(mutex_);
  log_ = std::move(log);
}

}  // namespace platform::framework
