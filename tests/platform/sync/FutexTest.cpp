// The raw futex word: a wait returns at once once the word has changed, and a sleeper wakes
// when another thread changes the word and wakes it.
#include "platform/sync/Futex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>

namespace {

using platform::sync::FutexWait;
using platform::sync::FutexWake;

TEST(FutexTest, AWaitOnAChangedWordReturnsAtOnce) {
  std::atomic<std::uint32_t> word{1};
  FutexWait(word, 0);  // would sleep for ever if it did not compare first
  FutexWake(word);     // nobody sleeps: wakes nobody, harmlessly
  EXPECT_EQ(word.load(), 1u);
}

TEST(FutexTest, ASleeperWakesWhenTheWordChanges) {
  for (int round = 0; round < 50; ++round) {
    std::atomic<std::uint32_t> word{0};
    std::atomic<int> wakes{0};
    std::thread sleeper([&] {
      while (word.load(std::memory_order_acquire) == 0) FutexWait(word, 0);
      ++wakes;
    });
    word.store(1, std::memory_order_release);
    FutexWake(word);
    sleeper.join();
    EXPECT_EQ(wakes.load(), 1) << "round " << round;
  }
}

}  // namespace
