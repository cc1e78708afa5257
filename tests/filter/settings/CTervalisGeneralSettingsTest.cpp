// The filter's settings object on a fixture install tree: Init in order, the log set-up, the
// two caches, the domain trace, Term, and the path redirection over the loaded settings.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "abi/ICacheComponent.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogSinks.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::InstallTree;

std::string GeneralItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

// Target 3 leaves the sink alone, so a LogCapture made before Init sees every line.
const std::string kQuietLog = GeneralItem(14, "1") + GeneralItem(12, "3");

class CTervalisGeneralSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.WriteFile("Tervalis/bin/x64/Tervalis.so", "");
    const std::string module = (tree_.TervalisBin() / "Tervalis.so").string();
    SetModulePathResolver([module](const std::string& name, std::string& full) {
      if (name != "Tervalis.dll") return false;
      full = module;
      return true;
    });
    tree_.WriteFile("Tervalis/Settings/ZBCriteria.xml",
                    R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component_), S_OK);
    component_->Shutdown();  // the caches live for the process: start empty
    savedSink_ = GetLogCallback();
    savedSize_ = GetMaxLogSize();
    savedPath_ = GetLogPath();
    savedTag_ = GetProductTag();
    ::unsetenv("APP_POOL_ID");
  }
  void TearDown() override {
    capture_.reset();
    if (component_) component_->Shutdown();
    LogControl.mode = 0;
    LogControl.owner = 0;
    SetLogCallback(savedSink_);
    SetMaxLogSize(savedSize_);
    SetLogPath(savedPath_);
    SetProductTag(savedTag_);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
    ::unsetenv("APP_POOL_ID");
  }

  void WriteSettings(const std::string& items, const std::string& workers = "") {
    tree_.WriteFile("Tervalis/Settings/TervalisSettings.xml",
                    "<SETTINGS><TERVALISSETTINGS>" + items + "</TERVALISSETTINGS><SERVICEWORKERS>" + workers +
                        "</SERVICEWORKERS></SETTINGS>");
  }
  // A loaded library's file is never written over: it stays as it is when present.
  void InstallScrivet() {
    fs::create_directories(tree_.CommonBin());
    fs::copy_file(InstallTree::BuildInstallDir() / "Common Files" / "bin" / "Scrivet.dll",
                  tree_.CommonBin() / "Scrivet.dll", fs::copy_options::skip_existing);
  }
  // AddItem's result in a cache of the component: CACHE_E_NOSUCHCACHE when it does not exist.
  HRESULT Store(const char16_t* cache) {
    return component_->AddItem(std::u16string(u"k"), std::u16string(u"s"), std::u16string(u"v"),
                               std::u16string(cache));
  }
  std::string LogFolder() const { return (tree_.System32() / "LogFiles" / "ZorbaneLogs").string() + "/"; }

  InstallTree tree_;
  platform::com::ComPtr<ICacheComponent> component_;
  std::optional<quodeck::test::LogCapture> capture_;
  LogSink savedSink_ = nullptr;
  std::int32_t savedSize_ = 0;
  std::string savedPath_;
  std::string savedTag_;
};

TEST_F(CTervalisGeneralSettingsTest, InitReadsTheRunTimeFactsAndStartsBothCaches) {
  WriteSettings(kQuietLog + GeneralItem(6, "/owa/ev.owa;;/EWS/;") + GeneralItem(16, "100") + GeneralItem(17, "5") + GeneralItem(60, "50") +
                GeneralItem(61, "10") + GeneralItem(80, "1"));
  tree_.WriteFile("platform.xml",
                  R"(<platform><directory><globalCatalog uri="ldap://127.0.0.1:3268/" base="DC=quodeck,DC=test"/>)"
                  R"(</directory></platform>)");
  platform::config::Reload();
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, "SOFTWARE\\Zorbane\\Common Files",
                                          "TrustedFrontEnds", "10.0.0.1; ::ffff:10.0.0.2;bogus"),
            0u);
  ::setenv("APP_POOL_ID", "OwaPool", 1);
  platform::eventlog::ScopedRecordingSink events;
  capture_.emplace();

  CTervalisGeneralSettings s;
  ASSERT_TRUE(s.Init());
  EXPECT_EQ(s.m_dwInfoEventID, 0x60000065u);
  EXPECT_EQ(s.m_dwErrorEventID, 0x600000C9u);
  EXPECT_EQ(s.m_dwMessageEventID, 0x600000CAu);
  EXPECT_EQ(s.m_PageCharSet.Size(), 23u);
  EXPECT_EQ(s.m_strAppPoolName, "OwaPool");
  EXPECT_FALSE(s.m_strComputerName.empty());
  EXPECT_EQ(s.m_dwOSMajorVersion, 6u);  // the sign of the newer web-server pipeline
  EXPECT_EQ(s.m_vecPassThroughUrls, (std::vector<ci_string>{"/owa/ev.owa", "/EWS/"}));
  ASSERT_EQ(s.m_vecTrustedFrontEnds.size(), 2u);
  EXPECT_EQ(s.m_strHiddenMessageCacheName, "HiddenMessage");
  EXPECT_EQ(Store(u"HiddenMessage"), S_OK);
  EXPECT_EQ(Store(u"ADUserConfig"), S_OK);
  EXPECT_TRUE(s.m_bAllWorkersSkipProxy);

  const auto records = events->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().eventId, 0x60000065u);
  EXPECT_EQ(records.back().source, "Zorbane Tervalis");

  for (const char* line : {"Version 6.1 Build: 7601, Platform: 2 SP: ", "APP POOL OwaPool", "Process User: ",
                           "Thread User: ", "Primary Domain DNS: quodeck.test", "DomainForestName: quodeck.test",
                           "DomainControllerName: \\\\127.0.0.1", "Server: 127.0.0.1", "DnsForestName: quodeck.test",
                           "End of site-specific domain controllers", "InitializeADUserCache ends"}) {
    EXPECT_TRUE(capture_->Contains(line)) << line << "\n" << capture_->Text();
  }
  EXPECT_FALSE(capture_->Contains("use 3000 as default"));

  // Term drops both caches and shuts the component down.
  EXPECT_TRUE(s.Term());
  EXPECT_EQ(Store(u"HiddenMessage"), CACHE_E_NOSUCHCACHE);
  EXPECT_EQ(Store(u"ADUserConfig"), CACHE_E_NOSUCHCACHE);
}

TEST_F(CTervalisGeneralSettingsTest, MissingCacheItemsAndNoDomainTraceByDefault) {
  WriteSettings(kQuietLog);
  capture_.emplace();
  CTervalisGeneralSettings s;
  ASSERT_TRUE(s.Init());
  EXPECT_TRUE(s.m_strAppPoolName.empty());
  EXPECT_TRUE(s.m_vecPassThroughUrls.empty());
  for (const char* line : {"CTervalisGeneralSettings::Init could find ID_MAX_CACHE_ITEMS use 3000 as default",
                           "CTervalisGeneralSettings::Init could find ID_CACHE_LIFETIME use 30 minutes as default",
                           "InitializeADUserCache could find ID_MAX_CACHE_ITEMS use 3000 as default",
                           "InitializeADUserCache could find ID_CACHE_LIFETIME use 60 minutes as default"}) {
    EXPECT_TRUE(capture_->Contains(line)) << line << "\n" << capture_->Text();
  }
  EXPECT_FALSE(capture_->Contains("Primary Domain DNS"));
  EXPECT_TRUE(s.Term());
}

TEST_F(CTervalisGeneralSettingsTest, AFailedSettingsLoadFailsInitButTheVersionIsStillRead) {
  fs::remove(tree_.TervalisSettings() / "ZBCriteria.xml");
  WriteSettings(kQuietLog);
  platform::eventlog::ScopedRecordingSink events;
  CTervalisGeneralSettings s;
  EXPECT_FALSE(s.Init());
  EXPECT_EQ(s.m_dwOSMajorVersion, 6u);
  EXPECT_TRUE(s.m_strComputerName.empty());  // skipped with the rest
  const auto records = events->Records();
  ASSERT_FALSE(records.empty());
  EXPECT_EQ(records.back().eventId, 0x600000C9u);
  // No cache was created.
  EXPECT_EQ(Store(u"HiddenMessage"), CACHE_E_NOSUCHCACHE);
}

TEST_F(CTervalisGeneralSettingsTest, ACacheComponentThatCannotBeMadeFailsInit) {
  WriteSettings(kQuietLog);
  platform::registry::RegisterClassId(CLSID_ZBCache, (tree_.Root() / "missing.so").string(), "QdCreateInstance");
  platform::eventlog::ScopedRecordingSink events;
  capture_.emplace();
  CTervalisGeneralSettings s;
  EXPECT_FALSE(s.Init());
  // The cache client's own events reach the filter's event log, with the message id.
  bool reported = false;
  for (const auto& record : events->Records()) {
    for (const auto& text : record.strings) {
      if (text.find("Cache component failed to instantiate") != std::string::npos) {
        reported = true;
        EXPECT_EQ(record.eventId, 0x600000CAu);
        EXPECT_EQ(record.source, "Zorbane Tervalis");
      }
    }
  }
  EXPECT_TRUE(reported);
  EXPECT_TRUE(capture_->Contains("CTervalisGeneralSettings::InitializeCache failed to instantiate the Cache Object"))
      << capture_->Text();
  EXPECT_TRUE(capture_->Contains("InitializeADUserCache ends"));
  EXPECT_FALSE(s.m_strComputerName.empty());  // the steps before the caches ran
  s.Term();
}

TEST_F(CTervalisGeneralSettingsTest, LogSetUp) {
  struct Case {
    const char* name;
    std::string items;
    bool scrivet;
    LogSink sink;           // null: the sink set before Init stays
    std::int32_t size;      // expected maximum size
    std::int32_t mode;
    bool owner;             // the shared-log flag
    std::string fileName;   // under the system log folder; empty: `path` holds the whole path
    std::string path;
  };
  const std::string longName(300, 'n');
  const std::string longFolder = "/" + std::string(260 - std::string("/ZorbaneLogs/ZBCommonLog.log").size() - 1, 'f');
  // The case without the library comes first: once loaded from this tree, a library stays.
  const Case cases[] = {
      {"long name keeps its last 130", GeneralItem(23, longName) + GeneralItem(13, "0"), false, &WriteLogShared, 4096, 0, true,
       std::string(130, 'n'), ""},
      {"defaults: shared log, common file, off", "", true, &WriteLogShared, 1048576 * 1024, 0, true,
       "ZBCommonLog.log", ""},
      {"level 10 keeps sink and size", GeneralItem(14, "10") + GeneralItem(12, "2") + GeneralItem(13, "5"), true, nullptr, 4096,
       LOG_MODE_STORE, false, "ZBCommonLog.log", ""},
      {"circular file of 2 MB", GeneralItem(14, "1") + GeneralItem(12, "2") + GeneralItem(13, "2048"), true, &WriteLogFile, 2 * 1048576,
       LOG_MODE_STORE, false, "ZBCommonLog.log", ""},
      {"one log per module", GeneralItem(75, "1") + GeneralItem(12, "2") + GeneralItem(13, "0"), true, &WriteLogFile, 4096, 0, true,
       "Tervalis.log", ""},
      {"reserved name", GeneralItem(23, "CON") + GeneralItem(12, "2") + GeneralItem(13, "-3"), true, &WriteLogFile, 4096, 0, false, "ZB_CON", ""},
      {"configured folder", GeneralItem(39, "/srv/logs") + GeneralItem(12, "7"), true, nullptr, 4096, 0, false, "",
       "/srv/logs/ZorbaneLogs/ZBCommonLog.log"},
      {"folder too long", GeneralItem(39, longFolder) + GeneralItem(12, "7"), true, nullptr, 4096, 0, false, "", DefaultLogPath()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.scrivet) {
      InstallScrivet();
    } else {
      fs::remove(tree_.CommonBin() / "Scrivet.dll");
    }
    WriteSettings(c.items);
    LogSink before = &WriteLogFile == c.sink ? &WriteLogShared : &WriteLogFile;
    SetLogCallback(before);
    SetMaxLogSize(4096);
    LogControl.owner = 0;
    LogControl.lock = nullptr;
    SetLogPath("");
    platform::eventlog::ScopedRecordingSink events;
    {
      CTervalisGeneralSettings s;
      s.Init();
      EXPECT_EQ(GetLogCallback(), c.sink != nullptr ? c.sink : before);
      EXPECT_EQ(GetMaxLogSize(), c.size);
      EXPECT_EQ(LogControl.mode.load(), c.mode);
      EXPECT_EQ(LogControl.owner.load() != 0, c.owner);
      EXPECT_EQ(GetLogPath(), c.fileName.empty() ? c.path : LogFolder() + c.fileName);
      EXPECT_NE(LogControl.lock.load(), nullptr);
      bool libraryEvent = false;
      for (const auto& record : events->Records())
        for (const auto& text : record.strings) libraryEvent |= text.find("Scrivet.dll") != std::string::npos;
      EXPECT_EQ(libraryEvent, !c.scrivet);
      EXPECT_EQ(s.m_LogLibrary.Get() != nullptr, c.scrivet);
      s.Term();
    }
    LogControl.mode = 0;
  }
}

TEST_F(CTervalisGeneralSettingsTest, DomainTraceStopsAtTheFirstLookUpThatFails) {
  struct Case {
    const char* name;
    const char* platform;
    bool result;
    const char* line;
  } cases[] = {
      {"no directory", "<platform/>", false, "Get default GC DsGetDcNameA failed for 1355"},
      {"no global catalog",
       R"(<platform><directory><ldap uri="ldap://127.0.0.1/" base="DC=q,DC=test"/></directory></platform>)", false,
       "Get default GC DsGetDcNameA failed for 1355"},
      {"one global catalog",
       R"(<platform><directory><globalCatalog uri="ldap://127.0.0.1:3268/" base="DC=q,DC=test"/>)"
       R"(</directory></platform>)",
       true, "End of site-specific domain controllers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.WriteFile("platform.xml", c.platform);
    platform::config::Reload();
    quodeck::test::LogCapture log;
    CTervalisGeneralSettings s;
    EXPECT_EQ(s.LogDomainInfo(), c.result);
    EXPECT_TRUE(log.Contains(c.line)) << log.Text();
  }
}

TEST_F(CTervalisGeneralSettingsTest, RedirectPathAndWorkerItemsOverTheLoadedSettings) {
  WriteSettings(kQuietLog,
                R"(<SERVICEWORKER ID="4" DESCR="four"><ITEM ID="2" DESCR="loaded" VALUE="1"/>)"
                R"(<ITEM ID="9" DESCR="n" VALUE="42"/>)"
                R"(<REDIRECTIONS><REDIRECT FROM="/owa/" TO="/x/"/><REDIRECT FROM="/owa/a/" TO="/owa/b/"/>)"
                R"(</REDIRECTIONS></SERVICEWORKER>)");
  CTervalisGeneralSettings s;
  ASSERT_TRUE(s.Init());
  ci_string result = "untouched";
  // FROMs come in descending order, so /owa/a/ is tried before its prefix /owa/.
  ASSERT_TRUE(s.RedirectPath("/OWA/A/page.js", result));
  EXPECT_EQ(result, "/owa/b/page.js");
  ASSERT_TRUE(s.RedirectPath("/owa/c.js", result));
  EXPECT_EQ(result, "/x/c.js");
  result = "untouched";
  EXPECT_FALSE(s.RedirectPath("/exchange/", result));
  EXPECT_EQ(result, "untouched");

  std::int32_t value = -1;
  EXPECT_TRUE(s.GetSWSettingInt(9, &value, 4));
  EXPECT_EQ(value, 42);
  EXPECT_FALSE(s.GetSWSettingInt(9, &value, 5));
  EXPECT_FALSE(s.GetSWSettingInt(9, nullptr, 4));
  EXPECT_TRUE(s.Term());
}

}  // namespace
