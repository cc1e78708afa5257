// The start's removal of the engines' work folders: what a killed or stopped conversion left
// there goes, and nothing a link leads to.
#include "extension/pipeline/EngineWorkFolders.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using quodeck::extension::RemoveEngineWorkFolders;
using quodeck::test::TempDir;

// Two slots as a kill leaves them (the user's copy, the office suite's lock file, the helper's
// output folder), a link to a folder outside among them; the office profiles beside the work
// root stay.
TEST(EngineWorkFoldersTest, EverySlotGoesAndNothingALinkLeadsTo) {
  TempDir root("engine-work");
  TempDir outside("engine-work-outside");
  const std::string kept = outside.Write("keep/secret.docx", "not the engine's");
  root.Write("var/engines/work/0/letter.docx", "a user's document");
  root.Write("var/engines/work/0/.~lock.letter.docx#", "lock");
  root.Write("var/engines/work/0/out/letter.html", "<html/>");
  root.Write("var/engines/work/1/sheet.xlsx", "another user's document");
  root.Write("var/engines/office/0/user/registrymodifications.xcu", "profile");
  fs::create_directory_symlink(outside.path() / "keep", root.path() / "var/engines/work/0/linked");
  fs::create_symlink(kept, root.path() / "var/engines/work/copy.docx");

  EXPECT_TRUE(RemoveEngineWorkFolders(root.path()));
  EXPECT_TRUE(fs::is_directory(root.path() / "var/engines/work"));
  EXPECT_TRUE(fs::is_empty(root.path() / "var/engines/work"));
  EXPECT_TRUE(fs::exists(root.path() / "var/engines/office/0/user/registrymodifications.xcu"));
  EXPECT_EQ(quodeck::test::ReadFileText(kept), "not the engine's");

  // Nothing to remove: no work root, no install root.
  EXPECT_TRUE(RemoveEngineWorkFolders(root.path()));
  fs::remove_all(root.path() / "var");
  EXPECT_TRUE(RemoveEngineWorkFolders(root.path()));
  EXPECT_TRUE(RemoveEngineWorkFolders({}));
}

// A work root that is a link, or is reached through one, is not entered.
TEST(EngineWorkFoldersTest, AWorkRootBehindALinkIsLeftAlone) {
  TempDir outside("engine-work-outside");
  const std::string kept = outside.Write("var/engines/work/0/file.txt", "outside");
  for (const std::string linked : {"var/engines/work", "var/engines", "var"}) {
    SCOPED_TRACE(linked);
    TempDir root("engine-work");
    const fs::path link = root.path() / linked;
    fs::create_directories(link.parent_path());
    fs::create_directory_symlink(outside.path() / linked, link);
    RemoveEngineWorkFolders(root.path());
    EXPECT_EQ(quodeck::test::ReadFileText(kept), "outside");
  }
}

}  // namespace
