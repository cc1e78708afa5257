/*
 * Runs a thread that calls `end` when the wait reports the grace over, unless Finish stops its
 * token first.
 */
#include "extension/pipeline/StopGrace.h"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace quodeck::extension {

StopGrace::StopGrace(std::chrono::milliseconds grace, std::function<void()> end, Wait wait)
    : thread_([this, grace, end = std::move(end), wait = std::move(wait)](std::stop_token token) {
        const bool ranOut = wait ? wait(token, grace) : WaitSteady(token, grace);
        if (!ranOut) return;
        ended_.store(true);
        if (end) end();
      }) {}

void StopGrace::Finish() {
  // After the first join the thread is no longer joinable, so the destructor's call returns here.
  if (!thread_.joinable()) return;
  thread_.request_stop();
  thread_.join();
}

bool StopGrace::WaitSteady(std::stop_token token, std::chrono::milliseconds grace) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::unique_lock<std::mutex> lock(mutex);
  // Nothing but the token or the time ends the wait.
  wake.wait_for(lock, token, grace, [] { return false; });
  // A stop that arrives just as the time runs out still counts as cancelled.
  return !token.stop_requested();
}

}  // namespace quodeck::extension
