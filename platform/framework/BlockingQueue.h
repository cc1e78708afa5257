// A first-in first-out queue between threads: what a completion port is to the request
// framework's pools. Pushing never waits: a bounded queue that is full says so (Full), and a
// closed queue refuses (Closed). Pop waits for an item; Close() wakes every waiter.
//
// Items leave in the order they came, but an item wakes the thread that began waiting last, as
// a completion port does: under a light load the same few threads do the work while the rest
// stay asleep, and what a thread keeps warm (its caches, the converter it keeps resident) is
// used again. A plain condition variable wakes the longest sleeper, which turns the work
// round every thread of the pool.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

namespace platform::framework {

template <class T>
class BlockingQueue {
 public:
  enum class PushResult { Ok, Full, Closed };

  // capacity 0: unbounded.
  explicit BlockingQueue(std::size_t capacity = 0) : capacity_(capacity) {}
  BlockingQueue(const BlockingQueue&) = delete;
  BlockingQueue& operator=(const BlockingQueue&) = delete;

  // Appends `item` unless the queue is closed or (bounded) full; never waits.
  PushResult Push(T item) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (closed_) return PushResult::Closed;
      if (capacity_ != 0 && items_.size() >= capacity_) return PushResult::Full;
      items_.push_back(std::move(item));
      // Under the lock: the woken waiter's record lives on its stack and may not be gone before
      // the notice is given.
      if (!waiters_.empty()) {
        Waiter* last = waiters_.back();
        waiters_.pop_back();
        last->woken = true;
        last->ready.notify_one();
      }
    }
    return PushResult::Ok;
  }

  // Waits for the oldest item and moves it into `out`. Items queued before Close() are still
  // handed out; false once the queue is closed and empty (`out` untouched).
  bool Pop(T& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    // A woken waiter can find the item taken by a thread that came by without waiting (TryPop,
    // or a Pop that found it queued); it then waits again, at the top of the stack.
    while (items_.empty() && !closed_) {
      Waiter me;
      waiters_.push_back(&me);
      me.ready.wait(lock, [&me] { return me.woken; });
    }
    return TakeFront(out);
  }

  // Pop without waiting: false when nothing is queued.
  bool TryPop(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeFront(out);
  }

  // Refuses every later Push and wakes every waiter of Pop. Idempotent.
  void Close() {
    std::lock_guard<std::mutex> lock(mutex_);
    closed_ = true;
    for (Waiter* waiter : waiters_) {
      waiter->woken = true;
      waiter->ready.notify_one();
    }
    waiters_.clear();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

  // Threads waiting in Pop now.
  std::size_t Waiting() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return waiters_.size();
  }

 private:
  bool TakeFront(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  // One per thread waiting in Pop, on that thread's stack; guarded by mutex_.
  struct Waiter {
    std::condition_variable ready;
    bool woken = false;  // taken off waiters_ by a Push or Close
  };

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // a leaf lock: nothing else is taken while it is held
  std::vector<Waiter*> waiters_;  // the last to begin waiting is at the back
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace platform::framework
