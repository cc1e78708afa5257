// A first-in first-out queue between threads: what a completion port is to the request
// framework's pools. Pushing never waits: a bounded queue that is full says so (Full), and a
// closed queue refuses (Closed). Pop waits for an item; Close() wakes every waiter.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <utility>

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
    }
    ready_.notify_one();
    return PushResult::Ok;
  }

  // Waits for the oldest item and moves it into `out`. Items queued before Close() are still
  // handed out; false once the queue is closed and empty (`out` untouched).
  bool Pop(T& out) {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return closed_ || !items_.empty(); });
    return TakeFront(out);
  }

  // Pop without waiting: false when nothing is queued.
  bool TryPop(T& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    return TakeFront(out);
  }

  // Refuses every later Push and wakes every waiter of Pop. Idempotent.
  void Close() {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    ready_.notify_all();
  }

  bool IsClosed() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
  }

  std::size_t Size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return items_.size();
  }

 private:
  bool TakeFront(T& out) {
    if (items_.empty()) return false;
    out = std::move(items_.front());
    items_.pop_front();
    return true;
  }

  const std::size_t capacity_;
  mutable std::mutex mutex_;  // a leaf lock: nothing else is taken while it is held
  std::condition_variable ready_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace platform::framework
