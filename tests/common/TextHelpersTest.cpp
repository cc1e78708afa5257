#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/TextHelpers.h"

namespace {

std::vector<std::string> Plain(const std::vector<ci_string>& pieces) {
  std::vector<std::string> out;
  for (const ci_string& p : pieces) out.emplace_back(p.data(), p.size());
  return out;
}

TEST(SplitString, PiecesSkipEmptyOnesAndIgnoreCaseOfTheSeparator) {
  struct Case {
    const char* text;
    const char* separator;
    bool result;
    std::vector<std::string> pieces;
  };
  const Case cases[] = {
      {"a;b;c", ";", true, {"a", "b", "c"}},
      {";a;b", ";", true, {"a", "b"}},
      {"a;b;", ";", true, {"a", "b"}},
      {"a;;b", ";", true, {"a", "b"}},  // an empty piece is skipped, not the end
      {";;;", ";", true, {}},
      {"abc", ";", true, {"abc"}},
      {"", ";", false, {}},
      {"aXYbxyc", "xy", true, {"a", "b", "c"}},  // ci build: the separator ignores case
      {"a, b", ",", true, {"a", " b"}},
      {"ab", "", true, {"ab"}},
  };
  for (const Case& c : cases) {
    std::vector<ci_string> out;
    EXPECT_EQ(SplitString(ci_string(c.text), c.separator, out), c.result) << c.text;
    EXPECT_EQ(Plain(out), c.pieces) << c.text;
  }
  // Exact build: the separator's case matters.
  std::vector<std::string> exact;
  EXPECT_TRUE(SplitString(std::string("aXYbxyc"), "xy", exact));
  EXPECT_EQ(exact, (std::vector<std::string>{"aXYb", "c"}));
}

TEST(SplitString, SetDropsCaseDuplicatesAndNumberMapKeepsTheFirst) {
  std::set<ci_string> set;
  EXPECT_TRUE(SplitString(ci_string(".DOC;.doc;.Pdf"), ";", set));
  EXPECT_EQ(set.size(), 2u);
  EXPECT_EQ(set.count(".pdf"), 1u);
  EXPECT_EQ(std::string(set.begin()->c_str()), ".DOC");

  std::map<ci_string, std::int32_t> numbers{{"old", 1}};
  EXPECT_TRUE(SplitString(ci_string("OLD;new"), ";", numbers, 7));
  EXPECT_EQ(numbers["old"], 1);
  EXPECT_EQ(numbers["NEW"], 7);
  EXPECT_FALSE(SplitString(ci_string(""), ";", numbers, 7));
}

TEST(SplitToMap, NamesAndValuesFirstNameWins) {
  std::map<ci_string, ci_string> map;
  EXPECT_TRUE(SplitToMap("a=1&b&A=2&c=x=y&&d=", "&", map, SplitNameValue{'=', true}));
  EXPECT_EQ(map.size(), 4u);
  EXPECT_EQ(map["a"], "1");
  EXPECT_EQ(map["b"], "b");
  EXPECT_EQ(map["c"], "x=y");
  EXPECT_EQ(map["d"], "");
  std::map<ci_string, ci_string> empty;
  EXPECT_FALSE(SplitToMap("", "&", empty, SplitNameValue{'=', true}));
  EXPECT_TRUE(SplitToMap("flag", "&", empty, SplitNameValue{'=', false}));
  EXPECT_EQ(empty["flag"], "");
}

TEST(GetNextToken, BetweenMarkers) {
  struct Case {
    const char* text;
    const char* start;
    const char* end;
    std::size_t pos;
    const char* token;
  };
  const Case cases[] = {
      {"a; SessionID=xyz; b=1", "sessionid=", ";", 0, "xyz"},
      {"sessionid=tail", "sessionid=", ";", 0, "tail"},
      {"abc=", "=", ";", 0, ""},  // start marker is the last character
      {"abc", "x", ";", 0, ""},
      {"k=1;k=2", "k=", ";", 1, "2"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetNextToken(ci_string(c.text), c.start, c.end, c.pos), c.token) << c.text;
  EXPECT_EQ(GetNextToken(std::string("a; SessionID=xyz"), "sessionid=", ";", 0), "");
}

TEST(Base64, DecodeSkipsForeignCharactersAndStopsAtZero) {
  struct Case {
    std::string in;
    bool result;
    std::string out;
  };
  const Case cases[] = {
      {"YWJj", true, "abc"},
      {"YWJjZA==", true, "abcd"},
      {"YW Jj\r\nZA", true, "abcd"},  // blanks, line breaks, missing padding
      {"YWJjZGU", true, "abcde"},
      {"YWJjZ", true, "abc"},        // a single trailing character gives nothing
      {"!!!", true, ""},             // nothing of the alphabet: empty, still true
      {"", false, ""},
      {"YQBi", true, "a"},           // decoded zero byte cuts the result
      {std::string("YWJj\0ZA", 7), true, "abc"},  // decoding stops at a zero character
      {"+/+/", true, "\xfb\xff\xbf"},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_EQ(Decode64(text), c.result) << c.in;
    EXPECT_EQ(text, c.out) << c.in;
  }
}

TEST(Base64, DecodeBase64KeepsBinaryAndRefusesStraysOnlyWhenAsked) {
  struct Case {
    std::string in;
    Base64Others others;
    bool result;
    std::string out;
  };
  const Case cases[] = {
      {"YQBi", Base64Others::Skip, true, std::string("a\0b", 3)},  // zero bytes stay
      {"YW Jj\r\n\tZA==", Base64Others::Refuse, true, "abcd"},  // padding and blanks pass
      {"YWJjZ", Base64Others::Refuse, true, "abc"},              // a lone last character: nothing
      {"YW*Jj", Base64Others::Skip, true, "abc"},
      {"YW*Jj", Base64Others::Refuse, false, ""},
      {std::string("YW\0Jj", 5), Base64Others::Refuse, false, ""},
      {"", Base64Others::Refuse, true, ""},
  };
  for (const Case& c : cases) {
    std::string out = "stale";
    EXPECT_EQ(DecodeBase64(c.in, out, c.others), c.result) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }
}

TEST(Base64, EncodeKeepsZeroBytesAndPads) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"", ""}, {"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {std::string("a\0b", 3), "YQBi"},
      {std::string(60, 'x'), std::string("eHh4") + std::string("eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4eHh4")},
  };
  for (const Case& c : cases) {
    std::string text = c.in;
    EXPECT_TRUE(Encode64(text));
    EXPECT_EQ(text, c.out);
    EXPECT_EQ(text.find('\n'), std::string::npos);
  }
  ci_string ci = "abc";
  EXPECT_TRUE(Encode64(ci));
  EXPECT_TRUE(Decode64(ci));
  EXPECT_EQ(std::string(ci.c_str()), "abc");
}

TEST(UnescapeURL, EscapesDecodedStrayPercentKept) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a%41", "aA"},   {"a+b", "a+b"},     {"abc%", "abc%"},   {"ab%4", "ab%4"},
      {"%41%zz", "A%zz"}, {"a%zz", "a%zz"}, {"%2e%2E%2f", "../"}, {"", ""},
      {"%%41", "%A"},   {"a%00b", std::string("a\0b", 3)},  // a zero byte stays visible to callers
      {"%e9", "\xe9"},
  };
  for (const Case& c : cases) EXPECT_EQ(UnescapeURL(c.in), c.out) << c.in;
}

TEST(ReplaceAll, CaseInsensitiveAndNeverRescansTheReplacement) {
  ci_string text = "aAb";
  EXPECT_TRUE(ReplaceAll(text, "a", "aa"));
  EXPECT_EQ(text, "aaaab");
  EXPECT_EQ(std::string(text.c_str()), "aaaab");
  ci_string mixed = "x<B>y<b>";
  EXPECT_TRUE(ReplaceAll(mixed, "<b>", "", 2));
  EXPECT_EQ(std::string(mixed.c_str()), "x<B>y");
  ci_string none = "abc";
  EXPECT_TRUE(ReplaceAll(none, "z", "y"));
  EXPECT_FALSE(ReplaceAll(none, "", "y"));
  ci_string empty;
  EXPECT_FALSE(ReplaceAll(empty, "a", "b"));
  std::string exact = "aA";
  EXPECT_TRUE(ReplaceAll(exact, "a", "b"));
  EXPECT_EQ(exact, "bA");
}

TEST(ReplaceBetween, FirstOccurrenceOnly) {
  struct Case {
    const char* text;
    const char* start;
    const char* end;
    const char* with;
    bool result;
    const char* out;
  };
  const Case cases[] = {
      {"<a>old</a><a>x</a>", "<A>", "</a>", "new", true, "<a>new</a><a>x</a>"},
      {"<a></a>", "<a>", "</a>", "ins", true, "<a>ins</a>"},
      {"<a>old", "<a>", "</a>", "new", true, "<a>old"},
      {"old</a>", "<a>", "</a>", "new", true, "old</a>"},
      {"", "<a>", "</a>", "new", false, ""},
      {"x", "", "</a>", "new", false, "x"},
  };
  for (const Case& c : cases) {
    ci_string text = c.text;
    EXPECT_EQ(ReplaceBetween(text, c.start, c.end, c.with), c.result) << c.text;
    EXPECT_EQ(std::string(text.c_str()), c.out) << c.text;
  }
}

TEST(EscapeHTML, FiveEntitiesAmpersandFirst) {
  EXPECT_EQ(EscapeHTML("a&lt;"), "a&amp;lt;");
  EXPECT_EQ(EscapeHTML("<\"x\" & 'y'>"), "&lt;&quot;x&quot; &amp; &#39;y&#39;&gt;");
  EXPECT_EQ(EscapeHTML(""), "");
  EXPECT_EQ(EscapeHTML(std::string_view("a<\0b", 4)), "a&lt;");
}

TEST(EscapeXMLText, ThreeEntitiesQuotesAndEveryByteKept) {
  EXPECT_EQ(EscapeXMLText("x</a>&amp;"), "x&lt;/a&gt;&amp;amp;");
  EXPECT_EQ(EscapeXMLText("\"q\" 'y'"), "\"q\" 'y'");
  EXPECT_EQ(EscapeXMLText(std::string_view("a\0<", 3)), std::string("a\0&lt;", 6));
}

TEST(Numbers, ToAndFromText) {
  EXPECT_EQ(NumberToString(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(NumberToString(std::int32_t{-5}), "-5");
  EXPECT_EQ(NumberToString(std::uint16_t{65535}), "65535");
  EXPECT_EQ(NumberToString(std::uint32_t{4294967295u}), "4294967295");
  EXPECT_EQ(IntToString(-2147483647 - 1), "-2147483648");
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {"12abc", 12}, {nullptr, 0}, {"abc", 0}, {"12345678901", 0}, {"  -42", -42},
      {"+7", 7},     {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1}, {"2147483648", 0}, {"", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(StringToInt(c.text), c.value) << (c.text ? c.text : "(null)");
  EXPECT_EQ(PrefixBackslash("name"), "\\name");
}

TEST(Numbers, SaturatingReadClampsInsteadOfOverflowing) {
  struct Case {
    const char* text;
    std::int32_t value;
  };
  const Case cases[] = {
      {" 5\r\n", 5},       {"-12x", -12},    {"", 0},   {"x1", 0},       {"2147483648", 2147483647},
      {"99999999999999999999", 2147483647}, {"-2147483648", -2147483647 - 1}, {"-2147483649", -2147483647 - 1},
      {"+0012", 12},
  };
  for (const Case& c : cases) EXPECT_EQ(SaturatingToInt(c.text), c.value) << c.text;
}

}  // namespace
