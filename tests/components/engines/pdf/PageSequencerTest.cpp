// Pages worked on by several threads come back each once, in page order, with no more results
// held than the window, and a stop ends workers and taker alike.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "components/engines/pdf/PageSequencer.h"

namespace {

using quodeck::pdfengine::PageSequencer;

TEST(PageSequencerTest, ResultsPutInAnyOrderAreTakenInPageOrderEachOnce) {
  // One thread: pages taken 3..7, their results put last first.
  PageSequencer<std::string> pages(3, 7, 5);
  std::vector<int> given;
  int page = 0;
  while (pages.NextPage(page)) given.push_back(page);
  ASSERT_EQ(given, (std::vector<int>{3, 4, 5, 6, 7}));
  for (auto it = given.rbegin(); it != given.rend(); ++it) pages.Put(*it, "page " + std::to_string(*it));
  std::string result;
  for (int expected = 3; expected <= 7; ++expected) {
    ASSERT_TRUE(pages.Take(page, result));
    EXPECT_EQ(page, expected);
    EXPECT_EQ(result, "page " + std::to_string(expected));
  }
  EXPECT_FALSE(pages.Take(page, result));
  PageSequencer<std::string> none(5, 4, 2);
  EXPECT_FALSE(none.NextPage(page));
  EXPECT_FALSE(none.Take(page, result));
}

TEST(PageSequencerTest, ManyWorkersGiveEveryPageInOrderWithinTheWindow) {
  for (const int workers : {1, 3, 8}) {
    constexpr int kLast = 400;
    const int window = 2 * workers;
    PageSequencer<int> pages(1, kLast, window);
    std::atomic<int> mostHeld{0};
    std::vector<std::jthread> threads;
    for (int w = 0; w < workers; ++w) {
      threads.emplace_back([&pages, &mostHeld] {
        int page = 0;
        while (pages.NextPage(page)) {
          pages.Put(page, page * 7);
          const int held = static_cast<int>(pages.Held());
          for (int seen = mostHeld.load(); held > seen && !mostHeld.compare_exchange_weak(seen, held);) {
          }
        }
      });
    }
    int page = 0, result = 0, expected = 1;
    while (pages.Take(page, result)) {
      ASSERT_EQ(page, expected) << workers << " workers";
      ASSERT_EQ(result, page * 7);
      ++expected;
    }
    EXPECT_EQ(expected, kLast + 1) << workers << " workers";
    threads.clear();
    EXPECT_LE(mostHeld.load(), window) << workers << " workers";
  }
}

TEST(PageSequencerTest, StopEndsWaitingWorkersAndTheTaker) {
  PageSequencer<int> pages(1, 100, 2);
  int page = 0;
  ASSERT_TRUE(pages.NextPage(page));
  ASSERT_TRUE(pages.NextPage(page));
  // A third page would be two ahead of page 1, which nobody has put: the worker waits.
  std::atomic<bool> gotPage{true};
  std::jthread worker([&] {
    int next = 0;
    gotPage = pages.NextPage(next);
  });
  pages.Put(2, 2);
  pages.Stop();
  worker.join();
  EXPECT_FALSE(gotPage.load());
  int result = 0;
  EXPECT_FALSE(pages.Take(page, result));
  EXPECT_EQ(pages.Held(), 0u);
}

}  // namespace
