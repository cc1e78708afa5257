// The memory of finished show answers: an answer comes back only for its key and the very file
// version it was made from, a stale one is dropped, and the bytes held stay within the bound.
#include "extension/commands/ShowAnswerCache.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace quodeck::extension {
namespace {

constexpr FileStamp kStamp{1, 2, 3, 4, 5};

TEST(ShowAnswerCache, AnAnswerComesBackOnlyForItsKeyAndItsFileVersion) {
  ShowAnswerCache cache(1 << 20);
  cache.Store("alice|page.htm", kStamp, "answer");
  const auto found = cache.Find("alice|page.htm", kStamp);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(*found, "answer");
  EXPECT_EQ(cache.Find("bob|page.htm", kStamp), nullptr);
  EXPECT_EQ(cache.Find("alice|page.htm ", kStamp), nullptr);
}

TEST(ShowAnswerCache, AnyChangeOfTheFileDropsItsAnswer) {
  struct Case {
    const char* what;
    FileStamp stamp;
  };
  const Case cases[] = {
      {"another device", {9, 2, 3, 4, 5}}, {"another inode (replaced)", {1, 9, 3, 4, 5}},
      {"another size", {1, 2, 9, 4, 5}},   {"rewritten (modified)", {1, 2, 3, 9, 5}},
      {"changed (renamed over, touched)", {1, 2, 3, 4, 9}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ShowAnswerCache cache(1 << 20);
    cache.Store("key", kStamp, "answer");
    EXPECT_EQ(cache.Find("key", c.stamp), nullptr);
    // Dropped, not only hidden: the old version is gone even for its own stamp.
    EXPECT_EQ(cache.Find("key", kStamp), nullptr);
    EXPECT_EQ(cache.HeldBytes(), 0u);
  }
}

TEST(ShowAnswerCache, HeldBytesStayWithinTheBoundOldestGoingFirst) {
  // 16 shards of 1 KB each: three answers of 300 bytes fit in a shard.
  ShowAnswerCache cache(16 * 1024);
  const std::string answer(300, 'x');
  for (int i = 0; i < 400; ++i) {
    cache.Store("key" + std::to_string(i), kStamp, answer);
    ASSERT_LE(cache.HeldBytes(), 16u * 1024u);
  }
  EXPECT_GT(cache.HeldBytes(), 8u * 1024u) << "the cache keeps what fits";
  // The newest answer is always there; the first ones went.
  EXPECT_NE(cache.Find("key399", kStamp), nullptr);
  EXPECT_EQ(cache.Find("key0", kStamp), nullptr);
}

TEST(ShowAnswerCache, ReplacingAndOversizedAnswersKeepTheCountRight) {
  ShowAnswerCache cache(16 * 1024);
  cache.Store("key", kStamp, std::string(100, 'a'));
  cache.Store("key", kStamp, std::string(200, 'b'));
  EXPECT_EQ(cache.HeldBytes(), 200u);
  EXPECT_EQ(*cache.Find("key", kStamp), std::string(200, 'b'));
  cache.Store("big", kStamp, std::string(1025, 'c'));  // over a shard's share
  EXPECT_EQ(cache.Find("big", kStamp), nullptr);
  EXPECT_EQ(cache.HeldBytes(), 200u);
  cache.Clear();
  EXPECT_EQ(cache.HeldBytes(), 0u);
  EXPECT_EQ(cache.Find("key", kStamp), nullptr);
}

TEST(ShowAnswerCache, AnAnswerFoundStaysWholeWhileItIsDroppedByAnotherThread) {
  ShowAnswerCache cache(64 * 1024);
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) {
        const std::string key = "key" + std::to_string(i % 7);
        const FileStamp stamp{1, 2, 3, static_cast<std::int64_t>((i + t) % 3), 5};
        if (i % 2 == 0) {
          cache.Store(key, stamp, std::string(500, static_cast<char>('a' + i % 7)));
        } else if (const auto found = cache.Find(key, stamp)) {
          if (found->size() != 500 || found->find_first_not_of((*found)[0]) != std::string::npos) ++torn;
        }
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(torn.load(), 0);
  EXPECT_LE(cache.HeldBytes(), 64u * 1024u);
}

}  // namespace
}  // namespace quodeck::extension
