// The folder cache across a stop and a start of the extension: the stop writes
// "CacheTable.txt" and keeps the folders, the next start reads the table back and deletes it.
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "abi/ICacheComponent.h"
#include "abi/PeerInfo.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/pipeline/LoadSharedCache.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/win32/FileTime.h"
#include "platform/win32/Process.h"
#include "tests/extension/settings/SingletonTree.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CQuodeckExtension;

// Runs the extension twice over one install tree and checks that a converted folder's cache entry
// survives the gap. SetUp registers the cache component and writes the settings first, since Start
// builds the extension and starts it on them. Both runs share extension_, so the second can know
// the entry only from what the first left on disk. A separate test sets an install root of its own
// and checks which paths may serve as the temp folder.
class SharedCacheLifecycleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    quodeck::test::WriteSingletonTree(tree_, quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
  }
  void TearDown() override {
    // The extension goes first, while the settings and process-wide hooks are still in place; the
    // lines after it reset state that would otherwise reach the next test.
    extension_.reset();
    ReleaseGeneralSettings();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  CQuodeckExtension& Start() {
    // emplace destroys an extension still held before building the next, so a reference returned
    // by an earlier Start dangles from here on.
    extension_.emplace("Quodeck_Performance_cachetable_" + std::to_string(GetCurrentProcessId()));
    EXPECT_EQ(extension_->GetExtensionVersion(&version_), TRUE);
    return *extension_;
  }

  quodeck::test::InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  std::optional<CQuodeckExtension> extension_;
  HSE_VERSION_INFO version_{};
};

TEST_F(SharedCacheLifecycleTest, AStopWritesTheTableAndTheNextStartReadsItBack) {
  CQuodeckExtension& first = Start();
  // A copy, because the path is still needed after this extension has stopped.
  const std::string temp = GetGeneralSettings()->m_strTempFolder;
  ASSERT_FALSE(temp.empty());
  const std::string folder = temp + "/111/500_2_4_1033_I41";
  fs::create_directories(folder);
  quodeck::test::TempDir scratch("lifecycle");
  fs::copy_file(scratch.Write("page.htm", "<html/>"), folder + "/500_2_4_1033_I41.htm");
  scratch.Write("unused", "");
  // Lies directly in the temp folder and belongs to no cache entry: the stop must delete it yet
  // keep the listed folder.
  fs::copy_file(scratch / "unused", temp + "/loose.download");

  PeerInfo record;
  record.secureId = "4242";
  record.messageIdHash = "111";
  record.folderPath = folder;
  FILETIME now{};
  GetSystemTimeAsFileTime(now);
  record.created = now;
  record.lastAccess = now;
  // FILETIME counts 100 ns units: 600000000 make one minute, so the entry expires in ten and is
  // still valid at the second start.
  const FILETIME expiry = UInt64ToFileTime(FileTimeToUInt64(now) + 600000000ull * 10);
  ASSERT_EQ(first.FolderCache().AddFile("4242", folder.c_str(), &expiry, &record, nullptr), S_OK);
  EXPECT_EQ(first.TerminateExtension(), TRUE);
  EXPECT_TRUE(fs::exists(temp + "/CacheTable.txt"));
  EXPECT_TRUE(fs::exists(folder));
  EXPECT_FALSE(fs::exists(temp + "/loose.download"));

  CQuodeckExtension& second = Start();
  EXPECT_FALSE(fs::exists(temp + "/CacheTable.txt"));
  HCACHEITEM item = nullptr;
  ASSERT_EQ(second.FolderCache().LookupFile("4242", &item), S_OK);
  LPSTR name = nullptr;
  ASSERT_EQ(second.FolderCache().GetFile(item, &name, nullptr), S_OK);
  EXPECT_EQ(std::string(name), folder);
  // Pairs with LookupFile; the name is compared before this, while the item is still held.
  second.FolderCache().ReleaseFile(item);
  EXPECT_EQ(second.TerminateExtension(), TRUE);
}

// The temp folder must never be one the extension may not empty.
TEST(SharedCacheTempFolder, TheInstallTreeAndItsParentsAreNeverDisposable) {
  quodeck::test::TempDir root("installroot");
  // The install root is process-wide, so it is put back at the end; the checks are EXPECTs, which
  // let a failing run reach that line.
  const fs::path previous = platform::config::InstallRoot();
  platform::config::SetInstallRoot(root.path());
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder("/"));
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder(""));
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder(root.str()));
  // Emptying the parent would take the install tree with it.
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder(root.path().parent_path().string()));
  EXPECT_TRUE(quodeck::extension::IsDisposableTempFolder(root / "Quodeck/Temp"));
  platform::config::SetInstallRoot(previous);
}

}  // namespace
