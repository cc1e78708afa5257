/*
 * Admits a caller by testing and setting the busy flag and start time under one mutex, so two
 * threads cannot both pass.
 */
#include "common/RetryGate.h"

#include <utility>

#include "platform/process/ProcessState.h"

namespace quodeck {

RetryGate::RetryGate(std::chrono::milliseconds interval, Clock clock)
    : interval_(interval), clock_(std::move(clock)) {}

void RetryGate::SetClock(Clock clock) {
  std::lock_guard<std::mutex> lock(mutex_);
  clock_ = std::move(clock);
}

std::chrono::steady_clock::time_point RetryGate::Now() const {
  // TryBegin calls this with the mutex held, so a supplied clock must not call back into the gate.
  if (clock_) return clock_();
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(platform::process::ClockSkew());
}

bool RetryGate::TryBegin() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (busy_) return false;
  const auto now = Now();
  // With a 1000 ms interval, a try begun at 0 and ended at 300 still blocks one at 900.
  if (tried_ && now - lastBegin_ < interval_) return false;
  busy_ = true;
  tried_ = true;
  lastBegin_ = now;
  return true;
}

void RetryGate::End() {
  std::lock_guard<std::mutex> lock(mutex_);
  busy_ = false;
}

}  // namespace quodeck
