#include "common/CCritSec.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

TEST(CCritSec, LockSetsAndUnlockClearsHeldFlag) {
  CCritSec cs;
  EXPECT_EQ(cs.IsLocked(), 0);
  cs.Lock();
  EXPECT_NE(cs.IsLocked(), 0);
  cs.Unlock();
  EXPECT_EQ(cs.IsLocked(), 0);
}

TEST(CCritSec, UnlockOfFreeLockAndSecondUnlockDoNothing) {
  CCritSec cs;
  cs.Unlock();  // free: nothing to release
  EXPECT_EQ(cs.IsLocked(), 0);
  cs.Lock();
  cs.Unlock();
  cs.Unlock();  // second one: nothing
  EXPECT_EQ(cs.IsLocked(), 0);
  // The mutex is still usable: a broken unlock count would make this hang or fail.
  EXPECT_NE(cs.TryLock(), 0);
  cs.Unlock();
}

TEST(CCritSec, TryLockOnHeldLockReturnsZeroWithoutBlocking) {
  CCritSec cs;
  ASSERT_NE(cs.TryLock(), 0);  // free: taken
  EXPECT_NE(cs.IsLocked(), 0);
  EXPECT_EQ(cs.TryLock(), 0);  // holder's own thread: no re-entry, no block
  std::int32_t other = -1;
  std::thread([&] { other = cs.TryLock(); }).join();
  EXPECT_EQ(other, 0);  // another thread: refused at once
  EXPECT_NE(cs.IsLocked(), 0);
  cs.Unlock();
  EXPECT_EQ(cs.IsLocked(), 0);
}

TEST(CCritSec, TryLockFailingOnContendedMutexDoesNotClaimTheLock) {
  // Another thread holds the lock; a TryLock from here must say 0 however the held flag was
  // read, and must not release or claim anything.
  CCritSec cs;
  cs.Lock();
  std::vector<std::int32_t> results(4, -1);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&cs, &r] { r = cs.TryLock(); });
  for (auto& t : threads) t.join();
  for (auto r : results) EXPECT_EQ(r, 0);
  cs.Unlock();
}

TEST(CCritSec, InitAndTermReturnZero) {
  CCritSec cs;
  for (std::int32_t spin : {0, -1, 4000}) EXPECT_EQ(cs.Init(spin), 0) << spin;
  EXPECT_EQ(cs.Init(), 0);
  EXPECT_EQ(cs.Term(), 0);
  cs.Lock();
  cs.Unlock();
}

TEST(CCritSec, ExcludesConcurrentWriters) {
  CCritSec cs;
  long counter = 0;  // guarded by cs; TSan reports a race if the lock fails to exclude
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        CSyncLock lock(cs);
        ++counter;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(counter, 8 * 2000);
}

TEST(CSyncLock, LocksForItsScopeThroughTheInterface) {
  CCritSec cs;
  CSync& sync = cs;
  {
    CSyncLock lock(sync);
    EXPECT_TRUE(lock.IsHeld());
    EXPECT_NE(sync.IsLocked(), 0);
  }
  EXPECT_EQ(sync.IsLocked(), 0);
}

TEST(CSyncLock, EarlyReleaseDoesNotUnlockAgainAtScopeExit) {
  CCritSec cs;
  {
    CSyncLock lock(cs);
    lock.Unlock();
    EXPECT_FALSE(lock.IsHeld());
    EXPECT_EQ(cs.IsLocked(), 0);
    // Someone else takes the lock; the scope exit must leave it held.
    ASSERT_NE(cs.TryLock(), 0);
  }
  EXPECT_NE(cs.IsLocked(), 0);
  cs.Unlock();
}

TEST(CSyncLock, ReleasesOnException) {
  CCritSec cs;
  try {
    CSyncLock lock(cs);
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(cs.IsLocked(), 0);
}

}  // namespace
