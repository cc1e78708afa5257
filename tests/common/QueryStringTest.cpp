#include "common/QueryString.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

using Params = std::map<ci_string, ci_string>;

std::string Show(const Params& params) {
  std::string text;
  for (const auto& [name, value] : params) text += "[" + to_std_string(name) + "=" + to_std_string(value) + "]";
  return text;
}

TEST(QueryStringTest, UnescapedWholeThenSplit) {
  struct Case {
    const char* query;
    const char* parsed;
  };
  const Case cases[] = {
      {"", ""},
      {"cmd=show", "[cmd=show]"},
      // An escaped "=" between two letters: one parameter, named by the first letter.
      {"a%3Db", "[a=b]"},
      // An escaped "&" splits too: decoding comes first.
      {"a=1%26b=2", "[a=1][b=2]"},
      // Empty pieces are skipped, not the end of the split.
      {"a=1&&b=2", "[a=1][b=2]"},
      {"&a=1&", "[a=1]"},
      {"&&&", ""},
      // A piece without "=" is a parameter whose value is its name.
      {"flag&x=1", "[flag=flag][x=1]"},
      // The first "=" splits; the first value of a repeated name (any case) stays.
      {"x=a=b&X=c", "[x=a=b]"},
      {"x=&y=2", "[x=][y=2]"},
      // "+" stays "+"; a stray "%" is kept.
      {"fn=ab+c%2&p=%zz", "[fn=ab+c%2][p=%zz]"},
      {"n=%41%42", "[n=AB]"},
  };
  for (const Case& c : cases) {
    Params params;
    EXPECT_TRUE(ParseQueryString(c.query, params)) << c.query;
    EXPECT_EQ(Show(params), c.parsed) << c.query;
  }
}

TEST(QueryStringTest, NamesCompareIgnoringCaseAndEarlierParametersStay) {
  Params params{{"cmd", "show"}};
  EXPECT_TRUE(ParseQueryString("CMD=print&Fn=x", params));
  EXPECT_EQ(params.at("cmd"), "show");
  EXPECT_EQ(params.at("FN"), "x");
}

TEST(QueryStringTest, ADecodedZeroByteStaysInTheValue) {
  Params params;
  EXPECT_TRUE(ParseQueryString("p=a%00b", params));
  EXPECT_EQ(to_std_string(params.at("p")), std::string("a\0b", 3));
}

}  // namespace
