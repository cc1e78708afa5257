#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "common/Log.h"
#include "directory/CZBCache.h"
#include "platform/com/ClassFactory.h"
#include "platform/registry/ClassRegistry.h"
#include "abi/ICacheComponent.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::directory::CZBCache;
using namespace std::string_literals;  // "..."s reaches the filter forms, not the extension's AddItem

class CZBCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.CaptureEvents();
    platform::com::ComPtr<ICacheComponent> cache;
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, cache), S_OK);
    cache->Shutdown();
  }
  bool Logged(const std::string& text) const { return capture_.Contains(text); }
  // The captured events as "<type>:<text>".
  std::vector<std::string> Events() const {
    std::vector<std::string> events;
    for (const quodeck::test::CapturedEvent& e : capture_.Events()) events.push_back(std::to_string(e.type) + ":" + e.text);
    return events;
  }

  quodeck::test::LogCapture capture_;
  quodeck::test::ComponentTree tree_;
};

TEST_F(CZBCacheTest, AddAndGetThroughTheComponent) {
  CZBCache cache;
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.CreateCache());
  ASSERT_TRUE(cache.AddItem("quodeck\\jsmith", "Jane Smith", "session-1", "displayName"));
  std::unique_ptr<char[]> data;
  ASSERT_TRUE(cache.GetItem("quodeck\\jsmith", data, "session-1", "displayName"));
  EXPECT_STREQ(data.get(), "Jane Smith");
  // Non-ASCII text comes back as UTF-8.
  ASSERT_TRUE(cache.AddItem("quodeck\\jsmith", "Zo\xC3\xAB", "session-1", "givenName"));
  ASSERT_TRUE(cache.GetItem("quodeck\\jsmith", data, "session-1", "givenName"));
  EXPECT_STREQ(data.get(), "Zo\xC3\xAB");

  // A miss returns false, no buffer and no trace.
  capture_.Clear();
  EXPECT_FALSE(cache.GetItem("quodeck\\jsmith", data, "session-2", "displayName"));
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(capture_.Lines().empty());
  EXPECT_TRUE(capture_.Events().empty());
  // The session value never reaches the trace, even when a store fails.
  platform::com::ComPtr<ICacheComponent> component;
  ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component), S_OK);
  component->DestroyCache(std::u16string(u"ADUserConfig"));
  EXPECT_FALSE(cache.AddItem("quodeck\\jsmith", "v", "secret-session-7", "mail"));
  EXPECT_TRUE(Logged("AddItem failed HR 0x80040201"));
  EXPECT_TRUE(Logged("failed Key quodeck\\jsmith Data v PropName mail hr: 0X80040201"));
  EXPECT_FALSE(capture_.Contains("secret-session-7")) << capture_.Text();
}

TEST_F(CZBCacheTest, ExpiresAfterSixtyMinutes) {
  using Clock = std::chrono::steady_clock;
  static std::atomic<Clock::rep> now{0};
  platform::com::ComPtr<ICacheComponent> component;
  ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component), S_OK);
  platform::com::ComPtr<ICacheClock> clock;
  ASSERT_EQ(component->QueryInterface(ICacheClock::IID, clock.PutVoid()), S_OK);
  clock->SetClock([] { return Clock::time_point(Clock::duration(now.load())); });

  CZBCache cache;
  ASSERT_TRUE(cache.Init());
  ASSERT_TRUE(cache.CreateCache());
  ASSERT_TRUE(cache.AddItem("u", "v", "s", "p"));
  std::unique_ptr<char[]> data;
  now += std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(59)).count();
  EXPECT_TRUE(cache.GetItem("u", data, "s", "p"));
  now += std::chrono::duration_cast<Clock::duration>(std::chrono::minutes(1)).count();
  EXPECT_FALSE(cache.GetItem("u", data, "s", "p"));
  clock->SetClock(nullptr);
}

TEST_F(CZBCacheTest, CreationFailureGivesTheTwoErrorEvents) {
  ASSERT_EQ(platform::registry::UnregisterClassId(CLSID_ZBCache), 0u);
  CZBCache cache;
  EXPECT_FALSE(cache.Init());
  EXPECT_FALSE(cache.IsInitialized());
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_EQ(Events()[0], "1:Cache component failed to instantiate HRESULT: 0X80040154");
  EXPECT_EQ(Events()[1], "1:Cache component initialization failed HRESULT: 0X80040154");
  EXPECT_TRUE(Logged("[CZBCache::Init( ] m_spCache.CoCreateInstance failed hr: 0X80040154"));

  // Every later operation refuses with its line, even once the component is back.
  platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
  std::unique_ptr<char[]> data;
  EXPECT_FALSE(cache.CreateCache());
  EXPECT_FALSE(cache.AddItem("u", "v", "s", "p"));
  EXPECT_FALSE(cache.GetItem("u", data, "s", "p"));
  EXPECT_TRUE(Logged("CreateCache ZBCache is not initialized"));
  EXPECT_TRUE(Logged("AddItem ZBCache is not initialized"));
  EXPECT_TRUE(Logged("GetItem ZBCache is not initialized"));
  EXPECT_EQ(Events().size(), 2u);

  // A library without the factory symbol fails the same way.
  platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "Missing");
  capture_.Clear();
  CZBCache other;
  EXPECT_FALSE(other.Init());
  ASSERT_EQ(Events().size(), 2u);
  EXPECT_NE(Events()[0].find("Cache component failed to instantiate HRESULT: 0X8007007f"), std::string::npos);
}

TEST_F(CZBCacheTest, UsableFromASingleThreadedApartment) {
  std::thread([] {
    ASSERT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_APARTMENTTHREADED), S_OK);
    CZBCache cache;
    ASSERT_TRUE(cache.Init());
    ASSERT_TRUE(cache.CreateCache());
    EXPECT_TRUE(cache.AddItem("u", "v", "s", "p"));
    std::unique_ptr<char[]> data;
    EXPECT_TRUE(cache.GetItem("u", data, "s", "p"));
    platform::com::CoUninitialize();
  }).join();
}

// The filter's forms: named caches and plain texts, over an initialised client.
class CZBCacheFilterTest : public CZBCacheTest {
 protected:
  void SetUp() override {
    CZBCacheTest::SetUp();
    ASSERT_TRUE(cache_.Init());
  }
  CZBCache cache_;
};

TEST_F(CZBCacheFilterTest, NamedCacheKeepsTextsPerKeyAndSession) {
  ASSERT_TRUE(cache_.CreateCache("HiddenMessage", 100, 30));
  const std::string text = "<SETTINGS><a>x &amp; \xC3\xAB</a></SETTINGS>";
  ASSERT_TRUE(cache_.AddItem("HiddenMessage"s, "jsmith"s, text, "session-1"s));

  std::string value = "stale";
  ASSERT_TRUE(cache_.GetItem("HiddenMessage", "jsmith", value, "session-1"));
  EXPECT_EQ(value, text);
  // Another session, another key or another cache is a miss that leaves the value empty.
  EXPECT_FALSE(cache_.GetItem("HiddenMessage", "jsmith", value, "session-2"));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(cache_.GetItem("HiddenMessage", "jdoe", value, "session-1"));
  EXPECT_FALSE(cache_.GetItem("Other", "jsmith", value, "session-1"));

  // A later store replaces the text; an empty text is a hit with an empty value.
  ASSERT_TRUE(cache_.AddItem("HiddenMessage"s, "jsmith"s, ""s, "session-1"s));
  EXPECT_TRUE(cache_.GetItem("HiddenMessage", "jsmith", value, "session-1"));
  EXPECT_EQ(value, "");

  // Destroying the cache drops its items; a store into a cache that is gone fails.
  cache_.DestroyCache("HiddenMessage");
  EXPECT_FALSE(cache_.GetItem("HiddenMessage", "jsmith", value, "session-1"));
  capture_.Clear();
  EXPECT_FALSE(cache_.AddItem("HiddenMessage"s, "jsmith"s, "v"s, "secret-session-9"s));
  EXPECT_TRUE(capture_.Contains("AddItem failed HR 0x80040201")) << capture_.Text();
  EXPECT_TRUE(capture_.Contains("failed Key jsmith Data v")) << capture_.Text();
  EXPECT_FALSE(capture_.Contains("secret-session-9")) << capture_.Text();
}

TEST_F(CZBCacheFilterTest, InvalidateItemDropsEveryEntryOfTheKeyInADUserConfig) {
  ASSERT_TRUE(cache_.CreateCache("ADUserConfig", 3000, 60));
  ASSERT_TRUE(cache_.CreateCache("HiddenMessage", 3000, 60));
  ASSERT_TRUE(cache_.AddItem("ADUserConfig"s, "quodeck\\jsmith"s, "a"s, "s1"s));
  ASSERT_TRUE(cache_.AddItem("ADUserConfig"s, "quodeck\\jsmith"s, "b"s, "s2"s));
  ASSERT_TRUE(cache_.AddItem("ADUserConfig"s, "quodeck\\jdoe"s, "c"s, "s1"s));
  ASSERT_TRUE(cache_.AddItem("HiddenMessage"s, "quodeck\\jsmith"s, "d"s, "s1"s));

  EXPECT_TRUE(cache_.InvalidateItem("quodeck\\jsmith"));
  std::string value;
  EXPECT_FALSE(cache_.GetItem("ADUserConfig", "quodeck\\jsmith", value, "s1"));
  EXPECT_FALSE(cache_.GetItem("ADUserConfig", "quodeck\\jsmith", value, "s2"));
  EXPECT_TRUE(cache_.GetItem("ADUserConfig", "quodeck\\jdoe", value, "s1"));
  // Only "ADUserConfig" is touched.
  EXPECT_TRUE(cache_.GetItem("HiddenMessage", "quodeck\\jsmith", value, "s1"));
  // A key without entries is no failure.
  EXPECT_TRUE(cache_.InvalidateItem("quodeck\\nobody"));
}

TEST_F(CZBCacheFilterTest, ShutdownDropsEveryCache) {
  ASSERT_TRUE(cache_.CreateCache("HiddenMessage", 10, 10));
  ASSERT_TRUE(cache_.AddItem("HiddenMessage"s, "k"s, "v"s, "s"s));
  EXPECT_EQ(cache_.Shutdown(), S_OK);
  std::string value;
  EXPECT_FALSE(cache_.GetItem("HiddenMessage", "k", value, "s"));
  EXPECT_FALSE(cache_.AddItem("HiddenMessage"s, "k"s, "v"s, "s"s));
}

TEST_F(CZBCacheFilterTest, CreateCacheRefusesAnEmptyName) {
  capture_.Clear();
  EXPECT_FALSE(cache_.CreateCache("", 10, 10));
  EXPECT_TRUE(capture_.Contains("CreateCache failed HR 0x80070057")) << capture_.Text();
}

TEST_F(CZBCacheFilterTest, UninitialisedClientRefusesEveryOperation) {
  CZBCache idle;
  capture_.Clear();
  std::string value = "stale";
  EXPECT_FALSE(idle.CreateCache("HiddenMessage", 1, 1));
  idle.DestroyCache("HiddenMessage");
  EXPECT_FALSE(idle.AddItem("HiddenMessage"s, "k"s, "v"s, "s"s));
  EXPECT_FALSE(idle.GetItem("HiddenMessage", "k", value, "s"));
  EXPECT_EQ(value, "");
  EXPECT_FALSE(idle.InvalidateItem("k"));
  EXPECT_EQ(idle.Shutdown(), 0);
  for (const char* line : {"CreateCache ZBCache is not initialized", "DestroyCache ZBCache is not initialized",
                           "AddItem ZBCache is not initialized", "GetItem ZBCache is not initialized",
                           "InvalidateItem ZBCache is not initialized", "Shutdown ZBCache is not initialized"}) {
    EXPECT_TRUE(capture_.Contains(line)) << line;
  }
  EXPECT_TRUE(capture_.Events().empty());
}

TEST_F(CZBCacheFilterTest, ComponentThatCannotBeCreatedFailsEachOperation) {
  ASSERT_EQ(platform::registry::UnregisterClassId(CLSID_ZBCache), 0u);
  capture_.Clear();
  std::string value;
  EXPECT_FALSE(cache_.CreateCache("HiddenMessage", 1, 1));
  cache_.DestroyCache("HiddenMessage");
  EXPECT_FALSE(cache_.AddItem("HiddenMessage"s, "k"s, "v"s, "s"s));
  EXPECT_FALSE(cache_.GetItem("HiddenMessage", "k", value, "s"));
  EXPECT_FALSE(cache_.InvalidateItem("k"));
  EXPECT_EQ(cache_.Shutdown(), static_cast<HRESULT>(0x80040154));
  for (const char* line : {"[CZBCache::CreateCache() ] COM initialization failed hr: 0X80040154",
                           "[CZBCache::DestroyCache() ] COM initialization failed hr: 0X80040154",
                           "[CZBCache::AddItem() ] COM initialization failed hr: 0X80040154",
                           "[CZBCache::AddItem() ]  failed Key k Data v PropName  hr: 0X80040154",
                           "[CZBCache::GetItem() ] COM initialization failed hr: 0X80040154",
                           "[CZBCache::InvalidateItem() ] COM initialization failed hr: 0X80040154",
                           "[CZBCache::Shutdown() ] COM initialization failed hr: 0X80040154"}) {
    EXPECT_TRUE(capture_.Contains(line)) << line << "\n" << capture_.Text();
  }
  platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
}

TEST_F(CZBCacheFilterTest, UsableFromASingleThreadedApartment) {
  ASSERT_TRUE(cache_.CreateCache("HiddenMessage", 10, 10));
  std::thread([this] {
    ASSERT_EQ(platform::com::CoInitializeEx(nullptr, platform::com::COINIT_APARTMENTTHREADED), S_OK);
    EXPECT_TRUE(cache_.AddItem("HiddenMessage"s, "k"s, "v"s, "s"s));
    std::string value;
    EXPECT_TRUE(cache_.GetItem("HiddenMessage", "k", value, "s"));
    EXPECT_EQ(value, "v");
    platform::com::CoUninitialize();
  }).join();
}

}  // namespace
