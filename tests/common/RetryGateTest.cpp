// RetryGate: one caller at a time, at most once per interval on the injected clock.
#include "common/RetryGate.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quodeck::RetryGate;
using std::chrono::milliseconds;

TEST(RetryGateTest, OneTryAtATimeAndOncePerIntervalFromItsBeginning) {
  std::chrono::steady_clock::time_point now{std::chrono::hours(2)};
  RetryGate gate(milliseconds(5000), [&] { return now; });
  ASSERT_TRUE(gate.TryBegin());   // the first is always admitted
  EXPECT_FALSE(gate.TryBegin());  // one is trying
  now += milliseconds(10000);
  EXPECT_FALSE(gate.TryBegin());  // still trying, however long it takes
  gate.End();
  EXPECT_TRUE(gate.TryBegin());   // the interval ran from the last try's beginning
  gate.End();
  now += milliseconds(4999);
  EXPECT_FALSE(gate.TryBegin());
  now += milliseconds(1);
  EXPECT_TRUE(gate.TryBegin());
  gate.End();
}

TEST(RetryGateTest, AmongManyThreadsExactlyOneIsAdmitted) {
  std::atomic<long long> ms{0};
  RetryGate gate(milliseconds(1000), [&] { return std::chrono::steady_clock::time_point(milliseconds(ms.load())); });
  for (int round = 0; round < 20; ++round) {
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int n = 0; n < 100; ++n) {
          if (gate.TryBegin()) ++admitted;  // never ended within the round: the others are refused
        }
      });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(admitted.load(), 1);
    gate.End();
    ms += 1000;
  }
}

}  // namespace
