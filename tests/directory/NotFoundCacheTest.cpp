// The directory's not-found cache on its own: lifetime on an injected clock, what a key is, the
// bound, and use from several threads.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "directory/NotFoundCache.h"
#include "platform/win32/Errors.h"

namespace {

using quodeck::directory::NotFoundCache;
using std::chrono::seconds;

// A clock the test moves by hand.
struct HandClock {
  std::chrono::steady_clock::time_point now{std::chrono::hours(1)};
  // The returned function captures this and reads now at each call, so moving now ages what a
  // cache already holds. The HandClock has to outlive that cache and stay at its address; the
  // tests declare it first for that reason.
  NotFoundCache::Clock Function() {
    return [this] { return now; };
  }
};

// Takes the filter first, while the key itself starts with where. The defaults let a test make
// distinct keys from the filter alone.
NotFoundCache::Key NotFoundKeyOf(const std::string& filter, const std::string& attribute = "msExchUserCulture",
                           int configType = 0, const std::string& where = "GC\nldap://dc/") {
  return NotFoundCache::Key{where, filter, attribute, configType};
}

TEST(NotFoundCache, AnswersForItsLifetimeThenSearchesAgain) {
  HandClock clock;
  NotFoundCache cache(16, NotFoundCache::kLifetime, clock.Function());
  const NotFoundCache::Key key = NotFoundKeyOf("(sAMAccountName=nobody)");
  HRESULT hr = S_OK;
  EXPECT_FALSE(cache.Find(key, hr));
  EXPECT_EQ(hr, S_OK);  // untouched by a miss

  cache.Remember(key, E_FAIL);
  // 59 s is still inside the 60 s lifetime. One second later the age equals the lifetime, and that
  // already counts as expired: the limit itself is outside.
  clock.now += seconds(59);
  ASSERT_TRUE(cache.Find(key, hr));
  EXPECT_EQ(hr, E_FAIL);
  clock.now += seconds(1);  // 60 s after it was stored
  hr = S_OK;
  EXPECT_FALSE(cache.Find(key, hr));
  EXPECT_EQ(hr, S_OK);
  EXPECT_EQ(cache.Size(), 0u);  // the expired key went with the miss

  // Storing again starts a new lifetime.
  cache.Remember(key, E_FAIL);
  clock.now += seconds(30);
  cache.Remember(key, E_FAIL);
  // 75 s after the first store but 45 s after the second, so a hit here is possible only if the
  // second Remember restarted the lifetime. The size of 1 below shows that it replaced the entry
  // instead of adding one.
  clock.now += seconds(45);
  EXPECT_TRUE(cache.Find(key, hr));
  EXPECT_EQ(cache.Size(), 1u);
  EXPECT_EQ(NotFoundCache::kLifetime, seconds(60));
}

TEST(NotFoundCache, KeepsOnlyFailuresWithTheirResult) {
  HandClock clock;
  NotFoundCache cache(16, NotFoundCache::kLifetime, clock.Function());
  HRESULT hr = E_UNEXPECTED;
  cache.Remember(NotFoundKeyOf("(sAMAccountName=found)"), S_OK);
  // S_FALSE is not zero but is still a success code, so the cache has to decide by the sign of the
  // HRESULT and not by comparing with S_OK.
  cache.Remember(NotFoundKeyOf("(sAMAccountName=false)"), S_FALSE);
  EXPECT_FALSE(cache.Find(NotFoundKeyOf("(sAMAccountName=found)"), hr));
  EXPECT_FALSE(cache.Find(NotFoundKeyOf("(sAMAccountName=false)"), hr));
  EXPECT_EQ(cache.Size(), 0u);
  cache.Remember(NotFoundKeyOf("(sAMAccountName=nobody)"), E_FAIL);
  ASSERT_TRUE(cache.Find(NotFoundKeyOf("(sAMAccountName=nobody)"), hr));
  EXPECT_EQ(hr, E_FAIL);
}

TEST(NotFoundCache, KeyIsWhereFilterAttributeAndConfigurationType) {
  HandClock clock;
  NotFoundCache cache(16, NotFoundCache::kLifetime, clock.Function());
  const NotFoundCache::Key stored{"GC\nldap://dc/", "(sAMAccountName=nobody)", "msExchUserCulture", 2};
  cache.Remember(stored, E_FAIL);
  HRESULT hr = S_OK;
  EXPECT_TRUE(cache.Find(NotFoundCache::Key{stored}, hr));
  struct Case {
    const char* what;
    NotFoundCache::Key key;
  } others[] = {
      {"another server", {"GC\nldap://dc2/", stored.filter, stored.attribute, 2}},
      {"another filter", {stored.where, "(sAMAccountName=nobody2)", stored.attribute, 2}},
      {"another attribute", {stored.where, stored.filter, "sAMAccountName", 2}},
      {"attribute in another case", {stored.where, stored.filter, "msexchuserculture", 2}},
      {"another configuration type", {stored.where, stored.filter, stored.attribute, 0}},
      // The parts' borders move: the same bytes in all make no same key.
      {"border moved", {"GC\nldap://dc/(sAMAccountName=", "nobody)", stored.attribute, 2}},
  };
  // Attribute names match by exact bytes here, although a directory ignores their case; a
  // different spelling costs a search and gives no wrong answer.
  for (const Case& c : others) {
    EXPECT_FALSE(cache.Find(c.key, hr)) << c.what;
  }
  EXPECT_EQ(cache.Size(), 1u);
}

// The stores happen at 0 s (a), 30 s (b), 40 s (c) and 61 s (d), with room for three. Storing d
// finds a past its lifetime and drops it, so b, at 31 s, survives.
TEST(NotFoundCache, FullCacheDropsTheExpiredThenTheOldest) {
  HandClock clock;
  NotFoundCache cache(3, NotFoundCache::kLifetime, clock.Function());
  HRESULT hr = S_OK;
  cache.Remember(NotFoundKeyOf("a"), E_FAIL);
  clock.now += seconds(30);
  cache.Remember(NotFoundKeyOf("b"), E_FAIL);
  clock.now += seconds(10);
  cache.Remember(NotFoundKeyOf("c"), E_FAIL);
  clock.now += seconds(21);  // "a" is 61 s old
  cache.Remember(NotFoundKeyOf("d"), E_FAIL);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Find(NotFoundKeyOf("a"), hr));
  // This hit does not make "b" newer: the next store still drops it. Age counts from the last
  // Remember, not from the last Find.
  EXPECT_TRUE(cache.Find(NotFoundKeyOf("b"), hr));

  // Nothing expired: the oldest ("b") goes.
  cache.Remember(NotFoundKeyOf("e"), E_FAIL);
  EXPECT_EQ(cache.Size(), 3u);
  EXPECT_FALSE(cache.Find(NotFoundKeyOf("b"), hr));
  for (const char* kept : {"c", "d", "e"}) EXPECT_TRUE(cache.Find(NotFoundKeyOf(kept), hr)) << kept;

  // Storing a key held already refreshes it and makes it the newest.
  cache.Remember(NotFoundKeyOf("c"), E_FAIL);
  // By now "d", "e" and the refreshed "c" all carry the same clock time, 61 s. Only the order of
  // storing tells that "d" is the oldest, so the cache cannot pick its victim by time alone.
  cache.Remember(NotFoundKeyOf("f"), E_FAIL);
  EXPECT_FALSE(cache.Find(NotFoundKeyOf("d"), hr));
  for (const char* kept : {"c", "e", "f"}) EXPECT_TRUE(cache.Find(NotFoundKeyOf(kept), hr)) << kept;

  // The process's own cache has the named bound.
  EXPECT_EQ(NotFoundCache::kCapacity, 4096u);
}

TEST(NotFoundCache, ManyThreadsStoreAndFindAtOnce) {
  NotFoundCache cache(64);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 2000; ++i) {
        // 7 and 100 share no factor, so each thread walks through all 100 names, shifted by t.
        // That is more than the 64 the cache holds, so hits, drops and the Clear calls mix across
        // the threads.
        const NotFoundCache::Key key = NotFoundKeyOf("(sAMAccountName=u" + std::to_string((i * 7 + t) % 100) + ")");
        HRESULT hr = S_OK;
        if (!cache.Find(key, hr)) cache.Remember(key, E_FAIL);
        else EXPECT_EQ(hr, E_FAIL);
        if (i % 500 == 0) cache.Clear();
      }
    });
  }
  // The threads hold a reference to the local cache, so they are joined before its size is read
  // and before it goes out of scope.
  for (std::thread& thread : threads) thread.join();
  EXPECT_LE(cache.Size(), 64u);
}

}  // namespace
