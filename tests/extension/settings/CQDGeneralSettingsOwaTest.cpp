// The settings singleton's start-up on a fixture install tree with a real slapd: this
// server's names, its OWA configuration and the file-share server check built on it, and the
// diagnostic switch of the debug EWS credentials.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "abi/ICacheComponent.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/swsettings/SingletonTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

using platform::registry::Hive;
using quodeck::test::InstallTree;
using quodeck::test::SlapdServer;
namespace sample = quodeck::test::sample;

constexpr const char* kProductKey = "Software\\Zorbane\\Quodeck";

// The fixture settings with the log switched on (level 1) into the test's capture: target 3
// is neither the log file nor the shared-memory log, so the log set-up leaves the sink alone.
std::string SettingsWithLogOn() {
  std::string text = quodeck::test::SettingsTree::FixtureText("SWSettings.xml");
  const std::string end = "</GENERALSETTINGS>";
  text.insert(text.find(end), "<ITEM ID=\"14\" DESCR=\"log level\" VALUE=\"1\"/>"
                              "<ITEM ID=\"12\" DESCR=\"log target\" VALUE=\"3\"/>");
  return text;
}

// An OWA virtual directory "owa (Default Web Site)" under a server object of its own. The list
// attributes take DN-with-string values ("S:<count>:<text>:<dn>").
std::string ServerLdif(const std::string& server, const std::string& vdAttributes) {
  const std::string http = sample::HttpContainerDn(server);
  const std::string protocols = http.substr(http.find(',') + 1);
  const std::string serverDn = protocols.substr(protocols.find(',') + 1);
  std::string ldif;
  ldif += "dn: " + serverDn + "\nobjectClass: container\ncn: " + server + "\n\n";
  ldif += "dn: " + protocols + "\nobjectClass: container\ncn: Protocols\n\n";
  ldif += "dn: " + http + "\nobjectClass: container\ncn: HTTP\n\n";
  ldif += std::string("dn: CN=") + sample::kFirstOwaVd + "," + http + "\nobjectClass: msExchOWAVirtualDirectory\ncn: " +
          sample::kFirstOwaVd + "\nobjectCategory: msExchOWAVirtualDirectory\n" + vdAttributes + "\n";
  return ldif;
}

class GeneralSettingsOwaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quodeck::test::WriteSingletonTree(tree_, SettingsWithLogOn());
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    ASSERT_EQ(platform::registry::SetString(Hive::LocalMachine, kProductKey, "FileEncryptionKey", "f7e2c9a4b1d8e3f6"),
              0u);
  }
  void TearDown() override {
    settings_.reset();
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  // This computer is `host` (full name `full`) for the product, and the directory is slapd.
  void UseDirectory(const std::string& host, const std::string& full) {
    tree_.WriteFile("platform.xml", "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<platform><computer hostName=\"" + host +
                                        "\" fullName=\"" + full + "\"/></platform>\n");
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();
  }

  // The start, and then the end of its read of the OWA configuration, which the start leaves to
  // the reader's thread.
  bool Init() {
    settings_ = std::make_unique<CQDGeneralSettings>();
    const bool started = settings_->Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", kProductKey, 2);
    EXPECT_TRUE(settings_->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    return started;
  }

  std::vector<platform::eventlog::EventRecord> EventsHolding(const std::string& fragment) const {
    std::vector<platform::eventlog::EventRecord> found;
    for (const auto& record : events_->Records()) {
      for (const auto& text : record.strings) {
        if (text.find(fragment) != std::string::npos) {
          found.push_back(record);
          break;
        }
      }
    }
    return found;
  }

  InstallTree tree_;
  SlapdServer slapd_;
  platform::eventlog::ScopedRecordingSink events_;
  quodeck::test::LogCapture log_;
  std::unique_ptr<CQDGeneralSettings> settings_;
};

struct ServerCase {
  const char* server;
  bool allowed;
};

void ExpectServers(const CQDGeneralSettings& settings, const std::vector<ServerCase>& cases) {
  for (const ServerCase& c : cases) EXPECT_EQ(settings.CheckUNCAccessServer(c.server), c.allowed) << c.server;
}

TEST_F(GeneralSettingsOwaTest, ServerChecksFollowTheOwaConfigurationReadAtStartUp) {
  UseDirectory(sample::kOwaServer, "mail01.quodeck.test");
  ASSERT_TRUE(Init());
  CQDGeneralSettings& s = *settings_;
  EXPECT_EQ(s.m_strDnsHostName, "MAIL01");
  EXPECT_EQ(s.m_strDnsFullName, "mail01.quodeck.test");
  EXPECT_TRUE(s.OWAConfigurationRead());
  EXPECT_TRUE(log_.Contains("GetComputerName ComputerNameDnsFullyQualified mail01.quodeck.test"));
  EXPECT_TRUE(log_.Contains("GetComputerName ComputerNameDnsHostname MAIL01 Err: "));
  EXPECT_TRUE(log_.Contains("[CQDGeneralSettings::Init] base::Init() SUCCEEDED, ReadOWAAD SUCCEEDED."));
  EXPECT_TRUE(EventsHolding("Reading OWA configuration failed").empty());

  // MAIL01's last owa* virtual directory: two blocked and two allowed servers, no action for
  // unknown servers (-1: block).
  log_.Clear();
  ExpectServers(s, {{"blocked.quodeck.test", false},
                    {"EVIL.example", false},
                    {"docs.quodeck.test", true},
                    {"Share.Quodeck.Test", true},
                    {"unknown.quodeck.test", false},
                    {"first.quodeck.test", false}});  // blocked only by the directory found first
  EXPECT_TRUE(log_.Contains("CheckUNCAccessServerserver EVIL.example found in vOWARemoteDocumentsBlockedServers"));
  EXPECT_TRUE(log_.Contains("CheckUNCAccessServer server Share.Quodeck.Test found in OWA OWARemoteDocumentsAllowedServers"));
  EXPECT_TRUE(log_.Contains(
      "CheckUNCAccessServer server unknown.quodeck.test not found in OWA OWARemoteDocumentsAllowedServers but OWA Block "
      "access"));

  // Read once: a second read does nothing (the directory is gone, the lists stay as they are).
  slapd_.Stop();
  EXPECT_EQ(s.ReadOWAAD(), S_OK);
  EXPECT_EQ(s.m_OWAConfig.m_vecRemoteDocumentsBlockedServers.size(), 2u);
  EXPECT_EQ(s.m_OWAConfig.m_vecRemoteDocumentsAllowedServers.size(), 2u);
  EXPECT_TRUE(s.CheckUNCAccessServer("docs.quodeck.test"));
}

TEST_F(GeneralSettingsOwaTest, TheConfigurationMayAllowUnknownServers) {
  UseDirectory("MAIL03", "mail03.quodeck.test");
  ASSERT_TRUE(slapd_.AddLdif(ServerLdif("MAIL03",
                                        "msExchOWARemoteDocumentsBlockedServers: S:20:blocked.quodeck.test:CN=MAIL03\n"
                                        "msExchOWARemoteDocumentsActionForUnknownServers: 1\n")))
      << slapd_.Error();
  ASSERT_TRUE(Init());
  EXPECT_TRUE(settings_->OWAConfigurationRead());
  log_.Clear();
  ExpectServers(*settings_, {{"blocked.quodeck.test", false}, {"anything.example", true}});
  EXPECT_TRUE(log_.Contains(
      "CheckUNCAccessServer server anything.example not found in OWA OWARemoteDocumentsAllowedServers. OWA allows access"));
}

// Whatever part of the configuration was read, a read that failed refuses every server;
// start-up still succeeds, and the failure is logged and written as an error event.
TEST_F(GeneralSettingsOwaTest, AFailedReadRefusesEveryServer) {
  enum class Failure { DirectoryDown, HalfRead, NoHostName };
  for (Failure failure : {Failure::DirectoryDown, Failure::HalfRead, Failure::NoHostName}) {
    SCOPED_TRACE(static_cast<int>(failure));
    events_->Clear();
    log_.Clear();
    switch (failure) {
      case Failure::DirectoryDown:
        UseDirectory(sample::kOwaServer, "mail01.quodeck.test");
        slapd_.Stop();
        break;
      case Failure::HalfRead:
        // The action for unknown servers reads well (allow), but a value before it cannot be
        // stored: the record is only half read.
        UseDirectory("MAIL04", "mail04.quodeck.test");
        ASSERT_TRUE(slapd_.AddLdif(ServerLdif("MAIL04",
                                              "msExchOWAVersion: 14\nmsExchOWAVersion: 15\n"
                                              "msExchOWARemoteDocumentsAllowedServers: S:17:docs.quodeck.test:CN=MAIL04\n"
                                              "msExchOWARemoteDocumentsActionForUnknownServers: 1\n")))
            << slapd_.Error();
        break;
      case Failure::NoHostName:
        UseDirectory("", "");
        break;
    }
    ASSERT_TRUE(Init());
    CQDGeneralSettings& s = *settings_;
    EXPECT_FALSE(s.OWAConfigurationRead());
    EXPECT_TRUE(log_.Contains("[CQDGeneralSettings::Init] base::Init() SUCCEEDED, ReadOWAAD FAILED."));
    ExpectServers(s, {{"docs.quodeck.test", false},
                      {"anything.example", false},
                      {"blocked.quodeck.test", false}});
    EXPECT_TRUE(log_.Contains("CheckUNCAccessServer server anything.example refused"));
    if (failure == Failure::NoHostName) {
      EXPECT_TRUE(log_.Contains("[CQDGeneralSettings::Init] GetComputerName failed"));
      EXPECT_TRUE(EventsHolding("Reading OWA configuration failed").empty());
    } else {
      EXPECT_TRUE(log_.Contains("Reading OWA configuration failed 0x"));
      auto failed = EventsHolding("Reading OWA configuration failed HR: 0x");
      ASSERT_EQ(failed.size(), 1u);
      EXPECT_EQ(failed[0].type, EVENTLOG_ERROR_TYPE);
      EXPECT_NE(failed[0].strings[0].find("for FQDNS: mail0"), std::string::npos) << failed[0].strings[0];
      // The next read tries again.
      EXPECT_TRUE(FAILED(s.ReadOWAAD()));
      EXPECT_FALSE(s.OWAConfigurationRead());
    }
    if (failure == Failure::HalfRead) {
      // What the failed read did read is never taken: the record keeps its start values.
      EXPECT_EQ(s.m_OWAConfig.m_nRemoteDocumentsActionForUnknownServers, -1);
      EXPECT_TRUE(s.m_OWAConfig.m_vecRemoteDocumentsAllowedServers.empty());
    }
    settings_.reset();
    slapd_.Stop();
  }
}

// The start never waits for the directory: with a read that hangs (a directory that takes the
// connection and answers nothing), Init returns while the read still hangs, with every server
// refused; the read that ends later is taken, and its line about the start is written then.
TEST_F(GeneralSettingsOwaTest, TheStartReturnsWhileTheReadHangs) {
  UseDirectory(sample::kOwaServer, "mail01.quodeck.test");
  std::mutex mutex;
  std::condition_variable changed;
  bool reading = false;
  bool release = false;
  settings_ = std::make_unique<CQDGeneralSettings>();
  settings_->SetOWAConfigReader([&](COWAADConfig& record) {
    std::unique_lock<std::mutex> lock(mutex);
    reading = true;
    changed.notify_all();
    changed.wait(lock, [&] { return release; });
    return record.ReadProperties("mail01.quodeck.test");
  });
  ASSERT_TRUE(settings_->Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", kProductKey, 2));
  {
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] { return reading; });
    EXPECT_FALSE(release);  // Init has returned; the read still hangs
  }
  EXPECT_FALSE(settings_->OWAConfigurationRead());
  EXPECT_FALSE(settings_->CheckUNCAccessServer("docs.quodeck.test"));
  EXPECT_FALSE(log_.Contains("ReadOWAAD"));
  {
    std::lock_guard<std::mutex> lock(mutex);
    release = true;
  }
  changed.notify_all();
  ASSERT_TRUE(settings_->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
  EXPECT_TRUE(settings_->OWAConfigurationRead());
  EXPECT_TRUE(settings_->CheckUNCAccessServer("docs.quodeck.test"));
  EXPECT_TRUE(log_.Contains("[CQDGeneralSettings::Init] base::Init() SUCCEEDED, ReadOWAAD SUCCEEDED."));
}

TEST_F(GeneralSettingsOwaTest, DebugEwsCredentialsOnlyWithTheSwitchOn) {
  struct Case {
    const char* name;
    bool set;
    DWORD value;
    bool on;
  } cases[] = {{"missing", false, 0, false}, {"0", true, 0, false}, {"1", true, 1, true}, {"2", true, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    events_->Clear();
    log_.Clear();
    platform::registry::DeleteValue(Hive::LocalMachine, kProductKey, kDebugEwsCredentialsSwitch);
    if (c.set) {
      ASSERT_EQ(platform::registry::SetDword(Hive::LocalMachine, kProductKey, kDebugEwsCredentialsSwitch, c.value), 0u);
    }
    ASSERT_TRUE(Init());
    CQDGeneralSettings& s = *settings_;
    EXPECT_EQ(s.DebugEwsCredentialsEnabled(), c.on);
    std::string user = "x", password = "x", domain = "x";
    EXPECT_EQ(s.GetDebugEwsCredentials(user, password, domain), c.on);
    EXPECT_EQ(user, c.on ? "dbg-user-fixture" : "");
    EXPECT_EQ(password, c.on ? "dbg-secret-fixture" : "");
    EXPECT_EQ(domain, c.on ? "dbg-domain-fixture" : "");
    // The general setting readers do not hand them out around the switch either.
    std::string direct;
    EXPECT_EQ(s.GetSettingFromID(ID_DEBUG_EWS_PASSWORD, direct, SettingsSetId::General(), EngineId(0)), c.on);

    auto warnings = EventsHolding(kDebugEwsCredentialsSwitch);
    ASSERT_EQ(warnings.size(), c.on ? 1u : 0u);
    if (c.on) {
      EXPECT_EQ(warnings[0].type, EVENTLOG_WARNING_TYPE);
      EXPECT_EQ(warnings[0].eventId, EVENT_ID_MESSAGE);
    }
    // No credential text in the log or in any event.
    for (const char* secret : {"dbg-user-fixture", "dbg-secret-fixture", "dbg-domain-fixture"}) {
      EXPECT_FALSE(log_.Contains(secret)) << secret;
      EXPECT_TRUE(EventsHolding(secret).empty()) << secret;
    }
    EXPECT_FALSE(log_.Lines().empty());  // the log was on
    settings_.reset();
  }
}

}  // namespace
