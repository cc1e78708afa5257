// The unfinished mark's deferred finish: the finisher flushes and removes a mark only while the
// folder was not marked again since, so that a conversion writing the folder again (a PDF's
// further pages) keeps its mark until its own finish.
#include "handler/UnfinishedFolder.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ConversionMarks.h"
#include "platform/win32/Errors.h"
#include "platform/win32/WholeFile.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::handler {
namespace {

namespace fs = std::filesystem;

class UnfinishedFolderTest : public ::testing::Test {
 protected:
  void TearDown() override { DrainFolderFinisher(); }

  std::string NewFolder(const std::string& name) {
    const fs::path folder = dir_.path() / name;
    fs::create_directories(folder);
    std::ofstream(folder / "page.htm") << "<html>page</html>";
    return folder.string();
  }
  static bool Marked(const std::string& folder) { return fs::exists(fs::path(folder) / kUnfinishedMarkName); }

  quodeck::test::TempDir dir_{"unfinished-folder"};
};

TEST_F(UnfinishedFolderTest, ALaterFinishRemovesOnlyTheMarkOfItsOwnMarking) {
  struct Case {
    const char* what;
    bool markedAgain;      // another conversion marks the folder after this one did
    bool ownGeneration;    // the finish names this conversion's generation (else 0: it made none)
    bool markLeft;
  };
  const Case cases[] = {
      {"its own marking", false, true, false},
      {"marked again since", true, true, true},
      {"no marking of its own", false, false, true},
  };
  for (const Case& c : cases) {
    const std::string folder = NewFolder(std::string("folder-") + c.what);
    const std::uint64_t generation = MarkFolderUnfinished(folder);
    ASSERT_NE(generation, 0u) << c.what;
    std::uint64_t again = 0;
    if (c.markedAgain) {
      again = MarkFolderUnfinished(folder);
      ASSERT_GT(again, generation) << c.what;
    }
    FinishFolderLater(folder, c.ownGeneration ? generation : 0);
    DrainFolderFinisher();
    EXPECT_EQ(Marked(folder), c.markLeft) << c.what;
    if (c.markedAgain) {
      // The later marking's own finish takes it.
      FinishFolderLater(folder, again);
      DrainFolderFinisher();
      EXPECT_FALSE(Marked(folder)) << c.what;
    }
  }
}

TEST_F(UnfinishedFolderTest, TheFinisherTakesFoldersInTurnAndStartsAgainAfterADrain) {
  std::vector<std::string> folders;
  for (int round = 0; round < 2; ++round) {
    folders.clear();
    for (int i = 0; i < 20; ++i) {
      folders.push_back(NewFolder("round" + std::to_string(round) + "-" + std::to_string(i)));
      FinishFolderLater(folders.back(), MarkFolderUnfinished(folders.back()));
    }
    DrainFolderFinisher();
    for (const std::string& folder : folders) {
      EXPECT_FALSE(Marked(folder)) << folder;
      EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / "page.htm")) << folder;
    }
  }
}

TEST_F(UnfinishedFolderTest, AFolderGoneBeforeItsFinishIsNoFault) {
  const std::string folder = NewFolder("gone");
  const std::uint64_t generation = MarkFolderUnfinished(folder);
  fs::remove_all(folder);
  FinishFolderLater(folder, generation);
  DrainFolderFinisher();
  EXPECT_FALSE(fs::exists(folder));
  // A new folder of the same name, marked by a conversion of its own, keeps that mark.
  NewFolder("gone");
  const std::uint64_t fresh = MarkFolderUnfinished(folder);
  FinishFolderLater(folder, generation);
  DrainFolderFinisher();
  EXPECT_TRUE(Marked(folder));
  FinishFolderLater(folder, fresh);
  DrainFolderFinisher();
  EXPECT_FALSE(Marked(folder));
}

// The mark's flush runs beside the conversion: the mark is there at once, held until the flush
// ended, and the view learns the flush's outcome once.
TEST_F(UnfinishedFolderTest, AMarkIsMadeAtOnceAndLetGoOnceItsFlushEnded) {
  const std::string folder = NewFolder("flushed");
  const std::uint64_t generation = MarkFolderUnfinished(folder);
  ASSERT_NE(generation, 0u);
  EXPECT_TRUE(fs::is_regular_file(fs::path(folder) / kUnfinishedMarkName));
  EXPECT_TRUE(AwaitMarkFlushed(generation));
  // What waits for the mark (an engine's first page) goes on.
  EXPECT_EQ(platform::win32::AwaitFileLetGo(folder + "/" + kUnfinishedMarkName), static_cast<DWORD>(ERROR_SUCCESS));
  EXPECT_TRUE(Marked(folder)) << "only the folder's finish removes the mark";
  EXPECT_FALSE(AwaitMarkFlushed(0)) << "no marking, no mark on disk";

  // A mark that cannot be made (a folder in place of the mark) gives no generation.
  const std::string blocked = NewFolder("blocked");
  fs::create_directory(fs::path(blocked) / kUnfinishedMarkName);
  EXPECT_EQ(MarkFolderUnfinished(blocked), 0u);
}

}  // namespace
}  // namespace quodeck::handler
