// The secret search of the end-to-end tests (tests/support/logging/SecretSearch.h) finds a secret
// planted in a log line under each encoding it claims to read, three layers deep, and finds none
// in a line that holds only its masked form.
#include "tests/support/logging/SecretSearch.h"

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <vector>

#include "platform/text/Base64.h"

namespace {

using quodeck::test::HoldsSecret;
using quodeck::test::SecretsIn;

std::string B64(const std::string& text) { return platform::text::EncodeBase64(text); }

// Every byte but letters and digits as %XX.
std::string Escaped(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if (std::isalnum(c)) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string UrlSafe(std::string text) {
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!text.empty() && text.back() == '=') text.pop_back();
  return text;
}

TEST(SecretSearchTest, FindsASecretUnderEachEncodingThreeLayersDeep) {
  const std::string secret = "MKB01-Canary";
  // "?>>>" and "~~~" put "+" and "/" into the standard form.
  const std::string address = "http://h/busy1.txt?>>>password=" + secret + "&a=~~~";
  ASSERT_NE(B64(address).find_first_of("+/"), std::string::npos);
  const std::string plain = B64("http://h/x.txt?sessionid=" + secret);
  ASSERT_EQ(plain.find('+'), std::string::npos);
  struct Case {
    const char* what;
    std::string written;
  };
  const Case cases[] = {
      {"plain", address},
      {"escaped", Escaped(address)},
      {"escaped twice", Escaped(Escaped(address))},
      {"Base64", B64(address)},
      {"Base64, URL-safe without padding", UrlSafe(B64(address))},
      {"Base64, escaped", Escaped(B64(address))},
      {"Base64 with a + put in", plain.substr(0, 6) + "+" + plain.substr(6)},
      {"Base64 with an escaped + put in", plain.substr(0, 6) + "%2B" + plain.substr(6)},
      {"Base64 of Base64", B64(B64(address))},
      {"Base64 three times", B64(B64(B64(address)))},
      {"URL-safe of escaped Base64", UrlSafe(B64(Escaped(B64(address))))},
      {"an escaped Base64 of a Base64", Escaped(B64(B64(address)))},
  };
  for (const Case& c : cases) {
    const std::string line = "2024/01/02 10:00:00.000  1A2 Retrieving URL - /X-Quodeck/Quodeck.srf?tt=wss&URL=" +
                             c.written + " Status 3";
    EXPECT_TRUE(HoldsSecret(line, secret)) << c.what << ": " << line;
  }
  // Four layers are beyond it: what the search does not claim, it does not find.
  EXPECT_FALSE(HoldsSecret("URL=" + B64(B64(B64(B64(address)))), secret));
}

TEST(SecretSearchTest, FindsNoneInAMaskedOrHarmlessLine) {
  const std::vector<std::string> secrets = {"MKB01", "S1-session", "alice-pw"};
  EXPECT_TRUE(SecretsIn("URL=***** password=***** http://alice:*****@h/x", secrets).empty());
  EXPECT_TRUE(SecretsIn("URL=" + B64("http://h/x.txt?page=2") + " fn=" + B64("report.doc"), secrets).empty());
  EXPECT_EQ(SecretsIn("a http://alice:alice-pw@h/x and " + B64("sessionid=S1-session"), secrets),
            (std::vector<std::string>{"S1-session", "alice-pw"}));
}

}  // namespace
