#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/EventWriter.h"
#include "common/Log.h"
#include "directory/CZBCache.h"
#include "platform/com/ClassFactory.h"
#include "platform/registry/ClassRegistry.h"
#include "abi/ICacheComponent.h"
#include "tests/support/components/ComponentTree.h"

namespace {

using quodeck::directory::CZBCache;

std::mutex g_mutex;
std::vector<std::string> g_log;
std::vector<std::string> g_events;

void CaptureLog(const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_log.emplace_back(text);
}
DWORD CaptureEvent(WORD type, const char* text) {
  std::lock_guard<std::mutex> lock(g_mutex);
  g_events.emplace_back(std::to_string(type) + ":" + text);
  return 0;
}

class CZBCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_log.clear();
    g_events.clear();
    SetLogCallback(&CaptureLog);
    LogControl.mode = LOG_MODE_STORE;  // the trace calls return at once while the log is off
    quodeck::InstallEventWriter(&CaptureEvent);
    platform::com::ComPtr<ICacheComponent> cache;
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, cache), S_OK);
    cache->Shutdown();
  }
  void TearDown() override {
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  static bool Logged(const std::string& text) {
    for (const std::string& line : g_log) {
      if (line.find(text) != std::string::npos) return true;
    }
    return false;
  }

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
  g_log.clear();
  EXPECT_FALSE(cache.GetItem("quodeck\\jsmith", data, "session-2", "displayName"));
  EXPECT_EQ(data, nullptr);
  EXPECT_TRUE(g_log.empty());
  EXPECT_TRUE(g_events.empty());
  // The session value never reaches the trace, even when a store fails.
  platform::com::ComPtr<ICacheComponent> component;
  ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component), S_OK);
  component->DestroyCache(std::u16string(u"ADUserConfig"));
  EXPECT_FALSE(cache.AddItem("quodeck\\jsmith", "v", "secret-session-7", "mail"));
  EXPECT_TRUE(Logged("AddItem failed HR 0x80040201"));
  EXPECT_TRUE(Logged("failed Key quodeck\\jsmith Data v PropName mail hr: 0X80040201"));
  for (const std::string& line : g_log) EXPECT_EQ(line.find("secret-session-7"), std::string::npos) << line;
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
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0], "1:Cache component failed to instantiate HRESULT: 0X80040154");
  EXPECT_EQ(g_events[1], "1:Cache component initialization failed HRESULT: 0X80040154");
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
  EXPECT_EQ(g_events.size(), 2u);

  // A library without the factory symbol fails the same way.
  platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "Missing");
  g_events.clear();
  CZBCache other;
  EXPECT_FALSE(other.Init());
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_NE(g_events[0].find("Cache component failed to instantiate HRESULT: 0X8007007f"), std::string::npos);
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

}  // namespace
