/*
 * Checks the blocking queue's answers to pushes (Ok, Full, Closed), its first-in-first-out order
 * and the way it wakes waiting threads. Consumers loop on Pop, which returns false once the queue
 * is closed and drained, so the tests call Close before they join threads that may still be
 * waiting. Results shared between threads are split into one element or list per thread and
 * compared after the joins that matter.
 */
#include "platform/framework/BlockingQueue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::framework::BlockingQueue;
using PushResult = BlockingQueue<std::string>::PushResult;

TEST(BlockingQueue, BoundedQueueRefusesWhenFullAndKeepsWhatItHolds) {
  BlockingQueue<std::string> queue(2);
  EXPECT_EQ(queue.Push("a"), PushResult::Ok);
  EXPECT_EQ(queue.Push("b"), PushResult::Ok);
  // The refused "c" leaves no trace: the pops below give "a", "b" and "d". Taking "a" frees the
  // place that lets "d" in.
  EXPECT_EQ(queue.Push("c"), PushResult::Full);
  std::string item;
  ASSERT_TRUE(queue.TryPop(item));
  EXPECT_EQ(item, "a");
  EXPECT_EQ(queue.Push("d"), PushResult::Ok);
  ASSERT_TRUE(queue.TryPop(item));
  EXPECT_EQ(item, "b");
  ASSERT_TRUE(queue.TryPop(item));
  EXPECT_EQ(item, "d");
  EXPECT_FALSE(queue.TryPop(item));
}

TEST(BlockingQueue, CloseRefusesPushesButHandsOutWhatWasQueuedThenEndsEveryWaiter) {
  BlockingQueue<int> queue;
  ASSERT_EQ(queue.Push(1), BlockingQueue<int>::PushResult::Ok);
  ASSERT_EQ(queue.Push(2), BlockingQueue<int>::PushResult::Ok);
  queue.Close();
  EXPECT_EQ(queue.Push(3), BlockingQueue<int>::PushResult::Closed);
  int item = 0;
  ASSERT_TRUE(queue.Pop(item));
  EXPECT_EQ(item, 1);
  ASSERT_TRUE(queue.Pop(item));
  EXPECT_EQ(item, 2);
  EXPECT_FALSE(queue.Pop(item));
  // A Pop that fails leaves its output alone, so the value of the last good Pop is still there.
  EXPECT_EQ(item, 2);
}

TEST(BlockingQueue, CloseWakesThreadsWaitingOnAnEmptyQueue) {
  BlockingQueue<int> queue;
  std::vector<std::thread> waiters;
  // -1 marks a thread that never stored a result. Each thread writes only its own element and the
  // vector is not resized, so no lock is needed.
  std::vector<int> results(4, -1);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&queue, &results, i] {
      int item = 0;
      results[i] = queue.Pop(item) ? 1 : 0;
    });
  }
  // Some threads may not have reached Pop yet. They must get false as well, whether Close wakes
  // them or they find the queue already closed.
  queue.Close();
  for (std::thread& waiter : waiters) waiter.join();
  EXPECT_EQ(results, std::vector<int>(4, 0));
}

TEST(BlockingQueue, ItemsReachWaitingThreadsFirstInFirstOut) {
  BlockingQueue<int> queue;
  std::vector<int> taken;
  std::thread consumer([&] {
    int item = 0;
    while (queue.Pop(item)) taken.push_back(item);
  });
  for (int i = 0; i < 200; ++i) ASSERT_EQ(queue.Push(i), BlockingQueue<int>::PushResult::Ok);
  // Comes after the last push, since a closed queue refuses items; the consumer still drains what
  // is queued before its loop ends.
  queue.Close();
  consumer.join();
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i) expected.push_back(i);
  EXPECT_EQ(taken, expected);
}

// An item wakes the thread that began waiting last; the others sleep on. Each round starts one
// more waiter and waits until it is in, so the order of waiting is known.
TEST(BlockingQueue, AnItemWakesTheThreadThatWaitedLast) {
  BlockingQueue<int> queue;
  constexpr int kThreads = 4;
  std::vector<int> takenBy(kThreads, -1);  // the item each thread took
  std::vector<std::thread> threads;
  const auto waitForWaiting = [&queue](std::size_t n) {
    while (queue.Waiting() != n) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  };
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&queue, &takenBy, i] {
      int item = 0;
      if (queue.Pop(item)) takenBy[i] = item;
    });
    // Thread i + 1 starts only when i + 1 threads are waiting, which makes thread 3 the last to
    // wait and thread 2 the one before it.
    waitForWaiting(static_cast<std::size_t>(i) + 1);
  }
  // Items 0 and 1 go to the last two to wait, newest first.
  ASSERT_EQ(queue.Push(0), BlockingQueue<int>::PushResult::Ok);
  threads[3].join();
  waitForWaiting(3);
  ASSERT_EQ(queue.Push(1), BlockingQueue<int>::PushResult::Ok);
  threads[2].join();
  EXPECT_EQ(takenBy[3], 0);
  EXPECT_EQ(takenBy[2], 1);
  EXPECT_EQ(takenBy[1], -1);
  EXPECT_EQ(takenBy[0], -1);
  EXPECT_EQ(queue.Waiting(), 2u);
  queue.Close();
  // Threads 2 and 3 were joined above, and joining a thread twice is an error; only 0 and 1 are
  // left.
  for (int i = 0; i < 2; ++i) threads[i].join();
  EXPECT_EQ(queue.Waiting(), 0u);
}

// Many producers and consumers: every item is taken exactly once, whoever takes it, including
// items a TryPop takes from under a woken waiter.
TEST(BlockingQueue, EveryItemIsTakenOnceUnderContention) {
  BlockingQueue<int> queue;
  constexpr int kProducers = 4, kPerProducer = 2000, kConsumers = 6;
  // One list per consumer and one more, at index kConsumers, for the thread that uses TryPop, so
  // no two threads write to the same list.
  std::vector<std::vector<int>> taken(kConsumers + 1);
  std::vector<std::thread> consumers;
  for (int c = 0; c < kConsumers; ++c) {
    consumers.emplace_back([&queue, &taken, c] {
      int item = 0;
      while (queue.Pop(item)) taken[c].push_back(item);
    });
  }
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([&queue, p] {
      // Gives each item a number of its own: producer 0 pushes 0 to 1999 and producer 3 pushes
      // 6000 to 7999.
      for (int i = 0; i < kPerProducer; ++i) queue.Push(p * kPerProducer + i);
    });
  }
  std::thread stealer([&queue, &taken] {
    int item = 0;
    for (int i = 0; i < 20000; ++i) {
      if (queue.TryPop(item)) taken[kConsumers].push_back(item);
    }
  });
  for (std::thread& t : producers) t.join();
  stealer.join();
  // The producers must be done first, or their late pushes would be refused and items would be
  // missing from the total.
  queue.Close();
  for (std::thread& t : consumers) t.join();
  std::vector<int> all;
  for (const auto& part : taken) all.insert(all.end(), part.begin(), part.end());
  // The order across threads is not fixed. Once sorted, a lost item shows as a gap and one taken
  // twice as a repeat in 0 to 7999.
  std::sort(all.begin(), all.end());
  std::vector<int> expected(kProducers * kPerProducer);
  for (int i = 0; i < kProducers * kPerProducer; ++i) expected[i] = i;
  EXPECT_EQ(all, expected);
}

}  // namespace
