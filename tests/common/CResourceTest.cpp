/*
 * Checks the string table resources from both ends: CResource loading and looking up texts by id
 * and language, and the resource compiler that turns a text source into such a file. The fixture
 * writes a small table with the builder, which the lookup and damage tests then load. The last
 * tests depend on the build directory, since they open the installed libraries and run the
 * compiler as a separate process.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <sys/wait.h>

#include "common/CResource.h"
#include "platform/com/Variant.h"
#include "platform/win32/Errors.h"
#include "platform/win32/StringTable.h"
#include "tests/support/files/TempDir.h"

namespace {

namespace fs = std::filesystem;

// Texts are stored in blocks of 16 per language: id 111 is 6*16 + 15, so it is entry 15 of block
// 7, as block numbers start at 1. The ids chosen here sit on block edges.
class CResourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::win32::StringTableBuilder builder;
    for (std::uint32_t id : {0u, 15u, 16u, 111u, 65519u}) {
      ASSERT_TRUE(builder.Add(4105, id, u"en " + platform::com::Utf8ToUtf16(std::to_string(id))));
    }
    ASSERT_TRUE(builder.Add(1036, 16, u"fr 16 \u00e9"));
    ASSERT_TRUE(builder.Add(1036, 200, u"fr only"));
    ASSERT_FALSE(builder.Add(4105, 16, u"duplicate"));
    // Id 0xFFFF0 would need block 65536, one more than a 16-bit block number can hold.
    ASSERT_FALSE(builder.Add(4105, 0xFFFF0, u"beyond the last block"));
    path_ = (dir_ / "qdckres64.dll").string();
    ASSERT_EQ(builder.Write(path_), ERROR_SUCCESS);
  }
  quodeck::test::TempDir tempDir_{"res"};
  // Taken from tempDir_, so it has to stay declared after it: members are initialised in the order
  // of declaration.
  const fs::path dir_ = tempDir_.path();
  std::string path_;
};

TEST_F(CResourceTest, FindsATextInItsExactLanguageOnly) {
  CResource resource;
  ASSERT_TRUE(resource.LoadModule(path_));
  EXPECT_EQ(resource.GetModulePath(), path_);
  struct Case {
    std::uint32_t id;
    LANGID lang;
    bool found;
    std::u16string text;
  } cases[] = {
      {0, 4105, true, u"en 0"},      // entry 0 of block 1
      {15, 4105, true, u"en 15"},    // entry 15 of block 1
      {16, 4105, true, u"en 16"},    // entry 0 of block 2
      {111, 4105, true, u"en 111"},  // entry 15 of block 7
      {65519, 4105, true, u"en 65519"},
      {16, 1036, true, u"fr 16 \u00e9"},
      {0, 1036, false, u""},    // block 1 has no French
      {200, 4105, false, u""},  // block 13 only in French
      {1, 4105, false, u""},    // empty entry of a present block
      {999, 4105, false, u""},  // no such block
      {0x100000, 4105, false, u""},  // beyond the last block: must not wrap round to id 0
      {0x1000FF, 4105, false, u""},
  };
  for (const Case& c : cases) {
    // A lookup that finds nothing must leave the caller's text alone, which this starting value
    // makes visible.
    std::u16string text = u"unchanged";
    EXPECT_EQ(resource.LoadString(c.id, text, c.lang), c.found) << c.id << "/" << c.lang;
    EXPECT_EQ(text, c.found ? c.text : u"unchanged") << c.id;
  }
}

TEST_F(CResourceTest, LoadingReplacesUnloadingForgetsAndFailuresLeaveNothing) {
  CResource resource;
  std::u16string text;
  EXPECT_FALSE(resource.LoadString(0, text, 4105));  // nothing loaded
  // Unloading with nothing loaded counts as success, so callers need no check beforehand.
  EXPECT_TRUE(resource.UnloadModule());
  ASSERT_TRUE(resource.LoadModule(path_));
  ASSERT_TRUE(resource.LoadModule(path_));  // again: the first is freed
  EXPECT_TRUE(resource.UnloadModule());
  EXPECT_TRUE(resource.GetModulePath().empty());
  EXPECT_FALSE(resource.LoadString(0, text, 4105));

  ASSERT_TRUE(resource.LoadModule(path_));
  // A failed load does not fall back to the module that was loaded before; that one is gone as
  // well.
  EXPECT_FALSE(resource.LoadModule((dir_ / "missing.dll").string()));
  EXPECT_FALSE(resource.IsLoaded());
  EXPECT_TRUE(resource.GetModulePath().empty());

  // Damaged files: wrong magic, a cut block, trailing bytes, an entry count past its block.
  std::ifstream in(path_, std::ios::binary);
  std::string good((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::string badCount = good;
  // The two bytes read as 32767, low byte first, which is far more than the block holds.
  badCount[20] = static_cast<char>(0xFF);  // first entry's count of the first block
  badCount[21] = static_cast<char>(0x7F);
  // The first text needs its length given because it contains a zero byte, at which the plain
  // constructor would stop.
  for (const std::string& bytes : {std::string("MZ\x90\x00", 4), good.substr(0, good.size() - 3), good + "x", badCount}) {
    std::string bad = (dir_ / "bad.dll").string();
    std::ofstream(bad, std::ios::binary | std::ios::trunc) << bytes;
    EXPECT_FALSE(resource.LoadModule(bad));
    DWORD error = 0;
    // CResource only says that loading failed; the loader beneath it also gives the reason, which
    // is the same for each kind of damage.
    EXPECT_EQ(platform::win32::StringTableFile::Load(bad, error), nullptr);
    EXPECT_EQ(error, ERROR_BAD_FORMAT);
  }
}

// The language is written even when the code is not found, so a caller may ignore the result and
// get 4105. The comparison is exact: "EN" and "en-us" miss, and "zh" does not match chs or cht.
TEST(CResourceLanguages, FindLanguageComparesExactlyAndFallsBackTo4105) {
  CResource resource;
  struct Case {
    const char* code;
    bool found;
    LANGID lang;
  } cases[] = {
      {"en", true, 4105}, {"EN", false, 4105},  {"en-us", false, 4105}, {"pt-br", true, 1046},
      {"pt", true, 2070}, {"chs", true, 2052},  {"cht", true, 1028},    {"el", true, 1032},
      {"", false, 4105},  {"zh", false, 4105},
  };
  for (const Case& c : cases) {
    LANGID lang = 0;
    EXPECT_EQ(resource.FindLanguage(c.code, lang), c.found) << c.code;
    EXPECT_EQ(lang, c.lang) << c.code;
  }
  EXPECT_EQ(resource.Languages().size(), 20u);
  EXPECT_EQ(resource.Languages().front().code, "en");
}

TEST(CResourceBuild, TheInstallTreeHoldsBothCompiledLibraries) {
  for (const char* relative : {"/install/Quodeck/Resource/qdckres64.dll", "/install/Tervalis/Resource/TervalisRes.dll"}) {
    CResource resource;
    EXPECT_TRUE(resource.LoadModule(std::string(QD_BINARY_DIR) + relative)) << relative;
  }
}

// How the resource compiler ended: a normal exit with its code, or a signal (a crash or a
// sanitizer abort, which must never pass for a refusal), and what it wrote on stderr.
struct ToolRun {
  bool exited = false;
  int code = -1;
  std::string errors;
};

// Needs src.txt in the folder beforehand and leaves out.dll and stderr.txt there. The paths are
// quoted for the shell, so blanks in them do no harm.
ToolRun RunResourceCompiler(const quodeck::test::TempDir& dir) {
  const std::string tool = std::string(QD_BINARY_DIR) + "/components/resources/qdres_compile";
  const std::string command =
      "'" + tool + "' '" + (dir / "out.dll") + "' '" + (dir / "src.txt") + "' 2>'" + (dir / "stderr.txt") + "'";
  const int status = std::system(command.c_str());
  ToolRun run;
  // A status of -1 means that no process could be started, so it is ruled out before the macros
  // take the value apart. The code then stays -1, which matches neither of the expected results.
  run.exited = status != -1 && WIFEXITED(status);
  if (run.exited) run.code = WEXITSTATUS(status);
  std::ifstream in(dir / "stderr.txt");
  run.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return run;
}

TEST(CResourceBuild, TheCompilerRefusesMalformedSourcesWithItsOwnMessage) {
  quodeck::test::TempDir dir("rescomp");
  const std::string source = dir / "src.txt";
  // The message carries the file and line, and the faulty sources that use it have a single line,
  // hence the 1.
  const std::string syntax = source + ":1: expected <LANGID> <id> <text>\n";
  // The id 1048560 is 0xFFFF0, the first one past the last block, and 70000 does not fit a 16-bit
  // LANGID. A repeated id is an error only within one language, as the first source uses id 1 for
  // two.
  struct Case {
    const char* source;
    std::string message;  // empty: compiled
  } cases[] = {
      {"# comment\n\n4105 1 Hello\\tworld\n1036\t1\tBonjour\n", ""},
      {"4105 1 a\n4105 1 b\n", source + ":2: duplicate id 1 for LANGID 4105, or text too long\n"},
      {"4105 x text\n", syntax},
      {"4105 1\n", syntax},  // no text
      {"4105 1048560 too far\n", syntax},
      {"70000 1 bad langid\n", syntax},
      {"4105 2 bad escape \\q\n", syntax},
  };
  for (const Case& c : cases) {
    dir.Write("src.txt", c.source);
    const ToolRun run = RunResourceCompiler(dir);
    ASSERT_TRUE(run.exited) << "the compiler did not exit on its own: " << c.source;
    EXPECT_EQ(run.code, c.message.empty() ? 0 : 1) << c.source;
    EXPECT_EQ(run.errors, c.message) << c.source;
  }

  // The loop has overwritten src.txt with sources that are refused, so the good one is written and
  // compiled again before its output is loaded.
  dir.Write("src.txt", cases[0].source);
  const ToolRun run = RunResourceCompiler(dir);
  ASSERT_TRUE(run.exited && run.code == 0) << run.errors;
  CResource resource;
  ASSERT_TRUE(resource.LoadModule(dir / "out.dll"));
  std::u16string text;
  ASSERT_TRUE(resource.LoadString(1, text, 4105));
  // The source holds a backslash and a t, which the compiler turns into a real tab. In the second
  // line real tabs separate the fields instead of blanks.
  EXPECT_EQ(text, u"Hello\tworld");
  ASSERT_TRUE(resource.LoadString(1, text, 1036));
  EXPECT_EQ(text, u"Bonjour");
}

}  // namespace
