// The OWA configuration read again by requests after a failed read: one reader at a time, at
// most once per retry interval on the injected clock, the others going on at once with the last
// state; a half-read record is never seen, and only a successful read's values are taken.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/settings/CQDGeneralSettings.h"
#include "platform/win32/Errors.h"

namespace {

class OwaConfigRetryTest : public ::testing::Test {
 protected:
  OwaConfigRetryTest() {
    settings_.m_strDnsHostName = "MAIL01";
    settings_.m_strDnsFullName = "mail01.quodeck.test";
    settings_.SetOWARetryClock([this] { return Now(); });
    settings_.SetOWAConfigReader([this](COWAADConfig& record) { return Read(record); });
  }

  std::chrono::steady_clock::time_point Now() const {
    return std::chrono::steady_clock::time_point(std::chrono::milliseconds(clockMs_.load()));
  }
  void Advance(std::chrono::milliseconds by) { clockMs_ += by.count(); }

  // The directory: down (a failure after half the record is filled) until `up_`.
  HRESULT Read(COWAADConfig& record) {
    ++reads_;
    record.m_vecRemoteDocumentsBlockedServers = {"blocked.quodeck.test"};
    if (!up_.load()) return HRESULT_FROM_WIN32(ERROR_CONNECTION_REFUSED);
    record.m_vecRemoteDocumentsAllowedServers = {"docs.quodeck.test"};
    record.m_vecBlockedFileTypes = {".exe"};
    return S_OK;
  }

  std::atomic<long long> clockMs_{3'600'000};
  std::atomic<bool> up_{false};
  std::atomic<int> reads_{0};
  CQDGeneralSettings settings_;
};

// Down at the first read: nothing of the half-read record is taken, every server is refused,
// and requests ask again only once each interval; the first request an interval after the
// directory's return reads it and is judged by the lists.
TEST_F(OwaConfigRetryTest, ARequestReadsAgainAtMostOncePerIntervalUntilItSucceeds) {
  EXPECT_TRUE(FAILED(settings_.ReadOWAAD()));  // the start's read
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_TRUE(settings_.m_OWAConfig.m_vecRemoteDocumentsBlockedServers.empty());
  EXPECT_FALSE(settings_.CheckUNCAccessServer("docs.quodeck.test"));

  struct Step {
    long long advanceMs;
    bool up;
    bool read;       // the directory is asked
    bool available;  // EnsureOWAConfiguration's answer
  };
  const Step steps[] = {
      {0, false, true, false},     // the first request: no read began on the gate yet
      {0, false, false, false},    // at once again: within the interval
      {4999, false, false, false},
      {1, false, true, false},     // the interval has passed: asked again, still down
      {1000, true, false, false},  // back, but within the interval
      {4000, true, true, true},    // the first request after it heals the server
      {0, false, false, true},     // read once: never asked again, whatever the directory does
      {60000, false, false, true},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    Advance(std::chrono::milliseconds(step.advanceMs));
    up_ = step.up;
    const int before = reads_.load();
    EXPECT_EQ(settings_.EnsureOWAConfiguration(), step.available);
    EXPECT_EQ(reads_.load() - before, step.read ? 1 : 0);
  }
  EXPECT_TRUE(settings_.OWAConfigurationRead());
  EXPECT_TRUE(settings_.CheckUNCAccessServer("docs.quodeck.test"));
  EXPECT_FALSE(settings_.CheckUNCAccessServer("blocked.quodeck.test"));
  EXPECT_TRUE(settings_.IsExplicitlyAllowedServer("docs.quodeck.test"));
  EXPECT_EQ(settings_.BlockedFileTypes(), std::vector<std::string>{".exe"});
}

// Many requests at once while the directory is down and slow: exactly one of them reads, the
// others answer at once with the last state (never waiting for the read); readers of the lists
// run throughout; the read that succeeds is seen whole by everyone after it.
TEST_F(OwaConfigRetryTest, ManyRequestsAtOnceMakeOneRead) {
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool release = false;
  settings_.SetOWAConfigReader([&](COWAADConfig& record) {
    {
      std::unique_lock<std::mutex> lock(mutex);
      reading = true;
      changed.notify_all();
      changed.wait(lock, [&] { return release; });
    }
    up_ = true;
    return Read(record);
  });

  std::thread first([&] { EXPECT_TRUE(settings_.EnsureOWAConfiguration()); });
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reading; });
  }
  // The read is under way and holds it: the others neither read nor wait, whatever the clock.
  Advance(std::chrono::hours(1));
  std::atomic<int> refused{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 16; ++i) {
    others.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        if (!settings_.EnsureOWAConfiguration()) ++refused;
        settings_.CheckUNCAccessServer("docs.quodeck.test");
        settings_.BlockedFileTypes();
      }
    });
  }
  for (std::thread& thread : others) thread.join();
  EXPECT_EQ(refused.load(), 16 * 50);
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  // Readers meet the values being put in.
  std::thread reader([&] {
    for (int n = 0; n < 200; ++n) {
      if (settings_.CheckUNCAccessServer("docs.quodeck.test")) {
        EXPECT_EQ(settings_.BlockedFileTypes(), std::vector<std::string>{".exe"});
      }
    }
  });
  first.join();
  reader.join();
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_TRUE(settings_.CheckUNCAccessServer("docs.quodeck.test"));
}

// A server whose names could not be read at start has nothing to look for: no read is tried.
TEST_F(OwaConfigRetryTest, WithoutTheServersNamesNothingIsRead) {
  settings_.m_strDnsHostName.clear();
  EXPECT_FALSE(settings_.EnsureOWAConfiguration());
  Advance(std::chrono::minutes(1));
  EXPECT_FALSE(settings_.EnsureOWAConfiguration());
  EXPECT_EQ(reads_.load(), 0);
}

}  // namespace
