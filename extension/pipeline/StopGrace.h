// The bounded grace of a stop. A stop refuses new work and lets the conversions in progress
// finish, but only for a few seconds (kStopGrace): a conversion may run up to its engine's time
// limit (a minute, more), and nobody waits that long for a server to stop. Once the grace has
// run out, `end` runs once, on the grace's own thread, while the stop still drains the pools:
// it ends what still runs (platform::process::EndConversions kills the helpers; each conversion
// then fails and its view is answered as busy, nothing of it kept). Finish, which the stop
// calls once the pools are drained (and the destructor), cancels a grace still running and
// joins its thread: no `end` runs after it returns.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <stop_token>
#include <thread>

namespace quodeck::extension {

// How long a stop waits for the conversions in progress before it ends them.
inline constexpr std::chrono::seconds kStopGrace{3};

class StopGrace {
 public:
  // Waits for `grace` unless `token` is stopped first; true when the grace ran out. The default
  // waits on the steady clock; tests give one that decides by count.
  using Wait = std::function<bool(std::stop_token token, std::chrono::milliseconds grace)>;

  // Starts the grace: `end` runs once `wait` says it ran out. An empty `wait`: the default.
  StopGrace(std::chrono::milliseconds grace, std::function<void()> end, Wait wait = {});
  StopGrace(const StopGrace&) = delete;
  StopGrace& operator=(const StopGrace&) = delete;
  ~StopGrace() { Finish(); }

  // Cancels the grace when it still runs, and waits for its thread (an `end` under way ends
  // first). Safe to call twice.
  void Finish();
  // Whether `end` ran (read after Finish).
  bool Ended() const { return ended_.load(); }

  // The default wait: the steady clock's `grace`, or less when `token` is stopped.
  static bool WaitSteady(std::stop_token token, std::chrono::milliseconds grace);

 private:
  std::atomic<bool> ended_{false};
  std::jthread thread_;  // last: it starts when everything it reads is made
};

}  // namespace quodeck::extension
