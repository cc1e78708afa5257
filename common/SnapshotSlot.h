// One published, immutable value (a settings file's model as one load read it) that readers copy
// out and a loader replaces whole.
//
// Threading: Load and Store may run on any threads at once. A reader takes a counted handle on
// the value in force and then reads it without any lock for as long as it keeps the handle; a
// Store never changes a value already handed out. The slot's own lock is held only to copy or
// swap the pointer (readers share it), never while a value is built or freed, so a reader waits
// at most for one pointer swap, never for a load. Lock order: a leaf; nothing is taken under it.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

template <class T>
class SnapshotSlot {
 public:
  explicit SnapshotSlot(std::shared_ptr<const T> initial) : value_(std::move(initial)) {}
  SnapshotSlot(const SnapshotSlot&) = delete;
  SnapshotSlot& operator=(const SnapshotSlot&) = delete;

  // The value in force.
  std::shared_ptr<const T> Load() const {
    std::shared_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) {
      // Only a Store holds the lock exclusively, for one swap.
      waitedReads_.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
    }
    return value_;
  }

  // Puts `value` in force. The value it replaces is freed after the lock is let go, by the last
  // of its holders.
  void Store(std::shared_ptr<const T> value) {
    {
      std::unique_lock lock(mutex_);
      value_.swap(value);
    }
  }

  // Loads that found a Store holding the slot and had to wait for it: what a test counts to show
  // that readers never wait for a reload (a reload builds its value before it stores it).
  std::uint64_t WaitedReads() const { return waitedReads_.load(std::memory_order_relaxed); }

 private:
  mutable std::shared_mutex mutex_;
  std::shared_ptr<const T> value_;
  mutable std::atomic<std::uint64_t> waitedReads_{0};
};
