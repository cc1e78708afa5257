// The settings handle publishes each file whole as an immutable snapshot: readers go on while a
// reload parses, a reload that fails leaves the snapshot in force, and a reader that keeps a
// snapshot keeps its values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "extension/settings/CHandleQDSettings.h"
#include "platform/win32/Errors.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::SettingsTree;

constexpr int kSnapshotReaders = 64;
constexpr int kReadsPerReader = 20;
// A general item only the second settings file has.
constexpr std::int32_t kSecondOnlyItem = 60;

constexpr const char* kFirstLinkFile =
    R"(<SERVICEWORKERS><SW ID="3" DESCR="Quodeck"><LINK CRITERIA_ID="1" SETTINGS_ID="2"/></SW></SERVICEWORKERS>)";
constexpr const char* kSecondLinkFile =
    R"(<SERVICEWORKERS><SW ID="3" DESCR="Quodeck"><LINK CRITERIA_ID="1" SETTINGS_ID="6"/></SW></SERVICEWORKERS>)";

class SettingsSnapshotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = (tree_.Root() / "Quodeck" / "Settings").string() + "/";
    fs::create_directories(tree_.Root() / "Common Files" / "Settings");
    linkPath_ = (tree_.Root() / "Common Files" / "Settings" / "LinkCriteriaSettings.xml").string();
    firstText_ = SettingsTree::FixtureText("SWSettings.xml");
    date_ = std::chrono::system_clock::now() - std::chrono::hours(24);
    WriteLinkFile(kFirstLinkFile);
    WriteSettingsFile(firstText_);
    handle_.m_Settings.SetClock([this] { return now_; });
    handle_.m_LinkCriteria.SetClock([this] { return now_; });
    ASSERT_EQ(handle_.LoadSettings(folder_), S_OK) << capture_.Text();
  }

  // Each write gets a date of its own, an hour after the last one.
  void NewDate(const std::string& path) {
    date_ += std::chrono::hours(1);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(date_));
  }
  void WriteLinkFile(const std::string& text) {
    std::ofstream(linkPath_, std::ios::binary | std::ios::trunc) << text;
    NewDate(linkPath_);
  }
  void WriteSettingsFile(const std::string& text) {
    tree_.WriteSettings(text);
    NewDate(tree_.SettingsFile());
  }
  // The fixture with the virtual folder (setting 7) named "X-Second" and one more general item.
  std::string SecondSettingsText() const {
    std::string text = firstText_;
    const std::string general = "X-Quodeck-General";
    text.replace(text.find(general), general.size(), "X-Second");
    text.insert(text.find("</GENERALSETTINGS>"),
                "<ITEM ID=\"" + std::to_string(kSecondOnlyItem) + "\" DESCR=\"new\" VALUE=\"4\"/>");
    return text;
  }
  // Past the reload interval of both files.
  void PastTheInterval() { now_ += std::chrono::hours(1); }

  quodeck::test::LogCapture capture_;
  SettingsTree tree_;
  std::string folder_;
  std::string linkPath_;
  std::string firstText_;
  std::chrono::system_clock::time_point date_;
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  CHandleQDSettings handle_;
};

// One of the ways a reader reads, and whether what it read came from the first files.
struct SnapshotRead {
  const char* name;
  std::function<bool(CHandleQDSettings&)> readsFirstFiles;
};

const std::vector<SnapshotRead>& SnapshotReads() {
  static const std::vector<SnapshotRead> reads = {
      {"ReadSetting",
       [](CHandleQDSettings& handle) {
         std::string folder;
         handle.ReadSetting(ID_VIRTUAL_FOLDER, folder, SettingsSetId::General(), EngineId::None());
         return folder == "X-Quodeck-General";
       }},
      {"GetSettingFromID",
       [](CHandleQDSettings& handle) {
         std::int32_t value = -1;
         return !handle.GetSettingFromID(kSecondOnlyItem, value, SettingsSetId::General(), EngineId::None());
       }},
      {"Snapshot",
       [](CHandleQDSettings& handle) {
         const std::shared_ptr<const CQDSettingsSnapshot> snapshot = handle.Snapshot();
         std::string folder;
         std::int32_t value = -1;
         snapshot->GetSettingFromID(ID_VIRTUAL_FOLDER, folder, SettingsSetId::General(), EngineId::None());
         return folder == "X-Quodeck-General" &&
                !snapshot->GetSettingFromID(kSecondOnlyItem, value, SettingsSetId::General(), EngineId::None());
       }},
      {"WithSettings",
       [](CHandleQDSettings& handle) {
         return handle.WithSettings([](const CQDSettings& settings) {
           std::string folder;
           settings.GetSettingFromID(ID_VIRTUAL_FOLDER, folder, SettingsSetId::General(), EngineId::None());
           return folder == "X-Quodeck-General";
         });
       }},
      {"GetSettingIDFromCriteria",
       [](CHandleQDSettings& handle) {
         SettingsSetId set(-7);
         return handle.GetSettingIDFromCriteria(1, set) && set.value == 2;
       }},
  };
  return reads;
}

TEST_F(SettingsSnapshotTest, ReadersDoNotWaitForAReloadThatIsParsing) {
  const std::shared_ptr<const CQDSettingsSnapshot> first = handle_.Snapshot();
  WriteSettingsFile(SecondSettingsText());
  WriteLinkFile(kSecondLinkFile);
  PastTheInterval();

  // The reload stops midway through its parse until the readers are through.
  std::promise<void> parsing;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handle_.m_Settings.SetMidLoadHook([&parsing, released] {
    parsing.set_value();
    released.wait();
  });
  bool changed = false;
  HRESULT reloaded = E_FAIL;
  std::thread reloader([&] { reloaded = handle_.Refresh(changed); });
  parsing.get_future().wait();

  const std::uint64_t waitedBefore = handle_.WaitedReads();
  std::atomic<int> finished{0};
  std::atomic<int> secondFilesSeen{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < kSnapshotReaders; ++r) {
    readers.emplace_back([&] {
      for (int k = 0; k < kReadsPerReader; ++k) {
        for (const SnapshotRead& read : SnapshotReads()) {
          if (!read.readsFirstFiles(handle_)) secondFilesSeen.fetch_add(1);
        }
      }
      finished.fetch_add(1);
    });
  }
  // Every reader is through, or counted as waiting (a read counts itself before it waits).
  while (finished.load() + static_cast<int>(handle_.WaitedReads() - waitedBefore) < kSnapshotReaders) {
    std::this_thread::yield();
  }
  const std::uint64_t blockedReads = handle_.WaitedReads() - waitedBefore;
  const int finishedWhileParsing = finished.load();
  release.set_value();
  for (std::thread& reader : readers) reader.join();
  reloader.join();

  EXPECT_EQ(blockedReads, 0u);
  EXPECT_EQ(finishedWhileParsing, kSnapshotReaders);
  EXPECT_EQ(secondFilesSeen.load(), 0);
  EXPECT_EQ(reloaded, S_OK) << capture_.Text();
  EXPECT_TRUE(changed);

  // Published: every way of reading sees the second files now.
  for (const SnapshotRead& read : SnapshotReads()) EXPECT_FALSE(read.readsFirstFiles(handle_)) << read.name;
  // The snapshot taken before keeps the first file's values, all of them.
  std::string folder;
  std::int32_t value = -1;
  EXPECT_TRUE(first->GetSettingFromID(ID_VIRTUAL_FOLDER, folder, SettingsSetId::General(), EngineId::None()));
  EXPECT_EQ(folder, "X-Quodeck-General");
  EXPECT_FALSE(first->GetSettingFromID(kSecondOnlyItem, value, SettingsSetId::General(), EngineId::None()));
  EXPECT_NE(handle_.Snapshot(), first);
}

TEST_F(SettingsSnapshotTest, AReaderKeepsTheLinksItTook) {
  const std::shared_ptr<const CLinkCriteria::ServiceWorkerMap> first = handle_.m_LinkCriteria.Snapshot();
  WriteLinkFile(kSecondLinkFile);
  PastTheInterval();
  bool changed = false;
  ASSERT_EQ(handle_.Refresh(changed), S_OK);
  ASSERT_TRUE(changed);

  SettingsSetId set(-7);
  EXPECT_TRUE(handle_.GetSettingIDFromCriteria(1, set));
  EXPECT_EQ(set.value, 6);
  std::int32_t linked = -7;
  EXPECT_TRUE(CLinkCriteria::FindSettingsSet(*first, CHandleQDSettings::kServiceWorkerID, 1, linked));
  EXPECT_EQ(linked, 2);
}

TEST_F(SettingsSnapshotTest, AFailedReloadKeepsTheSnapshotsInForce) {
  // The links first: a settings file that failed is reloaded (and fails) before the links.
  struct Case {
    const char* name;
    std::function<void()> breakFile;
  } cases[] = {
      {"links", [this] { WriteLinkFile("<SERVICEWORKERS><SW"); }},
      {"settings", [this] { WriteSettingsFile("<SETTINGS><GENERALSETTINGS>"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const CQDSettingsSnapshot> settings = handle_.Snapshot();
    const std::shared_ptr<const CLinkCriteria::ServiceWorkerMap> links = handle_.m_LinkCriteria.Snapshot();
    c.breakFile();
    PastTheInterval();
    bool changed = false;
    EXPECT_TRUE(FAILED(handle_.Refresh(changed)));
    EXPECT_EQ(handle_.Snapshot(), settings);
    EXPECT_EQ(handle_.m_LinkCriteria.Snapshot(), links);
  }
}

}  // namespace
