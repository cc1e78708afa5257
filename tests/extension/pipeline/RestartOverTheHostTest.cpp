// Start, convert, stop, start, over the host: the converted folders and "CacheTable.txt" outlive
// the stop and come back at the next start; the user who converted a share or Exchange document
// is sent to the converted pages again without a new conversion (her own access to the source
// was checked as her), another user is not. A start that fails at the download cache leaves the
// folders and the table as they were and answers with the critical-error page.
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "tests/support/extensionfixtures/ShimHost.h"

namespace quodeck::test {
namespace {

namespace fs = std::filesystem;

bool Converted(const host::CurlAnswer& answer) { return answer.body.find("test handler\n") != std::string::npos; }
bool Redirected(const host::CurlAnswer& answer) {
  return answer.body.find("window.location.href = zbAddress;") != std::string::npos;
}

class RestartOverTheHostTest : public ShimHostTest {
 protected:
  void SetUp() override { SetUpTree("", {.exchange = true}); }

  host::CurlAnswer View(const std::string& path, const std::string& user) {
    host::CurlClient client;
    return client.GetWith(Port(), path, Headers(user));
  }

  // The folder cache's entries: cache id to converted folder.
  std::map<std::string, std::string> Entries() {
    std::map<std::string, std::string> entries;
    Extension().FolderCache().ForEachEntry([&](const platform::framework::CFileCache::Entry& entry) {
      entries[entry.viewName] = static_cast<const PeerInfo*>(entry.peerInfo)->folderPath;
    });
    return entries;
  }

  // Stops the host and lets the extension object go, as a process that ends would.
  void Restart(const std::function<void(extension::CQuodeckExtension&)>& prepare = {}) {
    StopServing();
    host_.reset();
    extension_.reset();
    ReleaseGeneralSettings();
    StartServing(prepare);
  }
};

TEST_F(RestartOverTheHostTest, ConvertedFoldersOutliveARestartForTheUserWhoseAccessWasChecked) {
  AddDocument("kept.txt", "share document\n");
  StartServing();
  const std::string temp = Extension().Settings()->m_strTempFolder;
  const std::string views[] = {ShareView("kept.txt"), ExchangeView()};
  for (const std::string& view : views) {
    SCOPED_TRACE(view);
    const host::CurlAnswer answer = View(view, "alice");
    ASSERT_TRUE(Converted(answer)) << answer.body;
  }
  const std::map<std::string, std::string> converted = Entries();
  ASSERT_EQ(converted.size(), 2u);
  const std::size_t conversions = handler_->Seen().size();

  // The stop writes the table and keeps the folders.
  StopServing();
  EXPECT_TRUE(fs::exists(fs::path(temp) / "CacheTable.txt"));
  for (const auto& [id, folder] : converted) EXPECT_TRUE(fs::is_directory(folder)) << folder;

  // The next start reads them back.
  Restart();
  EXPECT_EQ(Entries(), converted);
  for (const std::string& view : views) {
    SCOPED_TRACE(view);
    // alice's own access is checked again as her: she is sent to the pages converted before.
    const host::CurlAnswer again = View(view, "alice");
    EXPECT_TRUE(Redirected(again)) << again.body;
    // bob may not read the share nor alice's mailbox: he is never sent there, and his own
    // fetch is refused (the share's access denied, no such item in his mailbox).
    const host::CurlAnswer other = View(view, "bob");
    EXPECT_TRUE(other.body.find("(31 - 0x5)") != std::string::npos ||
                other.body.find("(33 - 0x0)") != std::string::npos)
        << other.body;
    EXPECT_FALSE(Redirected(other)) << other.body;
    EXPECT_FALSE(Converted(other)) << other.body;
  }
  EXPECT_EQ(handler_->Seen().size(), conversions);

  // A start that fails at the download cache touches neither the folders nor the table, and
  // every request gets the critical-error page.
  StopServing();
  const std::string table = ReadFileText(fs::path(temp) / "CacheTable.txt");
  EXPECT_FALSE(table.empty());
  Restart([](extension::CQuodeckExtension& extension) {
    extension.FailProductStepForTesting(extension::CQuodeckExtension::ProductStep::kDownloadCache);
  });
  for (const std::string& view : views) {
    SCOPED_TRACE(view);
    const host::CurlAnswer refused = View(view, "alice");
    EXPECT_EQ(refused.status, 500);
    EXPECT_NE(refused.body.find("A critical error has occurred initializing the ISAPI extension"), std::string::npos)
        << refused.body;
    EXPECT_FALSE(Redirected(refused));
    EXPECT_FALSE(Converted(refused));
  }
  StopServing();
  EXPECT_EQ(ReadFileText(fs::path(temp) / "CacheTable.txt"), table);
  for (const auto& [id, folder] : converted) EXPECT_TRUE(fs::is_directory(folder)) << folder;
  EXPECT_EQ(handler_->Seen().size(), conversions);
}

}  // namespace
}  // namespace quodeck::test
