// The time a timer thread (CWorkerThread) reads and waits on. Production uses the monotonic
// clock; tests inject a ManualTimerClock and move time forward without sleeping: advancing it
// wakes every thread that waits on it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "platform/win32/Types.h"

namespace platform::framework {

// A deadline that never comes.
inline constexpr ULONGLONG kNoDeadline = ~0ULL;

class TimerClock {
 public:
  virtual ~TimerClock() = default;
  // Milliseconds on a clock that never goes back.
  virtual ULONGLONG NowMs() = 0;
  // Called with `lock` held (a lock of the caller's mutex, which guards the caller's state
  // and with which `wake` is notified); blocks until `wake` is notified or this clock reaches
  // deadlineMs (kNoDeadline: no deadline) and returns with `lock` held again. It may return
  // early: the caller re-reads its state and the time in a loop. The lock may be released
  // and retaken inside, as a condition-variable wait does.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, ULONGLONG deadlineMs) = 0;
};

// The monotonic clock (CLOCK_MONOTONIC through std::chrono::steady_clock) plus the process's
// clock skew (platform/process); advancing the skew wakes its waiters.
class SteadyTimerClock final : public TimerClock {
 public:
  ULONGLONG NowMs() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, ULONGLONG deadlineMs) override;
  // The one instance every CWorkerThread uses unless it is given another clock.
  static SteadyTimerClock& Instance();
};

// A clock that stands still until Advance moves it. A waiter sleeps until it is notified or
// the clock is advanced (it never wakes on its own), so a test decides exactly when time passes.
//
// Lock order: advanceMutex_ before any waiter's mutex; a waiter's mutex before mutex_.
class ManualTimerClock final : public TimerClock {
 public:
  explicit ManualTimerClock(ULONGLONG startMs = 0) : now_(startMs) {}

  ULONGLONG NowMs() override;
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake, ULONGLONG deadlineMs) override;

  // Moves the time forward by `ms` and wakes every waiter (under its own mutex, so no wake is
  // lost between a waiter's last look at the time and its wait).
  void Advance(ULONGLONG ms);

  // Blocks until `count` waiters sleep on this clock having seen the current time (they began
  // their wait after the last Advance): the threads have handled everything that time made due.
  void WaitForWaiters(std::size_t count);

 private:
  struct Waiter {
    std::uint64_t id;
    std::mutex* mutex;
    std::condition_variable* wake;
    std::uint64_t generation;  // advances_ when the wait began
  };

  std::size_t CurrentWaiters() const;  // mutex_ held

  std::mutex advanceMutex_;  // one Advance at a time; held while waiters are woken
  mutable std::mutex mutex_;  // guards now_, advances_, lastWaiterId_, waiters_
  std::condition_variable waitersChanged_;
  ULONGLONG now_;
  std::uint64_t advances_ = 0;
  std::uint64_t lastWaiterId_ = 0;
  std::vector<Waiter> waiters_;
};

}  // namespace platform::framework
