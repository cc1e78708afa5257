// The conversion's output folders: the name and length rules, names already taken (a folder,
// a file, a link: none is reused or followed), many threads asking for one name at once, and
// the secure id given back to the extension's security cache.
#include "handler/CStorageFolder.h"

#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <latch>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ISecurityCache.h"
#include "abi/RequestInfo.h"
#include "tests/platform/framework/FakeExtension.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"

namespace {

namespace fs = std::filesystem;
using quodeck::handler::CStorageFolder;
using quodeck::test::FakeExtension;
using quodeck::test::FakeProvider;
using quodeck::test::FakeSecurityCache;
using quodeck::test::TempDir;

// An absolute folder path of exactly `length` characters below `dir`, ending in "/".
std::string BaseOfLength(const TempDir& dir, std::size_t length) {
  std::string base = dir.str() + "/";
  // There must be room for at least a one-letter folder and its slash. If `dir` is already as long
  // as `length`, the loop adds nothing and the base comes out wrong; the expectation reports this
  // but does not stop the caller.
  EXPECT_LT(base.size() + 2, length);
  while (base.size() < length) {
    std::size_t left = length - base.size();
    // With up to 101 characters left, the last folder takes all but the slash, so the path ends
    // exactly on `length`. With 102 left, a folder of 100 would leave one character, too few for a
    // letter and a slash, so 99 is taken and "b/" fills the rest. For 250 left, the folders have
    // 100, 100 and 47 letters.
    std::size_t segment = left <= 101 ? left - 1 : (left - 101 == 1 ? 99 : 100);
    base += std::string(segment, 'b') + "/";
  }
  return base;
}

bool IsDecimal(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
}

// `folder` is `name` with its end replaced by a number (or the number alone).
void ExpectNumbered(const std::string& name, const std::string& folder) {
  ASSERT_NE(folder, name);
  // A number may outgrow a short name: "417" is accepted for "ab". An all-digit folder shorter
  // than the name goes on and fails the size check.
  if (IsDecimal(folder) && folder.size() >= name.size()) return;
  ASSERT_EQ(folder.size(), name.size()) << folder;
  // `kept` is the length before the trailing number: "Annual_repo42" for "Annual_report" gives 11,
  // and those 11 characters must match the start of the name.
  std::size_t kept = folder.find_last_not_of("0123456789") + 1;
  EXPECT_LT(kept, folder.size()) << folder;
  EXPECT_EQ(folder.substr(0, kept), name.substr(0, kept)) << folder;
}

// The room is 255 less the base's length, and a name at least as long as half of it, rounded down,
// is cut to that half. With a base of 251 the room is 4, so "..x" becomes ".." and is refused
// after the cut was logged.
TEST(CStorageFolderTest, NamesAreKeptOrCutToHalfTheRoomLeft) {
  TempDir dir("storage");
  struct Case {
    std::size_t baseLength;
    std::string name;
    std::string folder;  // empty: refused
    bool cutLogged;
  };
  const std::string n120(120, 'n');
  const Case cases[] = {
      {100, "short", "short", false},
      {100, n120, n120.substr(0, 77), true},                    // room 155, half 77
      {100, std::string(76, 'n'), std::string(76, 'n'), false},  // shorter than half
      {100, std::string(77, 'n'), std::string(77, 'n'), true},   // as long as half: "cut" to itself
      {100, std::string(76, 'a') + "\xc3\xa9z", std::string(76, 'a'), true},  // no character is split
      {252, "abc", "a", true},                                   // room 3, half 1
      {251, "..x", "", true},                                    // cut to "..": refused
      {253, "report", "", false},                                // room 2
      {255, "report", "", false},
      {300, "report", "", false},
  };
  for (const Case& c : cases) {
    quodeck::test::LogCapture log;
    const std::string before = BaseOfLength(dir, c.baseLength);
    std::string base = before;
    // The old text shows that a refusal clears the output instead of leaving it as it was.
    std::string folder = "old";
    const bool made = CStorageFolder().CreateSubFolder(base, c.name, folder);
    EXPECT_EQ(made, !c.folder.empty()) << c.baseLength << " " << c.name;
    EXPECT_EQ(folder, c.folder) << c.baseLength << " " << c.name;
    if (made) {
      EXPECT_EQ(base, before + c.folder + "/");
      EXPECT_TRUE(fs::is_directory(base));
      // The second and fourth cases end in the same 77 letters; without the removal the later one
      // would find its name taken and get a number.
      fs::remove(base);
    } else {
      EXPECT_EQ(base, before);
    }
    EXPECT_EQ(log.Text().find("FolderName has been truncated") != std::string::npos, c.cutLogged) << log.Text();
    if (c.baseLength >= 253) {
      // The subtraction is unsigned and would wrap for a base of 300, so from 255 on the room
      // expected in the log is 0.
      const std::string room = std::to_string(c.baseLength >= 255 ? 0 : 255 - c.baseLength);
      EXPECT_NE(log.Text().find("no space available for path " + room), std::string::npos) << log.Text();
    }
  }
}

TEST(CStorageFolderTest, RefusedNamesAndBasesTouchNothing) {
  TempDir dir("storage");
  // This folder is not made beforehand, so the empty `dir` at the end also shows that a refused
  // name does not create its base.
  const std::string parent = dir / "msg";
  struct Case {
    std::string base;
    std::string name;
  };
  const Case cases[] = {
      {parent, ""},
      {parent, "."},
      {parent, ".."},
      {parent, "a/b"},
      {parent, "../escape"},
      {parent, "a\x01" "b"},
      {parent, "a\nb"},
      {parent, std::string("a\0b", 3)},
      {"", "report"},
      {"relative/base/", "report"},
  };
  for (const Case& c : cases) {
    std::string base = c.base;
    std::string folder = "old";
    EXPECT_FALSE(CStorageFolder().CreateSubFolder(base, c.name, folder)) << c.base << " [" << c.name << "]";
    EXPECT_TRUE(folder.empty());
    EXPECT_EQ(base, c.base);
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
  // A relative base would be made in the working directory, where the check on `dir` cannot see
  // it.
  EXPECT_FALSE(fs::exists("relative"));
}

TEST(CStorageFolderTest, ATakenNameIsNumberedAndTheEntryThereIsLeftAlone) {
  TempDir dir("storage");
  const std::string base = dir.MakeDir("msg") + "/";
  dir.MakeDir("outside");
  dir.MakeDir("msg/Annual_report");
  dir.Write("msg/Annual_file", "keep");
  // A check that follows links would take the first link for a folder and the dangling one for a
  // free name, so both kinds are tried.
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "msg" / "Annual_link");
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "msg" / "Annual_dangle");
  dir.MakeDir("msg/ab");
  for (const std::string name : {"Annual_report", "Annual_file", "Annual_link", "Annual_dangle", "ab"}) {
    std::string path = base;
    std::string folder;
    ASSERT_TRUE(CStorageFolder().CreateSubFolder(path, name, folder)) << name;
    ExpectNumbered(name, folder);
    EXPECT_EQ(path, base + folder + "/");
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(path))) << path;
  }
  EXPECT_EQ(quodeck::test::ReadFileText(dir.path() / "msg" / "Annual_file"), "keep");
  EXPECT_TRUE(fs::is_symlink(dir.path() / "msg" / "Annual_link"));
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "nowhere")));
}

TEST(CStorageFolderTest, AMissingBaseIsMadeButNeverThroughALink) {
  TempDir dir("storage");
  dir.MakeDir("outside");
  fs::create_directory_symlink(dir.path() / "outside", dir.path() / "link");
  // Neither "temp" nor "123" exists, and the final slash is missing: both folders are made and the
  // slash is supplied.
  std::string made = dir / "temp/123";
  std::string folder;
  ASSERT_TRUE(CStorageFolder().CreateSubFolder(made, "Report", folder));
  EXPECT_EQ(made, dir / "temp/123/Report/");
  // The link is in the middle of the path, so a plain recursive create would make "123" inside
  // "outside".
  std::string linked = dir / "link/123/";
  EXPECT_FALSE(CStorageFolder().CreateSubFolder(linked, "Report", folder));
  EXPECT_TRUE(fs::is_empty(dir.path() / "outside"));
}

TEST(CStorageFolderTest, ThreadsAskingForOneNameEachGetAFolderOfTheirOwn) {
  TempDir dir("storage");
  const std::string base = dir.MakeDir("msg") + "/";
  constexpr int kThreads = 8;
  constexpr int kEach = 12;
  std::vector<std::vector<std::string>> made(kThreads);
  // The latch holds the threads until all eight are there, so that their calls overlap.
  std::latch start(kThreads);
  {
    // The threads join when this vector goes out of scope; after that `made` can be read without a
    // lock.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        for (int i = 0; i < kEach; ++i) {
          std::string path = base;
          std::string folder;
          // Each thread appends to its own element of a vector that is already full size, so no
          // lock is needed. A failed call shows later as a count below 12.
          if (CStorageFolder().CreateSubFolder(path, "Quarterly", folder)) made[t].push_back(path);
        }
      });
    }
  }
  std::set<std::string> distinct;
  for (const auto& paths : made) {
    EXPECT_EQ(paths.size(), static_cast<std::size_t>(kEach));
    distinct.insert(paths.begin(), paths.end());
  }
  // The set drops repeated paths, so a folder handed out twice would give fewer than 96.
  EXPECT_EQ(distinct.size(), static_cast<std::size_t>(kThreads * kEach));
  for (const std::string& path : distinct) EXPECT_TRUE(fs::is_directory(path)) << path;
}

TEST(CStorageFolderTest, ReleaseFolderTakesTheSecureIdOffTheUsersListWhenTheCacheIsThere) {
  FakeSecurityCache cache;
  FakeProvider withCache(&cache);
  FakeProvider withoutCache(nullptr);
  FakeExtension full(&withCache);
  FakeExtension noCache(&withoutCache);
  FakeExtension noProvider(nullptr);
  struct Case {
    const char* what;
    IIsapiExtension* extension;
    bool hasRequest;
    bool removed;
  };
  const Case cases[] = {
      {"no request", nullptr, false, false},
      {"no extension", nullptr, true, false},
      {"no service provider", &noProvider, true, false},
      {"no security cache", &noCache, true, false},
      {"security cache", &full, true, true},
  };
  for (const Case& c : cases) {
    // The cases share one cache, so the removals of the case before must go first.
    cache.removed.clear();
    RequestInfo request{};
    request.base.cbSize = sizeof(RequestInfo);
    request.base.pExtension = c.extension;
    std::snprintf(request.szCacheID, sizeof request.szCacheID, "%s", "C0FFEE");
    EXPECT_TRUE(CStorageFolder().ReleaseFolder("4711", "CORP\\ann", c.hasRequest ? &request : nullptr)) << c.what;
    // The call succeeds in every case; the difference is in this record, which holds the secure
    // id, the user and the request's cache id in that order.
    EXPECT_EQ(cache.removed, c.removed ? std::vector<std::string>{"4711|CORP\\ann|C0FFEE"} : std::vector<std::string>{})
        << c.what;
  }
}

}  // namespace
