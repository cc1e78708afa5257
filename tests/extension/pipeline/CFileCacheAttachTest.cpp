/*
 * Drives a cache whose entries own conversion folders on disk, from the adding of an entry to the
 * deletion of its folder. The fixture writes real folders below a temporary directory, adds
 * entries with a record of their own, moves a clock by hand and calls Sweep to let the expired
 * ones go. Whether a dropped entry takes its folder along depends on the flag set by
 * SetDeleteFolders and, once SetTempFolder has named a root, on the folder lying below that root.
 * An item got from LookupFile or AddFile holds its entry until ReleaseFile, which decides when a
 * removed entry is destroyed.
 */
#include "extension/pipeline/CFileCacheAttach.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "abi/ConversionMarks.h"
#include "platform/win32/Errors.h"
#include "tests/support/files/FileTimeUnits.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CFileCacheAttach;
using quodeck::test::TempDir;

using quodeck::test::kFileTimeMinute;

// A folder cache over a temporary tree "<temp>/<message hash>/<conversion>", on a clock the
// test moves.
class FolderCacheTest : public ::testing::Test {
 protected:
  // Makes "<msg>/<name>" with one file of `bytes` bytes; its path.
  std::string Conversion(const std::string& msg, const std::string& name, std::size_t bytes = 10) {
    // The file's length is the folder's whole content, so `bytes` decides what the entry weighs in
    // the size test.
    temp_.Write(msg + "/" + name + "/page.htm", std::string(bytes, 'x'));
    return temp_ / (msg + "/" + name);
  }
  // The record has a password hash but no password, so a password read back later can only have
  // come through SetPassword. Both times start at the current test clock, which lets a test see
  // which of them a later call moves.
  PeerInfo Record(const std::string& id, const std::string& folder) {
    PeerInfo peer;
    peer.secureId = id;
    peer.messageIdHash = "m1";
    peer.folderPath = folder;
    peer.pagePath = id + "/page.htm";
    peer.passwordFlag = 1;
    peer.passwordHash = "proof";
    peer.created = peer.lastAccess = UInt64ToFileTime(now_);
    return peer;
  }
  // The expiry counts from the clock at the moment of the call. The record and the expiry are
  // locals whose addresses are passed, so whatever the cache needs after the call has to be
  // copied. The null last argument asks for no item, which leaves the caller nothing to release.
  HRESULT Add(const std::string& id, const std::string& folder, std::uint64_t minutes) {
    PeerInfo peer = Record(id, folder);
    const FILETIME expiry = UInt64ToFileTime(now_ + minutes * kFileTimeMinute);
    return cache_.AddFile(id.c_str(), folder.c_str(), &expiry, &peer, nullptr);
  }

  quodeck::test::LogCapture log_;
  TempDir temp_{"foldercache"};
  std::uint64_t now_ = 133000000000000000ull;
  // The lambda reads now_ through the fixture, so moving now_ moves the cache's time. Members are
  // destroyed in reverse order: the cache goes first, while its clock, the folders and the log
  // capture still exist. Keep it declared last.
  CFileCacheAttach cache_{[this] { return now_; }};
};

// The entries expire at 10, 20 and 30 minutes. The first two share the parent m1, so the parent
// can go only with the second one.
TEST_F(FolderCacheTest, ExpiryDeletesTheFolderAndItsEmptiedParentOnlyWhileTheFlagIsSet) {
  cache_.SetDeleteFolders(true);
  cache_.SetTempFolder(temp_.str());
  const std::string first = Conversion("m1", "a");
  const std::string second = Conversion("m1", "b");
  const std::string kept = Conversion("m2", "c");
  ASSERT_EQ(Add("_I1", first, 10), S_OK);
  ASSERT_EQ(Add("_I2", second, 20), S_OK);
  ASSERT_EQ(Add("_I3", kept, 30), S_OK);

  // The clock lands exactly on the first entry's expiry, which is already enough for the sweep to
  // take it.
  now_ += 10 * kFileTimeMinute;
  cache_.Sweep();
  EXPECT_FALSE(fs::exists(first));
  EXPECT_TRUE(fs::exists(temp_ / "m1")) << "a sub-folder is left: the parent stays";
  EXPECT_TRUE(log_.Contains(" OnDestroyEntry removed folder " + first));

  now_ += 10 * kFileTimeMinute;
  cache_.Sweep();
  EXPECT_FALSE(fs::exists(temp_ / "m1")) << "emptied parent";
  EXPECT_TRUE(fs::exists(temp_.path()));

  // Cleared before the third entry reaches its 30 minutes, so the flag as it stands at the drop
  // decides, not the flag at the time of adding.
  cache_.SetDeleteFolders(false);
  now_ += 10 * kFileTimeMinute;
  cache_.Sweep();
  cache_.Stop();
  EXPECT_EQ(cache_.EntryCount(), 0u);
  EXPECT_TRUE(fs::exists(kept)) << "dropped with the flag clear: the folder stays for the next start";
}

// Two kinds of link are covered: one inside an entry's folder, which a recursive delete could
// follow, and one that is itself the entry's folder.
TEST_F(FolderCacheTest, DeletionRemovesALinkAsALinkAndNeverItsTarget) {
  cache_.SetDeleteFolders(true);
  cache_.SetTempFolder(temp_.str());
  TempDir outside("foldercache-outside");
  outside.Write("precious/file.txt", "keep");
  const std::string folder = Conversion("m1", "a");
  fs::create_directory_symlink(outside / "precious", folder + "/into");
  // This link lies directly in the temporary folder. Once it and m1 are gone that folder is empty,
  // just the state in which an entry's parent is otherwise removed.
  const std::string linked = temp_ / "m2";
  fs::create_directory_symlink(outside / "precious", linked);
  ASSERT_EQ(Add("_I1", folder, 10), S_OK);
  ASSERT_EQ(Add("_I2", linked, 10), S_OK);
  now_ += 10 * kFileTimeMinute;
  cache_.Sweep();
  EXPECT_FALSE(fs::exists(temp_ / "m1"));
  EXPECT_FALSE(fs::exists(linked));
  EXPECT_EQ(quodeck::test::ReadFileText(outside / "precious/file.txt"), "keep");
  EXPECT_TRUE(fs::exists(temp_.path())) << "the temporary folder is never a parent to remove";
}

TEST_F(FolderCacheTest, NothingAtOrOutsideTheTemporaryFolderIsDeleted) {
  cache_.SetDeleteFolders(true);
  TempDir outside("foldercache-outside");
  const std::string sentinel = outside.Write("keep/file.txt", "keep");
  // The configured root is one level below the test's own directory, so a path that climbs out of
  // it still lands on something that exists.
  const std::string root = temp_.str() + "/tmp";
  temp_.Write("tmp/m1/a/page.htm", "x");
  // The trailing slash makes the root's spelling differ from the paths compared with it.
  cache_.SetTempFolder(root + "/");
  // Several spellings lead to the root itself or above it: "/m1/../.." climbs to the root's
  // parent, and "/../tmp" comes back to the root. The others name a folder elsewhere, directly or
  // by climbing, or are not absolute.
  const std::string named[] = {root, root + "/.", root + "/m1/../..", root + "/../tmp", outside / "keep",
                               root + "/../../" + outside.path().filename().string() + "/keep", "relative/m1/a"};
  std::uint64_t id = 0;
  // Adding accepts such a path; the refusal comes when the entry is dropped and its folder would
  // be deleted.
  for (const std::string& folder : named) ASSERT_EQ(Add("_I" + std::to_string(++id), folder, 10), S_OK) << folder;
  now_ += 10 * kFileTimeMinute;
  cache_.Sweep();
  EXPECT_EQ(quodeck::test::ReadFileText(sentinel), "keep");
  EXPECT_TRUE(fs::exists(root + "/m1/a/page.htm"));
  EXPECT_TRUE(log_.Contains("outside the temporary folder"));
}

TEST_F(FolderCacheTest, AnEntryCountsItsFolderInKBAgainstTheLimit) {
  cache_.SetMaxSize(3);  // KB
  ASSERT_EQ(Add("_I1", Conversion("m1", "a", 2048), 10), S_OK);
  EXPECT_EQ(cache_.TotalSize(), 2u);
  // One byte counts as a whole KB, so sizes round up. The total 2 + 1 = 3 meets the limit without
  // passing it, and nothing is dropped.
  ASSERT_EQ(Add("_I2", Conversion("m1", "b", 1), 10), S_OK);
  EXPECT_EQ(cache_.TotalSize(), 3u);
  // 2 KB more: the least recently used entry makes room.
  ASSERT_EQ(Add("_I3", Conversion("m2", "c", 2048), 10), S_OK);
  HCACHEITEM item = nullptr;
  // The third folder would bring the total to 5 KB. Dropping the first entry's 2 KB returns it to
  // 3.
  EXPECT_EQ(cache_.LookupFile("_I1", &item), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(FolderCacheTest, TheChecksReadStampStoreAPasswordMoveTheExpiryAndRemove) {
  cache_.SetDeleteFolders(true);
  const std::string folder = Conversion("m1", "a");
  ASSERT_EQ(Add("_I1", folder, 10), S_OK);
  HCACHEITEM item = nullptr;
  // This item stays held through the reads and changes below, until its release.
  ASSERT_EQ(cache_.LookupFile("_I1", &item), S_OK);

  PeerInfo read;
  ASSERT_EQ(cache_.ReadPeerInfo(item, read), S_OK);
  EXPECT_EQ(read.folderPath, folder);
  EXPECT_EQ(read.passwordHash, "proof");
  EXPECT_TRUE(read.password.empty());
  // The cache's copy, not the adder's record: changing the read copy changes nothing.
  read.pagePath = "changed";

  const FILETIME later = UInt64ToFileTime(now_ + 5 * kFileTimeMinute);
  EXPECT_EQ(cache_.SetLastAccess(item, later), S_OK);
  EXPECT_EQ(cache_.SetPassword(item, "secret"), S_OK);
  // The expiry moves from minute 10 to minute 40, so the sweep at minute 30 below would take the
  // entry if the move had not held.
  EXPECT_EQ(cache_.MoveExpiry(item, UInt64ToFileTime(now_ + 40 * kFileTimeMinute)), S_OK);
  ASSERT_EQ(cache_.ReadPeerInfo(item, read), S_OK);
  // Only the last access moves; the creation time stays at the time of adding.
  EXPECT_EQ(FileTimeToUInt64(read.lastAccess), FileTimeToUInt64(later));
  EXPECT_EQ(FileTimeToUInt64(read.created), now_);
  EXPECT_EQ(read.password, "secret");
  EXPECT_EQ(read.pagePath, "_I1/page.htm");
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  EXPECT_FALSE(log_.Contains("secret"));

  now_ += 30 * kFileTimeMinute;
  cache_.Sweep();
  ASSERT_EQ(cache_.LookupFile("_I1", &item), S_OK) << "the moved expiry holds";
  EXPECT_TRUE(fs::exists(folder));
  ASSERT_EQ(cache_.RemoveFile(item), S_OK);
  EXPECT_TRUE(fs::exists(folder)) << "held: destroyed at its last release";
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  EXPECT_FALSE(fs::exists(folder));
  // After the last release the handle no longer names an entry, and its use is answered with an
  // error.
  EXPECT_EQ(cache_.ReadPeerInfo(item, read), E_HANDLE);
}

TEST_F(FolderCacheTest, TheEncipheredMarkIsLookedAtOnceAndKeptWithItsEntry) {
  const std::string marked = Conversion("m1", "e");
  temp_.Write("m1/e/" + std::string(kEncipheredMarkName), "");
  const std::string plain = Conversion("m1", "p");
  ASSERT_EQ(Add("_I1", marked, 10), S_OK);
  ASSERT_EQ(Add("_I2", plain, 10), S_OK);
  struct Case {
    const char* id;
    bool enciphered;
  };
  for (const Case& c : {Case{"_I1", true}, Case{"_I2", false}}) {
    SCOPED_TRACE(c.id);
    HCACHEITEM item = nullptr;
    ASSERT_EQ(cache_.LookupFile(c.id, &item), S_OK);
    EXPECT_EQ(cache_.FolderEnciphered(item), c.enciphered);
    // The entry's record reads as it was added, beside what is kept with it.
    PeerInfo read;
    ASSERT_EQ(cache_.ReadPeerInfo(item, read), S_OK);
    EXPECT_EQ(read.secureId, c.id);
    ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  }
  // The answers are the entries': the folders are not looked at again while they live.
  fs::remove(fs::path(marked) / kEncipheredMarkName);
  // The mark has now changed sides, so a fresh look at either folder would give the opposite of
  // the answers expected below.
  temp_.Write("m1/p/" + std::string(kEncipheredMarkName), "");
  for (const Case& c : {Case{"_I1", true}, Case{"_I2", false}}) {
    SCOPED_TRACE(c.id);
    HCACHEITEM item = nullptr;
    ASSERT_EQ(cache_.LookupFile(c.id, &item), S_OK);
    EXPECT_EQ(cache_.FolderEnciphered(item), c.enciphered);
    ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  }
  // A new entry for a folder looks anew.
  HCACHEITEM item = nullptr;
  ASSERT_EQ(cache_.LookupFile("_I2", &item), S_OK);
  // The delete flag is not set in this test, so the folder and its new mark outlive the entry, and
  // the next entry can be made over the same folder.
  ASSERT_EQ(cache_.RemoveFile(item), S_OK);
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  ASSERT_EQ(Add("_I2", plain, 10), S_OK);
  ASSERT_EQ(cache_.LookupFile("_I2", &item), S_OK);
  EXPECT_TRUE(cache_.FolderEnciphered(item));
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
  // An entry without a record has no folder to look at.
  ASSERT_EQ(cache_.AddFile("_I3", plain.c_str(), nullptr, nullptr, &item), S_OK);
  EXPECT_FALSE(cache_.FolderEnciphered(item));
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
}

// The handle is valid here and only the record is missing, which gives E_POINTER, as against
// E_HANDLE for a handle already released.
TEST_F(FolderCacheTest, AnEntryWithoutARecordIsRefusedByTheChecks) {
  const std::string folder = Conversion("m1", "a");
  HCACHEITEM item = nullptr;
  ASSERT_EQ(cache_.AddFile("_I1", folder.c_str(), nullptr, nullptr, &item), S_OK);
  PeerInfo read;
  EXPECT_EQ(cache_.ReadPeerInfo(item, read), E_POINTER);
  EXPECT_EQ(cache_.SetPassword(item, "x"), E_POINTER);
  ASSERT_EQ(cache_.ReleaseFile(item), S_OK);
}

}  // namespace
