#include "platform/framework/ThreadPool.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/Clock.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"

namespace {

using platform::framework::CThreadPool;
using platform::framework::kEndThreadKey;

// What the workers of one pool saw; passed to them as the worker parameter.
struct Recorder {
  std::mutex mutex;
  std::condition_variable changed;
  int failInitializeAt = 0;  // the nth Initialize (1-based) returns FALSE
  DWORD failError = ERROR_SUCCESS;  // with this last error
  int initializeCalls = 0;
  int liveWorkers = 0;  // initialised and not yet destroyed
  std::vector<std::thread::id> initialized;  // threads whose Initialize succeeded
  std::vector<std::thread::id> terminated;
  std::vector<ULONG_PTR> executed;
  bool crossedThreads = false;  // a worker saw a call on a thread not its own

  template <class Pred>
  void WaitFor(Pred pred) {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, pred);
  }
};

class RecordingWorker {
 public:
  using RequestType = ULONG_PTR;

  ~RecordingWorker() {
    if (recorder_ == nullptr) return;
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    --recorder_->liveWorkers;
    recorder_->changed.notify_all();  // under the lock: the recorder outlives this call
  }

  BOOL Initialize(void* param) {
    recorder_ = static_cast<Recorder*>(param);
    home_ = std::this_thread::get_id();
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    ++recorder_->liveWorkers;
    if (++recorder_->initializeCalls == recorder_->failInitializeAt) {
      SetLastError(recorder_->failError);
      return FALSE;
    }
    recorder_->initialized.push_back(home_);
    return TRUE;
  }

  void Execute(ULONG_PTR key, void* param) {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    if (param != recorder_ || std::this_thread::get_id() != home_) recorder_->crossedThreads = true;
    recorder_->executed.push_back(key);
    recorder_->changed.notify_all();
  }

  void Terminate(void* param) {
    std::lock_guard<std::mutex> lock(recorder_->mutex);
    if (param != recorder_ || std::this_thread::get_id() != home_) recorder_->crossedThreads = true;
    recorder_->terminated.push_back(home_);
    recorder_->changed.notify_all();
  }

 private:
  Recorder* recorder_ = nullptr;
  std::thread::id home_;
};

using RecordingPool = CThreadPool<RecordingWorker>;

std::vector<std::thread::id> Sorted(std::vector<std::thread::id> ids) {
  std::sort(ids.begin(), ids.end());
  return ids;
}

TEST(ThreadPool, EachThreadInitializesAndTerminatesItsOwnWorkerOnItself) {
  Recorder recorder;
  RecordingPool pool;
  ASSERT_EQ(pool.Initialize(&recorder, 3), S_OK);
  int size = 0;
  ASSERT_EQ(pool.GetSize(&size), S_OK);
  EXPECT_EQ(size, 3);
  {
    std::lock_guard<std::mutex> lock(recorder.mutex);
    const std::set<std::thread::id> distinct(recorder.initialized.begin(), recorder.initialized.end());
    EXPECT_EQ(distinct.size(), 3u);
    EXPECT_EQ(distinct.count(std::this_thread::get_id()), 0u);
  }
  EXPECT_EQ(pool.Initialize(&recorder, 3), E_UNEXPECTED);

  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(Sorted(recorder.terminated), Sorted(recorder.initialized));
  EXPECT_EQ(recorder.liveWorkers, 0);
  EXPECT_FALSE(recorder.crossedThreads);
  ASSERT_EQ(pool.GetSize(&size), S_OK);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(pool.Shutdown(), S_OK);  // nothing left to stop
}

TEST(ThreadPool, AFailingInitializeFailsTheStartWithItsErrorAndLeavesNoThread) {
  struct Case {
    DWORD lastError;
    HRESULT expected;
  };
  for (const Case& c : {Case{ERROR_ACCESS_DENIED, HRESULT_FROM_WIN32(ERROR_ACCESS_DENIED)},
                        Case{ERROR_SUCCESS, E_FAIL}}) {
    SCOPED_TRACE(c.lastError);
    Recorder recorder;
    recorder.failInitializeAt = 3;
    recorder.failError = c.lastError;
    RecordingPool pool;
    EXPECT_EQ(pool.Initialize(&recorder, 4), c.expected);
    int size = -1;
    ASSERT_EQ(pool.GetSize(&size), S_OK);
    EXPECT_EQ(size, 0);
    EXPECT_EQ(recorder.initializeCalls, 3);  // the fourth thread is never started
    EXPECT_EQ(recorder.liveWorkers, 0);
    // The two that started were shut down; the failed one gets no Terminate.
    EXPECT_EQ(Sorted(recorder.terminated), Sorted(recorder.initialized));
    EXPECT_EQ(recorder.initialized.size(), 2u);
    EXPECT_EQ(pool.QueueRequest(1), ERROR_INVALID_HANDLE);
    // A pool whose start failed can be started again.
    recorder.failInitializeAt = 0;
    EXPECT_EQ(pool.Initialize(&recorder, 1), S_OK);
  }
}

// Posts the keys 1..count and answers them in that order.
std::vector<ULONG_PTR> PostKeys(RecordingPool& pool, ULONG_PTR count) {
  std::vector<ULONG_PTR> posted;
  for (ULONG_PTR key = 1; key <= count; ++key) {
    EXPECT_EQ(pool.QueueRequest(key), ERROR_SUCCESS);
    posted.push_back(key);
  }
  return posted;
}

TEST(ThreadPool, KeysReachOneThreadInTheOrderPosted) {
  Recorder recorder;
  RecordingPool pool;
  ASSERT_EQ(pool.Initialize(&recorder, 1), S_OK);
  const std::vector<ULONG_PTR> posted = PostKeys(pool, 300);
  EXPECT_EQ(pool.Shutdown(), S_OK);  // the end keys come after every key posted before
  EXPECT_EQ(recorder.executed, posted);
}

TEST(ThreadPool, EveryKeyIsExecutedOnceAcrossThreads) {
  Recorder recorder;
  RecordingPool pool;
  ASSERT_EQ(pool.Initialize(&recorder, 4), S_OK);
  const std::vector<ULONG_PTR> posted = PostKeys(pool, 500);
  EXPECT_EQ(pool.Shutdown(), S_OK);
  std::sort(recorder.executed.begin(), recorder.executed.end());
  EXPECT_EQ(recorder.executed, posted);
  EXPECT_FALSE(recorder.crossedThreads);
}

TEST(ThreadPool, TheEndKeyEndsOneThread) {
  Recorder recorder;
  RecordingPool pool;
  ASSERT_EQ(pool.Initialize(&recorder, 3), S_OK);
  ASSERT_EQ(pool.QueueRequest(kEndThreadKey), ERROR_SUCCESS);
  recorder.WaitFor([&] { return recorder.terminated.size() == 1; });
  int size = 0;
  ASSERT_EQ(pool.GetSize(&size), S_OK);
  EXPECT_EQ(size, 2);
  // The others still take keys, and the shut-down ends just them.
  ASSERT_EQ(pool.QueueRequest(7), ERROR_SUCCESS);
  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(recorder.executed, std::vector<ULONG_PTR>{7});
  EXPECT_EQ(recorder.terminated.size(), 3u);
  EXPECT_TRUE(std::find(recorder.executed.begin(), recorder.executed.end(), kEndThreadKey) == recorder.executed.end());
}

TEST(ThreadPool, ThreadCountFollowsTheProcessorsForZeroAndNegativeRequests) {
  const int processors = static_cast<int>(::sysconf(_SC_NPROCESSORS_ONLN));
  ASSERT_GT(processors, 0);
  struct Case {
    int requested;
    int expected;
  };
  for (const Case& c : {Case{0, 2 * processors}, Case{-1, processors}, Case{5, 5}}) {
    SCOPED_TRACE(c.requested);
    Recorder recorder;
    RecordingPool pool;
    ASSERT_EQ(pool.Initialize(&recorder, c.requested), S_OK);
    int size = 0;
    ASSERT_EQ(pool.GetSize(&size), S_OK);
    EXPECT_EQ(size, c.expected);
    EXPECT_EQ(static_cast<int>(recorder.initialized.size()), c.expected);
  }
}

TEST(ThreadPool, SetSizeGrowsAndShrinksTheRunningPool) {
  Recorder recorder;
  RecordingPool pool;
  EXPECT_EQ(pool.SetSize(2), E_UNEXPECTED);
  ASSERT_EQ(pool.Initialize(&recorder, 2), S_OK);
  ASSERT_EQ(pool.SetSize(4), S_OK);
  int size = 0;
  ASSERT_EQ(pool.GetSize(&size), S_OK);
  EXPECT_EQ(size, 4);
  ASSERT_EQ(pool.SetSize(1), S_OK);
  ASSERT_EQ(pool.GetSize(&size), S_OK);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(recorder.terminated.size(), 3u);
  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(Sorted(recorder.terminated), Sorted(recorder.initialized));
}

TEST(ThreadPool, PostFailuresAreReturnedToTheCaller) {
  Recorder recorder;
  RecordingPool pool;
  EXPECT_EQ(pool.QueueRequest(1), ERROR_INVALID_HANDLE);  // not started
  ASSERT_EQ(pool.Initialize(&recorder, 1), S_OK);
  pool.FailPostsForTesting(ERROR_NOT_ENOUGH_MEMORY);
  EXPECT_EQ(pool.QueueRequest(2), ERROR_NOT_ENOUGH_MEMORY);
  pool.FailPostsForTesting(ERROR_SUCCESS);
  EXPECT_EQ(pool.QueueRequest(3), ERROR_SUCCESS);
  EXPECT_EQ(pool.Shutdown(), S_OK);
  EXPECT_EQ(recorder.executed, std::vector<ULONG_PTR>{3});  // the failed post put nothing in
  EXPECT_EQ(pool.QueueRequest(4), ERROR_INVALID_HANDLE);  // shut down
}

// A job that a worker holds until the test lets it go.
struct Job {
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool released = false;
  DWORD threadId = 0;
};

// Keeps what it did in its own members, so that a worker whose state was destroyed under it
// is seen by the sanitizers and by the values it reports at Terminate.
class HoldingWorker {
 public:
  using RequestType = Job*;

  BOOL Initialize(void*) { return TRUE; }

  void Execute(Job* job, void*) {
    std::unique_lock<std::mutex> lock(job->mutex);
    job->threadId = GetCurrentThreadId();
    job->started = true;
    job->changed.notify_all();
    job->changed.wait(lock, [job] { return job->released; });
    done_.push_back("held job done");
  }

  void Terminate(void* param) {
    auto* report = static_cast<Recorder*>(param);
    std::lock_guard<std::mutex> lock(report->mutex);
    if (!done_.empty()) report->executed.push_back(done_.size());
    report->terminated.push_back(std::this_thread::get_id());
    report->changed.notify_all();
  }

 private:
  std::vector<std::string> done_;
};

TEST(ThreadPool, ShutdownWaitsItsBoundForAStuckWorkerLogsItAndLeavesItsStateAlive) {
  // The thread that is let go touches `report` last in its Terminate, which the test waits for.
  Recorder report;
  Job job;
  std::vector<std::string> lines;
  auto pool = std::make_unique<CThreadPool<HoldingWorker>>();
  pool->SetLogCallback([&lines](const char* line) { lines.emplace_back(line); });
  ASSERT_EQ(pool->Initialize(&report, 2), S_OK);
  ASSERT_EQ(pool->QueueRequest(&job), ERROR_SUCCESS);
  {
    std::unique_lock<std::mutex> lock(job.mutex);
    job.changed.wait(lock, [&] { return job.started; });
  }

  EXPECT_EQ(pool->Shutdown(20), HRESULT_FROM_WIN32(WAIT_TIMEOUT));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("thread " + std::to_string(job.threadId) + " did not end within 20 ms"), std::string::npos)
      << lines[0];
  {
    std::lock_guard<std::mutex> lock(report.mutex);
    EXPECT_EQ(report.terminated.size(), 1u);  // the idle thread ended
  }
  pool.reset();  // the pool goes; the stuck thread's worker and queue must not

  {
    std::lock_guard<std::mutex> lock(job.mutex);
    job.released = true;
  }
  job.changed.notify_all();
  report.WaitFor([&] { return report.terminated.size() == 2; });
  std::lock_guard<std::mutex> lock(report.mutex);
  EXPECT_EQ(report.executed, std::vector<ULONG_PTR>{1});  // its worker kept what it did
}

// A worker that reports the stack size of its thread.
class StackWorker {
 public:
  using RequestType = int;
  BOOL Initialize(void* param) {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) return FALSE;
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    *static_cast<size_t*>(param) = size;
    return TRUE;
  }
  void Execute(int, void*) {}
  void Terminate(void*) {}
};

TEST(ThreadPool, ThreadsGetTheStackSizeAskedFor) {
  size_t size = 0;
  CThreadPool<StackWorker> pool;
  // Above the usual 8 MiB default, so that a default stack cannot pass.
  ASSERT_EQ(pool.Initialize(&size, 1, 24u << 20), S_OK);
  EXPECT_GE(size, 24u << 20);
}

}  // namespace
