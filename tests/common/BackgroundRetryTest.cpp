// BackgroundRetry: tries on a thread of its own, at once and then at most once per interval of
// its (injected) clock until one succeeds; nobody who starts, nudges or asks it ever runs or
// waits for a try.
#include "common/BackgroundRetry.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/framework/TimerClock.h"

namespace {

using quodeck::BackgroundRetry;
using std::chrono::milliseconds;

constexpr milliseconds kInterval{5000};
constexpr std::chrono::seconds kBound{60};  // a wait for the thread; never reached when it works

// The pacing alone, stepped on the caller's thread: a try at the first look, then only when the
// interval since the last try began has passed on the clock, and none after a success.
TEST(BackgroundRetryTest, StepsTryOncePerIntervalFromTheLastBeginning) {
  platform::framework::ManualTimerClock clock(1'000'000);
  BackgroundRetry retry(kInterval, &clock);
  int tries = 0;
  bool succeed = false;
  const BackgroundRetry::Attempt attempt = [&] {
    ++tries;
    clock.Advance(1500);  // a try takes time: the interval runs from its beginning
    return succeed;
  };
  struct Look {
    unsigned advanceMs;
    bool succeed;
    bool tried;
  };
  const Look looks[] = {
      {0, false, true},     // the first look always tries
      {0, false, false},    // at once again
      {3499, false, false}, // 1500 + 3499: one millisecond short of the interval
      {1, false, true},
      {5000, true, true},   // succeeds
      {5000, false, false}, // never again
      {60000, false, false},
  };
  for (const Look& look : looks) {
    SCOPED_TRACE(look.advanceMs);
    clock.Advance(look.advanceMs);
    succeed = look.succeed;
    const int before = tries;
    EXPECT_EQ(retry.Step(attempt), look.tried);
    EXPECT_EQ(tries - before, look.tried ? 1 : 0);
  }
  EXPECT_TRUE(retry.Succeeded());
  EXPECT_EQ(retry.Tries(), 3u);
  EXPECT_EQ(retry.Looks(), 7u);
}

// The thread: its first try at once, then it sleeps on its clock and tries when the interval
// has passed on it (without any nudge), and a nudge within the interval makes it look without
// trying; it ends after a success, and nudges then do nothing.
TEST(BackgroundRetryTest, TheThreadTriesWhenItsClockSaysAndEndsAfterASuccess) {
  platform::framework::ManualTimerClock clock(1'000'000);
  BackgroundRetry retry(kInterval, &clock);
  std::atomic<int> tries{0};
  std::atomic<int> succeedAt{3};
  ASSERT_TRUE(retry.Start([&] { return ++tries == succeedAt.load(); }));
  EXPECT_FALSE(retry.Start([] { return true; }));  // one thread at a time
  ASSERT_TRUE(retry.WaitForLooks(1, kBound));
  EXPECT_EQ(tries.load(), 1);

  clock.Advance(kInterval.count() - 1);
  ASSERT_TRUE(retry.NudgeAndWait(kBound));
  EXPECT_EQ(tries.load(), 1);  // looked, not due
  EXPECT_TRUE(retry.Running());

  const std::uint64_t looks = retry.Looks();
  clock.Advance(1);  // due: the clock alone wakes it
  ASSERT_TRUE(retry.WaitForLooks(looks + 1, kBound));
  EXPECT_EQ(tries.load(), 2);

  clock.Advance(kInterval.count());
  ASSERT_TRUE(retry.NudgeAndWait(kBound));
  EXPECT_EQ(tries.load(), 3);  // the third try succeeds: the thread ends
  EXPECT_TRUE(retry.Succeeded());
  EXPECT_FALSE(retry.Running());
  clock.Advance(60000);
  retry.Nudge();
  EXPECT_TRUE(retry.NudgeAndWait(kBound));
  EXPECT_EQ(tries.load(), 3);
  EXPECT_FALSE(retry.Start([] { return true; }));  // the work is done
  retry.Stop();
}

// A try that hangs (a server that takes the connection and answers nothing): Start has
// returned, and nudges and questions return, all while the try still hangs; Stop returns once
// the hanging try has ended.
TEST(BackgroundRetryTest, NobodyWaitsForATryButStop) {
  platform::framework::ManualTimerClock clock(1'000'000);
  BackgroundRetry retry(kInterval, &clock);
  std::mutex mutex;
  std::condition_variable changed;
  bool inside = false;
  bool release = false;
  std::atomic<int> tries{0};
  ASSERT_TRUE(retry.Start([&] {
    ++tries;
    std::unique_lock<std::mutex> lock(mutex);
    inside = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return false;
  }));
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return inside; });
  }
  std::vector<std::thread> askers;
  for (int i = 0; i < 8; ++i) {
    askers.emplace_back([&] {
      for (int n = 0; n < 100; ++n) {
        retry.Nudge();
        EXPECT_FALSE(retry.Succeeded());
      }
    });
  }
  for (std::thread& asker : askers) asker.join();
  EXPECT_EQ(retry.Tries(), 1u);
  EXPECT_EQ(retry.Looks(), 0u);  // the try has not ended

  std::thread stopper([&] { retry.Stop(); });
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  stopper.join();
  EXPECT_FALSE(retry.Running());
  EXPECT_EQ(tries.load(), 1);  // the nudges found no try due
}

// A try that throws is a failed try: the thread goes on and tries again when due.
TEST(BackgroundRetryTest, AThrowIsAFailedTry) {
  platform::framework::ManualTimerClock clock(1'000'000);
  BackgroundRetry retry(kInterval, &clock);
  std::atomic<int> tries{0};
  ASSERT_TRUE(retry.Start([&]() -> bool {
    if (++tries == 1) throw std::runtime_error("the server said something odd");
    return true;
  }));
  ASSERT_TRUE(retry.WaitForLooks(1, kBound));
  EXPECT_FALSE(retry.Succeeded());
  EXPECT_TRUE(retry.Running());
  clock.Advance(kInterval.count());
  ASSERT_TRUE(retry.NudgeAndWait(kBound));
  EXPECT_TRUE(retry.Succeeded());
  EXPECT_EQ(tries.load(), 2);
}

// Stopped, it starts again where the pacing left it: the next try waits for the interval.
TEST(BackgroundRetryTest, AStartAfterAStopKeepsThePacing) {
  platform::framework::ManualTimerClock clock(1'000'000);
  BackgroundRetry retry(kInterval, &clock);
  std::atomic<int> tries{0};
  const auto failing = [&] {
    ++tries;
    return false;
  };
  ASSERT_TRUE(retry.Start(failing));
  ASSERT_TRUE(retry.WaitForLooks(1, kBound));
  retry.Stop();
  EXPECT_FALSE(retry.Running());
  retry.Nudge();  // nothing runs: nothing happens
  ASSERT_TRUE(retry.Start(failing));
  ASSERT_TRUE(retry.NudgeAndWait(kBound));
  EXPECT_EQ(tries.load(), 1);  // within the interval of the first try
  clock.Advance(kInterval.count());
  ASSERT_TRUE(retry.NudgeAndWait(kBound));
  EXPECT_EQ(tries.load(), 2);
}

}  // namespace
