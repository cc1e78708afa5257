#include "platform/framework/TimerClock.h"

#include <algorithm>
#include <chrono>
#include <new>

#include "platform/process/ProcessState.h"

namespace platform::framework {

namespace {

ULONGLONG SteadyMs() {
  const auto since = std::chrono::steady_clock::now().time_since_epoch();
  return static_cast<ULONGLONG>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

}  // namespace

ULONGLONG SteadyTimerClock::NowMs() { return SteadyMs() + platform::process::ClockSkew(); }

void SteadyTimerClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                 ULONGLONG deadlineMs) {
  // Registered before the skew is read: an AdvanceClock after that read wakes this wait.
  const std::uint64_t waitId = platform::process::BeginClockWait(lock.mutex(), &wake);
  const ULONGLONG skew = platform::process::ClockSkew();
  // A deadline beyond what the clock's representation holds is no deadline at all.
  constexpr ULONGLONG kLatest = static_cast<ULONGLONG>(std::chrono::milliseconds::max().count() / 2);
  if (deadlineMs == kNoDeadline || deadlineMs > kLatest) {
    wake.wait(lock);
  } else if (deadlineMs > skew) {
    const std::chrono::steady_clock::time_point deadline{
        std::chrono::milliseconds(static_cast<std::int64_t>(deadlineMs - skew))};
    wake.wait_until(lock, deadline);
  }
  lock.unlock();
  platform::process::EndClockWait(waitId);
  lock.lock();
}

SteadyTimerClock& SteadyTimerClock::Instance() {
  // Never destroyed: a worker thread that still runs while the process exits (a library ended
  // by exit without being stopped) may read it after the static destructors have run.
  // Built in static storage rather than on the heap, so that unloading the library that holds
  // it leaves no allocation behind.
  alignas(SteadyTimerClock) static unsigned char storage[sizeof(SteadyTimerClock)];
  static SteadyTimerClock* const clock = new (storage) SteadyTimerClock;
  return *clock;
}

ULONGLONG ManualTimerClock::NowMs() {
  std::lock_guard<std::mutex> guard(mutex_);
  return now_;
}

void ManualTimerClock::WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& wake,
                                 ULONGLONG deadlineMs) {
  std::uint64_t id = 0;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    if (deadlineMs != kNoDeadline && now_ >= deadlineMs) return;
    id = ++lastWaiterId_;
    waiters_.push_back(Waiter{id, lock.mutex(), &wake, advances_});
  }
  waitersChanged_.notify_all();
  wake.wait(lock);
  // Leave the list without the caller's mutex: Advance holds advanceMutex_ while it takes the
  // waiters' mutexes, and once the entry is gone no Advance can touch this waiter any more.
  lock.unlock();
  {
    std::lock_guard<std::mutex> advancing(advanceMutex_);
    std::lock_guard<std::mutex> guard(mutex_);
    const auto it =
        std::find_if(waiters_.begin(), waiters_.end(), [id](const Waiter& waiter) { return waiter.id == id; });
    if (it != waiters_.end()) waiters_.erase(it);
  }
  waitersChanged_.notify_all();
  lock.lock();
}

void ManualTimerClock::Advance(ULONGLONG ms) {
  std::lock_guard<std::mutex> advancing(advanceMutex_);
  std::vector<Waiter> toWake;
  {
    std::lock_guard<std::mutex> guard(mutex_);
    now_ += ms;
    ++advances_;
    toWake = waiters_;
  }
  waitersChanged_.notify_all();
  for (const Waiter& waiter : toWake) {
    std::lock_guard<std::mutex> theirs(*waiter.mutex);
    waiter.wake->notify_all();
  }
}

std::size_t ManualTimerClock::CurrentWaiters() const {
  return static_cast<std::size_t>(std::count_if(waiters_.begin(), waiters_.end(), [this](const Waiter& waiter) {
    return waiter.generation == advances_;
  }));
}

void ManualTimerClock::WaitForWaiters(std::size_t count) {
  std::unique_lock<std::mutex> guard(mutex_);
  waitersChanged_.wait(guard, [&] { return CurrentWaiters() >= count; });
}

}  // namespace platform::framework
