#include "platform/text/ci_string.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace {

int Sign(int v) { return (v > 0) - (v < 0); }

TEST(CiString, CompareFollowsFoldedBytesThenLength) {
  struct Case {
    const char* a;
    const char* b;
    int sign;
  };
  const Case cases[] = {
      {"abc", "ABCD", -1},   {"ABCD", "abc", 1},     {"Abc", "aBC", 0},
      {"EN-us", "en-US", 0}, {"En-Us", "en-us", 0},  {"en", "en-us", -1},
      {"_x", "a", -1},       {"_x", "A", -1},        {"[", "A", -1},
      {"[", "a", -1},        {"Z", "_", 1},          {"z", "_", 1},
      {"", "", 0},           {"", "a", -1},          {"caf\xC9", "caf\xE9", -1},
      {"\xE9", "z", 1},  // bytes compare unsigned: 0xE9 after every ASCII letter
  };
  for (const Case& c : cases) {
    ci_string a(c.a), b(c.b);
    EXPECT_EQ(Sign(a.compare(b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(a == b, c.sign == 0) << c.a << " vs " << c.b;
    EXPECT_EQ(a < b, c.sign < 0) << c.a << " vs " << c.b;
  }
  EXPECT_EQ(ci_string("abc").compare(ci_string("ABCD")), -1);
  EXPECT_EQ(ci_string("ABCD").compare(ci_string("abc")), 1);
  EXPECT_EQ(ci_string("Abc").compare(ci_string("aBC")), 0);
}

TEST(CiString, KeepsItsBytes) {
  ci_string s("MiXeD");
  EXPECT_EQ(to_std_string(s), "MiXeD");
  EXPECT_EQ(to_ci_string("Cmd"), ci_string("CMD"));
  std::ostringstream out;
  out << s;
  EXPECT_EQ(out.str(), "MiXeD");
}

TEST(CiString, MapKeysFoldCaseAndFirstInsertWins) {
  std::map<ci_string, int> commands;
  EXPECT_TRUE(commands.insert({"Cmd", 1}).second);
  EXPECT_FALSE(commands.insert({"CMD", 2}).second);
  ASSERT_EQ(commands.size(), 1u);
  EXPECT_EQ(commands.begin()->first, "Cmd");
  EXPECT_EQ(to_std_string(commands.begin()->first), "Cmd");
  EXPECT_EQ(commands.begin()->second, 1);
  EXPECT_EQ(commands.count("cMd"), 1u);

  std::map<ci_string, int> languages{{"EN-us", 1}, {"en-US", 2}, {"En-Us", 3}};
  EXPECT_EQ(languages.size(), 1u);
}

TEST(CiString, MapWalkOrder) {
  std::set<ci_string> keys{"b", "A", "_z", "[", "en-us", "EN", "a_"};
  std::vector<std::string> walked;
  for (const auto& k : keys) walked.push_back(to_std_string(k));
  EXPECT_EQ(walked, (std::vector<std::string>{"[", "_z", "A", "a_", "b", "EN", "en-us"}));
}

TEST(CiString, HighBytesAreNotFolded) {
  std::set<ci_string> keys{ci_string("\x63\x61\x66\xC9")};
  EXPECT_EQ(keys.count(ci_string("\x63\x61\x66\xE9")), 0u);
  EXPECT_EQ(keys.count(ci_string("\x43\x41\x46\xC9")), 1u);
  EXPECT_FALSE(ci_char_traits::eq('\xE9', '\xC9'));
  EXPECT_TRUE(ci_char_traits::eq('q', 'Q'));
  EXPECT_FALSE(ci_char_traits::eq('@', '`'));  // neighbours of the letter ranges
  EXPECT_FALSE(ci_char_traits::eq('[', '{'));
}

TEST(CiString, FindIgnoresCase) {
  ci_string agent("Mozilla/4.0 (compatible; msie 6.0; Windows NT 5.1)");
  EXPECT_EQ(agent.find("MSIE"), 25u);
  EXPECT_EQ(agent.find("MSIE", 26), ci_string::npos);
  EXPECT_EQ(agent.find("windows nt"), 35u);
  EXPECT_EQ(agent.find('W'), 35u);
  ci_string two("ab");
  EXPECT_EQ(two.find("", 3), ci_string::npos);  // empty text beyond the end: nothing
  EXPECT_EQ(two.find("", 2), 2u);
  EXPECT_EQ(two.find("", 1), 1u);
  EXPECT_EQ(two.find("ABC"), ci_string::npos);
}

TEST(CiString, RfindIgnoresCase) {
  ci_string s("a.DOC.doc");
  EXPECT_EQ(s.rfind(".doc"), 5u);
  EXPECT_EQ(s.rfind(".doc", 4), 1u);
  EXPECT_EQ(s.rfind(".DOC", 0), ci_string::npos);
  EXPECT_EQ(s.rfind("", 3), 3u);    // count 0: min(position, length)
  EXPECT_EQ(s.rfind("", 100), 9u);
  EXPECT_EQ(s.rfind("a.doc.doc.doc"), ci_string::npos);  // longer than the string
}

TEST(CiString, TrimWithNotOfSearches) {
  ci_string s("  xXvalueXx  ");
  EXPECT_EQ(s.find_first_not_of(" x"), 4u);  // 'X' counts as in the set
  EXPECT_EQ(s.find_last_not_of(" X"), 8u);
  EXPECT_EQ(ci_string("   ").find_first_not_of(" "), ci_string::npos);
  EXPECT_EQ(ci_string().find_first_not_of(" "), ci_string::npos);
  EXPECT_EQ(ci_string().find_last_not_of(" "), ci_string::npos);
}

TEST(CiString, SubstringCompare) {
  ci_string s("abc");
  EXPECT_EQ(s.compare(1, 10, "BC"), 0);  // the substring is cut at the end
  EXPECT_EQ(s.compare(3, 1, ""), 0);     // at the end: empty substring
  EXPECT_EQ(s.compare(0, 2, "ABX", 2), 0);
  EXPECT_EQ(s.compare(1, 2, ci_string("xBC"), 1), 0);
  EXPECT_THROW(s.compare(4, 1, "c"), std::out_of_range);
}

TEST(CiString, SubstringCompareBeyondTheEndSaysInvalidStringPosition) {
  const ci_string s("abc");
  const ci_string other("abc");
  const std::function<int()> calls[] = {
      [&] { return s.compare(4, 1, "c"); },
      [&] { return s.compare(4, 1, "c", 1); },
      [&] { return s.compare(4, 1, other); },
      [&] { return s.compare(4, 1, other, 0, 1); },
      [&] { return s.compare(0, 1, other, 4, 1); },  // beyond the end of the other text
      [&] { return s.compare(4, 1, ci_string_view("c")); },
      [&] { return s.compare(0, 1, ci_string_view("c"), 2, 1); },
  };
  for (const auto& call : calls) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::out_of_range& error) {
      EXPECT_STREQ(error.what(), "invalid string position");
    }
  }
}

TEST(CiString, FindInVector) {
  std::vector<ci_string> extensions{".doc", ".XLS", ".pdf"};
  auto it = std::find(extensions.begin(), extensions.end(), ci_string(".xls"));
  ASSERT_NE(it, extensions.end());
  EXPECT_EQ(it - extensions.begin(), 1);
  EXPECT_EQ(std::find(extensions.begin(), extensions.end(), ci_string(".txt")), extensions.end());
}

}  // namespace

namespace {

// The run-time search against the plain loop it stands for, over every case mix of a small
// alphabet: the first hit of either case, a hit at either end, none, empty ranges.
TEST(CiString, CharacterSearchFindsTheFirstHitOfEitherCase) {
  const std::string text = "xaBbA-\xC9\xE9zZ";
  for (std::size_t start = 0; start <= text.size(); ++start) {
    for (std::size_t n = 0; start + n <= text.size(); ++n) {
      for (char c : std::string("aAbBzZ-\xC9\xE9q")) {
        const char* expected = nullptr;
        for (std::size_t i = 0; i < n; ++i) {
          if (ci_char_traits::Upper(text[start + i]) == ci_char_traits::Upper(c)) {
            expected = text.data() + start + i;
            break;
          }
        }
        EXPECT_EQ(ci_char_traits::find(text.data() + start, n, c), expected)
            << "start " << start << " n " << n << " char " << static_cast<int>(c);
      }
    }
  }
  static_assert(ci_char_traits::find("aB", 2, 'b') != nullptr);
}

// Hits past the first windows of the search (64 bytes, then doubling): the first of either case,
// wherever the windows end.
TEST(CiString, CharacterSearchFindsHitsPastItsFirstWindows) {
  for (const std::size_t at : {63u, 64u, 65u, 191u, 192u, 193u, 1000u, 5000u}) {
    for (const char hit : {'p', 'P'}) {
      std::string text(6000, 'x');
      text[at] = hit;
      text[at + 7] = hit == 'p' ? 'P' : 'p';
      EXPECT_EQ(ci_char_traits::find(text.data(), text.size(), 'p'), text.data() + at) << at << " " << hit;
      EXPECT_EQ(ci_char_traits::find(text.data(), at, 'P'), nullptr) << at;
    }
  }
}

// A search that stops at every candidate of a text looks through a fixed multiple of the text in
// all, whichever case the text is in: the character search's work follows the distance to its
// hit, counted (FindEitherByte's scanned bytes), never the rest of the text.
TEST(CiString, ASearchStoppingAtEveryCandidateLooksThroughAFixedMultipleOfTheText) {
  constexpr std::size_t kSize = 1 << 20;
  for (const std::string& piece : {std::string("P"), std::string("p"), std::string("Px"), std::string(31, 'X') + "p",
                                    "P" + std::string(1000, 'x')}) {
    std::string text;
    while (text.size() < kSize) text += piece;
    std::size_t scanned = 0;
    for (const char* at = text.data(); at != text.data() + text.size();) {
      const std::size_t rest = static_cast<std::size_t>(text.data() + text.size() - at);
      const char* hit = ci_char_traits::FindEitherByte(at, rest, 'p', 'P', &scanned);
      at = hit == nullptr ? text.data() + text.size() : hit + 1;
    }
    EXPECT_LE(scanned, 4 * text.size()) << piece;
  }
  // The standard search over a case-insensitive view stops at each candidate the same way.
  const std::string upper(kSize, 'P');
  EXPECT_EQ(quodeck::AsCiView(upper).find("pwd"), ci_string_view::npos);
}

}  // namespace

namespace {

// The plain-text comparisons: ASCII letters fold, every other byte (0x80-0xFF, "[" against "{",
// "@" against "`", a zero byte) stands for itself, and whole views take part, never a prefix.
TEST(CompareNoCase, FoldsOnlyTheAsciiLettersOverTheWholeTexts) {
  struct Case {
    std::string text;
    std::string other;
    bool equal;
    bool starts;    // text starts with other
    bool ends;      // text ends with other
    bool contains;  // other occurs in text
  };
  const Case cases[] = {
      {"en-US", "en-us", true, true, true, true},
      {"", "", true, true, true, true},
      {"en", "en-us", false, false, false, false},
      {"en-us", "EN", false, true, false, true},
      {"en-us", "US", false, false, true, true},
      {"text/HTML; charset", "html", false, false, false, true},
      {"[", "{", false, false, false, false},
      {"@", "`", false, false, false, false},
      {"\xC9", "\xE9", false, false, false, false},
      {"\xE9", "\xE9", true, true, true, true},
      {std::string("en\0", 3), "en", false, true, false, true},
      {std::string("a\0b", 3), std::string("A\0B", 3), true, true, true, true},
      {"message.RPMSG", "", false, true, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.other);
    EXPECT_EQ(quodeck::EqualsNoCase(c.text, c.other), c.equal);
    EXPECT_EQ(quodeck::EqualsNoCase(c.other, c.text), c.equal);
    EXPECT_EQ(quodeck::StartsWithNoCase(c.text, c.other), c.starts);
    EXPECT_EQ(quodeck::EndsWithNoCase(c.text, c.other), c.ends);
    EXPECT_EQ(quodeck::ContainsNoCase(c.text, c.other), c.contains);
  }
}

TEST(CompareNoCase, LoweringTouchesOnlyTheCapitals) {
  EXPECT_EQ(quodeck::ToLowerAscii("QUODECK\\JSmith@[Zz]\xC9\xE9"), "quodeck\\jsmith@[zz]\xC9\xE9");
  EXPECT_EQ(quodeck::ToLowerAscii(std::string("A\0B", 3)), std::string("a\0b", 3));
  EXPECT_EQ(quodeck::ToLowerAscii(""), "");
}

// Every one of the 256 bytes: only 'A'-'Z' lower and only 'a'-'z' raise; the letters' neighbours
// ("@", "[", "`", "{") and 0x80-0xFF (0xC9 and 0xE9 among them) stay as they are.
TEST(CompareNoCase, ByteFoldingTouchesOnlyTheAsciiLetters) {
  for (int byte = 0; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    const char lower = byte >= 'A' && byte <= 'Z' ? static_cast<char>(byte + 32) : c;
    const char upper = byte >= 'a' && byte <= 'z' ? static_cast<char>(byte - 32) : c;
    EXPECT_EQ(quodeck::LowerAscii(c), lower) << byte;
    EXPECT_EQ(quodeck::UpperAscii(c), upper) << byte;
  }
  static_assert(quodeck::UpperAscii('q') == 'Q' && quodeck::LowerAscii('Q') == 'q');
}

TEST(CompareNoCase, CopiesChangeOnlyTheLettersOfTheirCase) {
  struct Case {
    std::string text;
    std::string lower;
    std::string upper;
  };
  const Case cases[] = {
      {"", "", ""},
      {"QuoDeck", "quodeck", "QUODECK"},
      {"QUODECK\\JSmith@[Zz]`{", "quodeck\\jsmith@[zz]`{", "QUODECK\\JSMITH@[ZZ]`{"},
      {"caf\xC9 caf\xE9", "caf\xC9 caf\xE9", "CAF\xC9 CAF\xE9"},
      {"\x80\xFF\xDF", "\x80\xFF\xDF", "\x80\xFF\xDF"},
      {std::string("a\0B", 3), std::string("a\0b", 3), std::string("A\0B", 3)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(quodeck::ToLowerAscii(c.text), c.lower);
    EXPECT_EQ(quodeck::ToUpperAscii(c.text), c.upper);
  }
}

}  // namespace
