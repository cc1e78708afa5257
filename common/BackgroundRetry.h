// BackgroundRetry: work that may fail, such as a read from a server that may be down or may
// accept a connection and then answer nothing, done on a thread of its own until one try
// succeeds. Whoever needs the work's result never runs a try and never waits for one: it asks
// whether the work succeeded and goes on with the answer, nudging the thread when it did not.
//
// Pacing: a try begins at most once per interval, counted from the last try's beginning
// (RetryGate, on the thread's clock). The thread tries at once when started, then sleeps on its
// clock (platform/framework/TimerClock.h) until the next try is due, a caller nudges it or the
// work is stopped; a clock a test moves (the process's clock skew, a ManualTimerClock) wakes it.
// It ends after a successful try, or at Stop.
//
// A try must bound itself (a time limit on every call it makes): Stop waits for a try under way.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "common/RetryGate.h"
#include "platform/framework/TimerClock.h"

namespace quodeck {

class BackgroundRetry {
 public:
  // One try, on the thread: true when it succeeded (no try follows). A throw counts as a failed
  // try.
  using Attempt = std::function<bool()>;

  // `clock` null: SteadyTimerClock::Instance() (the monotonic clock plus the process's clock
  // skew). The clock must outlive the thread.
  explicit BackgroundRetry(std::chrono::milliseconds interval, platform::framework::TimerClock* clock = nullptr);
  ~BackgroundRetry() { Stop(); }
  BackgroundRetry(const BackgroundRetry&) = delete;
  BackgroundRetry& operator=(const BackgroundRetry&) = delete;

  // While no thread runs: the clock tries are paced on (null: the steady clock above).
  void SetClock(platform::framework::TimerClock* clock);

  // Starts the thread, whose first try begins at once, and returns without waiting for it.
  // False when a thread runs already, a try succeeded already, or no thread could be made.
  bool Start(Attempt attempt);
  // No try begins after this; a try under way is waited for, then the thread is joined. Start
  // may be called again afterwards. Safe to call twice, and when nothing was started.
  void Stop();
  // The thread looks at its clock now instead of at its next wake-up (and tries when a try is
  // due). Never waits and never tries on the caller's thread; nothing when no thread runs.
  void Nudge();

  // One look on the caller's own thread, exactly as the thread looks: tries `attempt` when a
  // try is due (always the first time) and no try succeeded. True when a try ran. For a caller
  // that runs no thread of this object (a test stepping the pacing on its clock).
  bool Step(const Attempt& attempt);

  bool Succeeded() const;
  // Whether the thread runs (started, and neither stopped nor ended by a successful try).
  bool Running() const;
  // Tries begun so far, and looks ended so far (each one tried or found no try due; a look that
  // tried ends when its try has ended).
  std::uint64_t Tries() const;
  std::uint64_t Looks() const;
  // Waits at most `bound` (real time) until Looks() reaches `looks`; true when it has.
  bool WaitForLooks(std::uint64_t looks, std::chrono::milliseconds bound);
  // Nudges the thread and waits at most `bound` (real time) until a look that began after the
  // nudge has ended, or the thread has ended; true when one of them happened. For tests: the
  // thread has then acted on everything they changed before (the clock, what a try finds).
  bool NudgeAndWait(std::chrono::milliseconds bound);

 private:
  void Run();
  platform::framework::TimerClock& Clock() const;

  const std::chrono::milliseconds interval_;
  platform::framework::TimerClock* clock_;
  RetryGate gate_;
  // Guards everything below; a leaf, never held across a try or while the gate's lock is taken.
  mutable std::mutex mutex_;
  std::condition_variable wake_;    // a nudge, a stop (the clock's WaitUntil sleeps on it)
  std::condition_variable looked_;  // a look ended
  Attempt attempt_;
  std::thread thread_;
  bool running_ = false;
  bool stop_ = false;
  bool nudged_ = false;
  bool succeeded_ = false;
  std::uint64_t tries_ = 0;
  std::uint64_t looks_ = 0;
  std::uint64_t nudges_ = 0;         // nudges so far
  std::uint64_t nudgesHandled_ = 0;  // nudges made before the last ended look began
  ULONGLONG lastBeginMs_ = 0;  // on the clock, when the last try began (valid once tries_ > 0)
};

}  // namespace quodeck
