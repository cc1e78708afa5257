/*
 * Exercises a cache that ties a downloaded file to a user and a URL and deletes the file when the
 * entry expires, is removed or is dropped by Stop. A file passes into the cache's care only when
 * Add succeeds, and a record whose flag is clear keeps its file even then. The fixture moves the
 * clock by hand, and Sweep acts on what has expired by it.
 */
#include "extension/pipeline/CFileCacheDownload.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "tests/support/files/FileTimeUnits.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::CFileCacheDownload;
using quodeck::test::TempDir;

using quodeck::test::kFileTimeMinute;

class DownloadCacheTest : public ::testing::Test {
 protected:
  // The result is an absolute time counted from the current clock, so the same In(30) means a
  // later moment once now_ has moved.
  std::uint64_t In(std::uint64_t minutes) const { return now_ + minutes * kFileTimeMinute; }

  TempDir temp_{"downloadcache"};
  std::uint64_t now_ = 133000000000000000ull;
  // Declared last, so it is destroyed before the clock it reads and the folder its files lie in.
  CFileCacheDownload cache_{[this] { return now_; }};
};

// Added at minute 0, the entry would end at 30. The refresh at minute 20 moves that to 50, so the
// sweep at 40 keeps the file and the one at exactly 50 deletes it.
TEST_F(DownloadCacheTest, ExpiryDeletesTheFileAndARefreshKeepsIt) {
  const std::string file = temp_.Write("doc.docx", "document");
  ASSERT_EQ(cache_.Add("DOMAIN\\Ann", "/owa/att?id=1", file, In(30)), S_OK);
  now_ += 20 * kFileTimeMinute;
  ASSERT_EQ(cache_.Refresh("domain\\ann", "/owa/att?id=1", In(30)), S_OK);
  now_ += 20 * kFileTimeMinute;  // past the first expiry
  cache_.Sweep();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_EQ(cache_.FilePath("Domain\\ANN", "/owa/att?id=1"), file);
  now_ += 10 * kFileTimeMinute;
  cache_.Sweep();
  EXPECT_FALSE(fs::exists(file)) << "the refreshed entry still owns its file";
  EXPECT_EQ(cache_.Refresh("domain\\ann", "/owa/att?id=1", In(30)), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(DownloadCacheTest, AFailedAddLeavesTheFile) {
  const std::string first = temp_.Write("first.docx", "1");
  const std::string second = temp_.Write("second.docx", "2");
  const std::string third = temp_.Write("third.docx", "3");
  ASSERT_EQ(cache_.Add("d\\u", "/owa/att?id=1", first, In(30)), S_OK);
  // The user differs only in case, so this is the same entry. The first file stays owned and the
  // refused one is left alone.
  EXPECT_EQ(cache_.Add("D\\U", "/owa/att?id=1", second, In(30)), HRESULT_FROM_WIN32(ERROR_ALREADY_EXISTS));
  EXPECT_EQ(cache_.Add("d\\u", "", second, In(30)), E_INVALIDARG);
  // A line break inside the user name is refused as bad input, just as the empty URL is.
  EXPECT_EQ(cache_.Add("d\\u\nx", "/owa/att?id=2", second, In(30)), E_INVALIDARG);
  cache_.Stop();
  EXPECT_EQ(cache_.Add("d\\u", "/owa/att?id=3", third, In(30)), E_UNEXPECTED);
  EXPECT_FALSE(fs::exists(first)) << "stopping drops the entries with their files";
  EXPECT_TRUE(fs::exists(second));
  EXPECT_TRUE(fs::exists(third));
}

TEST_F(DownloadCacheTest, OneUrlUnderTwoUsersIsTwoEntries) {
  const std::string ann = temp_.Write("ann.docx", "a");
  const std::string bob = temp_.Write("bob.docx", "b");
  ASSERT_EQ(cache_.Add("CORP\\ann", "/owa/att?id=1", ann, In(30)), S_OK);
  // Added with a forward slash and found below with a backslash: both separators lead to one user.
  ASSERT_EQ(cache_.Add("corp/bob", "/owa/att?id=1", bob, In(30)), S_OK);
  EXPECT_EQ(cache_.EntryCount(), 2u);
  EXPECT_EQ(cache_.FilePath("corp\\ANN", "/owa/att?id=1"), ann);
  EXPECT_EQ(cache_.FilePath("CORP\\bob", "/owa/att?id=1"), bob);
  // A miss gives an empty path, not an error code.
  EXPECT_EQ(cache_.FilePath("corp\\carl", "/owa/att?id=1"), "");

  ASSERT_EQ(cache_.Remove("corp\\ann", "/owa/att?id=1"), S_OK);
  EXPECT_FALSE(fs::exists(ann));
  EXPECT_TRUE(fs::exists(bob));
  EXPECT_EQ(cache_.Remove("corp\\ann", "/owa/att?id=1"), HRESULT_FROM_WIN32(ERROR_NOT_FOUND));
}

TEST_F(DownloadCacheTest, AnEntryWhoseFlagIsClearKeepsItsFile) {
  // The handler library's own records come through IFileCache, a GUID as key.
  const std::string file = temp_.Write("kept.docx", "k");
  // The 0 is the record's delete flag, which outweighs the deletion that Stop otherwise brings.
  DownloadPeerInfo peer{file, 0};
  IFileCache& shared = cache_;
  ASSERT_EQ(shared.AddFile("6f1c0d7e-0000-4000-8000-000000000001", file.c_str(), nullptr, &peer, nullptr), S_OK);
  cache_.Stop();
  EXPECT_TRUE(fs::exists(file));
}

}  // namespace
