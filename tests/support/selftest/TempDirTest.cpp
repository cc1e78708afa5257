// ReadFileText keeps its word, "empty when it cannot be read", also when the read fails after the
// open: a /proc/<pid> file of a process that ended in between fails that way (ESRCH), and a
// folder fails the same way (EISDIR), which a test can make happen every time.
#include "tests/support/files/TempDir.h"

#include <gtest/gtest.h>

namespace {

TEST(ReadFileTextTest, AReadThatFailsAfterTheOpenGivesEmptyText) {
  quodeck::test::TempDir dir("readfiletext");
  EXPECT_EQ(quodeck::test::ReadFileText(dir.path()), "");
  EXPECT_EQ(quodeck::test::ReadFileText(dir.path() / "missing"), "");
  dir.Write("present.txt", "words");
  EXPECT_EQ(quodeck::test::ReadFileText(dir.path() / "present.txt"), "words");
}

}  // namespace
