// The OWA configuration's background reader on an injected clock: the start and every request
// go on at once, whatever the directory does; the reader reads at once, then again at most once
// per retry interval until a read succeeds; a half-read record is never seen, only a successful
// read's values are taken; and what the reader learnt of the directory decides whether a user's
// lookup asks it.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/settings/CQDGeneralSettings.h"
#include "platform/framework/TimerClock.h"
#include "platform/win32/Errors.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using Reach = CQDGeneralSettings::DirectoryReach;
constexpr std::chrono::seconds kBound{60};  // a wait for the reader's thread; never reached when it works

class OwaConfigRetryTest : public ::testing::Test {
 protected:
  OwaConfigRetryTest() {
    settings_.m_strDnsHostName = "MAIL01";
    settings_.m_strDnsFullName = "mail01.quodeck.test";
    settings_.SetOWARetryClock(&clock_);
    settings_.SetOWAConfigReader([this](COWAADConfig& record) { return Read(record); });
  }
  ~OwaConfigRetryTest() override { settings_.StopOWAConfigurationReader(); }

  // The directory: while it is not `up_`, a read fails with `failure_` after half the record is
  // filled.
  HRESULT Read(COWAADConfig& record) {
    ++reads_;
    record.m_vecRemoteDocumentsBlockedServers = {"blocked.quodeck.test"};
    if (!up_.load()) return failure_.load();
    record.m_vecRemoteDocumentsAllowedServers = {"docs.quodeck.test"};
    record.m_vecBlockedFileTypes = {".exe"};
    return S_OK;
  }

  // A request that needs the configuration: its answer, given at once; then the reader has
  // acted on the nudge it gave (a read that the clock made due included).
  bool RequestAndSettle() {
    const bool ready = settings_.OWAConfigurationReady();
    EXPECT_TRUE(settings_.NudgeOWAReaderAndWait(kBound));
    return ready;
  }

  platform::framework::ManualTimerClock clock_{3'600'000};
  std::atomic<bool> up_{false};
  std::atomic<HRESULT> failure_{HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN)};
  std::atomic<int> reads_{0};
  CQDGeneralSettings settings_;
};

// Down at the first read: nothing of the half-read record is taken and every server is refused;
// the reader reads again once each interval on its clock, whatever the requests do, and the
// first read after the directory's return heals the server.
TEST_F(OwaConfigRetryTest, TheReaderReadsAtOnceThenOncePerIntervalUntilItSucceeds) {
  ASSERT_TRUE(settings_.StartOWAConfigurationReader());
  ASSERT_TRUE(settings_.WaitForOWAReaderLooks(1, kBound));  // the start's read, on the reader's thread
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_FALSE(settings_.OWAConfigurationRead());
  EXPECT_TRUE(settings_.m_OWAConfig.m_vecRemoteDocumentsBlockedServers.empty());
  EXPECT_FALSE(settings_.CheckUNCAccessServer("docs.quodeck.test"));

  struct Step {
    unsigned advanceMs;
    bool up;
    bool read;  // the directory is asked
    bool healed;
  };
  const Step steps[] = {
      {0, false, false, false},     // a request at once: within the interval, nothing is read
      {4999, false, false, false},
      {1, false, true, false},      // the interval has passed: read again, still down
      {1000, true, false, false},   // back, but within the interval
      {4000, true, true, true},     // the read after it heals the server
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.advanceMs);
    up_ = step.up;
    const int before = reads_.load();
    clock_.Advance(step.advanceMs);
    const bool ready = RequestAndSettle();
    if (!step.healed) EXPECT_FALSE(ready);  // the request never reads itself
    EXPECT_EQ(reads_.load() - before, step.read ? 1 : 0);
    EXPECT_EQ(settings_.OWAConfigurationRead(), step.healed);
  }
  // Read once: never asked again, whatever the directory and the clock do.
  up_ = false;
  clock_.Advance(60000);
  EXPECT_TRUE(settings_.OWAConfigurationReady());
  EXPECT_EQ(settings_.OWAConfigurationReads(), 3u);
  EXPECT_EQ(reads_.load(), 3);
  EXPECT_TRUE(settings_.CheckUNCAccessServer("docs.quodeck.test"));
  EXPECT_FALSE(settings_.CheckUNCAccessServer("blocked.quodeck.test"));
  EXPECT_TRUE(settings_.IsExplicitlyAllowedServer("docs.quodeck.test"));
  EXPECT_EQ(settings_.BlockedFileTypes(), std::vector<std::string>{".exe"});
}

// A directory that takes the connection and answers nothing: the read hangs (here until the
// test lets it go). The start has returned, and requests on many threads get false at once,
// while the read still hangs; the read that ends well is then seen whole by everyone after it.
TEST_F(OwaConfigRetryTest, NoRequestWaitsForAReadThatHangs) {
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

  ASSERT_TRUE(settings_.StartOWAConfigurationReader());  // returns while the read hangs
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reading; });
  }
  EXPECT_EQ(settings_.OWADirectoryReach(), Reach::kFirstRead);
  // Meanwhile a page's language is not asked of the directory; a user's property is (here no
  // directory is configured: a configuration error, at once).
  {
    quodeck::test::LogCapture log;
    std::string code, value;
    LANGID langId = 0;
    settings_.DetectUserLanguage("QUODECK\\alice", "fr-CA", code, langId, "", "", 0);
    EXPECT_TRUE(log.Contains("the directory is not asked now: it has not answered yet"));
    log.Clear();
    EXPECT_EQ(settings_.GetADProperty("QUODECK\\alice", "msExchMailboxGuid", value, "", "", false, 0),
              HRESULT_FROM_WIN32(ERROR_BAD_CONFIGURATION));
    EXPECT_FALSE(log.Contains("the directory is not asked now"));
  }
  // The read is under way and hangs: requests neither read nor wait, whatever the clock.
  clock_.Advance(3'600'000);
  std::atomic<int> refused{0};
  std::vector<std::thread> others;
  for (int i = 0; i < 16; ++i) {
    others.emplace_back([&] {
      for (int n = 0; n < 50; ++n) {
        if (!settings_.OWAConfigurationReady()) ++refused;
        settings_.CheckUNCAccessServer("docs.quodeck.test");
        settings_.BlockedFileTypes();
      }
    });
  }
  for (std::thread& thread : others) thread.join();
  EXPECT_EQ(refused.load(), 16 * 50);
  EXPECT_EQ(reads_.load(), 0);  // the hanging read has not reached the directory's answer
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
  ASSERT_TRUE(settings_.NudgeOWAReaderAndWait(kBound));
  reader.join();
  EXPECT_EQ(reads_.load(), 1);
  EXPECT_TRUE(settings_.OWAConfigurationReady());
  EXPECT_TRUE(settings_.CheckUNCAccessServer("docs.quodeck.test"));
  EXPECT_EQ(settings_.OWADirectoryReach(), Reach::kAnswers);
}

// A server whose names could not be read at start has nothing to look for: no reader starts
// and nothing is read.
TEST_F(OwaConfigRetryTest, WithoutTheServersNamesNothingIsRead) {
  settings_.m_strDnsHostName.clear();
  EXPECT_FALSE(settings_.StartOWAConfigurationReader());
  EXPECT_FALSE(settings_.OWAConfigurationReady());
  clock_.Advance(60000);
  EXPECT_FALSE(settings_.OWAConfigurationReady());
  EXPECT_EQ(reads_.load(), 0);
  EXPECT_EQ(settings_.OWADirectoryReach(), Reach::kAnswers);  // nothing is known against it
}

// What a failed read says of the directory: only a directory that was down or did not answer
// within the read's time limit is taken as not answering; any answer (a refusal, a bad value)
// counts as answering. Then a user's lookup does not ask it: an uncached property fails at once
// with ERROR_DS_SERVER_DOWN and the language is the browser's; once a read succeeds they ask it
// again (here no directory is configured, so asking fails with a configuration error).
TEST_F(OwaConfigRetryTest, WhatTheReaderLearntDecidesWhetherAUsersLookupAsksTheDirectory) {
  struct Case {
    const char* name;
    HRESULT failure;
    Reach reach;
  } cases[] = {
      {"down or silent", HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN), Reach::kNoAnswer},
      {"refused bind", HRESULT_FROM_WIN32(ERROR_LOGON_FAILURE), Reach::kAnswers},
      {"bad value", E_FAIL, Reach::kAnswers},
  };
  quodeck::test::LogCapture log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    failure_ = c.failure;
    CQDGeneralSettings settings;
    settings.m_strDnsHostName = "MAIL01";
    settings.m_strDnsFullName = "mail01.quodeck.test";
    settings.SetOWARetryClock(&clock_);
    settings.SetOWAConfigReader([this](COWAADConfig& record) { return Read(record); });
    up_ = false;
    ASSERT_TRUE(settings.StartOWAConfigurationReader());
    ASSERT_TRUE(settings.WaitForOWAReaderLooks(1, kBound));
    EXPECT_EQ(settings.OWADirectoryReach(), c.reach);

    std::string value = "untouched";
    log.Clear();
    const HRESULT hr = settings.GetADProperty("QUODECK\\alice", "msExchUserCulture", value, "", "", false, 0);
    EXPECT_EQ(hr == HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN), c.reach == Reach::kNoAnswer) << std::hex << hr;
    EXPECT_EQ(value, "untouched");
    EXPECT_EQ(log.Contains("the directory is not asked now: it did not answer lately"), c.reach == Reach::kNoAnswer);
    std::string code;
    LANGID langId = 0;
    log.Clear();
    settings.DetectUserLanguage("QUODECK\\alice", "fr-CA", code, langId, "", "", 0);
    EXPECT_EQ(log.Contains("the directory is not asked now"), c.reach == Reach::kNoAnswer);
    EXPECT_TRUE(log.Contains("DetectUserLanguage failed and goes with Browser language"));

    // The directory answers the next read: users' lookups ask it again.
    up_ = true;
    clock_.Advance(static_cast<unsigned>(kOWAConfigRetryInterval.count()));
    ASSERT_TRUE(settings.NudgeOWAReaderAndWait(kBound));
    EXPECT_TRUE(settings.OWAConfigurationRead());
    EXPECT_EQ(settings.OWADirectoryReach(), Reach::kAnswers);
    log.Clear();
    EXPECT_NE(settings.GetADProperty("QUODECK\\alice", "msExchUserCulture", value, "", "", false, 0),
              HRESULT_FROM_WIN32(ERROR_DS_SERVER_DOWN));
    EXPECT_FALSE(log.Contains("the directory is not asked now"));
    settings.StopOWAConfigurationReader();
  }
}

}  // namespace
