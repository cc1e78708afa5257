// RetryGate: lets one caller at a time retry something that failed, at most once per interval,
// for callers on many threads. Whoever TryBegin admits does the work and then calls End; every
// other caller meanwhile, and every caller within the interval after the last admitted one
// began, is refused at once and goes on with the last state (it never waits for the work). The
// gate's lock is held only inside its own calls, never across the work.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

namespace quodeck {

class RetryGate {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // `clock` null: the steady clock moved by the process's clock skew (platform/process), which
  // a host test advances.
  explicit RetryGate(std::chrono::milliseconds interval, Clock clock = nullptr);
  RetryGate(const RetryGate&) = delete;
  RetryGate& operator=(const RetryGate&) = delete;

  // Before the gate is used from several threads.
  void SetClock(Clock clock);

  // True for the one caller that may try now: none is trying, and none began within the
  // interval (the first call is always admitted). The admitted caller must call End.
  bool TryBegin();
  // The admitted caller's try has ended; the interval runs from its beginning.
  void End();

 private:
  std::chrono::steady_clock::time_point Now() const;

  const std::chrono::milliseconds interval_;
  Clock clock_;
  std::mutex mutex_;  // a leaf: nothing else is taken while it is held
  bool busy_ = false;
  bool tried_ = false;
  std::chrono::steady_clock::time_point lastBegin_{};
};

}  // namespace quodeck
