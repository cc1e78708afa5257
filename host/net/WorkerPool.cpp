/*
 * Jobs go straight from a poster to a sleeping worker, or through a linked queue when nobody
 * sleeps. A worker looks at the queue and joins the idle list under one hold of the mutex, so no
 * job can be queued unseen while it falls asleep. Join turns the same wake into a signal to end.
 */
#include "host/net/WorkerPool.h"

#include <algorithm>

#include "platform/sync/Futex.h"

namespace host::net {

WorkerPool::WorkerPool(unsigned threads) {
  const unsigned count = std::max(1u, threads);
  workers_.reserve(count);
  live_ = count;
  for (unsigned i = 0; i < count; ++i) workers_.push_back(std::make_unique<Worker>());
  for (const std::unique_ptr<Worker>& worker : workers_) {
    worker->thread = std::thread([this, worker = worker.get()] { Work(*worker); });
  }
}

WorkerPool::~WorkerPool() { Join(); }

bool WorkerPool::PostJob(std::unique_ptr<Job> job) {
  Worker* woken = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (live_ == 0) return false;  // `job` goes on the caller's thread, after the lock
    if (idle_ != nullptr) {
      woken = idle_;
      idle_ = woken->nextIdle;
      --idleCount_;
      woken->handed = std::move(job);
    } else if (tail_ == nullptr) {
      // The queue holds raw pointers and owns them from here until Work puts the head back into a
      // unique_ptr.
      head_ = tail_ = job.release();
    } else {
      tail_->next = job.release();
      tail_ = tail_->next;
    }
  }
  if (woken != nullptr) {
    // The release store publishes `handed` to the worker, which reads it without the lock after
    // its acquire load.
    woken->word.store(1, std::memory_order_release);
    platform::sync::FutexWake(woken->word);
  }
  return true;
}

void WorkerPool::Work(Worker& self) {
  for (;;) {
    std::unique_ptr<Job> job;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (head_ != nullptr) {
        job.reset(head_);
        head_ = head_->next;
        if (head_ == nullptr) tail_ = nullptr;
      } else if (ending_) {
        --live_;
        return;
      } else {
        // The word is cleared before the worker is on the idle list. Cleared later, it could wipe
        // out a poster's 1 and leave the worker asleep with a job.
        self.word.store(0, std::memory_order_relaxed);
        self.nextIdle = idle_;
        idle_ = &self;
        ++idleCount_;
      }
    }
    if (!job) {
      while (self.word.load(std::memory_order_acquire) == 0) platform::sync::FutexWait(self.word, 0);
      job = std::move(self.handed);
      if (!job) continue;  // woken to end: what is queued still runs first
    }
    job->Run();
  }
}

void WorkerPool::Join() {
  std::lock_guard<std::mutex> joinLock(joinMutex_);
  std::vector<Worker*> sleepers;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
    // Emptying the list under the lock keeps PostJob from handing a job to a worker already being
    // told to end.
    for (; idle_ != nullptr; idle_ = idle_->nextIdle) sleepers.push_back(idle_);
    idleCount_ = 0;
  }
  for (Worker* worker : sleepers) {
    worker->word.store(1, std::memory_order_release);
    platform::sync::FutexWake(worker->word);
  }
  for (const std::unique_ptr<Worker>& worker : workers_) {
    if (worker->thread.joinable()) worker->thread.join();
  }
}

std::size_t WorkerPool::Idle() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return idleCount_;
}

}  // namespace host::net
