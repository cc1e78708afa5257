// A file held open for reading: what it reads, where it stops, and what it refuses to open.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/Errors.h"
#include "platform/win32/ReadOnlyFile.h"
#include "tests/support/files/TempDir.h"

namespace {

using platform::win32::ReadOnlyFile;

TEST(ReadOnlyFileTest, ReadsTheFileInPiecesAndStopsAtItsEnd) {
  quodeck::test::TempDir dir("readonlyfile");
  const std::string path = (dir.path() / "data.bin").string();
  // The temporary stream closes at the end of the statement, so all ten bytes are in the file
  // before it is opened.
  std::ofstream(path, std::ios::binary) << "0123456789";
  ReadOnlyFile file;
  ASSERT_EQ(file.Open(path), ERROR_SUCCESS);
  std::uint64_t size = 0;
  ASSERT_EQ(file.Size(size), ERROR_SUCCESS);
  EXPECT_EQ(size, 10u);
  char buffer[8] = {};
  ASSERT_EQ(file.ReadExact(buffer, 4), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, 4), "0123");
  std::size_t count = 0;
  // Reading goes on from where ReadExact stopped: eight bytes are asked for, six are left, and the
  // short count is a success.
  ASSERT_EQ(file.Read(buffer, sizeof buffer, count), ERROR_SUCCESS);
  EXPECT_EQ(std::string(buffer, count), "456789");
  // At the end Read still succeeds, with a count of 0, while ReadExact reports the end as an error
  // because it cannot deliver every byte.
  ASSERT_EQ(file.Read(buffer, sizeof buffer, count), ERROR_SUCCESS);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(file.ReadExact(buffer, 1), ERROR_HANDLE_EOF);
  file.Close();
  EXPECT_FALSE(file.IsOpen());
  EXPECT_EQ(file.Read(buffer, 1, count), ERROR_INVALID_HANDLE);
  EXPECT_EQ(file.Size(size), ERROR_INVALID_HANDLE);
}

TEST(ReadOnlyFileTest, RefusesLinksFoldersAndMissingFiles) {
  quodeck::test::TempDir dir("readonlyfile");
  const std::filesystem::path root = dir.path();
  std::ofstream(root / "real.txt") << "x";
  std::filesystem::create_directory(root / "folder");
  std::filesystem::create_symlink(root / "real.txt", root / "link.txt");
  std::filesystem::create_directory_symlink(root / "folder", root / "via");
  std::ofstream(root / "folder" / "inner.txt") << "y";
  struct Case {
    std::filesystem::path path;
    DWORD expected;
  };
  // A link is refused as the last part of the path and also as a folder on the way. The file
  // behind "via" opens when it is named through its real folder, so the link alone is the reason.
  for (const Case& c : {Case{root / "link.txt", ERROR_BAD_PATHNAME}, Case{root / "via" / "inner.txt", ERROR_BAD_PATHNAME},
                        Case{root / "folder", ERROR_ACCESS_DENIED}, Case{root / "none.txt", ERROR_FILE_NOT_FOUND},
                        Case{root / "folder" / "inner.txt", ERROR_SUCCESS}}) {
    ReadOnlyFile file;
    EXPECT_EQ(file.Open(c.path.string()), c.expected) << c.path;
    // A refused open must leave the object closed.
    EXPECT_EQ(file.IsOpen(), c.expected == ERROR_SUCCESS) << c.path;
  }
}

}  // namespace
