// File names of source paths and the copy of an output folder's files: sub-folders stay
// behind, links are neither followed nor copied, and nothing is written through a link.
#include "handler/FolderFiles.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using quodeck::handler::CopyFolder;
using quodeck::handler::SplitFileName;
using quodeck::test::ReadFileText;
using quodeck::test::TempDir;

// The expected names fix the order of the cuts: first everything up to the last slash goes, then
// everything from the last remaining dot. So "/var/te.mp/report" keeps "report", as the folder's
// dot is already gone, and ".profile" leaves an empty name.
TEST(SplitFileNameTest, NameWithoutFolderAndExtension) {
  struct Case {
    std::string path;
    std::string name;
  };
  const Case cases[] = {
      {"/var/temp/123/report.doc", "report"},
      {"/var/temp/123/report.final.doc", "report.final"},
      {"/var/temp/123/report", "report"},
      {"report.doc", "report"},
      {"/var/te.mp/report", "report"},
      {"/var/temp/.profile", ""},
      {"/var/temp/", ""},
      {"Annual report 2026.xlsx", "Annual report 2026"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SplitFileName(c.path), c.name) << c.path;
}

class CopyFolderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_.Write("outside/keep.txt", "keep");
    dir_.Write("source/page.htm", "page");
    dir_.Write("source/image.png", "png");
    dir_.Write("source/sub/inner.htm", "inner");
    // Creating a link does not create its parent folder, so the writes into source have to come
    // first.
    fs::create_symlink(dir_.path() / "outside" / "keep.txt", dir_.path() / "source" / "file-link");
    fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "source" / "folder-link");
  }
  // A file written through a link would land in outside and raise the entry count from 1 to 2, or
  // replace the text of keep.txt.
  void ExpectOutsideIntact() const {
    EXPECT_EQ(ReadFileText(dir_.path() / "outside" / "keep.txt"), "keep");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_.path() / "outside"), fs::directory_iterator()), 1);
  }
  // The framework builds a new fixture for each test, so target does not exist until a test or the
  // copy makes it.
  TempDir dir_{"copyfolder"};
};

TEST_F(CopyFolderTest, CopiesTheFilesDirectlyInTheSourceOnly) {
  // The older page must be overwritten, while other.htm, which has no counterpart in source, must
  // survive the copy.
  dir_.Write("target/page.htm", "older page");
  dir_.Write("target/other.htm", "other");
  ASSERT_TRUE(CopyFolder(dir_ / "source", dir_ / "target"));
  EXPECT_EQ(ReadFileText(dir_.path() / "target" / "page.htm"), "page");
  EXPECT_EQ(ReadFileText(dir_.path() / "target" / "image.png"), "png");
  EXPECT_EQ(ReadFileText(dir_.path() / "target" / "other.htm"), "other");
  for (const char* absent : {"sub", "file-link", "folder-link"}) {
    // symlink_status looks at the entry itself, so even a copied link with a missing target would
    // count as present.
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.path() / "target" / absent))) << absent;
  }
  // Trailing slashes are accepted, and both missing levels of the destination are created.
  ASSERT_TRUE(CopyFolder(dir_ / "source/", dir_ / "made/later/"));
  EXPECT_EQ(ReadFileText(dir_.path() / "made" / "later" / "page.htm"), "page");
  ExpectOutsideIntact();
}

TEST_F(CopyFolderTest, LinksAndEmptyPathsAreRefusedWithTheReason) {
  fs::create_directory_symlink(dir_.path() / "source", dir_.path() / "source-link");
  fs::create_directory_symlink(dir_.path() / "outside", dir_.path() / "target-link");
  struct Case {
    std::string source;
    std::string destination;
    DWORD error;
  };
  // In the third case the link is a parent of the destination, so looking at the last path
  // component alone would miss it.
  const Case cases[] = {
      {dir_ / "source-link", dir_ / "target", ERROR_BAD_PATHNAME},
      {dir_ / "source", dir_ / "target-link", ERROR_BAD_PATHNAME},
      {dir_ / "source", dir_ / "target-link/deeper", ERROR_BAD_PATHNAME},
      {dir_ / "missing", dir_ / "target", ERROR_FILE_NOT_FOUND},
      {"", dir_ / "target", ERROR_INVALID_PARAMETER},
      {dir_ / "source", "", ERROR_INVALID_PARAMETER},
  };
  for (const Case& c : cases) {
    // Several neighbouring cases expect the same code, so a value left from the previous one could
    // hide a refusal that set no reason.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(CopyFolder(c.source, c.destination)) << c.source << " -> " << c.destination;
    EXPECT_EQ(GetLastError(), c.error) << c.source << " -> " << c.destination;
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "target" / "page.htm"));
  ExpectOutsideIntact();
}

}  // namespace
