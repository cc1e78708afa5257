/*
 * Exercises the cache component through its COM-like interface, and then the machinery that
 * creates such components: class registration, factory lookup, apartments and GUID text. Caches
 * live in a store shared by all instances of the class, so the cache fixture empties it before
 * each test and drives expiry with a fake clock. The factory tests change the registration of
 * made-up class ids and watch which result the next creation gives.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "abi/ICacheComponent.h"
#include "platform/com/ClassFactory.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/support/components/ComponentTree.h"

namespace {

using platform::com::Bstr;
using platform::com::ComPtr;
using Clock = std::chrono::steady_clock;

// Holds the fake time in ticks of Clock. It is atomic because the cache may read the clock from
// several threads. It is not reset between tests and just moves forward, so tests may rely on
// differences but not on a starting value.
std::atomic<Clock::rep> g_now{0};
Clock::time_point FakeNow() { return Clock::time_point(Clock::duration(g_now.load())); }
void Advance(std::chrono::seconds s) { g_now += std::chrono::duration_cast<Clock::duration>(s).count(); }

Bstr B(const char16_t* s) { return std::u16string(s); }

class CacheComponentTest : public ::testing::Test {
 protected:
  // The store outlives single objects, so Shutdown drops what an earlier test left and Initialize
  // makes it usable again. The clock is set first, so that nothing in the test is stamped with
  // real time.
  void SetUp() override {
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, cache_), S_OK);
    ComPtr<ICacheClock> clock;
    ASSERT_EQ(cache_->QueryInterface(ICacheClock::IID, clock.PutVoid()), S_OK);
    clock->SetClock(&FakeNow);
    cache_->Shutdown();
    ASSERT_EQ(cache_->Initialize(), S_OK);
  }
  // GoogleTest runs this even after a failed SetUp, hence the check of cache_. Passing null takes
  // the fake clock out of the component again.
  void TearDown() override {
    ComPtr<ICacheClock> clock;
    if (cache_ && SUCCEEDED(cache_->QueryInterface(ICacheClock::IID, clock.PutVoid()))) clock->SetClock(nullptr);
  }
  // A miss is still S_OK and is told apart by an empty optional. Starting from "stale" shows that
  // the call really clears the output.
  Bstr Get(const char16_t* key, const char16_t* session, const char16_t* prop, const char16_t* name = u"C") {
    Bstr value = u"stale";
    EXPECT_EQ(cache_->GetItem(B(key), B(session), B(prop), &value, B(name)), S_OK);
    return value;
  }

  // Declared before cache_, so that it is destroyed after it: the component is released while the
  // tree still exists.
  quodeck::test::ComponentTree tree_;
  ComPtr<ICacheComponent> cache_;
};

TEST_F(CacheComponentTest, AddGetBySessionAndPropertyAcrossInstances) {
  ASSERT_EQ(cache_->CreateCache(B(u"C"), 10, 60), S_OK);
  // An existing cache of that name is reported with S_FALSE, which is a success code, so callers
  // may create without asking first.
  EXPECT_EQ(cache_->CreateCache(B(u"C"), 10, 60), S_FALSE);
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s1"), B(u"mail"), B(u"a@b"), B(u"C")), S_OK);
  // The overload without a property stores a separate item, so "mail" keeps its value under the
  // same key and session.
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s1"), B(u"v"), B(u"C")), S_OK);

  // Another object of the class sees the same caches (clients create one per call).
  ComPtr<ICacheComponent> other;
  ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, other), S_OK);
  Bstr value;
  ASSERT_EQ(other->GetItem(B(u"k"), B(u"s1"), B(u"mail"), &value, B(u"C")), S_OK);
  EXPECT_EQ(value, B(u"a@b"));
  ASSERT_EQ(other->GetItem(B(u"k"), B(u"s1"), &value, B(u"C")), S_OK);
  EXPECT_EQ(value, B(u"v"));
  EXPECT_FALSE(Get(u"k", u"s2", u"mail").has_value());
  EXPECT_FALSE(Get(u"k", u"s1", u"other").has_value());
  // Keys are compared with regard to case.
  EXPECT_FALSE(Get(u"K", u"s1", u"mail").has_value());

  // Replacing keeps one item; invalidation drops every item of the key.
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s1"), B(u"mail"), B(u"c@d"), B(u"C")), S_OK);
  EXPECT_EQ(Get(u"k", u"s1", u"mail"), B(u"c@d"));
  ASSERT_EQ(cache_->AddItem(B(u"k2"), B(u"s1"), B(u"mail"), B(u"x"), B(u"C")), S_OK);
  ASSERT_EQ(cache_->InvalidateItem(B(u"k"), B(u"C")), S_OK);
  EXPECT_FALSE(Get(u"k", u"s1", u"mail").has_value());
  // An empty property reaches the item that was added without one, so this covers the second item
  // of the key.
  EXPECT_FALSE(Get(u"k", u"s1", u"").has_value());
  EXPECT_EQ(Get(u"k2", u"s1", u"mail"), B(u"x"));
}

TEST_F(CacheComponentTest, LifetimeExpiryWithInjectedClock) {
  ASSERT_EQ(cache_->CreateCache(B(u"C"), 10, 60), S_OK);
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s"), B(u"p"), B(u"v"), B(u"C")), S_OK);
  // The lifetime is given in minutes, here 60. One second before the hour the item is still there;
  // at exactly 60 minutes it is gone.
  Advance(std::chrono::minutes(59) + std::chrono::seconds(59));
  EXPECT_EQ(Get(u"k", u"s", u"p"), B(u"v"));
  Advance(std::chrono::seconds(1));
  EXPECT_FALSE(Get(u"k", u"s", u"p").has_value());
  // Lifetime 0: items never expire.
  ASSERT_EQ(cache_->CreateCache(B(u"forever"), 0, 0), S_OK);
  // The maximum of 0 does not keep items out either.
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s"), B(u"v"), B(u"forever")), S_OK);
  Advance(std::chrono::hours(24 * 365));
  EXPECT_EQ(Get(u"k", u"s", u"", u"forever"), B(u"v"));
}

TEST_F(CacheComponentTest, MaxItemsDropsOldestAndExpiredFirst) {
  ASSERT_EQ(cache_->CreateCache(B(u"C"), 2, 1), S_OK);
  ASSERT_EQ(cache_->AddItem(B(u"a"), B(u"s"), B(u"1"), B(u"C")), S_OK);
  Advance(std::chrono::seconds(30));
  ASSERT_EQ(cache_->AddItem(B(u"b"), B(u"s"), B(u"2"), B(u"C")), S_OK);
  // The cache holds two items. With "a" stored at 0 s and "b" at 30 s, adding "c" pushes out "a",
  // the oldest.
  ASSERT_EQ(cache_->AddItem(B(u"c"), B(u"s"), B(u"3"), B(u"C")), S_OK);
  EXPECT_FALSE(Get(u"a", u"s", u"").has_value());
  EXPECT_EQ(Get(u"b", u"s", u""), B(u"2"));
  // "b" expires first; adding "d" then needs no eviction of "c".
  Advance(std::chrono::seconds(45));
  ASSERT_EQ(cache_->AddItem(B(u"d"), B(u"s"), B(u"4"), B(u"C")), S_OK);
  EXPECT_EQ(Get(u"c", u"s", u""), B(u"3"));
  EXPECT_EQ(Get(u"d", u"s", u""), B(u"4"));
}

TEST_F(CacheComponentTest, ErrorsAndTeardown) {
  Bstr value;
  EXPECT_EQ(cache_->GetItem(B(u"k"), B(u"s"), B(u"p"), &value, B(u"missing")), CACHE_E_NOSUCHCACHE);
  EXPECT_EQ(cache_->AddItem(B(u"k"), B(u"s"), B(u"v"), B(u"missing")), CACHE_E_NOSUCHCACHE);
  // No cache "C" exists yet, and still the answer is E_POINTER: the output pointer is checked
  // before the cache is looked up.
  EXPECT_EQ(cache_->GetItem(B(u"k"), B(u"s"), B(u"p"), nullptr, B(u"C")), E_POINTER);
  EXPECT_EQ(cache_->CreateCache(B(u""), 1, 1), E_INVALIDARG);
  EXPECT_EQ(cache_->CreateCache(std::nullopt, 1, 1), E_INVALIDARG);
  EXPECT_EQ(cache_->CreateCache(B(u"C"), -1, 1), E_INVALIDARG);
  ASSERT_EQ(cache_->CreateCache(B(u"C"), 5, 5), S_OK);
  // A null value is stored as an empty string. It therefore reads back as present, which keeps it
  // distinct from a miss.
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s"), std::nullopt, B(u"C")), S_OK);
  EXPECT_EQ(Get(u"k", u"s", u""), B(u""));
  EXPECT_EQ(cache_->DestroyCache(B(u"C")), S_OK);
  // Destroying a cache that is already gone is no error, just S_FALSE.
  EXPECT_EQ(cache_->DestroyCache(B(u"C")), S_FALSE);
  ASSERT_EQ(cache_->CreateCache(B(u"C"), 5, 5), S_OK);
  ASSERT_EQ(cache_->AddItem(B(u"k"), B(u"s"), B(u"v"), B(u"C")), S_OK);
  // Shutdown drops the caches with their items, so the same object then no longer knows "C".
  EXPECT_EQ(cache_->Shutdown(), S_OK);
  EXPECT_EQ(cache_->GetItem(B(u"k"), B(u"s"), &value, B(u"C")), CACHE_E_NOSUCHCACHE);
}

TEST_F(CacheComponentTest, ConcurrentCallersShareTheStore) {
  // With 0 as the maximum, no thread's item may be evicted by another's between its AddItem and
  // GetItem.
  ASSERT_EQ(cache_->CreateCache(B(u"C"), 0, 60), S_OK);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 50; ++i) {
        ComPtr<ICacheComponent> c;
        ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, c), S_OK);
        // Threads 0 to 3 use the keys "ka" to "kd", so each reads back what it wrote itself while
        // all of them work on one store.
        std::u16string key = u"k" + std::u16string(1, static_cast<char16_t>(u'a' + t));
        ASSERT_EQ(c->AddItem(key, u"s", u"v", u"C"), S_OK);
        Bstr v;
        ASSERT_EQ(c->GetItem(key, u"s", &v, u"C"), S_OK);
        EXPECT_EQ(v, Bstr(u"v"));
      }
    });
  }
  for (std::thread& th : threads) th.join();
}

class ComFactoryTest : public ::testing::Test {
 protected:
  quodeck::test::ComponentTree tree_;
};

TEST_F(ComFactoryTest, CreatesRegisteredClassesAndAnswersInterfaces) {
  ComPtr<platform::com::IUnknown> unknown;
  ASSERT_EQ(platform::com::CoCreateInstance(CLSID_ZBCache, platform::com::IID_IUnknown, unknown.PutVoid()), S_OK);
  ComPtr<ICacheComponent> cache;
  EXPECT_EQ(unknown->QueryInterface(ICacheComponent::IID, cache.PutVoid()), S_OK);
  // Class-id texts compare ignoring case, with or without braces.
  std::string lower = CLSID_ZBCache;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(platform::com::CreateInstance(lower, cache), S_OK);

  const platform::com::Guid unknownIid = {0x12345678, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
  // A non-null dummy pointer, never dereferenced, shows that the failing call sets the output to
  // null.
  void* object = reinterpret_cast<void*>(1);
  EXPECT_EQ(platform::com::CoCreateInstance(CLSID_ZBCache, unknownIid, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // A missing output pointer is reported ahead of the unknown interface.
  EXPECT_EQ(platform::com::CoCreateInstance(CLSID_ZBCache, unknownIid, nullptr), E_POINTER);
}

TEST_F(ComFactoryTest, CreationFailures) {
  ComPtr<ICacheComponent> cache;
  const char* kClass = "{11111111-2222-3333-4444-555555555555}";
  EXPECT_EQ(platform::com::CreateInstance(kClass, cache), REGDB_E_CLASSNOTREG);
  EXPECT_EQ(platform::com::CreateInstance("not a class id", cache), REGDB_E_CLASSNOTREG);
  EXPECT_FALSE(cache);

  // A library without the factory symbol.
  ASSERT_EQ(platform::registry::RegisterClassId(kClass, quodeck::test::CacheComponentPath(), "NoSuchFactory"), 0u);
  EXPECT_EQ(platform::com::CreateInstance(kClass, cache), HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND));
  // A library that does not load.
  ASSERT_EQ(platform::registry::RegisterClassId(kClass, (tree_.Root() / "missing.so").string(), "QdCreateInstance"), 0u);
  EXPECT_EQ(platform::com::CreateInstance(kClass, cache), HRESULT_FROM_WIN32(ERROR_MOD_NOT_FOUND));
  // A relative path is never registered (nor ever loaded through the search path).
  EXPECT_NE(platform::registry::RegisterClassId(kClass, "ZBCache.so", "QdCreateInstance"), 0u);
  EXPECT_FALSE(cache);
}

// Creations remember where a class's factory is; a registration changed in between is seen by
// the very next creation, as without the memory.
TEST_F(ComFactoryTest, ARegistrationChangeIsSeenByTheNextCreation) {
  ComPtr<ICacheComponent> cache;
  const char* kClass = "{11111111-2222-3333-4444-666666666666}";
  struct Step {
    const char* factory;  // null: unregistered
    HRESULT expected;
  };
  // The repeated first step changes nothing and must still work. After that each failure is
  // followed by a good registration, which shows that a failed lookup is not remembered either.
  const Step steps[] = {
      {"QdCreateInstance", S_OK},
      {"QdCreateInstance", S_OK},
      {"NoSuchFactory", HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND)},
      {"QdCreateInstance", S_OK},
      {nullptr, REGDB_E_CLASSNOTREG},
      {"QdCreateInstance", S_OK},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.factory != nullptr ? step.factory : "unregistered");
    if (step.factory != nullptr) {
      ASSERT_EQ(platform::registry::RegisterClassId(kClass, quodeck::test::CacheComponentPath(), step.factory), 0u);
    } else {
      ASSERT_EQ(platform::registry::UnregisterClassId(kClass), 0u);
    }
    // The second round creates without a change in between, so a remembered answer must equal the
    // fresh one. Reset keeps a pointer from an earlier round from hiding a failure.
    for (int again = 0; again < 2; ++again) {
      cache.Reset();
      EXPECT_EQ(platform::com::CreateInstance(kClass, cache), step.expected);
      EXPECT_EQ(static_cast<bool>(cache), step.expected == S_OK);
    }
  }
}

TEST(ComApartment, AnswersPerThread) {
  // The apartment belongs to the thread, so a new thread starts without one and the test runner's
  // own thread stays as it was.
  std::thread([] {
    EXPECT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_APARTMENTTHREADED), S_FALSE);
    EXPECT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_MULTITHREADED), RPC_E_CHANGED_MODE);
    // Two calls are needed because the S_FALSE initialization counts as well; the one refused with
    // RPC_E_CHANGED_MODE does not. Only then can the thread choose the other mode and get S_OK.
    platform::com::CoUninitialize();
    platform::com::CoUninitialize();
    EXPECT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_MULTITHREADED), S_OK);
  }).join();
}

TEST(ComGuid, ParseAndFormat) {
  platform::com::Guid g;
  ASSERT_TRUE(platform::com::ParseGuid("{6d1f0c2b-3b4e-4f50-9a61-7c8d9e0fa1b2}", g));
  EXPECT_EQ(g, ICacheComponent::IID);
  EXPECT_EQ(platform::com::GuidText(g), "{6D1F0C2B-3B4E-4F50-9A61-7C8D9E0FA1B2}");
  EXPECT_TRUE(platform::com::ParseGuid("6D1F0C2B-3B4E-4F50-9A61-7C8D9E0FA1B2", g));
  // The bad texts are an empty one, one that is a digit short, one with "+" in place of a dash and
  // one with a "G" among the hex digits.
  for (const char* bad : {"", "{6D1F0C2B-3B4E-4F50-9A61-7C8D9E0FA1B}", "{6D1F0C2B+3B4E-4F50-9A61-7C8D9E0FA1B2}",
                          "{6D1F0C2B-3B4E-4F50-9A61-7C8D9E0FA1BG}"}) {
    EXPECT_FALSE(platform::com::ParseGuid(bad, g)) << bad;
  }
}

}  // namespace
