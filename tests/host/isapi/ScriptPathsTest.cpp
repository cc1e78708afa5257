// The physical paths below an extension's folder: confined to its root through links, also when
// a path's verdict was kept and a link is swapped in afterwards.
#include "host/isapi/ScriptPaths.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;
using host::isapi::ScriptPaths;
using quodeck::test::TempDir;

// Checks that ScriptPaths turns a path below a root folder into a physical one and refuses it when
// a symbolic link leads outside. The fixture lays out a root and, beside it, a folder of files
// that links can point to. Tests then ask Translate again on the same object, with the disk
// unchanged or altered in between, so that answers drawn from kept verdicts are checked too. An
// empty optional means refused; a missing file is no refusal.
class ScriptPathsTest : public ::testing::Test {
 protected:
  ScriptPathsTest() {
    dir_.Write("root/ext.dll", "extension");
    dir_.Write("root/inside/page.htm", "inside");
    dir_.Write("outside/secret.txt", "secret");
    dir_.Write("outside/page.htm", "outside");
  }
  fs::path Root() const { return dir_.path() / "root"; }
  fs::path Outside() const { return dir_.path() / "outside"; }
  // The leading slash has to go: std::filesystem's / drops the left side when the right one is
  // absolute, so Root() / "/inside" would give just "/inside".
  std::string Expected(const std::string& below) const { return (Root() / below.substr(1)).string(); }

  TempDir dir_{"scriptpaths"};
};

TEST_F(ScriptPathsTest, APathIsItsPhysicalPathUnlessItResolvesOutsideTheRoot) {
  fs::create_symlink(Outside() / "secret.txt", Root() / "out.txt");
  fs::create_symlink(Outside(), Root() / "outdir");
  fs::create_symlink(Root() / "inside", Root() / "alias");
  struct Case {
    const char* what;
    std::string below;
    bool allowed;
  };
  // An allowed link keeps its own spelling: /alias/page.htm must come back as root/alias/page.htm,
  // not as root/inside/page.htm where it resolves.
  const Case cases[] = {
      {"a file", "/ext.dll", true},
      {"a file in a folder", "/inside/page.htm", true},
      {"a folder", "/inside", true},
      {"nothing there", "/missing.dll", true},
      {"nothing below a missing folder", "/missing/x.dll", true},
      {"a link to a file outside", "/out.txt", false},
      {"a file through a folder link outside", "/outdir/secret.txt", false},
      {"a folder link outside", "/outdir", false},
      {"a link that stays inside", "/alias/page.htm", true},
  };
  ScriptPaths paths(Root());
  for (int round = 0; round < 2; ++round) {  // the second round answers from what was kept
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (round == 0 ? "" : " (kept)"));
      const std::optional<std::string> translated = paths.Translate(c.below);
      if (c.allowed) {
        ASSERT_TRUE(translated.has_value());
        EXPECT_EQ(*translated, Expected(c.below));
      } else {
        EXPECT_FALSE(translated.has_value());
      }
    }
  }
}

TEST_F(ScriptPathsTest, ALinkSwappedInAfterAPathWasAllowedIsResolvedAgainAndRefused) {
  struct Case {
    const char* what;
    std::string below;
    std::function<void()> swap;
  };
  const Case cases[] = {
      {"the file becomes a link out", "/inside/page.htm",
       [&] {
         fs::remove(Root() / "inside" / "page.htm");
         fs::create_symlink(Outside() / "page.htm", Root() / "inside" / "page.htm");
       }},
      {"its folder becomes a link out", "/inside/page.htm",
       [&] {
         fs::remove_all(Root() / "inside");
         // Outside() has a page.htm too, so the swapped path still exists and is refused for where
         // it leads.
         fs::create_symlink(Outside(), Root() / "inside");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // An earlier case may have left a link here. remove_all deletes a link itself and not its
    // target, so the files in Outside() survive for the next case.
    fs::remove_all(Root() / "inside");
    dir_.Write("root/inside/page.htm", "inside");
    ScriptPaths paths(Root());
    ASSERT_TRUE(paths.Translate(c.below).has_value());
    // Shows that the allowed verdict is held before the swap, so the refusals below cannot come
    // from a first look at the path.
    ASSERT_EQ(paths.Kept(), 1u);
    c.swap();
    EXPECT_FALSE(paths.Translate(c.below).has_value());
    EXPECT_FALSE(paths.Translate(c.below).has_value()) << "the refusal is what is kept now";
  }
}

TEST_F(ScriptPathsTest, ARefusedPathIsAllowedOnceItNoLongerLeadsOut) {
  fs::create_symlink(Outside() / "page.htm", Root() / "page.htm");
  ScriptPaths paths(Root());
  EXPECT_FALSE(paths.Translate("/page.htm").has_value());
  // Deletes the link alone; with the link still there, the write below could follow it to the file
  // outside.
  fs::remove(Root() / "page.htm");
  dir_.Write("root/page.htm", "inside now");
  EXPECT_TRUE(paths.Translate("/page.htm").has_value());
}

TEST_F(ScriptPathsTest, ARootMadeAfterStartIsResolvedWhenItExists) {
  ScriptPaths paths(dir_.path() / "later");
  EXPECT_TRUE(paths.Translate("/x.dll").has_value()) << "nothing there: the extension answers";
  dir_.Write("later/x.dll", "extension");
  EXPECT_EQ(paths.Translate("/x.dll"), (dir_.path() / "later" / "x.dll").string());
}

TEST_F(ScriptPathsTest, KeepsAtMostItsCapacity) {
  for (int i = 0; i < 5; ++i) dir_.Write("root/f" + std::to_string(i), "x");
  ScriptPaths paths(Root(), 3);
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(paths.Translate("/f" + std::to_string(i)).has_value());
    EXPECT_LE(paths.Kept(), 3u);
  }
  // Stops a cache that holds nothing from passing on the upper bound alone.
  EXPECT_GE(paths.Kept(), 1u);
}

}  // namespace
