/*
 * Runs one settings handle against a product settings file and a link file on disk, and checks
 * loading, lookups, reloading and snapshots. The fixture gives each write its own file date and
 * puts both loaders on one fake clock, so reload intervals pass without sleeping. A typical test
 * loads, rewrites a file, moves the clock, calls Refresh and reads the values back. The later
 * tests use threads and held snapshots to show that a reload publishes new data whole and leaves
 * data already taken as it was.
 */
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
#include <utility>
#include <vector>

#include "common/Log.h"
#include "extension/settings/CHandleQDSettings.h"
#include "platform/win32/Errors.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsBuilder.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

namespace fs = std::filesystem;
using quodeck::test::SettingsTree;

// Criterion 1 of this product's worker uses set 2, criterion 5 set -1; worker 4 links 7 to 9.
std::string HandleLinks() { return quodeck::test::SettingsBuilder().Link(1, 2).Link(5, -1).Link(7, 9, 4).LinksText(); }

// Member order matters here: the clock callbacks given to handle_ read now_ through this, so
// handle_ is declared last and destroyed first.
class CHandleQDSettingsTest : public ::testing::Test {
 protected:
  // Puts the link file in "Common Files/Settings", beside the product's own "Quodeck/Settings".
  // Only the second folder is passed to LoadSettings, so the handle has to find the link file from
  // it.
  void SetUp() override {
    folder_ = (tree_.Root() / "Quodeck" / "Settings").string() + "/";
    fs::create_directories(tree_.Root() / "Common Files" / "Settings");
    linkPath_ = (tree_.Root() / "Common Files" / "Settings" / "LinkCriteriaSettings.xml").string();
    settingsText_ = SettingsTree::FixtureText("SWSettings.xml");
    // Starting a day back keeps the hourly steps in the past: the links written next are dated 23
    // hours ago and the settings 22 hours ago.
    fileDate_ = std::chrono::system_clock::now() - std::chrono::hours(24);
    WriteLinks(HandleLinks());
    WriteSettings(settingsText_);
    // Both loaders get the same time source before any load, so the time of the load and the later
    // interval checks are on one clock.
    handle_.m_Settings.SetClock([this] { return now_; });
    handle_.m_LinkCriteria.SetClock([this] { return now_; });
  }
  // Counts by searching again one character after each hit, so overlapping matches count too: "aa"
  // is found twice in "aaa".
  std::size_t CountInLog(const std::string& what) const {
    const std::string log = capture_.Text();
    std::size_t count = 0;
    for (std::size_t at = log.find(what); at != std::string::npos; at = log.find(what, at + 1)) ++count;
    return count;
  }

  // Each write gets a file date of its own, an hour after the last one.
  void Stamp(const std::string& path) {
    // Explicit dates are needed because two quick writes could otherwise get the same date, and a
    // reload that compares dates would miss the second one.
    fileDate_ += std::chrono::hours(1);
    fs::last_write_time(path, std::chrono::file_clock::from_sys(fileDate_));
  }
  void WriteLinks(const std::string& text) {
    // The stream is a temporary that closes at the end of this statement. The date must be set
    // after that, since a later flush would replace it.
    std::ofstream(linkPath_, std::ios::binary | std::ios::trunc) << text;
    Stamp(linkPath_);
  }
  void WriteSettings(const std::string& text) {
    tree_.WriteSettings(text);
    Stamp(tree_.SettingsFile());
  }
  // The fixture with setting 7 set to `folder` and extra general items.
  std::string SettingsWith(const std::string& folder, const std::string& extraItems = "") {
    // Starts from the untouched fixture text each time, so edits of earlier calls do not add up.
    // The fixture must contain both search texts; if one is missing, find gives npos and replace
    // or insert throws std::out_of_range.
    std::string text = settingsText_;
    const std::string general = "X-Quodeck-General";
    text.replace(text.find(general), general.size(), folder);
    text.insert(text.find("</GENERALSETTINGS>"), extraItems);
    return text;
  }
  // Ignores the result of the lookup, so a setting that is not there shows up as an empty string.
  std::string Folder() {
    std::string value;
    handle_.GetSettingFromID(7, value, SettingsSetId::General(), EngineId::None());
    return value;
  }
  // The set starts at -7, which no link uses. A result of -7 therefore means the lookup left it
  // alone, while 0 means the lookup wrote it.
  int Criterion(int criterion, bool expectFound) {
    SettingsSetId set(-7);
    EXPECT_EQ(handle_.GetSettingIDFromCriteria(criterion, set), expectFound) << criterion;
    return set.value;
  }
  // Past the reload interval of both files.
  void Later() { now_ += std::chrono::hours(1); }

  quodeck::test::LogCapture capture_;
  SettingsTree tree_;
  std::string folder_;
  std::string linkPath_;
  std::string settingsText_;
  // Date of the last stamped write. A test can reuse it to give a further write the same date.
  std::chrono::system_clock::time_point fileDate_;
  // Steady time for the reload intervals, separate from the file dates. It moves only when a test
  // adds to it.
  std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
  CHandleQDSettings handle_;
};

TEST_F(CHandleQDSettingsTest, LoadsBothFilesAndForwardsLookups) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK) << capture_.Text();
  // The handle was given only the product folder, so this path is one it worked out itself.
  EXPECT_EQ(handle_.m_LinkCriteria.GetFilePath(), linkPath_);
  EXPECT_EQ(handle_.m_Settings.GetFilePath(), tree_.SettingsFile());
  EXPECT_EQ(Folder(), "X-Quodeck-General");
  // The link file reloads on the product settings' interval (setting 81).
  EXPECT_EQ(handle_.m_LinkCriteria.GetInterval(), 20);

  int value = 0;
  EXPECT_TRUE(handle_.GetSettingFromID(9, value, SettingsSetId::General(), EngineId::None()));
  EXPECT_EQ(value, 12);
  // ci_string compares without regard to case, so the lower-case text below matches the stored
  // "X-Quodeck-General".
  ci_string text;
  EXPECT_TRUE(handle_.GetSettingFromID(7, text, SettingsSetId::General(), EngineId::None()));
  EXPECT_EQ(text, "x-quodeck-general");
  std::int32_t action = 0;
  EXPECT_TRUE(handle_.GetHighSpeedAction("rpmsg", action, EngineId::None(), SettingsSetId(2)));
  EXPECT_EQ(action, 3);
  EXPECT_FALSE(handle_.GetEngineOption(1, value, EngineId(12345), SettingsSetId(2)));
  EngineId engine(-9);
  EXPECT_TRUE(handle_.GetEngineForExtension(engine, "docx", SettingsSetId(2)));
  EXPECT_FALSE(handle_.IsBanned("docx", SettingsSetId(12345), EngineId::None()));
}

// ReadSetting differs from a plain lookup on a miss: it returns false, but still writes the
// table's default and logs the failure.
TEST_F(CHandleQDSettingsTest, ReadSettingGivesTheTableDefaultAndOneLogLine) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  capture_.Clear();
  struct Case {
    std::int32_t id;
    bool found;
    std::int32_t value;
  } cases[] = {
      {ID_LOG_SIZE_KB, true, 1},    // in the file
      {ID_LOG_TARGET, false, 1},    // missing: the table's default
      {ID_LOG_LEVEL, false, 0},     // an ITEM without DESCR has no VALUE
      {ID_RELOAD_INTERVAL, true, 20},
  };
  for (const Case& c : cases) {
    // -77 is none of the expected values, so the check below also proves that a miss writes the
    // output.
    std::int32_t value = -77;
    EXPECT_EQ(handle_.ReadSetting(c.id, value, SettingsSetId::General(), EngineId(0)), c.found) << c.id;
    EXPECT_EQ(value, c.value) << c.id;
    // The comma after the ID keeps one ID from matching the start of a longer one, and -1 is how
    // the general set appears in the log.
    const std::string line =
        "GetSettingFromID int failed ID " + std::to_string(c.id) + ", SettingID -1, EngineID 0";
    // The line must be there exactly when the setting was not found, so a successful read has to
    // stay silent.
    EXPECT_EQ(capture_.Text().find(line) != std::string::npos, !c.found) << capture_.Text();
  }

  // The old text must be replaced on success and on failure alike; without a default text the
  // result is empty, not "stale".
  ci_string folder = "stale";
  // Set 0 still gives the value from the general settings.
  EXPECT_TRUE(handle_.ReadSetting(ID_VIRTUAL_FOLDER, folder, SettingsSetId(0), EngineId(0)));
  EXPECT_EQ(folder, "X-Quodeck-General");
  ci_string logFolder = "stale";
  EXPECT_FALSE(handle_.ReadSetting(ID_LOG_FOLDER, logFolder, SettingsSetId(-1), EngineId(0)));
  EXPECT_EQ(logFolder, "");
  EXPECT_NE(capture_.Text().find("GetSettingFromID ci_string failed ID 39, SettingID -1, EngineID 0"), std::string::npos);
  std::string temp = "stale";
  EXPECT_FALSE(handle_.ReadSetting(ID_TEMP_PATH, temp, SettingsSetId::General(), EngineId(0)));
  EXPECT_EQ(temp, "");
  EXPECT_NE(capture_.Text().find("GetSettingFromID string failed ID 17, SettingID -1, EngineID 0"), std::string::npos);

  // A series from one model under the lock.
  const auto [size, virtualFolder] = handle_.WithSettings([](const CQDSettings& settings) {
    std::int32_t kb = 0;
    std::string name;
    settings.ReadSetting(ID_LOG_SIZE_KB, kb, SettingsSetId::General(), EngineId(0));
    settings.ReadSetting(ID_VIRTUAL_FOLDER, name, SettingsSetId::General(), EngineId(0));
    return std::pair{kb, name};
  });
  EXPECT_EQ(size, 1);
  EXPECT_EQ(virtualFolder, "X-Quodeck-General");
}

// Both files change right after the load, yet Refresh has to report nothing until the full
// interval is over.
TEST_F(CHandleQDSettingsTest, TheFirstRefreshAfterALoadWaitsTheInterval) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  ASSERT_EQ(handle_.m_Settings.GetInterval(), 20);  // setting 81
  WriteSettings(SettingsWith("X-Second"));
  WriteLinks(quodeck::test::SettingsBuilder().Link(1, 6).LinksText());

  // The load was the last look at both files: nothing is looked at before the interval.
  bool changed = true;
  // changed starts as true, so the check below shows that Refresh itself sets it to false.
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
  // The interval of 20 counts minutes: at 19 the new files are still not noticed.
  now_ += std::chrono::minutes(19);
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Folder(), "X-Quodeck-General");
  EXPECT_EQ(Criterion(1, true), 2);

  // 19 + 1 = 20 minutes, so reaching the interval exactly is enough; both files are reloaded by
  // this one call.
  now_ += std::chrono::minutes(1);
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Folder(), "X-Second");
  EXPECT_EQ(Criterion(1, true), 6);
}

// The handle looks up links as service worker 3. A known worker without the criterion gives false
// and set 0, while an unknown worker gives false and leaves the set untouched.
TEST_F(CHandleQDSettingsTest, CriterionToSettingsSet) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  EXPECT_EQ(Criterion(1, true), 2);
  EXPECT_EQ(Criterion(5, true), -1);
  EXPECT_EQ(Criterion(7, false), 0);  // linked for another service worker only
  // Criterion 2 is linked for no worker at all and gives the same answer as criterion 7, which
  // only worker 4 links.
  EXPECT_EQ(Criterion(2, false), 0);
  EXPECT_NE(capture_.Text().find("Criteria 1 is SETTING ID 2 for SW 3"), std::string::npos) << capture_.Text();
  EXPECT_NE(capture_.Text().find("Criteria 2 for SW 3 is not LinkCriteria settings"), std::string::npos);

  // The worker is switched on the loaded handle without a reload, so the links of all workers must
  // have been kept.
  handle_.m_nServiceWorkerID = 0;
  EXPECT_EQ(Criterion(1, false), -7);
  handle_.m_nServiceWorkerID = 8;  // not in the file
  EXPECT_EQ(Criterion(1, false), -7);
  EXPECT_NE(capture_.Text().find("SW is not LinkCriteria settings 8"), std::string::npos);
}

TEST_F(CHandleQDSettingsTest, StartUpFailures) {
  EXPECT_EQ(handle_.LoadSettings(""), E_FAIL);
  EXPECT_NE(capture_.Text().find("HandleSWSettings::LoadSettings got a NULL path to service worker settings"), std::string::npos);

  fs::remove(linkPath_);
  // 0x80070002 is the HRESULT of the Win32 error "file not found". The cast is needed because the
  // literal is unsigned and HRESULT is signed.
  EXPECT_EQ(handle_.LoadSettings(folder_), static_cast<HRESULT>(0x80070002));
  // The product settings are not loaded either.
  EXPECT_TRUE(handle_.m_Settings.GetFilePath().empty());
  EXPECT_EQ(Folder(), "");
  EXPECT_NE(capture_.Text().find("HandleSWSettings::LoadSettings failed to load SW settings " + folder_ + "SWSettings.xml"), std::string::npos);
}

// Changes one file at a time and checks that the values from the other stay as they were.
TEST_F(CHandleQDSettingsTest, EachFileReloadsOnItsOwnChange) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  bool changed = true;
  Later();
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);

  // Changed inside the interval: not looked at yet.
  WriteSettings(SettingsWith("X-Second"));
  // The Refresh just before restarted the interval, so this one does not look at the file although
  // an hour has passed since the load.
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Folder(), "X-Quodeck-General");

  Later();
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Folder(), "X-Second");
  EXPECT_EQ(Criterion(1, true), 2);

  // Only the link file changes.
  WriteLinks(quodeck::test::SettingsBuilder().Link(1, 6).LinksText());
  Later();
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Criterion(1, true), 6);
  EXPECT_EQ(Folder(), "X-Second");

  // A broken product settings file: the failure is returned, the old settings stay, and the
  // reload is tried again (the new date was not remembered).
  WriteSettings("<SETTINGS><GENERALSETTINGS>");
  Later();
  // FAILED is used because the test depends only on there being an error, not on which one.
  EXPECT_TRUE(FAILED(handle_.Refresh(changed)));
  EXPECT_EQ(Folder(), "X-Second");
  // Goes through tree_ because the fixture's own WriteSettings would move the date on by an hour.
  // With the date unchanged, only a loader that did not store it after the failure will read the
  // file again.
  tree_.WriteSettings(SettingsWith("X-Third"));  // same date as the broken file
  fs::last_write_time(tree_.SettingsFile(), std::chrono::file_clock::from_sys(fileDate_));
  Later();
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_EQ(Folder(), "X-Third");
}

// WithSettings holds the lock for as long as its callback runs, which lets a second thread keep
// Refresh out for a chosen time.
TEST_F(CHandleQDSettingsTest, BusyLockSkipsTheReloadUntilTheLockIsFree) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  WriteSettings(SettingsWith("X-Second"));
  WriteLinks(quodeck::test::SettingsBuilder().Link(1, 6).LinksText());
  Later();

  // locked tells the test that the callback is running with the lock held, and release lets it
  // end. Without the first wait, Refresh could run before the lock was taken.
  std::promise<void> locked, release;
  std::thread holder([&] {
    handle_.WithSettings([&](const CQDSettings&) {
      locked.set_value();
      release.get_future().wait();
    });
  });
  locked.get_future().wait();
  bool changed = false;
  // A skipped Refresh still returns S_OK and sets changed to true, although the values are still
  // the old ones.
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(handle_.Refresh(changed), S_OK);  // still busy: skipped again
  // Must come before the join: the holder waits for it inside the callback and would never end.
  release.set_value();
  holder.join();
  EXPECT_EQ(CountInLog("Critical Section was locked decided to skip the Refresh"), 2u) << capture_.Text();
  EXPECT_EQ(Folder(), "X-Quodeck-General");
  EXPECT_EQ(Criterion(1, true), 2);

  // The first Refresh with the lock free reloads both, inside the interval too.
  changed = false;
  // The clock has not moved since the skipped calls, so a skip must not use up the reload that was
  // due.
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Folder(), "X-Second");
  EXPECT_EQ(Criterion(1, true), 6);
  changed = true;
  // Both new dates are known by now, so a further call finds nothing to do and sets changed back
  // to false.
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
}

// With setting 74 at 0, Refresh returns S_OK without looking at the files or writing changed. The
// flag is tried with both starting values to show this.
TEST_F(CHandleQDSettingsTest, Setting74SwitchesReloadingOffForGood) {
  WriteSettings(SettingsWith("X-Off", R"(<ITEM ID="74" DESCR="refresh" VALUE="0"/>)"));
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  EXPECT_FALSE(handle_.RefreshEnabled());

  // This file would switch reloading on again, but it is never read, so the value 1 has no effect.
  WriteSettings(SettingsWith("X-Second", R"(<ITEM ID="74" DESCR="refresh" VALUE="1"/>)"));
  Later();
  bool changed = true;
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);  // untouched
  changed = false;
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_FALSE(changed);
  EXPECT_EQ(Folder(), "X-Off");
}

// The reload that brings in the 0 is still carried out in full; only the reloads after it are off.
TEST_F(CHandleQDSettingsTest, Setting74ReadAtAReloadToo) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  EXPECT_TRUE(handle_.RefreshEnabled());
  WriteSettings(SettingsWith("X-Second", R"(<ITEM ID="74" DESCR="refresh" VALUE="0"/>)"));
  Later();
  bool changed = false;
  EXPECT_EQ(handle_.Refresh(changed), S_OK);
  EXPECT_TRUE(changed);
  EXPECT_EQ(Folder(), "X-Second");
  EXPECT_FALSE(handle_.RefreshEnabled());
}

// ---- Snapshots: each file is published whole; readers never wait for a reload ----

constexpr int kSnapshotReaders = 64;
// 64 readers with 20 rounds over the five ways of reading make 6400 reads while the reload stands
// still.
constexpr int kReadsPerReader = 20;
// A general item only the second settings file has.
constexpr std::int32_t kSecondOnlyItem = 60;
// Links criterion 1 to set 6 for worker 3, where the first link file has set 2, so one lookup
// tells the two files apart.
constexpr const char* kSecondLinks =
    R"(<SERVICEWORKERS><SW ID="3" DESCR="Quodeck"><LINK CRITERIA_ID="1" SETTINGS_ID="6"/></SW></SERVICEWORKERS>)";

// One of the ways a reader reads, and whether what it read came from the first files.
struct SnapshotRead {
  // Shown in the failure message to tell which way of reading went wrong.
  const char* name;
  std::function<bool(CHandleQDSettings&)> readsFirstFiles;
};

// Each entry returns true only for values of the first files: the old folder name, no item 60, or
// set 2 for criterion 1. The list is a function static, which C++ initialises once even when many
// readers make the first call together.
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
         // Item 60 is only in the second file, so here a failed lookup is the sign of the first
         // one.
         std::int32_t value = -1;
         return !handle.GetSettingFromID(kSecondOnlyItem, value, SettingsSetId::General(), EngineId::None());
       }},
      {"Snapshot",
       [](CHandleQDSettings& handle) {
         // Both lookups use the one snapshot held here, so they cannot mix values from before and
         // after a reload.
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

// Stops a reload in the middle of its parse, lets all readers run to the end, and only then lets
// the reload finish.
TEST_F(CHandleQDSettingsTest, ReadersDoNotWaitForAReloadThatIsParsing) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  const std::shared_ptr<const CQDSettingsSnapshot> first = handle_.Snapshot();
  WriteSettings(SettingsWith("X-Second", "<ITEM ID=\"" + std::to_string(kSecondOnlyItem) + "\" DESCR=\"new\" VALUE=\"4\"/>"));
  WriteLinks(kSecondLinks);
  Later();

  // The reload stops midway through its parse until the readers are through.
  std::promise<void> parsing;
  // The hook gets a shared_future because std::function needs a callable that can be copied, and a
  // plain future can only be moved.
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  handle_.m_Settings.SetMidLoadHook([&parsing, released] {
    // A promise can be set only once and throws the second time, so the hook must run for just one
    // load in this test.
    parsing.set_value();
    released.wait();
  });
  bool changed = false;
  HRESULT reloaded = E_FAIL;
  // The thread writes reloaded and changed without a lock. They may be read only after the join,
  // which orders those writes before the checks.
  std::thread reloader([&] { reloaded = handle_.Refresh(changed); });
  // Without this wait the readers could be through before the reload began, and the test would
  // prove nothing.
  parsing.get_future().wait();

  // The counter covers the handle's whole life, so only its growth from here on is compared.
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
      // Counted once per reader, after all of its rounds, so the total can reach 64 only when no
      // reader is stuck.
      finished.fetch_add(1);
    });
  }
  // Every reader is through, or counted as waiting (a read counts itself before it waits).
  while (finished.load() + static_cast<int>(handle_.WaitedReads() - waitedBefore) < kSnapshotReaders) {
    // The loop also ends when readers are blocked, since they are in the waited count. A handle
    // that makes readers wait thus fails the checks below instead of hanging the test.
    std::this_thread::yield();
  }
  // Both numbers are taken before the release; afterwards blocked readers would finish too and
  // look as if they had never waited.
  const std::uint64_t blockedReads = handle_.WaitedReads() - waitedBefore;
  const int finishedWhileParsing = finished.load();
  // Has to come before the joins, because the reloader and any blocked reader can go on only after
  // it.
  release.set_value();
  for (std::thread& reader : readers) reader.join();
  reloader.join();

  EXPECT_EQ(blockedReads, 0u);
  EXPECT_EQ(finishedWhileParsing, kSnapshotReaders);
  // All readers ended before the parse did, so nothing from the half-read second file may have
  // been visible.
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
  // The pointers differ because a reload puts a new object in place and does not change the one
  // readers may hold.
  EXPECT_NE(handle_.Snapshot(), first);
}

TEST_F(CHandleQDSettingsTest, AReaderKeepsTheLinksItTook) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  // Holding this pointer keeps the first map alive after the handle has moved on to the next one.
  const std::shared_ptr<const CLinkCriteria::ServiceWorkerMap> first = handle_.m_LinkCriteria.Snapshot();
  WriteLinks(kSecondLinks);
  Later();
  bool changed = false;
  ASSERT_EQ(handle_.Refresh(changed), S_OK);
  ASSERT_TRUE(changed);

  EXPECT_EQ(Criterion(1, true), 6);
  std::int32_t linked = -7;
  // Searches the held map directly, without the handle. Criterion 1 still gives 2 there, while the
  // handle already answers 6.
  EXPECT_TRUE(CLinkCriteria::FindSettingsSet(*first, CHandleQDSettings::kServiceWorkerID, 1, linked));
  EXPECT_EQ(linked, 2);
}

TEST_F(CHandleQDSettingsTest, AFailedReloadKeepsTheSnapshotsInForce) {
  ASSERT_EQ(handle_.LoadSettings(folder_), S_OK);
  // The links first: a settings file that failed is reloaded (and fails) before the links.
  struct Case {
    const char* name;
    // Run inside the loop and not when the table is built, so each file is broken only after the
    // snapshots to compare with were taken.
    std::function<void()> breakFile;
  } cases[] = {
      {"links", [this] { WriteLinks("<SERVICEWORKERS><SW"); }},
      {"settings", [this] { WriteSettings("<SETTINGS><GENERALSETTINGS>"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::shared_ptr<const CQDSettingsSnapshot> settings = handle_.Snapshot();
    const std::shared_ptr<const CLinkCriteria::ServiceWorkerMap> links = handle_.m_LinkCriteria.Snapshot();
    c.breakFile();
    Later();
    bool changed = false;
    EXPECT_TRUE(FAILED(handle_.Refresh(changed)));
    // Compares pointers, not values: after a failure the very same object must still be in force,
    // not an equal copy.
    EXPECT_EQ(handle_.Snapshot(), settings);
    EXPECT_EQ(handle_.m_LinkCriteria.Snapshot(), links);
  }
}

}  // namespace
