// Which served files are due a stamp: at most one per file per interval, from any thread, in a
// ledger that stays within its bound.
#include "extension/commands/ShowFileTouches.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using quodeck::extension::kTouchIntervalSeconds;
using quodeck::extension::TouchLedger;

TEST(ShowFileTouchesTest, AFileIsDueOncePerIntervalAndAgainAfterIt) {
  TouchLedger ledger;
  const std::uint64_t t = 5000;
  struct Case {
    const char* file;
    std::uint64_t now;
    bool due;
  };
  const Case cases[] = {
      {"/t/m/a/page.htm", t, true},
      {"/t/m/a/page.htm", t, false},
      {"/t/m/a/img.gif", t, true},
      {"/t/m/a/page.htm", t + kTouchIntervalSeconds - 1, false},
      {"/t/m/a/page.htm", t + kTouchIntervalSeconds, true},
      {"/t/m/a/page.htm", t + kTouchIntervalSeconds + 1, false},
      // A clock that went back stamps rather than waits.
      {"/t/m/a/img.gif", t - 1, true},
      {"/t/m/a/img.gif", t - 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + " at " + std::to_string(c.now));
    EXPECT_EQ(ledger.Due(c.file, c.now), c.due);
  }
  EXPECT_EQ(ledger.Size(), 2u);
}

TEST(ShowFileTouchesTest, AFullLedgerForgetsStaleFilesFirstAndNeverGrowsPastItsBound) {
  TouchLedger ledger(3);
  EXPECT_TRUE(ledger.Due("old", 100));
  EXPECT_TRUE(ledger.Due("b", 100 + kTouchIntervalSeconds));
  EXPECT_TRUE(ledger.Due("c", 100 + kTouchIntervalSeconds));
  // Full: "old" is stale and goes; the fresh ones stay remembered.
  EXPECT_TRUE(ledger.Due("d", 100 + kTouchIntervalSeconds));
  EXPECT_EQ(ledger.Size(), 3u);
  EXPECT_FALSE(ledger.Due("b", 100 + kTouchIntervalSeconds));
  EXPECT_FALSE(ledger.Due("c", 100 + kTouchIntervalSeconds));
  // Full with nothing stale: all are forgotten, and only stamped again early.
  EXPECT_TRUE(ledger.Due("e", 100 + kTouchIntervalSeconds));
  EXPECT_EQ(ledger.Size(), 1u);
  EXPECT_TRUE(ledger.Due("b", 100 + kTouchIntervalSeconds));
}

TEST(ShowFileTouchesTest, ManyThreadsShowingOneFileStampItOnce) {
  TouchLedger ledger;
  std::atomic<int> stamps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < 200; ++n) stamps += ledger.Due("/t/m/a/page.htm", 7000) ? 1 : 0;
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(stamps.load(), 1);
}

}  // namespace
