#include "common/RequestBody.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/support/logging/LogCapture.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace {

using quodeck::test::FakeServerContext;

TEST(FormFieldValueTest, FindsTheFieldByItsWholeNameAndFormDecodesItsValue) {
  struct Case {
    const char* body;
    const char* expected;
  } cases[] = {
      {"txtPwd=secret&btnOk=OK", "secret"},           // up to the next field
      {"a=1&txtPwd=last", "last"},                    // to the end of the body
      {"TXTPWD=caps&x=1", ""},                        // names compare exactly
      {"xtxtPwd=no&txtPwd=yes", "yes"},               // a name counts only at a field's start
      {"a=txtPwd=inside", ""},                        // nor inside another field's value
      {"txtPwd=a+b%20c%2B%26d", "a b c+&d"},          // "+" is a blank, %XX its byte
      {"txtPwd=100%&x", "100%"},                      // a stray "%" stays
      {"txtPwd=%zz%4", "%zz%4"},
      {"txtPwd=&x=1", ""},                            // present but empty
      {"txtPwd", ""},                                 // no "=": no value
      {"&&txtPwd=after%26empty&", "after&empty"},     // empty fields are passed over
      {"txtPwd=first&txtPwd=second", "first"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(PasswordFieldValue(c.body), c.expected) << c.body;
  EXPECT_EQ(FormFieldValue("a=1", ""), "");
  EXPECT_EQ(FormFieldValue(std::string("txtPwd=a\0b&c", 12), "txtPwd"), std::string("a\0b", 3));
}

TEST(ReadRequestBodyTest, ReadsWhatTheServerReadAheadAndThenTheRestInParts) {
  std::string sent(20000, 'x');
  sent += "&txtPwd=found";
  FakeServerContext context(sent, 4096, 1000);
  std::string body;
  EXPECT_EQ(ReadRequestBody(&context, body), BodyRead::kComplete);
  EXPECT_EQ(body, sent);

  FakeServerContext nothingAhead(sent, 0, 333);
  EXPECT_EQ(ReadRequestBody(&nothingAhead, body), BodyRead::kComplete);
  EXPECT_EQ(body, sent);
}

TEST(ReadRequestBodyTest, TakesNoMoreThanTheAnnouncedLength) {
  FakeServerContext context("txtPwd=abcdef", 13, 100);
  context.announced = 9;  // the server read ahead more than the request announced
  std::string body;
  EXPECT_EQ(ReadRequestBody(&context, body), BodyRead::kComplete);
  EXPECT_EQ(body, "txtPwd=ab");
}

TEST(ReadRequestBodyTest, RefusesTooLongAndUnannouncedBodiesBeforeReadingAByte) {
  quodeck::test::LogCapture log;
  FakeServerContext tooLong(std::string(kMaxFormBody + 1, 'a'), 0, 4096);
  std::string body = "stale";
  EXPECT_EQ(ReadRequestBody(&tooLong, body), BodyRead::kTooLarge);
  EXPECT_TRUE(body.empty());
  EXPECT_EQ(tooLong.clientReads, 0);

  FakeServerContext chunked("txtPwd=x", 0, 4096);
  chunked.announced = 0xFFFFFFFFu;
  EXPECT_EQ(ReadRequestBody(&chunked, body), BodyRead::kUnknownLength);
  EXPECT_EQ(chunked.clientReads, 0);

  FakeServerContext exact(std::string(kMaxFormBody, 'b'), 0, 4096);
  EXPECT_EQ(ReadRequestBody(&exact, body), BodyRead::kComplete);
  EXPECT_EQ(body.size(), kMaxFormBody);

  EXPECT_EQ(ReadRequestBody(nullptr, body), BodyRead::kNoContext);
}

TEST(ReadRequestBodyTest, AReadThatFailsOrFindsTheClientGoneKeepsWhatArrived) {
  quodeck::test::LogCapture log;
  const std::string sent = "txtPwd=early&" + std::string(5000, 'z');
  FakeServerContext failing(sent, 20, 100);
  failing.failReads = true;
  std::string body;
  EXPECT_EQ(ReadRequestBody(&failing, body), BodyRead::kIncomplete);
  EXPECT_EQ(body, sent.substr(0, 20));
  EXPECT_TRUE(log.Contains("ReadPassword BODY ReadClient failed"));

  FakeServerContext gone(sent, 20, 100);
  gone.announced = static_cast<DWORD>(sent.size() + 10);  // the client stops short of its promise
  EXPECT_EQ(ReadRequestBody(&gone, body), BodyRead::kIncomplete);
  EXPECT_EQ(body, sent);
  EXPECT_TRUE(log.Contains("ReadPassword BODY ReadClient connection closed"));
  EXPECT_FALSE(log.Contains("early")) << "a body is never traced";
}

}  // namespace
