// The default install tree the build lays out in <build>/install (from deploy/default/): the
// extension's settings load from it and send each kind of document to its engine, its registry
// names the components, the engines and the file key, its platform.xml holds the EWS service
// account and the sample share, and its runtime folder is owner-only. Only reads: the tree is
// the one README's run command serves.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "abi/ICacheComponent.h"
#include "abi/IConversionEngine.h"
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
#include "tests/support/files/TempDir.h"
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

// The class ids the default settings set names for its engines, as the engines declare them.
constexpr const char* kGeneralEngineClassId = "{8E3B6D14-0F52-4C97-A1E8-3D5C7B92F046}";
constexpr const char* kPdfEngineClassId = "{8E2B6C41-7F3D-4A95-B1C8-2D64E90A5F37}";
constexpr const char* kTextEngineClassId = "{5C0F3A8E-2D71-4B9A-9E46-81D3F0B27C15}";

// Office documents, text, HTML and pictures go to the general engine (0), a PDF to the PDF
// engine (2); the text engine is only the fallback (6). An extension no engine lists keeps the
// engine the request came with.
TEST_F(DefaultInstallTreeTest, EachKindOfDocumentGoesToItsEngine) {
  CHandleQDSettings handle;
  ASSERT_EQ(handle.LoadSettings((root_ / "Quodeck" / "Settings").string() + "/"), S_OK);
  const SettingsSetId set(0);

  struct Engine {
    std::int32_t id;
    const char* classId;
  };
  for (const Engine& e : {Engine{0, kGeneralEngineClassId}, Engine{2, kPdfEngineClassId}, Engine{6, kTextEngineClassId}}) {
    std::string classId;
    EXPECT_TRUE(handle.GetSettingFromID(31, classId, set, EngineId(e.id))) << "engine " << e.id;
    EXPECT_EQ(classId, e.classId) << "engine " << e.id;
  }

  struct Case {
    const char* extension;
    std::int32_t engine;  // -7: none listed, the request's stays
  };
  const Case cases[] = {
      {"doc", 0}, {"docx", 0}, {"docm", 0}, {"dot", 0},  {"dotx", 0}, {"rtf", 0},  {"odt", 0},
      {"xls", 0}, {"xlsx", 0}, {"xlsm", 0}, {"ods", 0},  {"csv", 0},  {"ppt", 0},  {"pptx", 0},
      {"odp", 0}, {"txt", 0},  {"htm", 0},  {"html", 0}, {"png", 0},  {"jpg", 0},  {"gif", 0},
      {"DOCX", 0},  // extensions compare without case
      {"pdf", 2}, {"PDF", 2},
      {"zip", -7}, {"exe", -7}, {"", -7},
  };
  for (const Case& c : cases) {
    EngineId engine(-7);
    EXPECT_TRUE(handle.GetEngineForExtension(engine, c.extension, set)) << c.extension;
    EXPECT_EQ(engine.value, c.engine) << c.extension;
  }
}

// The high-speed lists are in force in the default set: plain text always goes to the fast
// pool as a text conversion (1), every other document keeps the conversion type its view asks
// for (2), and nothing the engines read is refused by the lists.
TEST_F(DefaultInstallTreeTest, PlainTextGoesToTheFastPool) {
  CHandleQDSettings handle;
  ASSERT_EQ(handle.LoadSettings((root_ / "Quodeck" / "Settings").string() + "/"), S_OK);
  struct Case {
    const char* extension;
    std::int32_t engine;
    std::int32_t action;
  };
  const Case cases[] = {
      {"txt", 0, 1}, {"text", 0, 1}, {"log", 0, 1}, {"TXT", 0, 1},
      {"docx", 0, 2}, {"doc", 0, 2}, {"xlsx", 0, 2}, {"pptx", 0, 2}, {"rtf", 0, 2}, {"html", 0, 2},
      {"png", 0, 2}, {"pdf", 2, 2},
  };
  for (const Case& c : cases) {
    std::int32_t action = 99;
    EXPECT_TRUE(handle.GetHighSpeedAction(c.extension, action, EngineId(c.engine), SettingsSetId(0))) << c.extension;
    EXPECT_EQ(action, c.action) << c.extension;
  }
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

  // The engines by the file names the build gives them beside each other in Quodeck/Engine
  // (the general engine finds its office helper there).
  struct Engine {
    const char* classId;
    const char* library;
  };
  for (const Engine& e : {Engine{kGeneralEngineClassId, "QuodeckGeneral.so"}, Engine{kPdfEngineClassId, "QuodeckPdf.so"},
                          Engine{kTextEngineClassId, "QuodeckText.so"}}) {
    ASSERT_EQ(platform::registry::LookupClassId(e.classId, entry), 0u) << e.classId;
    EXPECT_EQ(fs::path(entry.libraryPath), root_ / "Quodeck" / "Engine" / e.library);
    EXPECT_EQ(entry.factorySymbol, "QdCreateInstance") << e.library;
    // The library is there and makes a conversion engine (its helpers are started only by a
    // conversion).
    platform::com::ComPtr<IConversionEngine> engine;
    EXPECT_EQ(platform::com::CreateInstance(e.classId, engine), S_OK) << e.library;
  }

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
      {"\\\\quodeck\\samples\\letter.docx", &defaultUser, ERROR_SUCCESS},
      {"\\\\quodeck\\samples\\figures.xlsx", &defaultUser, ERROR_SUCCESS},
      {"\\\\quodeck\\samples\\slides.pptx", &defaultUser, ERROR_SUCCESS},
      {"\\\\quodeck\\samples\\manual.pdf", &defaultUser, ERROR_SUCCESS},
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

// The office samples the build made with LibreOffice are documents of their kind, not a
// leftover of a failed conversion: an OOXML package names its content types, a PDF starts with
// its header and ends with its trailer.
TEST_F(DefaultInstallTreeTest, TheOfficeSamplesAreDocumentsOfTheirKind) {
  struct Case {
    const char* name;
    const char* part;  // text the file holds (an OOXML part's name lies uncompressed in the ZIP)
  };
  const Case cases[] = {
      {"letter.docx", "word/document.xml"},
      {"figures.xlsx", "xl/worksheets/sheet2.xml"},  // two sheets
      {"slides.pptx", "ppt/slides/slide3.xml"},      // three slides
      {"manual.pdf", "%%EOF"},
  };
  for (const Case& c : cases) {
    const std::string bytes = quodeck::test::ReadFileText(root_ / "samples" / c.name);
    const std::string magic = std::string(c.name).ends_with(".pdf") ? "%PDF-" : std::string("PK\x03\x04", 4);
    EXPECT_EQ(bytes.rfind(magic, 0), 0u) << c.name;
    EXPECT_NE(bytes.find(c.part), std::string::npos) << c.name;
    if (std::string(c.name).ends_with("x")) {
      EXPECT_NE(bytes.find("[Content_Types].xml"), std::string::npos) << c.name;
    }
  }
}

}  // namespace
