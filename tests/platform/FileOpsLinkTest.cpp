// The file operations that delete, create or copy never reach through a symbolic link: not
// one at the end of the path, not one in the middle of it, not one planted at a copy's target.
// Each case plants links from a scratch tree into an "outside" folder and proves that nothing
// there changed.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/win32/Errors.h"
#include "platform/win32/FileOps.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using namespace platform::win32;

// tree/: the scratch tree; outside/: where its links point, with a folder "sub" and a file.
class FileOpsLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("outside/sub/keep.txt", "outside");
    dir_.Write("outside/precious.txt", "precious");
    dir_.MakeDir("tree/x");
    fs::create_directory_symlink(dir_ / "outside", dir_ / "tree/x/link");
  }
  void ExpectOutsideIntact() const {
    EXPECT_EQ(quodeck::test::ReadFileText(dir_ / "outside/sub/keep.txt"), "outside");
    EXPECT_EQ(quodeck::test::ReadFileText(dir_ / "outside/precious.txt"), "precious");
    std::set<std::string> entries;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "outside"))
      entries.insert(fs::relative(entry.path(), dir_ / "outside").string());
    EXPECT_EQ(entries, (std::set<std::string>{"precious.txt", "sub", "sub/keep.txt"}));
  }
  std::string T(const std::string& relative) const { return dir_ / ("tree/" + relative); }

  quodeck::test::TempDir dir_{"fileops-link"};
};

TEST_F(FileOpsLinkTest, RemovalThroughALinkOnThePathIsRefused) {
  // "tree/x/link/sub" names outside/sub by way of the link: it must stay.
  for (const char* path : {"x/link/sub", "x/link/sub/keep.txt", "x/link/precious.txt", "x/link/sub/"}) {
    EXPECT_EQ(RemoveTree(T(path)), ERROR_BAD_PATHNAME) << path;
    bool allRemoved = false;
    EXPECT_EQ(RemoveFolderContents(T(path), true, allRemoved), ERROR_BAD_PATHNAME) << path;
    ExpectOutsideIntact();
  }
  // The link itself at the end of the path is an entry of its own: removed as a link.
  EXPECT_EQ(RemoveTree(T("x/link")), ERROR_SUCCESS);
  EXPECT_FALSE(fs::exists(fs::symlink_status(T("x/link"))));
  ExpectOutsideIntact();
}

TEST_F(FileOpsLinkTest, MakingFoldersThroughALinkIsRefused) {
  EXPECT_EQ(MakeFolderPath(T("x/link/new/deeper")), ERROR_BAD_PATHNAME);
  EXPECT_EQ(MakeFolderPath(T("x/link")), ERROR_BAD_PATHNAME);
  ExpectOutsideIntact();
  EXPECT_EQ(MakeFolderPath(T("x/made/deeper/")), ERROR_SUCCESS);
  EXPECT_TRUE(fs::is_directory(T("x/made/deeper")));
  EXPECT_EQ(MakeFolderPath(T("x/made/deeper")), ERROR_SUCCESS);  // all there already
}

TEST_F(FileOpsLinkTest, CopyNeverWritesThroughALinkAtOrOnTheWayToItsTarget) {
  dir_.Write("tree/src/a.txt", "new bytes");
  dir_.Write("tree/src/sub/b.txt", "b");
  fs::create_symlink(dir_ / "outside/precious.txt", T("file-link"));
  fs::create_directory_symlink(dir_ / "outside/sub", T("folder-link"));
  struct Case {
    const char* source;
    const char* target;
  };
  const Case cases[] = {
      {"src/a.txt", "file-link"},           // the target file is a link
      {"src/a.txt", "x/link/precious.txt"}, // a folder on the target's path is a link
      {"src/a.txt", "x/link/sub/new.txt"},  // ... also for a file that does not exist yet
      {"src", "folder-link"},               // a tree copied onto a linked folder
      {"src", "x/link/sub"},                // a tree copied under a linked folder
      {"src", "x/link/fresh"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CopyTree(T(c.source), T(c.target)), ERROR_BAD_PATHNAME) << c.source << " -> " << c.target;
    ExpectOutsideIntact();
  }
  EXPECT_TRUE(fs::is_symlink(T("file-link")));
}

TEST_F(FileOpsLinkTest, CopyReplacesAHardLinkedTargetInsteadOfWritingIntoIt) {
  dir_.Write("tree/src.txt", "new bytes");
  fs::create_hard_link(dir_ / "outside/precious.txt", T("target.txt"));
  EXPECT_EQ(CopyTree(T("src.txt"), T("target.txt")), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(T("target.txt")), "new bytes");
  ExpectOutsideIntact();
}

TEST_F(FileOpsLinkTest, CopyReadsNothingThroughALinkAndNothingButFilesAndFolders) {
  EXPECT_EQ(CopyTree(T("x/link/precious.txt"), T("stolen.txt")), ERROR_BAD_PATHNAME);
  EXPECT_EQ(CopyTree(T("x/link"), T("stolen")), ERROR_BAD_PATHNAME);
  ASSERT_EQ(::mkfifo(T("fifo").c_str(), 0600), 0);
  EXPECT_EQ(CopyTree(T("fifo"), T("from-fifo")), ERROR_ACCESS_DENIED);  // refused unread, no hang
  EXPECT_FALSE(fs::exists(T("stolen.txt")));
  EXPECT_FALSE(fs::exists(T("stolen")));
  EXPECT_FALSE(fs::exists(T("from-fifo")));
}

TEST_F(FileOpsLinkTest, CopyOfATreeSkipsItsLinksAndKeepsModes) {
  dir_.Write("tree/src/a.txt", "a");
  dir_.Write("tree/src/sub/b.txt", "bb");
  ::chmod(T("src/a.txt").c_str(), 0640);
  fs::create_symlink(dir_ / "outside/precious.txt", T("src/secret.txt"));
  fs::create_directory_symlink(dir_ / "outside", T("src/sub/out"));
  ASSERT_EQ(::mkfifo(T("src/fifo").c_str(), 0600), 0);
  EXPECT_EQ(CopyTree(T("src"), T("copy")), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(T("copy/a.txt")), "a");
  EXPECT_EQ(quodeck::test::ReadFileText(T("copy/sub/b.txt")), "bb");
  EXPECT_EQ(fs::status(T("copy/a.txt")).permissions() & fs::perms::all, fs::perms(0640));
  for (const char* skipped : {"copy/secret.txt", "copy/sub/out", "copy/fifo"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(T(skipped)))) << skipped;
  }
  ExpectOutsideIntact();
}

TEST_F(FileOpsLinkTest, CopyOfATreeIntoItselfEnds) {
  dir_.Write("tree/src/a.txt", "a");
  EXPECT_EQ(CopyTree(T("src"), T("src/inner")), ERROR_SUCCESS);
  EXPECT_EQ(quodeck::test::ReadFileText(T("src/inner/a.txt")), "a");
  EXPECT_FALSE(fs::exists(T("src/inner/inner")));
}

TEST_F(FileOpsLinkTest, OpenForReadingTakesOnlyARegularFileReachedWithoutALink) {
  const std::string file = dir_.Write("tree/x/doc.txt", "text");
  fs::create_symlink(dir_ / "outside/precious.txt", dir_ / "tree/x/file-link");
  ASSERT_EQ(::mkfifo((dir_ / "tree/fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    DWORD expected;
  };
  const Case cases[] = {
      {file, ERROR_SUCCESS},
      {dir_ / "tree/x/file-link", ERROR_BAD_PATHNAME},           // a link to a file
      {dir_ / "tree/x/link/precious.txt", ERROR_BAD_PATHNAME},   // a link on the way
      {dir_ / "tree/x", ERROR_ACCESS_DENIED},                    // a folder
      {dir_ / "tree/fifo", ERROR_ACCESS_DENIED},                 // refused without blocking
      {dir_ / "tree/missing", ERROR_FILE_NOT_FOUND},
  };
  for (const Case& c : cases) {
    int fd = 7;
    EXPECT_EQ(OpenFileForReading(c.path, fd), c.expected) << c.path;
    if (c.expected == ERROR_SUCCESS) {
      char buffer[8] = {};
      EXPECT_EQ(::read(fd, buffer, sizeof buffer), 4);
      ::close(fd);
    } else {
      EXPECT_EQ(fd, -1) << c.path;
    }
  }
}

}  // namespace
