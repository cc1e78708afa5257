// Opening a file below a folder: what each path opens or why it is refused, the same on the
// kernel's road (openat2) and on the walk old kernels take, and the stamp through an open file.
#include "platform/win32/OpenBeneath.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/Errors.h"
#include "platform/win32/ReadOnlyFile.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using platform::win32::ReadOnlyFile;

// "<root>/folder" with files, folders and links inside, and files beside it that no path below
// it may reach.
class OpenBeneathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("folder/page.htm", "PAGE");
    dir_.Write("folder/sub/inner.htm", "INNER");
    dir_.MakeDir("folder/dir");
    dir_.Write("outside.htm", "OUTSIDE");
    dir_.Write("elsewhere/secret.htm", "SECRET");
    ASSERT_EQ(::mkfifo((dir_ / "folder/fifo").c_str(), 0600), 0);
    fs::create_symlink("page.htm", dir_ / "folder/inner-link");
    fs::create_symlink("../page.htm", dir_ / "folder/sub/up-link");
    fs::create_directory_symlink("sub", dir_ / "folder/sub-link");
    fs::create_symlink(dir_ / "folder/page.htm", dir_ / "folder/absolute-link");
    fs::create_symlink("../outside.htm", dir_ / "folder/out-link");
    fs::create_directory_symlink("../elsewhere", dir_ / "folder/out-folder");
    fs::create_symlink("loop", dir_ / "folder/loop");
    fs::create_directory_symlink("folder", dir_ / "folder-link");
  }

  // The bytes of the open file (at most 64).
  static std::string Read(int fd) {
    char buffer[64];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }

  quodeck::test::TempDir dir_{"openbeneath"};
};

TEST_F(OpenBeneathTest, BothRoadsOpenOnlyWhatLiesBelowTheFolder) {
  struct Case {
    std::string relative;
    DWORD expected;
    const char* content;  // of the file opened
  };
  const Case cases[] = {
      {"page.htm", ERROR_SUCCESS, "PAGE"},
      {"sub/inner.htm", ERROR_SUCCESS, "INNER"},
      {"./page.htm", ERROR_SUCCESS, "PAGE"},
      {"sub//inner.htm", ERROR_SUCCESS, "INNER"},
      {"sub/../page.htm", ERROR_SUCCESS, "PAGE"},
      // Links that stay inside are followed.
      {"inner-link", ERROR_SUCCESS, "PAGE"},
      {"sub/up-link", ERROR_SUCCESS, "PAGE"},
      {"sub-link/inner.htm", ERROR_SUCCESS, "INNER"},
      // Out of the folder, by name or by link: refused.
      {"../outside.htm", ERROR_ACCESS_DENIED, nullptr},
      {"sub/../../outside.htm", ERROR_ACCESS_DENIED, nullptr},
      {"../folder/page.htm", ERROR_ACCESS_DENIED, nullptr},
      {dir_ / "outside.htm", ERROR_ACCESS_DENIED, nullptr},
      {"", ERROR_ACCESS_DENIED, nullptr},
      {"absolute-link", ERROR_ACCESS_DENIED, nullptr},
      {"out-link", ERROR_ACCESS_DENIED, nullptr},
      {"out-folder/secret.htm", ERROR_ACCESS_DENIED, nullptr},
      {"loop", ERROR_ACCESS_DENIED, nullptr},
      // Anything but a regular file: refused without blocking.
      {"dir", ERROR_ACCESS_DENIED, nullptr},
      {".", ERROR_ACCESS_DENIED, nullptr},
      {"sub/..", ERROR_ACCESS_DENIED, nullptr},
      {"fifo", ERROR_ACCESS_DENIED, nullptr},
      // What is not there.
      {"missing.htm", ERROR_FILE_NOT_FOUND, nullptr},
      {"none/page.htm", ERROR_FILE_NOT_FOUND, nullptr},
      {"page.htm/x", ERROR_PATH_NOT_FOUND, nullptr},
  };
  int folder = -1;
  ASSERT_EQ(platform::win32::OpenFolderForBeneath(dir_ / "folder", folder), ERROR_SUCCESS);
  using Road = DWORD (*)(int, std::string_view, int&, std::uint64_t&);
  for (const auto& [name, road] : {std::pair<const char*, Road>{"openat2", platform::win32::OpenBeneath},
                                   std::pair<const char*, Road>{"walk", platform::win32::OpenBeneathByComponents}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.relative);
      int fd = -2;
      std::uint64_t size = 0;
      EXPECT_EQ(road(folder, c.relative, fd, size), c.expected);
      if (c.expected != ERROR_SUCCESS) {
        EXPECT_EQ(fd, -1);
        continue;
      }
      ASSERT_GE(fd, 0);
      EXPECT_EQ(size, std::string(c.content).size());
      EXPECT_EQ(Read(fd), c.content);
      ::close(fd);
    }
  }
  ::close(folder);
}

TEST_F(OpenBeneathTest, TheFoldersOwnPathMayRunThroughALink) {
  struct Case {
    std::string folder;
    DWORD expected;
  };
  for (const Case& c : {Case{dir_ / "folder", ERROR_SUCCESS}, Case{dir_ / "folder-link", ERROR_SUCCESS},
                        Case{dir_ / "folder-link/sub/..", ERROR_SUCCESS}, Case{dir_ / "none", ERROR_FILE_NOT_FOUND},
                        Case{dir_ / "outside.htm", ERROR_PATH_NOT_FOUND}}) {
    SCOPED_TRACE(c.folder);
    ReadOnlyFile file;
    std::uint64_t size = 0;
    EXPECT_EQ(file.OpenBeneath(c.folder, "page.htm", size), c.expected);
    EXPECT_EQ(file.IsOpen(), c.expected == ERROR_SUCCESS);
    if (c.expected == ERROR_SUCCESS) EXPECT_EQ(size, 4u);
  }
}

TEST_F(OpenBeneathTest, TheStampGoesToTheOpenFileThroughALinkAndLeavesItsAccessTime) {
  const std::string page = dir_ / "folder/page.htm";
  struct timespec old[2] = {{1000000, 0}, {2000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, page.c_str(), old, 0), 0);
  ReadOnlyFile file;
  EXPECT_EQ(file.TouchLastWriteTime(), ERROR_INVALID_HANDLE);
  std::uint64_t size = 0;
  ASSERT_EQ(file.OpenBeneath(dir_ / "folder", "inner-link", size), ERROR_SUCCESS);
  EXPECT_EQ(file.TouchLastWriteTime(), ERROR_SUCCESS);
  struct stat st {};
  ASSERT_EQ(::stat(page.c_str(), &st), 0);
  EXPECT_EQ(st.st_atim.tv_sec, 1000000);
  EXPECT_GT(st.st_mtim.tv_sec, 2000000);
  struct stat link {};
  ASSERT_EQ(::lstat((dir_ / "folder/inner-link").c_str(), &link), 0);
  EXPECT_TRUE(S_ISLNK(link.st_mode));
}

// The identity an open reports is the opened file's (through a link too), the same on both roads;
// a file rewritten or replaced under the same name reports another.
TEST_F(OpenBeneathTest, TheIdentityIsTheOpenedFilesAndChangesWithItsContent) {
  int folder = -1;
  ASSERT_EQ(platform::win32::OpenFolderForBeneath(dir_ / "folder", folder), ERROR_SUCCESS);
  using Road = DWORD (*)(int, std::string_view, int&, std::uint64_t&, platform::win32::FileIdentity&);
  const auto identityBy = [&](Road road, const char* relative) {
    platform::win32::FileIdentity identity;
    int fd = -1;
    std::uint64_t size = 0;
    EXPECT_EQ(road(folder, relative, fd, size, identity), ERROR_SUCCESS) << relative;
    if (fd >= 0) ::close(fd);
    return identity;
  };
  for (const Road road : {Road{platform::win32::OpenBeneath}, Road{platform::win32::OpenBeneathByComponents}}) {
    // Old times first: a rewrite within the file system's timestamp tick would keep them.
    const std::string pagePath = dir_ / "folder/page.htm";
    struct timespec old[2] = {{1000000, 0}, {2000000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, pagePath.c_str(), old, 0), 0);
    struct stat st {};
    ASSERT_EQ(::stat(pagePath.c_str(), &st), 0);
    const platform::win32::FileIdentity page = identityBy(road, "page.htm");
    EXPECT_EQ(page, platform::win32::IdentityOf(st));
    EXPECT_EQ(identityBy(road, "inner-link"), page);
    EXPECT_NE(identityBy(road, "sub/inner.htm"), page);

    dir_.Write("folder/page.htm", "PAGF");  // same size, rewritten in place
    const platform::win32::FileIdentity rewritten = identityBy(road, "page.htm");
    EXPECT_NE(rewritten, page);
    dir_.Write("folder/other.htm", "PAGE");
    fs::rename(dir_ / "folder/other.htm", dir_ / "folder/page.htm");  // replaced by a rename
    EXPECT_NE(identityBy(road, "page.htm"), rewritten);
  }
  ::close(folder);
}

// The identity by name answers only for a regular file named directly in the folder, never
// through a link at the name, and is the identity an open of that file reports.
TEST_F(OpenBeneathTest, TheIdentityByNameIsAPlainFilesInTheFolderOnly) {
  struct Case {
    std::string folder;
    std::string name;
    DWORD expected;
  };
  const std::string folder = dir_ / "folder";
  const Case cases[] = {
      {folder, "page.htm", ERROR_SUCCESS},
      {dir_ / "folder-link", "page.htm", ERROR_SUCCESS},  // the folder's own path may run through a link
      {folder, "inner-link", ERROR_ACCESS_DENIED},         // a link at the name, even one inside
      {folder, "out-link", ERROR_ACCESS_DENIED},
      {folder, "absolute-link", ERROR_ACCESS_DENIED},
      {folder, "loop", ERROR_ACCESS_DENIED},
      {folder, "dir", ERROR_ACCESS_DENIED},
      {folder, "fifo", ERROR_ACCESS_DENIED},
      {folder, "sub/inner.htm", ERROR_ACCESS_DENIED},  // one component only
      {folder, "../outside.htm", ERROR_ACCESS_DENIED},
      {folder, "..", ERROR_ACCESS_DENIED},
      {folder, ".", ERROR_ACCESS_DENIED},
      {folder, "", ERROR_ACCESS_DENIED},
      {folder, "missing.htm", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder + " | " + c.name);
    platform::win32::FileIdentity identity;
    EXPECT_EQ(platform::win32::IdentityInFolder(c.folder, c.name, identity), c.expected);
  }

  platform::win32::FileIdentity byName;
  ASSERT_EQ(platform::win32::IdentityInFolder(folder, "page.htm", byName), ERROR_SUCCESS);
  ReadOnlyFile file;
  std::uint64_t size = 0;
  platform::win32::FileIdentity opened;
  ASSERT_EQ(file.OpenBeneath(folder, "page.htm", size, opened), ERROR_SUCCESS);
  EXPECT_EQ(byName, opened);
}

}  // namespace
