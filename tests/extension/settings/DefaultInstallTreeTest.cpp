// The default install tree the build lays out in <build>/install (from deploy/default/): the
// extension's settings load from it, its registry names the components and the file key, its
// platform.xml holds the EWS service account and the sample share, and its runtime folder is
// owner-only. Only reads: the tree is the one README's run command serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "abi/ICacheComponent.h"
#include "abi/IExchangeAccess.h"
#include "common/Log.h"
#include "extension/settings/CHandleQDSettings.h"
#include "platform/com/ClassFactory.h"
#include "platform/config/PlatformConfig.h"
#include "platform/lsa/AccountResolver.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/registry/Store.h"
#include "platform/security/Token.h"
#include "platform/shares/ShareMap.h"
#include "platform/win32/Errors.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/installtree/InstallTree.h"

namespace {

namespace fs = std::filesystem;
using platform::registry::Hive;

class DefaultInstallTreeTest : public ::testing::Test {
 protected:
  const quodeck::test::UsingBuildInstallDir tree_;
  const fs::path root_ = tree_.Root();
};

TEST_F(DefaultInstallTreeTest, TheExtensionSettingsLoadWithTheTreesFoldersAndLimits) {
  CHandleQDSettings handle;
  ASSERT_EQ(handle.LoadSettings((root_ / "Quodeck" / "Settings").string() + "/"), S_OK);

  std::int32_t sizeLimit = 0;
  ASSERT_TRUE(handle.GetSettingFromID(6, sizeLimit, SettingsSetId(-1), EngineId(0)));
  EXPECT_EQ(sizeLimit, 20480);
  std::string download, temp;
  ASSERT_TRUE(handle.GetSettingFromID(16, download, SettingsSetId(-1), EngineId(0)));
  ASSERT_TRUE(handle.GetSettingFromID(17, temp, SettingsSetId(-1), EngineId(0)));
  // Downloads go into the temporary folder, whose loose files the extension removes.
  EXPECT_EQ(fs::path(download), root_ / "var" / "Temp");
  EXPECT_EQ(fs::path(temp), root_ / "var" / "Temp");

  // The criteria the filter reports select the default settings set.
  SettingsSetId set(-7);
  EXPECT_TRUE(handle.GetSettingIDFromCriteria(1, set));
  EXPECT_EQ(set.value, 0);
}

TEST_F(DefaultInstallTreeTest, RuntimeFoldersAreOwnerOnly) {
  for (const fs::path& folder : {root_ / "var", root_ / "var" / "Temp"}) {
    ASSERT_TRUE(fs::is_directory(folder)) << folder;
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::mask, fs::perms::owner_all) << folder;
  }
}

TEST_F(DefaultInstallTreeTest, TheRegistryNamesTheComponentsAndTheFileKey) {
  EXPECT_EQ(platform::registry::GetString(Hive::LocalMachine, "Software\\Zorbane\\Quodeck", "FileEncryptionKey"),
            std::optional<std::string>("f7e2c9a4b1d8e3f6"));

  platform::registry::ClassEntry entry;
  ASSERT_EQ(platform::registry::LookupClassId(CLSID_ZBCache, entry), 0u);
  EXPECT_EQ(fs::path(entry.libraryPath), fs::path(quodeck::test::CacheComponentPath()));
  ASSERT_EQ(platform::registry::LookupClassId(CLSID_ZbExchangeAccess, entry), 0u);
  EXPECT_EQ(fs::path(entry.libraryPath), fs::path(quodeck::test::ExchangeComponentPath()));

  platform::com::ComPtr<ICacheComponent> cache;
  EXPECT_EQ(platform::com::CreateInstance(CLSID_ZBCache, cache), S_OK);
  platform::com::ComPtr<IExchangeAccess> exchange;
  EXPECT_EQ(platform::com::CreateInstance(CLSID_ZbExchangeAccess, exchange), S_OK);
}

TEST_F(DefaultInstallTreeTest, PlatformXmlNamesTheEwsServiceAccount) {
  platform::config::Reload();
  EXPECT_EQ(platform::config::Text("/platform/ews/serviceAccount/@domain"), "QUODECK");
  EXPECT_EQ(platform::config::Text("/platform/ews/serviceAccount/@name"), "svc-ews");
  EXPECT_EQ(platform::config::Text("/platform/ews/serviceAccount/@passwordFile"), "var/ews-service.password");
}

// The sample share \\quodeck\samples: the tree's samples folder, for the host's default user
// (the users file's "quodeck" in this machine's logon domain) and nobody else, confined to it.
TEST_F(DefaultInstallTreeTest, TheSampleShareServesItsDocumentsToTheDefaultUserOnly) {
  platform::config::Reload();
  const platform::shares::ShareMap map = platform::shares::ShareMap::FromConfig();
  ASSERT_EQ(map.Shares().size(), 1u);
  EXPECT_EQ(map.Shares()[0].server, "quodeck");
  EXPECT_EQ(map.Shares()[0].name, "samples");
  EXPECT_EQ(map.Shares()[0].root, root_ / "samples");

  platform::security::TokenInfo user;
  user.user = "quodeck";
  user.domain = platform::lsa::LogonDomain();
  platform::security::TokenInfo other = user;
  other.user = "mdoe";
  const platform::security::Token defaultUser(user);
  const platform::security::Token otherUser(other);
  struct Case {
    const char* path;
    const platform::security::Token* token;
    DWORD error;
  };
  const Case cases[] = {
      {"\\\\quodeck\\samples\\readme.txt", &defaultUser, ERROR_SUCCESS},
      {"\\\\QUODECK\\Samples\\welcome.html", &defaultUser, ERROR_SUCCESS},
      {"//quodeck/samples/picture.png", &defaultUser, ERROR_SUCCESS},
      {"\\\\quodeck\\samples\\readme.txt", &otherUser, ERROR_ACCESS_DENIED},
      {"\\\\quodeck\\samples\\..\\platform.xml", &defaultUser, ERROR_INVALID_NAME},
      {"\\\\quodeck\\samples\\*", &defaultUser, ERROR_INVALID_NAME},
      {"\\\\quodeck\\samples\\", &defaultUser, ERROR_INVALID_NAME},
      {"\\\\quodeck\\samples\\missing.doc", &defaultUser, ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    std::string local;
    EXPECT_EQ(map.Resolve(c.path, c.token, local), c.error) << c.path;
    if (c.error == ERROR_SUCCESS) {
      EXPECT_EQ(fs::path(local).parent_path(), fs::canonical(root_ / "samples")) << c.path;
      EXPECT_GT(fs::file_size(local), 0u) << c.path;
    }
  }
}

}  // namespace
