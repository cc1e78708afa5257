// Base64 (platform/text/Base64.h): the strict form an Authorization token must have, and what
// a refused text leaves.
#include "platform/text/Base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using platform::text::Base64Alphabet;
using platform::text::Base64Others;
using platform::text::DecodeBase64;
using platform::text::EncodeBase64;

TEST(Base64Test, StrictTakesTheExactFormOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"", true, ""},
      {"QQ==", true, "A"},
      {"QUI=", true, "AB"},
      {"QUJD", true, "ABC"},
      {"+/8=", true, "\xFB\xFF"},
      {"QR==", false, ""},   // bits after the last byte
      {"QUJ=", false, ""},
      {"Q===", false, ""},
      {"====", false, ""},
      {"QQ=A", false, ""},   // padding inside
      {"QQ", false, ""},
      {"QUJD\n", false, ""},
      {" QUJD", false, ""},
  };
  for (const auto& c : cases) {
    std::string bytes = "stale";
    EXPECT_EQ(DecodeBase64(c.text, bytes, Base64Others::Strict), c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
  for (const std::string& bytes : {std::string(), std::string("\0\xFF\x10", 3), std::string("12345"), std::string(100, 'z')}) {
    std::string back;
    ASSERT_TRUE(DecodeBase64(EncodeBase64(bytes), back, Base64Others::Strict));
    EXPECT_EQ(back, bytes);
  }
}

// A refused text leaves nothing: not the bytes decoded before the refusal, nor what `bytes`
// held. The lenient readers decode what the strict one refuses.
TEST(Base64Test, ARefusedTextLeavesNoBytes) {
  struct Case {
    std::string text;
    Base64Others others;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"YWxpY2U6c2VjcmV0*", Base64Others::Refuse, false, ""},
      {"YWxpY2U6c2VjcmV0*", Base64Others::Skip, true, "alice:secret"},
      {"YWxpY2U6c2VjcmV0YQ", Base64Others::Strict, false, ""},  // padding missing
      {"YWxpY2U6c2VjcmV0YQ", Base64Others::Refuse, true, "alice:secreta"},
      {"YWxpY2U6c2VjcmV0YR==", Base64Others::Strict, false, ""},  // bits after the last byte
      {"YWxp Y2U6", Base64Others::Strict, false, ""},
      {"YWxp Y2U6", Base64Others::Refuse, true, "alice:"},
  };
  for (const auto& c : cases) {
    std::string bytes = "stale";
    EXPECT_EQ(DecodeBase64(c.text, bytes, c.others), c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

// Either alphabet reads the URL-safe letters as the standard ones, mixed in one text too; the
// standard one passes over them (or refuses them).
TEST(Base64Test, EitherAlphabetReadsTheUrlSafeLetters) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Others others;
    bool ok;
    std::string bytes;
  } cases[] = {
      {"-_8=", Base64Alphabet::Either, Base64Others::Strict, true, "\xFB\xFF"},
      {"+_8=", Base64Alphabet::Either, Base64Others::Strict, true, "\xFB\xFF"},
      {"-_8", Base64Alphabet::Either, Base64Others::Skip, true, "\xFB\xFF"},
      {"-_8=", Base64Alphabet::Standard, Base64Others::Strict, false, ""},
      {"-_8=", Base64Alphabet::Standard, Base64Others::Refuse, false, ""},
      {"-_8=", Base64Alphabet::Standard, Base64Others::Skip, true, ""},  // one letter: no byte
  };
  for (const auto& c : cases) {
    std::string bytes = "stale";
    EXPECT_EQ(DecodeBase64(c.text, bytes, c.others, c.alphabet), c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
  }
}

}  // namespace
