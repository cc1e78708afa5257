/*
 * Checks how request data is read through CommonInfo: server variables, raw headers and query
 * parameters. A fake server context supplies the variables and counts the reads of each, which
 * lets the tests tell a cached answer from a fresh one. The cache lives as long as one CommonInfo,
 * so a test that needs a new request builds another object over the same RequestInfo. Failed reads
 * are checked for leaving the caller's value untouched as well as for their result.
 */
#include "extension/commands/CommonInfo.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/servercontext/FakeServerContext.h"

namespace {

using quodeck::extension::CommonInfo;
using quodeck::test::FakeServerContext;

class CommonInfoTest : public ::testing::Test {
 protected:
  // The context pointer is set here, after both members are constructed. request_ is
  // value-initialised, so the fields not set here are zero.
  void SetUp() override {
    request_.base.cbSize = sizeof(RequestInfo);
    request_.base.pServerContext = &context_;
  }
  RequestInfo request_{};
  FakeServerContext context_;
};

TEST_F(CommonInfoTest, ReadsALongVariableWithASecondCallOfTheReportedSize) {
  // 700 characters are meant to exceed the buffer of the first call, so that the value arrives
  // only with a second one; the read count of 2 below confirms it.
  const std::string longValue(700, 'u');
  context_.variables["HTTP_USER_AGENT"] = longValue;
  CommonInfo info(&request_);
  std::string value;
  ASSERT_EQ(info.GetServerVariable("HTTP_USER_AGENT", value), 1);
  EXPECT_EQ(value, longValue);
  EXPECT_EQ(context_.variableReads["HTTP_USER_AGENT"], 2);
}

TEST_F(CommonInfoTest, ASecondReadOfAVariableIsServedFromTheRequestsCache) {
  context_.variables["LOGON_USER"] = "CORP\\alice";
  CommonInfo info(&request_);
  std::string first;
  std::string second;
  ASSERT_EQ(info.GetLogonUser(first), 1);
  // Changing the server's value between the reads exposes a fresh read. The first read goes
  // through GetLogonUser and the second through GetServerVariable, so both must share one cache.
  context_.variables["LOGON_USER"] = "CORP\\mallory";
  ASSERT_EQ(info.GetServerVariable("LOGON_USER", second), 1);
  EXPECT_EQ(second, "CORP\\alice");
  EXPECT_EQ(context_.variableReads["LOGON_USER"], 1);
}

TEST_F(CommonInfoTest, AnUnknownVariableOrAMissingServerContextFails) {
  CommonInfo info(&request_);
  std::string value = "kept";
  EXPECT_EQ(info.GetServerVariable("NO_SUCH", value), 0);
  EXPECT_EQ(value, "kept");
  // The server is not asked twice for what it has not, within a request.
  context_.variables["NO_SUCH"] = "late";
  EXPECT_EQ(info.GetServerVariable("NO_SUCH", value), 0);
  EXPECT_EQ(value, "kept");
  EXPECT_EQ(context_.variableReads["NO_SUCH"], 1);
  EXPECT_EQ(CommonInfo(&request_).GetServerVariable("NO_SUCH", value), 1) << "a new request asks again";
  EXPECT_EQ(value, "late");

  // A zeroed request has a null server context, and the next object has no request at all; both
  // reads must return 0 without following the null pointer.
  RequestInfo bare{};
  CommonInfo noContext(&bare);
  EXPECT_EQ(noContext.GetServerVariable("LOGON_USER", value), 0);
  CommonInfo noRequest(nullptr);
  EXPECT_EQ(noRequest.GetServerVariable("LOGON_USER", value), 0);
}

// Names are passed with their colon and matched without regard to case, but "_" and "-" stay
// distinct. The line for X-Note contains "ZB_CRITERIA: 9" in its middle, which a plain text search
// would find first.
TEST_F(CommonInfoTest, RawHeadersAreReadOnceAndAHeaderCountsOnlyAtALineStart) {
  context_.variables["ALL_RAW"] =
      "Host: mail\r\nX-Note: ZB_CRITERIA: 9\r\nzb_criteria: 4\r\nZB-CRITERIA: 7\r\nEmpty:\r\nHuge: 99999999999\r\n";
  CommonInfo info(&request_);
  struct Case {
    const char* name;
    bool found;
    std::int32_t value;
  };
  const Case cases[] = {
      {"ZB_CRITERIA:", true, 4},      // not the 9 inside X-Note's value
      {"ZB-CRITERIA:", true, 7},      // a "-" name is its own header
      {"Empty:", false, -1},          // empty: untouched
      {"Missing:", false, -1},
      {"Huge:", true, 2147483647},    // clamped, never wrapped
  };
  for (const Case& c : cases) {
    std::int32_t value = -1;
    // True is expected even for a header that is empty or absent: the result tells whether the raw
    // headers could be read, and `found` tells only whether the value changes from -1.
    EXPECT_TRUE(info.GetRawHeaderInt(c.name, value)) << c.name;
    EXPECT_EQ(value, c.found ? c.value : -1) << c.name;
  }
  std::string text;
  ASSERT_TRUE(info.GetRawHeader("host:", text));
  // The space after the colon is part of the returned text; a caller that needs the bare value has
  // to trim it.
  EXPECT_EQ(text, " mail");
  // Five integer reads and one text read have used the headers by now, yet the server was asked
  // once.
  EXPECT_EQ(context_.variableReads["ALL_RAW"], 1);
  EXPECT_EQ(info.m_strRawHeaders, context_.variables["ALL_RAW"]);
}

TEST_F(CommonInfoTest, RawHeadersThatCannotBeReadFailTheHeaderRead) {
  // ALL_RAW is not set in the fake, so the read itself fails. This is the case that returns false,
  // unlike a header that is merely absent.
  CommonInfo info(&request_);
  std::int32_t value = -1;
  EXPECT_FALSE(info.GetRawHeaderInt("ZB_CRITERIA:", value));
  EXPECT_EQ(value, -1);
}

TEST_F(CommonInfoTest, ParametersAreDecodedAndNamedWithoutRegardToCase) {
  CommonInfo info(&request_);
  // One query holds the edge cases: "%41" decodes to "A", "&&" leaves an empty piece, "flag" has
  // no "=", cmd comes twice, and "%zz" is no valid escape.
  ASSERT_TRUE(info.ParseQueryString("CMD=view%41ttachment&fn=a+b%2Fc.doc&&flag&cmd=second&n=-42x&big=9999999999&x=%zz"));
  ci_string value;
  for (const char* name : {"cmd", "Cmd", "CMD"}) {
    ASSERT_TRUE(info.GetParam(name, value)) << name;
    EXPECT_EQ(value, "viewAttachment");  // the first value stays
  }
  ASSERT_TRUE(info.GetParam("fn", value));
  EXPECT_EQ(std::string(value.c_str()), "a+b/c.doc");  // "+" stays: Base64 values carry it
  ASSERT_TRUE(info.GetParam("flag", value));          // behind an empty piece, still taken
  // A piece without "=" gets its own name as its value.
  EXPECT_EQ(value, "flag");
  ASSERT_TRUE(info.GetParam("x", value));
  // An escape without hex digits is kept as it was sent, and the rest of the query is still
  // parsed.
  EXPECT_EQ(std::string(value.c_str()), "%zz");

  std::int32_t number = 5;
  // An absent parameter returns false and leaves the 5 in place, so a caller can preset its
  // default.
  EXPECT_FALSE(info.GetParamInt("absent", number));
  EXPECT_EQ(number, 5);
  ASSERT_TRUE(info.GetParamInt("n", number));
  // The number is read up to the first character that is not a digit, so "-42x" gives -42.
  EXPECT_EQ(number, -42);
  ASSERT_TRUE(info.GetParamInt("big", number));
  // 9999999999 does not fit in 32 bits and is clamped to the largest value, not wrapped.
  EXPECT_EQ(number, 2147483647);

  CommonInfo empty(&request_);
  // An empty query counts as parsed and simply yields no parameters.
  EXPECT_TRUE(empty.ParseQueryString(""));
  EXPECT_TRUE(empty.m_mapParams.empty());
}

}  // namespace
