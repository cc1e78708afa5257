/*
 * Exercises the settings object through its whole life: start on a temporary install tree, use,
 * shutdown, and the starts that must fail. The fixture writes the tree, and each test then sets
 * the registry, component registration or path resolver before calling Init, because the start
 * reads them. Event sinks are opened before the calls whose events are checked, while log capture
 * begins after the start. The last tests need no tree: they check language lookup, session keys
 * and the shared instance directly.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "abi/ICacheComponent.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/InstallSecret.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/swsettings/SingletonTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace fs = std::filesystem;
using platform::registry::Hive;
using quodeck::test::InstallTree;

class CQDGeneralSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quodeck::test::WriteSingletonTree(tree_, quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
  }
  // The log mode, log callback, path resolver and event writer are set through free functions and
  // would outlive the test's settings object, so they are cleared for the next test. The capture
  // goes first, which leaves the callback null whatever its destructor does.
  void TearDown() override {
    capture_.reset();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  // Hands back the start's result instead of asserting it, since some tests expect a failed start.
  // The wait uses EXPECT because gtest's ASSERT macros cannot be used in a function that returns a
  // value.
  bool Init(CQDGeneralSettings& s) {
    bool result = s.Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2);
    // The start's read of the OWA configuration runs on a thread of its own: it has ended.
    EXPECT_TRUE(s.NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    // The log set-up has run; capture what the rest writes.
    capture_.emplace();
    return result;
  }

  InstallTree tree_;
  // Optional so that capture can begin partway through Init and end early in TearDown.
  std::optional<quodeck::test::LogCapture> capture_;
};

TEST_F(CQDGeneralSettingsTest, InitialisesOnAFixtureInstallTree) {
  // Must come before Init: the start fails when this class is not registered, as
  // NoCacheComponentOrKeyFailsSafely shows.
  platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
  ASSERT_EQ(platform::registry::SetString(Hive::LocalMachine, "Software\\Zorbane\\Quodeck", "FileEncryptionKey",
                                          "f7e2c9a4b1d8e3f6"),
            0u);
  // Opened before Init so that the events of the start itself are also searched for secrets below.
  platform::eventlog::ScopedRecordingSink events;
  CQDGeneralSettings s;
  ASSERT_TRUE(Init(s));
  EXPECT_EQ(s.m_strVirtualFolder, "X-Quodeck-General");
  EXPECT_EQ(s.m_strTempFolder, (tree_.Root() / "Quodeck").string() + "/Temp");
  EXPECT_TRUE(fs::is_directory(s.m_strTempFolder));
  EXPECT_EQ(s.FileEncryptionKey(), "f7e2c9a4b1d8e3f6");
  EXPECT_FALSE(s.m_strLogFile.empty());

  // The per-install secret: created once, owner-only, the same for a second reader.
  fs::path secretFile = tree_.Var() / kInstallSecretFileName;
  EXPECT_EQ(fs::status(secretFile).permissions() & fs::perms::mask, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(s.InstallSecret().size(), kInstallSecretSize);
  std::string again;
  // Reads the same folder without going through s, so equality shows that the stored secret is
  // reused and not generated again.
  ASSERT_TRUE(LoadOrCreateInstallSecret(tree_.Var(), again));
  EXPECT_EQ(again, s.InstallSecret());

  SettingsSetId set(-7);
  EXPECT_TRUE(s.m_Handle.GetSettingIDFromCriteria(1, set));
  EXPECT_EQ(set.value, 2);
  EXPECT_EQ(s.GetNextCounter(), 1);
  // The counter holds the last number handed out, so setting 41 makes the next one 42.
  s.SetCounter(41);
  EXPECT_EQ(s.GetNextCounter(), 42);
  // False means the name is refused. The same path is checked again after Uninitialize, where it
  // passes.
  EXPECT_FALSE(s.CheckReservedNames("\\\\srv\\share\\con.txt"));
  int id = 0;
  EXPECT_TRUE(s.GetErrorResourceID(1064, id));
  EXPECT_EQ(id, 440);
  std::u16string text;
  EXPECT_TRUE(s.LoadString(440, text, 0x0419));

  // Events go through the extension's writer; nothing secret reaches the log or an event.
  quodeck::WriteEventText(EVENTLOG_WARNING_TYPE, "through the writer");
  bool seen = false;
  for (const auto& record : events->Records()) {
    for (const auto& str : record.strings) {
      if (str == "through the writer") seen = true;
      EXPECT_EQ(str.find("f7e2c9a4b1d8e3f6"), std::string::npos);
      EXPECT_EQ(str.find(s.InstallSecret()), std::string::npos);
    }
  }
  EXPECT_TRUE(seen);
  int missing = 0;
  // The preceding set-up makes this lookup fail on purpose. Finding its line in the log proves
  // that the capture works, so the key's absence two lines on means something.
  EXPECT_FALSE(s.GetSettingFromID(99999, missing, SettingsSetId::General(), EngineId(0)));
  EXPECT_NE(capture_->Text().find("GetSettingFromID int failed ID 99999"), std::string::npos);
  EXPECT_EQ(capture_->Text().find("f7e2c9a4b1d8e3f6"), std::string::npos);

  // Shutdown drops the lookup tables: error 1064 no longer maps to a resource, and con.txt is no
  // longer refused.
  EXPECT_TRUE(s.Uninitialize());
  EXPECT_FALSE(s.GetErrorResourceID(1064, id));
  EXPECT_TRUE(s.CheckReservedNames("\\\\srv\\share\\con.txt"));
}

TEST_F(CQDGeneralSettingsTest, NoCacheComponentOrKeyFailsSafely) {
  platform::eventlog::ScopedRecordingSink events;
  // Five characters, where a key needs 16. The event must state the length rule without quoting
  // the rejected value, which is why the loop below searches for it.
  ASSERT_EQ(platform::registry::SetString(Hive::LocalMachine, "Software\\Zorbane\\Quodeck", "FileEncryptionKey",
                                          "short"),
            0u);
  CQDGeneralSettings s;
  EXPECT_FALSE(Init(s));  // no cache component registered
  EXPECT_EQ(s.m_strVirtualFolder, "");
  EXPECT_EQ(s.FileEncryptionKey(), "");
  bool keyEvent = false;
  for (const auto& record : events->Records()) {
    for (const auto& str : record.strings) {
      if (str.find("FileEncryptionKey is not 16 characters long") != std::string::npos) keyEvent = true;
      EXPECT_EQ(str.find("short"), std::string::npos);
    }
  }
  EXPECT_TRUE(keyEvent);
}

TEST_F(CQDGeneralSettingsTest, WithoutTheModulePathTheLoadFailsWithItsEventAndMakesNoFolder) {
  // Makes every module path lookup fail, whichever module is asked for. TearDown removes the
  // resolver again.
  SetModulePathResolver([](const std::string&, std::string&) { return false; });
  platform::eventlog::ScopedRecordingSink events;
  // The temporary folder would have been "Temp" relative to the working directory.
  const bool relativeTempExisted = fs::exists("Temp");
  CQDGeneralSettings s;
  EXPECT_FALSE(Init(s));
  EXPECT_EQ(s.m_strTempFolder, "");
  // A Temp folder left in the working directory by something else would fail this check wrongly,
  // so it counts only if none was there before Init.
  if (!relativeTempExisted) {
    EXPECT_FALSE(fs::exists("Temp"));
  }

  bool pathEvent = false;
  bool failureEvent = false;
  for (const auto& record : events->Records()) {
    for (const auto& text : record.strings) {
      if (text == "Can not get module path quodeckISAPI.dll") pathEvent = true;
    }
    if (record.eventId == EVENT_ID_INIT_FAILED) failureEvent = true;
  }
  EXPECT_TRUE(pathEvent);
  EXPECT_TRUE(failureEvent);
}

TEST_F(CQDGeneralSettingsTest, UserNameFromTheSingleSignOnBridge) {
  platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
  CQDGeneralSettings s;
  ASSERT_TRUE(Init(s));
  ASSERT_TRUE(s.m_RSALoader.IsLoaded());
  platform::eventlog::ScopedRecordingSink events;
  // The extra cookie after the signed one means the bridge's cookie has to be picked out of a
  // longer header.
  const std::string cookie = tree_.SignSsoCookie("jdoe", 4102444800) + "; other=1";

  std::string user;
  EXPECT_TRUE(s.RSAUserName(nullptr, "1", cookie.c_str(), "DOMAIN\\iis", "10.0.0.1", "Mozilla/5.0", user));
  EXPECT_EQ(user, "jdoe");
  EXPECT_TRUE(events->Records().empty());

  // No bridge cookie and a logon user: the folder is not protected, no event.
  user = "kept";
  EXPECT_FALSE(s.RSAUserName(nullptr, "1", "other=1", "DOMAIN\\iis", "10.0.0.1", "Mozilla/5.0", user));
  EXPECT_EQ(user, "kept");
  EXPECT_TRUE(events->Records().empty());

  // A forged bridge cookie: an error event, and the cookie is in neither the log nor the event.
  const std::string forged = "rsa-local=root|4102444800|00ff";
  // The logon user is the same as in the call before, so the bridge cookie alone turns a silent
  // refusal into an error event.
  EXPECT_FALSE(s.RSAUserName(nullptr, "1", forged.c_str(), "DOMAIN\\iis", "10.0.0.1", "Mozilla/5.0", user));
  auto records = events->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(records[0].strings.at(0).find("00ff"), std::string::npos);
  EXPECT_EQ(capture_->Text().find("00ff"), std::string::npos);
  // Searches for 20 characters from inside the valid cookie, so even a partial copy in the log is
  // caught.
  EXPECT_EQ(capture_->Text().find(cookie.substr(10, 20)), std::string::npos);
}

TEST_F(CQDGeneralSettingsTest, UserNameWithoutTheBridge) {
  CQDGeneralSettings s;
  // Init is not called, so no bridge is loaded; registering the event log is the one piece of
  // set-up this test does. The call must then fail with one message event and leave user alone.
  ASSERT_TRUE(s.m_EventLog.Register(nullptr));
  platform::eventlog::ScopedRecordingSink events;
  std::string user = "kept";
  EXPECT_FALSE(s.RSAUserName(nullptr, "1", "rsa-local=x", "DOMAIN\\iis", "", "", user));
  EXPECT_EQ(user, "kept");
  ASSERT_EQ(events->Records().size(), 1u);
  EXPECT_EQ(events->Records()[0].eventId, EVENT_ID_MESSAGE);
}

TEST(GeneralSettingsLanguage, CultureValues) {
  CQDGeneralSettings s;
  // Fills the two language tables directly, in place of a full Init.
  s.FillLocaleTable();
  s.FillSupportedLanguages();
  std::string fr, frCode, zh, zhCode, none, noneCode;
  LANGID frId = 0, zhId = 0, noneId = 0;
  // The assignment yields fr itself, so the call receives a modifiable string. It is assigned
  // again before the second lookup, which undoes any change made by the first.
  ASSERT_TRUE(s.FindLanguageID(fr = "fr-CA", frId));
  // The first culture of the list decides: fr-CA gives fr although en-US follows. frId is
  // overwritten here and then compared with a separate lookup of fr-CA.
  EXPECT_TRUE(s.LanguageFromCulture("fr-CA,en-US", frCode, frId));
  EXPECT_EQ(frCode, "fr");
  LANGID expected = 0;
  s.FindLanguageID(fr = "fr-CA", expected);
  EXPECT_EQ(frId, expected);
  EXPECT_TRUE(s.LanguageFromCulture("ZH-TW", zhCode, zhId));
  EXPECT_EQ(zhCode, "cht");
  // An unknown culture returns false but still sets the code to en, so the output is usable after
  // a failure.
  EXPECT_FALSE(s.LanguageFromCulture("xx-YY", noneCode, noneId));
  EXPECT_EQ(noneCode, "en");
}

TEST(GeneralSettingsDirectory, SessionKeyFromTheCookies) {
  struct Case {
    const char* cookies;
    const char* key;
  } cases[] = {
      {"a=1; UserContext=abc; sessionid=def", "abc"},
      {"UserContext=; sessionid=def; x=2", "def"},
      {"other=1", "jdoe"},
      {"", "jdoe"},
  };
  // UserContext comes first, an empty one falls through to sessionid, and with neither the user
  // name jdoe becomes the key.
  for (const Case& c : cases) EXPECT_EQ(CQDGeneralSettings::DirectorySessionKey(c.cookies, "jdoe"), c.key) << c.cookies;
}

TEST(GeneralSettingsSingleton, OneObjectUntilReleased) {
  CQDGeneralSettings* first = GetGeneralSettings();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(GetGeneralSettings(), first);
  ReleaseGeneralSettings();
  CQDGeneralSettings* second = GetGeneralSettings();
  // The new object may reuse the old address, so the pointers are not compared.
  EXPECT_NE(second, nullptr);
  ReleaseGeneralSettings();
}

}  // namespace
