// The Authorization header of the Basic scheme: what is read, and every shape that is refused
// (its strict Base64: tests/platform/text/Base64Test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "host/auth/BasicCredentials.h"
#include "tests/host/auth/AuthTestSupport.h"

namespace {

using host::auth::BasicCredentials;
using host::auth::BasicParse;
using host::auth::EncodeBase64;
using host::auth::ParseBasicAuthorization;

using quodeck::test::auth::Basic;

TEST(BasicCredentialsTest, ReadsTheUserAndThePassword) {
  struct Case {
    std::string header;
    std::string user;
    std::string password;
  } cases[] = {
      {Basic("alice:secret"), "alice", "secret"},
      {"basic " + EncodeBase64("alice:secret"), "alice", "secret"},   // the scheme name has no case
      {"BASIC\t " + EncodeBase64("alice:secret") + "  ", "alice", "secret"},
      {Basic("alice:pass:with:colons"), "alice", "pass:with:colons"},  // the first colon ends the user
      {Basic("alice:"), "alice", ""},                                  // empty password: read, refused later
      {Basic("QUODECK\\alice:x"), "QUODECK\\alice", "x"},
      {Basic("j\xC3\xBCrgen:p\xC3\xA4ss"), "j\xC3\xBCrgen", "p\xC3\xA4ss"},  // UTF-8 as it is
  };
  for (const auto& c : cases) {
    BasicCredentials credentials;
    ASSERT_EQ(ParseBasicAuthorization(c.header, credentials), BasicParse::Ok) << c.header;
    EXPECT_EQ(credentials.user, c.user) << c.header;
    EXPECT_EQ(credentials.password, c.password) << c.header;
  }
}

TEST(BasicCredentialsTest, RefusesEveryOtherShape) {
  struct Case {
    std::string header;
    BasicParse expected;
  } cases[] = {
      {"", BasicParse::NotBasic},
      {"Negotiate YIIC", BasicParse::NotBasic},
      {"Bearer " + EncodeBase64("alice:secret"), BasicParse::NotBasic},
      {"Basically " + EncodeBase64("alice:secret"), BasicParse::NotBasic},
      {"Basic" + EncodeBase64("alice:secret"), BasicParse::NotBasic},  // no space after the scheme
      {"Basic", BasicParse::Malformed},
      {"Basic   ", BasicParse::Malformed},
      {Basic("alice"), BasicParse::Malformed},           // no colon
      {Basic(":secret"), BasicParse::Malformed},         // empty user
      {Basic(""), BasicParse::Malformed},
      {Basic("ali\nce:secret"), BasicParse::Malformed},  // control bytes
      {Basic(std::string("alice:sec\0ret", 13)), BasicParse::Malformed},
      {Basic("alice:secret\x7F"), BasicParse::Malformed},
      {"Basic YWxpY2U6c2VjcmV0YQ", BasicParse::Malformed},  // padding missing
      {"Basic YWxpY2U6c2VjcmV0=", BasicParse::Malformed},  // length not a multiple of 4
      {"Basic YWxp Y2U6c2VjcmV0", BasicParse::Malformed},  // a space inside
      {"Basic YWxpY2U6c2Vjcm!0", BasicParse::Malformed},
      {"Basic YWxpY2U6c2VjcmV0-_==", BasicParse::Malformed},  // the URL alphabet
      {"Basic " + std::string(4100, 'Q'), BasicParse::Malformed},
  };
  for (const auto& c : cases) {
    BasicCredentials credentials;
    credentials.user = "stale";
    credentials.password = "stale";
    EXPECT_EQ(ParseBasicAuthorization(c.header, credentials), c.expected) << c.header;
    EXPECT_TRUE(credentials.user.empty()) << c.header;
    EXPECT_TRUE(credentials.password.empty()) << c.header;
  }
}

}  // namespace
