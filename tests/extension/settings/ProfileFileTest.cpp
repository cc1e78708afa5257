#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include <sys/stat.h>

#include "extension/settings/ProfileFile.h"
#include "tests/support/files/TempDir.h"

namespace {

constexpr const char* kIni =
    "\xEF\xBB\xBF"
    "orphan=before any section\n"
    "; a comment=not a key\n"
    "[Main]\r\n"
    "  Key = value with blanks  \r\n"
    "key=second of the same name\n"
    "Quoted=\"  inside quotes  \"\n"
    "Single='single'\n"
    "Mismatch=\"open only\n"
    "MixedQuotes=\"a'\n"
    "OneQuote=\"\n"
    "TwoPairs=\"\"x\"\"\n"
    "Empty=\n"
    "Equals=a=b\n"
    "NoEquals\n"
    "  [Other]  \n"
    "k=other\n"
    "[main]\n"
    "Later=only in the second Main\n"
    "[ Spaced ]\n"
    "s=1\n";

struct Case {
  const char* section;
  const char* key;
  const char* defaultValue;
  std::size_t buffer;
  const char* expected;
};

TEST(ProfileFile, WindowsProfileRules) {
  ProfileFile file;
  file.Parse(kIni);
  const Case cases[] = {
      {"Main", "Key", "d", 2048, "value with blanks"},          // blanks around the value go
      {"MAIN", "KEY", "d", 2048, "value with blanks"},          // names ignore case; first key wins
      {"main", "key", "d", 2048, "value with blanks"},
      {"Main", "Quoted", "d", 2048, "  inside quotes  "},       // one pair of quotes stripped
      {"Main", "Single", "d", 2048, "single"},
      {"Main", "Mismatch", "d", 2048, "\"open only"},           // no closing quote: kept
      {"Main", "MixedQuotes", "d", 2048, "\"a'"},               // quotes must match
      {"Main", "OneQuote", "d", 2048, "\""},                    // a lone quote is no pair
      {"Main", "TwoPairs", "d", 2048, "\"x\""},                 // only one pair goes
      {"Main", "Empty", "d", 2048, ""},                         // present but empty: not the default
      {"Main", "Equals", "d", 2048, "a=b"},                     // the first "=" splits
      {"Main", "NoEquals", "d", 2048, ""},
      {"Main", "Missing", " ", 2048, " "},                      // the default as it stands
      {"Main", "Later", "d", 2048, "d"},                        // a second [main] is never read
      {"Missing", "Key", "d", 2048, "d"},
      {"Other", "k", "d", 2048, "other"},                       // indented section header
      {"Spaced", "s", "d", 2048, "d"},                          // the name is " Spaced "
      {" Spaced ", "s", "d", 2048, "1"},
      {"", "orphan", "d", 2048, "d"},                           // keys before a section: unreachable
      {"Main", "; a comment", "d", 2048, "d"},
      {"Main", "Key", "d", 6, "value"},                         // cut to the buffer, less one
      {"Main", "Missing", "default", 4, "def"},                 // the default is cut too
      {"Main", "Key", "d", 0, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(file.GetString(c.section, c.key, c.defaultValue, c.buffer), c.expected)
        << "[" << c.section << "] " << c.key << " buffer " << c.buffer;
  }
}

TEST(ProfileFile, LongValuesAreCutTo2047Characters) {
  ProfileFile file;
  file.Parse("[S]\nlong=" + std::string(5000, 'x') + "\n");
  EXPECT_EQ(file.GetString("S", "long", ""), std::string(2047, 'x'));
}

// A path that holds no regular file reads as all defaults, and nothing there is ever read: a
// FIFO with no writer or an endless device would hold the settings load for good.
TEST(ProfileFile, NoRegularFileGivesDefaults) {
  quodeck::test::TempDir dir("profile");
  const std::string fifo = dir / "fifo.ini";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string folder = dir.MakeDir("folder.ini");
  for (const std::string& path : {std::string("/nonexistent/quodeck/engine.ini"), folder, fifo,
                                  std::string("/dev/zero")}) {
    ProfileFile file;
    file.Parse("[A]\nb=held before\n");
    EXPECT_FALSE(file.Open(path)) << path;
    EXPECT_EQ(file.GetString("A", "b", "dflt"), "dflt") << path;
  }
}

TEST(ProfileFile, OpensAFileAndMacLineEnds) {
  quodeck::test::TempDir dir("profile");
  const auto path = dir.path() / "profile.ini";
  {
    std::ofstream out(path, std::ios::binary);
    out << "[A]\rx=1\ry=2";  // CR alone ends a line too; no final line end
  }
  ProfileFile file;
  ASSERT_TRUE(file.Open(path.string()));
  EXPECT_EQ(file.GetString("a", "X", ""), "1");
  EXPECT_EQ(file.GetString("a", "y", ""), "2");
}

}  // namespace
