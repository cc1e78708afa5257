// The filter's forms of the cache client: named caches and plain texts over the cache component.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "abi/ICacheComponent.h"
#include "directory/CZBCache.h"
#include "platform/com/ClassFactory.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::directory::CZBCache;
using namespace std::string_literals;  // "..."s reaches the filter forms, not the extension's AddItem

class CZBCacheFilterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    capture_.CaptureEvents();
    platform::com::ComPtr<ICacheComponent> cache;
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, cache), S_OK);
    cache->Shutdown();
    ASSERT_TRUE(cache_.Init());
  }

  quodeck::test::LogCapture capture_;
  quodeck::test::ComponentTree tree_;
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
