// The server's worker pool: every job runs once wherever it is posted from, a job posted while
// every worker is busy waits for the first to finish, the warmest idle worker takes the next
// job, and Join runs what is queued before the workers end.
#include "host/net/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using host::net::WorkerPool;

// Waits (yielding) until `pool` has `count` idle workers.
void UntilIdle(const WorkerPool& pool, std::size_t count) {
  while (pool.Idle() != count) std::this_thread::yield();
}

TEST(WorkerPoolTest, EveryJobRunsOnceWhereverItIsPosted) {
  const struct Case {
    const char* name;
    unsigned workers;
    unsigned posters;
    int jobsEach;
  } cases[] = {
      {"one worker, one poster", 1, 1, 2000},
      {"more workers than posters", 8, 2, 2000},
      {"more posters than workers", 2, 6, 1000},
  };
  for (const Case& c : cases) {
    WorkerPool pool(c.workers);
    std::atomic<int> ran{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> posters;
    for (unsigned p = 0; p < c.posters; ++p) {
      posters.emplace_back([&] {
        for (int i = 0; i < c.jobsEach; ++i) {
          // Every other job posts one more from its worker.
          const bool chain = i % 2 == 0;
          if (!pool.Post([&, chain] {
                ++ran;
                if (chain && !pool.Post([&] { ++ran; })) ++refused;
              })) {
            ++refused;
          }
        }
      });
    }
    for (std::thread& poster : posters) poster.join();
    pool.Join();
    const int expected = static_cast<int>(c.posters) * (c.jobsEach + c.jobsEach / 2);
    EXPECT_EQ(ran.load(), expected) << c.name;
    EXPECT_EQ(refused.load(), 0) << c.name;
  }
}

TEST(WorkerPoolTest, AJobPostedToBusyWorkersWaitsInOrderForTheFirstToFinish) {
  WorkerPool pool(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> started;
  ASSERT_TRUE(pool.Post([&] {
    started.set_value();
    released.wait();
  }));
  started.get_future().wait();
  std::mutex orderMutex;
  std::vector<int> order;
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(pool.Post([&, i] {
      std::lock_guard<std::mutex> lock(orderMutex);
      order.push_back(i);
    }));
  }
  EXPECT_EQ(pool.Idle(), 0u) << "the busy worker was not to be woken";
  release.set_value();
  pool.Join();
  ASSERT_EQ(order.size(), 20u);
  for (int i = 0; i < 20; ++i) EXPECT_EQ(order[i], i);
}

TEST(WorkerPoolTest, TheWorkerThatWentIdleLastTakesTheNextJob) {
  WorkerPool pool(3);
  UntilIdle(pool, 3);
  std::vector<std::thread::id> ranOn;
  for (int i = 0; i < 10; ++i) {
    std::promise<std::thread::id> where;
    ASSERT_TRUE(pool.Post([&] { where.set_value(std::this_thread::get_id()); }));
    ranOn.push_back(where.get_future().get());
    UntilIdle(pool, 3);  // it went idle again: it is now the last to have
  }
  for (const std::thread::id& id : ranOn) EXPECT_EQ(id, ranOn.front());
}

TEST(WorkerPoolTest, JoinRunsWhatIsQueuedAndAfterItNothingIsTaken) {
  WorkerPool pool(2);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(pool.Post([&] { released.wait(); }));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(pool.Post([&] {
      ++ran;
      pool.Post([&] { ++ran; });  // posted while Join may be under way: still runs
    }));
  }
  std::thread joiner([&] { pool.Join(); });
  release.set_value();
  joiner.join();
  EXPECT_EQ(ran.load(), 100);

  // After Join a job is refused and destroyed at once, unrun.
  auto held = std::make_shared<int>(0);
  EXPECT_FALSE(pool.Post([held] { ++*held; }));
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(*held, 0);
  pool.Join();  // twice is harmless
}

}  // namespace
