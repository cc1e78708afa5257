// The page searches answer exactly as the standard case-insensitive search and ReplaceAll do,
// on chosen cases and on many generated pages and patterns.
#include "extension/commands/PageSearch.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/TextHelpers.h"

namespace {

using quodeck::extension::FindNoCase;
using quodeck::extension::ReplaceAllNoCase;

// The text is passed with its length, not up to a terminator, so the bytes arrive unchanged and
// only the way they compare differs.
ci_string Ci(const std::string& text) { return ci_string(text.data(), text.size()); }

TEST(PageSearchTest, FindsWhatTheStandardSearchFinds) {
  struct Case {
    std::string text;
    std::string pattern;
    std::size_t from;
    std::size_t expected;
  };
  const std::size_t npos = ci_string::npos;
  // The rows also pin the edges. An empty pattern is found at the very end of "abc" (from 3) but
  // not beyond it (from 4), a start inside the only match misses it, and \xC9 does not match \xE9,
  // so case is not folded for these bytes.
  const Case cases[] = {
      {"see HTTP://host/a and http://host/b", "http://", 0, 4},
      {"see HTTP://host/a and http://host/b", "http://", 5, 22},
      {"see HTTP://host/a and http://host/b", "://HOST/", 0, 8},
      {"hhhh:// http:/ http//", "http://", 0, npos},
      {"http://", "http://", 0, 0},
      {"http:/", "http://", 0, npos},
      {"x://", "://", 1, 1},
      {"x://", "://", 2, npos},
      {"abc", "", 3, 3},
      {"abc", "", 4, npos},
      {"abc", "abcd", 0, npos},
      {"", "a", 0, npos},
      {"frameset FRAMESET", "FrameSet", 1, 9},
      {"var  szSdfhbsd = \"x\"", "var szSdfhbsd = \"", 0, npos},
      {"a var szSdfhbsd = \"x\"", "VAR SZSDFHBSD = \"", 0, 2},
      {"\xE9t\xC9 :\xE9", ":\xE9", 0, 4},
      {"\xE9t\xC9 :\xC9", ":\xE9", 0, npos},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + c.pattern + " from " + std::to_string(c.from));
    const ci_string text = Ci(c.text);
    EXPECT_EQ(FindNoCase(text, ci_string_view(c.pattern.data(), c.pattern.size()), c.from), c.expected);
    // The library's find is held to the same column, so a wrong expectation in the table shows up
    // here too.
    EXPECT_EQ(text.find(c.pattern.data(), c.from, c.pattern.size()), c.expected) << "the standard's answer";
  }
}

TEST(PageSearchTest, GeneratedPagesAndPatternsGetTheStandardAnswers) {
  // Few distinct bytes, so that near misses and overlaps abound.
  const std::string alphabet = "hHtTpP:/ .=\"a";
  // The fixed seed gives the same cases on each run, so a failure can be repeated.
  std::uint32_t state = 12345;
  auto next = [&state](std::uint32_t bound) {
    state = state * 1103515245u + 12345u;
    // The upper 16 bits are used because the low bits of such a generator repeat quickly. The
    // first call, next(60), gives 54236 % 60 = 56, the length of the first page. A bound of 0
    // would divide by zero.
    return (state >> 16) % bound;
  };
  auto generate = [&](std::size_t length) {
    std::string text;
    for (std::size_t i = 0; i < length; ++i) text += alphabet[next(static_cast<std::uint32_t>(alphabet.size()))];
    return text;
  };
  int found = 0;
  for (int round = 0; round < 3000; ++round) {
    const std::string page = generate(next(60));
    const std::string pattern = generate(1 + next(5));
    const std::string replacement = generate(next(4));
    // Starts run from 0 to one past the page's end, so a start out of range is compared as well.
    const std::size_t from = next(static_cast<std::uint32_t>(page.size() + 2));
    SCOPED_TRACE("page \"" + page + "\" pattern \"" + pattern + "\" from " + std::to_string(from));
    ci_string text = Ci(page);
    const std::size_t expected = text.find(pattern.data(), from, pattern.size());
    found += expected != ci_string::npos;
    ASSERT_EQ(FindNoCase(text, ci_string_view(pattern.data(), pattern.size()), from), expected);
    // Copied before either replacement runs, since both change their text in place and must start
    // from the same page.
    ci_string standard = text;
    const bool standardResult = ReplaceAll(standard, Ci(pattern), Ci(replacement));
    ASSERT_EQ(ReplaceAllNoCase(text, ci_string_view(pattern.data(), pattern.size()),
                               ci_string_view(replacement.data(), replacement.size())),
              standardResult);
    ASSERT_EQ(text, standard);
  }
  EXPECT_GT(found, 300) << "the generated cases find something often enough to mean something";
}

TEST(PageSearchTest, ReplacingNeedsATextAndAPattern) {
  ci_string empty;
  EXPECT_FALSE(ReplaceAllNoCase(empty, "a", "b"));
  ci_string text = Ci("abc");
  EXPECT_FALSE(ReplaceAllNoCase(text, "", "b"));
  // True does not mean that something was replaced: an absent pattern leaves "abc" alone and still
  // gives true.
  EXPECT_TRUE(ReplaceAllNoCase(text, "x", "b"));
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(ReplaceAllNoCase(text, "B", ""));
  EXPECT_EQ(text, "ac");
}

}  // namespace
