// The process's clock skew moves every clock the framework reads unless given its own, in this
// module and in every module loaded beside it. Advancing it is for good (the skew only grows),
// so these tests look at differences only.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "platform/framework/Clocks.h"
#include "platform/framework/DllCache.h"
#include "platform/framework/TimerClock.h"
#include "platform/process/ProcessState.h"
#include "platform/win32/Errors.h"
#include "platform/win32/FileTime.h"
#include "tests/support/loadable/IsLoaded.h"

namespace {

using namespace std::chrono_literals;
constexpr std::uint64_t kHourMs = 3600000;

TEST(ClockSkewTest, MovesTheTimerTheCachesAndTheUtcClockForward) {
  auto& timer = platform::framework::SteadyTimerClock::Instance();
  const ULONGLONG timerBefore = timer.NowMs();
  const auto steadyBefore = platform::framework::FrameworkSteadyNow();
  FILETIME utcBefore;
  GetSystemTimeAsFileTime(utcBefore);
  const std::uint64_t skewBefore = platform::process::ClockSkew();

  platform::process::AdvanceClock(kHourMs);

  EXPECT_EQ(platform::process::ClockSkew(), skewBefore + kHourMs);
  EXPECT_GE(timer.NowMs() - timerBefore, kHourMs);
  EXPECT_GE(platform::framework::FrameworkSteadyNow() - steadyBefore, 1h);
  FILETIME utcAfter;
  GetSystemTimeAsFileTime(utcAfter);
  EXPECT_GE(FileTimeToUInt64(utcAfter) - FileTimeToUInt64(utcBefore), kHourMs * 10000);
}

TEST(ClockSkewTest, WakesAThreadWaitingForADeadlineOnTheTimerClock) {
  auto& timer = platform::framework::SteadyTimerClock::Instance();
  std::mutex mutex;
  std::condition_variable wake;
  bool waiting = false;
  const ULONGLONG deadline = timer.NowMs() + kHourMs;
  std::thread waiter([&] {
    std::unique_lock<std::mutex> lock(mutex);
    waiting = true;
    wake.notify_all();
    while (timer.NowMs() < deadline) timer.WaitUntil(lock, wake, deadline);
  });
  {
    std::unique_lock<std::mutex> lock(mutex);
    wake.wait(lock, [&] { return waiting; });
  }
  platform::process::AdvanceClock(kHourMs);
  waiter.join();  // returns only because the advance woke the wait
}

TEST(ClockSkewTest, ALibraryIdleForTheTimeoutOnTheProcessClockIsUnloaded) {
  platform::framework::CDllCache cache;  // the default clock
  HMODULE module = nullptr;
  ASSERT_EQ(cache.Load(QD_LOADABLE_PATH, &module), S_OK);
  ASSERT_EQ(cache.Release(module), S_OK);
  cache.Sweep();
  EXPECT_TRUE(quodeck::test::IsLoaded(QD_LOADABLE_PATH));
  platform::process::AdvanceClock(platform::framework::CDllCache::kDefaultTimeoutMs);
  cache.Sweep();
  EXPECT_FALSE(quodeck::test::IsLoaded(QD_LOADABLE_PATH));
}

}  // namespace
