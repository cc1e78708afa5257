// The part of CThreadPool (ThreadPool.h) that does not depend on the worker class: the queue
// of completion keys, the pool's threads and their start and end. Code uses CThreadPool.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include "platform/framework/BlockingQueue.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Types.h"

namespace platform::framework {

// The completion key that ends the one pool thread that takes it.
inline constexpr ULONG_PTR kEndThreadKey = static_cast<ULONG_PTR>(-1);
// How long a pool's shut-down waits for its threads by default, in milliseconds.
inline constexpr DWORD kThreadPoolShutdownWaitMs = 36000;
// Threads per processor of a pool asked for 0 threads.
inline constexpr int kThreadsPerProcessor = 2;

// Receives one line of the pool's diagnostics (threads that did not end, a worker that threw).
using PoolLog = std::function<void(const char* line)>;

// Processors this process may run on (at least 1).
int ProcessorCount();
// The thread count a pool gets for a requested count: n > 0 stays n, 0 is kThreadsPerProcessor
// per processor, -n is n per processor.
int ResolveThreadCount(int requested);

class PoolCore {
 public:
  struct ThreadRecord;
  // Runs on the new thread: reports its start (ReportStart) once, then takes keys (NextKey)
  // until there are none for it. The record's end is reported after it returns.
  using ThreadBody = void (*)(PoolCore& core, ThreadRecord& record, void* workerParam);

  explicit PoolCore(PoolLog log);
  PoolCore(const PoolCore&) = delete;
  PoolCore& operator=(const PoolCore&) = delete;

  // Starts `count` threads one after the other, each waiting for the previous one's start
  // report. The first failure (of the thread creation, or the failure its body reported) is
  // returned; that thread has ended and is gone, the ones started before it keep running.
  static HRESULT StartThreads(const std::shared_ptr<PoolCore>& core, int count, DWORD stackSize, ThreadBody body,
                              void* workerParam);

  // Posts `count` end keys and waits up to waitMs until as many active threads have ended (and
  // the ones already leaving); joins every
  // ended thread. With closeQueue the queue is closed after the end keys (later posts fail) and
  // threads that are still running are logged by id and let go: their state stays alive (they
  // hold this core) and is freed by the last of them. S_OK when every thread asked to end did,
  // else HRESULT_FROM_WIN32(WAIT_TIMEOUT).
  HRESULT EndThreads(std::size_t count, bool closeQueue, DWORD waitMs);

  // Threads started and not yet ended.
  std::size_t LiveThreads() const;
  // Threads that still take keys: started, and not yet given an end key (the pool's size).
  std::size_t ActiveThreads() const;

  // Posts one key; ERROR_INVALID_HANDLE once the queue is closed.
  DWORD Post(ULONG_PTR key);

  // For a thread body.
  void ReportStart(ThreadRecord& record, HRESULT result);
  bool NextKey(ThreadRecord& record, ULONG_PTR& key);  // false: the thread is to end
  void Log(const char* line) const;
  void SetLog(PoolLog log);

 private:
  struct StartArgs;
  static void* ThreadEntry(void* args);
  std::size_t LiveThreadsLocked() const;
  std::size_t ActiveThreadsLocked() const;
  void JoinEnded();

  BlockingQueue<ULONG_PTR> queue_;
  // Lock order: mutex_ is taken alone; the queue's lock is never held with it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;  // a record started or ended
  std::list<ThreadRecord> threads_;
  PoolLog log_;
};

struct PoolCore::ThreadRecord {
  pthread_t handle{};
  DWORD threadId = 0;      // the kernel's id, set by the thread itself
  bool reported = false;   // ReportStart was called
  HRESULT startResult = S_OK;
  bool leaving = false;    // took its end key (or found the queue closed): no more keys
  bool ended = false;      // the body has returned and the worker is gone
  bool letGo = false;      // detached by a shut-down that did not wait it out
};

}  // namespace platform::framework
