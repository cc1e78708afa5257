// The view command's check of a share or web source against this server's OWA configuration,
// read from a real slapd: MAIL01 blocks blocked.quodeck.test and EVIL.example, allows
// docs.quodeck.test and Share.Quodeck.Test, and blocks every other server.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "extension/commands/CQDCMDStateView.h"
#include "platform/config/PlatformConfig.h"
#include "platform/framework/TimerClock.h"
#include "tests/support/extensionfixtures/ViewFixture.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"

namespace {

using quodeck::extension::CQDCMDStateView;
using quodeck::test::B64;

class ViewSourceServerTest : public quodeck::test::ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();
    settings_->m_strDnsHostName = quodeck::test::sample::kOwaServer;
    settings_->m_strDnsFullName = "mail01.quodeck.test";
    settings_->m_OWAConfig.InitProperties();
    ASSERT_EQ(settings_->ReadOWAAD(), S_OK);
  }
  void TearDown() override {
    ViewFixture::TearDown();
    platform::config::Reload();
  }

  quodeck::test::SlapdServer slapd_;
};

TEST_F(ViewSourceServerTest, TheServerListsJudgeTheHostTheDownloadReaches) {
  struct Case {
    const char* type;
    const char* url;
    bool allowed;
  };
  const Case cases[] = {
      {"unc", "file://docs.quodeck.test/share/docs/a.doc", true},
      {"wss", "http://Share.Quodeck.Test/sites/docs/a.doc", true},
      {"unc", "x:\\\\docs.quodeck.test\\share\\a.doc", true},  // a share path after ":\\"
      {"wss", "http://docs.quodeck.test:8443/sites/docs/a.doc", true},  // the port is not the host
      {"wss", "http://blocked.quodeck.test/sites/docs/a.doc", false},
      {"wss", "http://blocked.quodeck.test:80/sites/docs/a.doc", false},
      {"wss", "http://docs.quodeck.test@blocked.quodeck.test/sites/docs/a.doc", false},  // the host is after "@"
      // A fragment or query before "@": the download reaches the host before it.
      {"wss", "http://blocked.quodeck.test#@docs.quodeck.test/sites/docs/a.doc", false},
      {"wss", "http://blocked.quodeck.test?@docs.quodeck.test/sites/docs/a.doc", false},
      {"wss", "http://evil.example/sites/docs/a.doc", false},
      {"wss", "http://unknown.quodeck.test/sites/docs/a.doc", false},  // unknown servers are blocked
      {"wss", "http://docs.quodeck.test%09x/sites/docs/a.doc", false},  // not a host name
      {"wss", "http://docs.quodeck.test/sites/../a.doc", false},        // not canonical
      {"wss", "http://docs.quodeck.test/sites/%2E%2E/a.doc", false},    // not canonical once decoded
      // A web address is fetched as given: its host is judged there, not in the decoded text
      // (where "%2F" would end the server part before the "@").
      {"wss", "http://docs.quodeck.test%2F@blocked.quodeck.test/sites/a.doc", false},
      {"wss", "http://docs.quodeck.test/sites/a9.txt%3Fx%3D1%2F/a.doc", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto info = Info(std::string("fn=a.doc&tt=") + c.type + "&URL=" + B64(c.url));
    info->m_strURL = "a.doc";
    CQDCMDStateView view;
    EXPECT_EQ(view.ValidateRequest(*info), c.allowed);
    EXPECT_EQ(AnsweredError(), c.allowed ? 0 : 71);
  }
}

// A directory that was down when the configuration was first read: every share or web view is
// told at once that the server cannot check its source now (64, not 71); the configuration's
// reader asks the directory again at most once per retry interval of its clock, whatever the
// views do, and once the directory is back its first read after the interval heals the server.
class ViewSourceServerRecoveryTest : public quodeck::test::ViewFixture {
 protected:
  void SetUp() override {
    ViewFixture::SetUp();
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();
    settings_->m_strDnsHostName = quodeck::test::sample::kOwaServer;
    settings_->m_strDnsFullName = "mail01.quodeck.test";
    settings_->SetOWARetryClock(&clock_);
  }
  void TearDown() override {
    settings_->StopOWAConfigurationReader();  // it sleeps on clock_
    ViewFixture::TearDown();
    platform::config::Reload();
  }

  int View(const char* url) {
    auto info = Info(std::string("fn=a.doc&tt=wss&URL=") + B64(url));
    info->m_strURL = "a.doc";
    CQDCMDStateView view;
    view.ValidateRequest(*info);
    return AnsweredError();
  }

  static constexpr std::chrono::seconds kBound{60};  // a wait for the reader; never reached when it works
  platform::framework::ManualTimerClock clock_{3'600'000};
  quodeck::test::SlapdServer slapd_;
};

TEST_F(ViewSourceServerRecoveryTest, ADirectoryBackAfterTheStartHealsWithinTheRetryInterval) {
  const char* allowed = "http://docs.quodeck.test/sites/docs/a.doc";
  const char* blocked = "http://blocked.quodeck.test/sites/docs/a.doc";
  const unsigned interval = static_cast<unsigned>(kOWAConfigRetryInterval.count());
  ASSERT_TRUE(slapd_.Restart([&] {
    ASSERT_TRUE(settings_->StartOWAConfigurationReader());
    ASSERT_TRUE(settings_->WaitForOWAReaderLooks(1, kBound));  // the start's read, in vain
    EXPECT_EQ(View(allowed), 64);
    EXPECT_EQ(View(blocked), 64);
    clock_.Advance(interval);
    ASSERT_TRUE(settings_->NudgeOWAReaderAndWait(kBound));  // read again; the directory is still down
    EXPECT_EQ(settings_->OWAConfigurationReads(), 2u);
    EXPECT_EQ(View(allowed), 64);
  })) << slapd_.Error();
  const long long searchesWhileDown = slapd_.SearchesStarted();
  // Back, but the interval since the last read has not passed: nobody asks it yet.
  EXPECT_EQ(View(allowed), 64);
  ASSERT_TRUE(settings_->NudgeOWAReaderAndWait(kBound));
  EXPECT_EQ(settings_->OWAConfigurationReads(), 2u);
  EXPECT_EQ(slapd_.SearchesStarted(), searchesWhileDown + 1);  // only the monitor's own search
  clock_.Advance(interval);
  ASSERT_TRUE(settings_->NudgeOWAReaderAndWait(kBound));  // the reader reads it, and ends
  EXPECT_TRUE(settings_->OWAConfigurationRead());
  EXPECT_EQ(View(blocked), 71);
  EXPECT_EQ(View(allowed), 0);
  EXPECT_EQ(View("http://unknown.quodeck.test/a.doc"), 71);
  EXPECT_EQ(settings_->OWAConfigurationReads(), 3u);
}

}  // namespace
