/*
 * Runs an attempt repeatedly on a background thread until one succeeds or Stop is called. Start
 * launches Run, which alternates a look through Step with a sleep until the next try is due. Step
 * asks the gate whether a try may begin, runs it without holding mutex_, and publishes the outcome
 * under mutex_. Nudges and stops reach the thread through wake_, while finished looks reach
 * waiters through looked_.
 */
#include "common/BackgroundRetry.h"

#include <system_error>
#include <utility>

namespace quodeck {

BackgroundRetry::BackgroundRetry(std::chrono::milliseconds interval, platform::framework::TimerClock* clock)
    : interval_(interval),
      clock_(clock),
      gate_(interval, [this] {
        return std::chrono::steady_clock::time_point(
            std::chrono::milliseconds(static_cast<std::int64_t>(Clock().NowMs())));
      }) {}

// Takes mutex_ itself, and the gate's time callback goes through here, so neither may be used with
// mutex_ held.
platform::framework::TimerClock& BackgroundRetry::Clock() const {
  platform::framework::TimerClock* clock = nullptr;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    clock = clock_;
  }
  return clock != nullptr ? *clock : platform::framework::SteadyTimerClock::Instance();
}

void BackgroundRetry::SetClock(platform::framework::TimerClock* clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = clock;
}

bool BackgroundRetry::Start(Attempt attempt) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // A thread that ended by success stays joinable until Stop joins it. succeeded_ is not reset,
    // so Start keeps refusing after a success, even after Stop.
    if (running_ || thread_.joinable() || succeeded_) return false;
    attempt_ = std::move(attempt);
    running_ = true;
    stop_ = false;
    nudged_ = false;
  }
  try {
    thread_ = std::thread([this] { Run(); });
  } catch (const std::system_error&) {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
    attempt_ = nullptr;
    return false;
  }
  return true;
}

void BackgroundRetry::Stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!thread_.joinable()) return;
    stop_ = true;
  }
  wake_.notify_all();
  // Joined without the lock, because Run needs mutex_ to see stop_ and finish.
  thread_.join();
  std::lock_guard<std::mutex> lock(mutex_);
  running_ = false;
  stop_ = false;
  attempt_ = nullptr;
}

void BackgroundRetry::Nudge() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!running_) return;
    ++nudges_;
    if (nudged_) return;  // the thread has a nudge to see already
    nudged_ = true;
  }
  wake_.notify_all();
}

bool BackgroundRetry::NudgeAndWait(std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  if (!running_) return true;
  // The number acts as a ticket. If this is nudge 5, a look that began at count 4 marks only 4
  // handled and the wait goes on; the next look reads 5 and releases it.
  const std::uint64_t nudge = ++nudges_;
  nudged_ = true;
  wake_.notify_all();
  return looked_.wait_for(lock, bound, [&] { return nudgesHandled_ >= nudge || !running_; });
}

bool BackgroundRetry::Step(const Attempt& attempt) {
  std::uint64_t nudges = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Read before the look starts, so a nudge arriving during the try is not counted as handled by
    // it.
    nudges = nudges_;
  }
  bool tried = false;
  bool succeeded = false;
  if (!Succeeded() && gate_.TryBegin()) {
    const ULONGLONG began = Clock().NowMs();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++tries_;
      lastBeginMs_ = began;
    }
    tried = true;
    try {
      succeeded = attempt && attempt();
    } catch (...) {
      succeeded = false;
    }
    gate_.End();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (succeeded) {
      succeeded_ = true;
      running_ = false;  // the thread, if this is its look, ends now
    }
    ++looks_;
    if (nudges > nudgesHandled_) nudgesHandled_ = nudges;
  }
  looked_.notify_all();
  return tried;
}

void BackgroundRetry::Run() {
  platform::framework::TimerClock& clock = Clock();
  for (;;) {
    Step(attempt_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (succeeded_ || stop_) break;
    // The gate admits the next try an interval after the last one began. (No try began only
    // while another caller's Step held the gate: look again an interval on.)
    const ULONGLONG interval = static_cast<ULONGLONG>(interval_.count());
    // With an interval of 1000, a try begun at 5000 and lasting 300 leaves 700 to sleep. A try
    // longer than the interval leaves nothing, and the loop looks again at once.
    const ULONGLONG due = tries_ > 0 ? lastBeginMs_ + interval : clock.NowMs() + interval;
    while (!stop_ && !nudged_ && clock.NowMs() < due) clock.WaitUntil(lock, wake_, due);
    // Cleared only after the wait, so a nudge made during the try skips the sleep.
    nudged_ = false;
    if (stop_) break;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_ = false;
  }
  looked_.notify_all();
}

bool BackgroundRetry::Succeeded() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return succeeded_;
}

bool BackgroundRetry::Running() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return running_;
}

std::uint64_t BackgroundRetry::Tries() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return tries_;
}

std::uint64_t BackgroundRetry::Looks() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return looks_;
}

bool BackgroundRetry::WaitForLooks(std::uint64_t looks, std::chrono::milliseconds bound) {
  std::unique_lock<std::mutex> lock(mutex_);
  return looked_.wait_for(lock, bound, [&] { return looks_ >= looks; });
}

}  // namespace quodeck
