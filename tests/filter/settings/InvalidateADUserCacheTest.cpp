// The filter drops a user's directory values after an OWA options save: what the extension's
// settings stored for that user through the shared "ADUserConfig" cache is gone afterwards.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>

#include "abi/ICacheComponent.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/registry/ClassRegistry.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/slapd/SlapdServer.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

using quodeck::test::InstallTree;
using quodeck::test::LogCapture;

constexpr char kCookies[] = "UserContext=SeCrEt-ctx-2291";

class InvalidateADUserCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    ASSERT_EQ(platform::com::CreateInstance(CLSID_ZBCache, component_), S_OK);
    component_->Shutdown();  // the caches live for the process: start empty
  }
  void TearDown() override {
    if (component_) component_->Shutdown();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  // The extension's settings singleton on the tree, reading the fixture directory.
  void StartExtension() {
    tree_.WriteFile("Quodeck/bin/x64/QuodeckISAPI.so", "");
    const std::string module = (tree_.QuodeckBin() / "QuodeckISAPI.so").string();
    SetModulePathResolver([module](const std::string& name, std::string& full) {
      if (name != "quodeckISAPI.dll") return false;
      full = module;
      return true;
    });
    tree_.WriteFile("Quodeck/Settings/SWSettings.xml", quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
    tree_.WriteFile("Quodeck/Engine/ini/engine.ini", quodeck::test::SettingsTree::FixtureText("engine.ini"));
    tree_.WriteFile("Common Files/Settings/LinkCriteriaSettings.xml", "<SERVICEWORKERS/>");
    ASSERT_TRUE(slapd_.Start()) << slapd_.Error();
    ASSERT_TRUE(slapd_.WriteDirectoryConfig(tree_.Root())) << slapd_.Error();
    platform::config::Reload();
    ASSERT_TRUE(extension_.Init("Zorbane Quodeck", "quodeckISAPI.dll", "qdckres64.dll", "Software\\Zorbane\\Quodeck", 2));
    // The start's read of the OWA configuration runs on a thread of its own: it has ended.
    ASSERT_TRUE(extension_.NudgeOWAReaderAndWait(std::chrono::seconds(60)));
  }

  std::string Cached(const char* key, const char* property) {
    platform::com::Bstr value;
    EXPECT_EQ(component_->GetItem(platform::com::Utf8ToUtf16(key), u"SeCrEt-ctx-2291",
                                  platform::com::Utf8ToUtf16(property), &value, std::u16string(u"ADUserConfig")),
              S_OK);
    return value ? platform::com::Utf16ToUtf8(*value) : "<none>";
  }

  InstallTree tree_;
  quodeck::test::SlapdServer slapd_;
  platform::com::ComPtr<ICacheComponent> component_;
  CQDGeneralSettings extension_;
};

TEST_F(InvalidateADUserCacheTest, DropsWhatTheExtensionStoredForTheLogonUser) {
  StartExtension();
  CTervalisGeneralSettings filter;
  ASSERT_TRUE(filter.InitializeADUserCache());

  std::string value;
  ASSERT_EQ(extension_.GetADProperty("QUODECK\\Alice", "displayName", value, kCookies, "", true, 8), S_OK);
  ASSERT_EQ(value, "Alice Smith");
  ASSERT_EQ(Cached("quodeck\\alice", "displayName"), "Alice Smith");

  LogCapture log;
  ci_string user = "QUODECK\\ALICE";
  EXPECT_TRUE(filter.InvalidateADUserCache(user));
  EXPECT_EQ(user, "quodeck\\alice");
  EXPECT_EQ(Cached("quodeck\\alice", "displayName"), "<none>");
  EXPECT_TRUE(log.Contains("[CTervalisGeneralSettings::InvalidateADUserCache] Invalidate user cache SUCCEEDED for User: "
                           "quodeck\\alice"))
      << log.Text();

  // The next read goes to the directory again, and no session value reached the trace.
  log.Clear();
  ASSERT_EQ(extension_.GetADProperty("QUODECK\\alice", "displayName", value, kCookies, "", true, 8), S_OK);
  EXPECT_TRUE(log.Contains("Get property from cache FAILED, query AD")) << log.Text();
  EXPECT_FALSE(log.Contains("SeCrEt"));
  extension_.Uninitialize();
  slapd_.Stop();
}

TEST_F(InvalidateADUserCacheTest, UserForms) {
  CTervalisGeneralSettings filter;
  ASSERT_TRUE(filter.InitializeADUserCache());
  struct Case {
    const char* user;
    bool result;
    const char* after;   // the user as it stands afterwards
    const char* trace;   // a line the call writes
  } cases[] = {
      {"QUODECK\\Bob", true, "quodeck\\bob", "Invalidate user cache, User: quodeck\\bob"},
      {"QUODECK/Bob", true, "quodeck\\bob", "Invalidate user cache, User: quodeck\\bob"},
      {"Bob@Quodeck.test", true, "bob@quodeck.test", "Invalidate user cache, User: bob@quodeck.test"},
      {"bob@", true, "bob@", "Invalidate user cache SUCCEEDED for User: bob@"},
      {"QUODECK\\", false, "QUODECK\\", "got an invalid Username format QUODECK\\"},
      {"QUODECK\\bob\\", false, "QUODECK\\bob\\", "got an invalid Username format QUODECK\\bob\\"},
      {"", false, "", "[CTervalisGeneralSettings::InvalidateADUserCache] Username is empty."},
  };
  for (const Case& c : cases) {
    LogCapture log;
    ci_string user = c.user;
    EXPECT_EQ(filter.InvalidateADUserCache(user), c.result) << c.user;
    EXPECT_EQ(user, c.after) << c.user;
    EXPECT_TRUE(log.Contains(c.trace)) << log.Text();
    EXPECT_TRUE(log.Contains(std::string("Invalidate user cache ") + (c.result ? "SUCCEEDED" : "FAILED") +
                             " for User: " + c.after))
        << log.Text();
  }

  // A client that was never initialised drops nothing.
  CTervalisGeneralSettings idle;
  ci_string user = "QUODECK\\bob";
  EXPECT_FALSE(idle.InvalidateADUserCache(user));
}

}  // namespace
