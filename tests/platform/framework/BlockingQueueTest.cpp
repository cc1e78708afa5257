#include "platform/framework/BlockingQueue.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(item, 2);
}

TEST(BlockingQueue, CloseWakesThreadsWaitingOnAnEmptyQueue) {
  BlockingQueue<int> queue;
  std::vector<std::thread> waiters;
  std::vector<int> results(4, -1);
  for (int i = 0; i < 4; ++i) {
    waiters.emplace_back([&queue, &results, i] {
      int item = 0;
      results[i] = queue.Pop(item) ? 1 : 0;
    });
  }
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
  queue.Close();
  consumer.join();
  std::vector<int> expected;
  for (int i = 0; i < 200; ++i) expected.push_back(i);
  EXPECT_EQ(taken, expected);
}

}  // namespace
