// The stop's grace: the end runs once when the grace runs out, never when the stop finished
// first, and never after Finish returns. The waits are decided by the test, not by the clock.
#include "extension/pipeline/StopGrace.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace quodeck::extension {
namespace {

TEST(StopGraceTest, TheEndRunsOnceTheGraceRunsOutAndNeverAfterTheStopFinished) {
  struct Case {
    const char* what;
    bool runsOut;  // the wait says the grace ran out; else it waits for the stop's Finish
    int ends;
  };
  const Case cases[] = {{"conversions still running", true, 1}, {"the pools drained in time", false, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::atomic<int> ends{0};
    std::atomic<int> waits{0};
    std::mutex mutex;
    std::condition_variable_any wake;
    {
      StopGrace grace(
          kStopGrace, [&ends] { ++ends; },
          [&](std::stop_token token, std::chrono::milliseconds given) {
            ++waits;
            EXPECT_EQ(given, std::chrono::milliseconds(kStopGrace));
            if (c.runsOut) return true;
            std::unique_lock<std::mutex> lock(mutex);
            wake.wait(lock, token, [] { return false; });
            return false;
          });
      grace.Finish();
      EXPECT_EQ(grace.Ended(), c.ends == 1);
      grace.Finish();  // twice is harmless
    }
    EXPECT_EQ(waits.load(), 1);
    EXPECT_EQ(ends.load(), c.ends);
  }
}

TEST(StopGraceTest, TheSteadyWaitEndsAtTheStopWithoutRunningOut) {
  std::stop_source stop;
  stop.request_stop();
  EXPECT_FALSE(StopGrace::WaitSteady(stop.get_token(), std::chrono::hours(1)));
  EXPECT_TRUE(StopGrace::WaitSteady(std::stop_source().get_token(), std::chrono::milliseconds(0)));
}

TEST(StopGraceTest, AStopTakesSecondsNotAConversionsTimeLimit) {
  EXPECT_GE(kStopGrace, std::chrono::seconds(1));
  EXPECT_LE(kStopGrace, std::chrono::seconds(10));
}

}  // namespace
}  // namespace quodeck::extension
