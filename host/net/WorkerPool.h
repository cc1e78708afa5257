// The server's worker threads: they run the jobs the I/O loops (and handlers) post, from any
// thread. Made so that handing a job over costs at most one wake of one thread:
//   - an idle worker sleeps on a word of its own, so a wake reaches exactly the worker meant and
//     no thread wakes only to find the job gone;
//   - a job posted while a worker is idle is handed straight to the worker that went idle last
//     (its stack and caches are the warmest) and wakes it; a job posted while every worker is
//     busy waits in the queue and wakes nobody: the first worker to finish takes it;
//   - one lock guards the queue and the idle list, held for a push or a pop only; no system
//     call and no job's code runs under it.
// Jobs start in the order they were queued when they have to wait; with more than one worker
// nothing is promised about the order in which they run.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace host::net {

class WorkerPool {
 public:
  // Starts `threads` workers (at least one).
  explicit WorkerPool(unsigned threads);
  ~WorkerPool();  // Join()
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Runs `job` once on a worker. False once every worker has ended (after Join): the job is not
  // run and is destroyed on the caller's thread. A job must not throw: an exception that leaves
  // a job ends the process (std::terminate), as one that leaves any thread does.
  template <class F>
  bool Post(F&& job) {
    return PostJob(std::make_unique<JobOf<std::decay_t<F>>>(std::forward<F>(job)));
  }

  // Runs every job posted before it ends, and the jobs those post, then ends the workers and
  // joins them. Jobs posted from elsewhere meanwhile run as long as a worker is still there to
  // take them; later ones are refused (Post is false). Safe to call twice; never from a worker.
  void Join();

  // How many workers are asleep waiting for a job now (for tests).
  std::size_t Idle() const;

 private:
  struct Job {
    virtual ~Job() = default;
    virtual void Run() noexcept = 0;
    Job* next = nullptr;  // the queue's link
  };
  template <class F>
  struct JobOf final : Job {
    explicit JobOf(F&& f) : function(std::move(f)) {}
    explicit JobOf(const F& f) : function(f) {}
    void Run() noexcept override { function(); }
    F function;
  };
  struct Worker {
    // 0 while it sleeps idle; set to 1 (after `handed`) to wake it with a job or to end.
    std::atomic<std::uint32_t> word{0};
    std::unique_ptr<Job> handed;  // written under the lock by the poster, read by the worker once woken
    Worker* nextIdle = nullptr;   // the idle list's link, under the lock
    std::thread thread;
  };

  bool PostJob(std::unique_ptr<Job> job);
  void Work(Worker& self);

  mutable std::mutex mutex_;  // guards everything below but `workers_` and `joinMutex_`
  Job* head_ = nullptr;       // the queue: jobs nobody took yet (only while no worker is idle)
  Job* tail_ = nullptr;
  Worker* idle_ = nullptr;  // the idle workers, the last one to go idle first
  std::size_t idleCount_ = 0;
  std::size_t live_ = 0;  // workers not ended
  bool ending_ = false;   // Join has begun: a worker with nothing to do ends instead of sleeping

  std::mutex joinMutex_;  // serialises Join
  std::vector<std::unique_ptr<Worker>> workers_;
};

}  // namespace host::net
