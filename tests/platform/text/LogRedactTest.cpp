// The masker's lexical engine reads with the names it is handed: with none it masks only what is a
// secret by its shape alone (an address's password), and every name it is given takes its place
// in the reading it belongs to. The system's own names are tested in tests/common/LogRedactTest.cpp.
#include "platform/text/LogRedact.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/text/Base64.h"

namespace {

using platform::text::MaskRules;

TEST(MaskRules, TheEngineKnowsNoNameItIsNotHanded) {
  const MaskRules none;
  const std::string query = "txtPwd=P&token=T&URL=" + platform::text::EncodeBase64("/x?password=P") + "&a=1";
  EXPECT_EQ(platform::text::MaskParameters(none, query), query);
  EXPECT_EQ(platform::text::MaskHeaders(none, "Cookie: c\r\nReferer: /x?password=P\r\n"),
            "Cookie: c\r\nReferer: /x?password=P\r\n");
  // A password in an address's user part is one by its shape.
  EXPECT_EQ(platform::text::MaskAddress(none, "http://alice:pw@h/x?a=1"), "http://alice:*****@h/x?a=1");
  EXPECT_EQ(platform::text::MaskText(none, "see http://alice:pw@h/ or txtPwd=P"),
            "see http://alice:*****@h/ or txtPwd=P");
}

TEST(MaskRules, EachNameItIsHandedTakesItsPlace) {
  MaskRules rules;
  rules.secretWords = {"geheim"};
  rules.secretNameWords = {"key"};
  rules.secretHeaders = {"x-credential"};
  rules.addressHeaders = {"x-origin"};
  rules.carriers = {"blob"};
  struct Case {
    std::string (*mask)(const MaskRules&, std::string_view);
    std::string text;
    std::string masked;
  };
  // A value the carrier's reading decodes whole, past the "." that splits its Base64 runs out of
  // step.
  const std::string carried = platform::text::EncodeBase64("/xy?geheim=1");
  const std::string dotted = carried.substr(0, 1) + "." + carried.substr(1);
  const Case cases[] = {
      {platform::text::MaskParameters, "Geheimnis=1&keys=2&api_key=3&apiKey=4",
       "Geheimnis=*****&keys=2&api_key=*****&apiKey=*****"},
      {platform::text::MaskParameters, "q=%7B%22geheim%22%3A1%7D&r=" + carried, "q=*****&r=*****"},
      {platform::text::MaskParameters, "blob=" + dotted + "&other=" + dotted, "blob=*****&other=" + dotted},
      {platform::text::MaskHeaders, "X-Credential: c\r\n d\r\nCookie: c\r\n",
       "X-Credential: *****\r\n *****\r\nCookie: c\r\n"},
      {platform::text::MaskHeaders, "X-Origin: /a?geheim=1\r\nReferer: /a?geheim=1\r\n",
       "X-Origin: /a?geheim=*****\r\nReferer: /a?geheim=1\r\n"},
      {platform::text::MaskText, "failed for blob=" + carried.substr(0, 5) + " " + carried.substr(5) + " (now)",
       "failed for blob=***** (now)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.mask(rules, c.text), c.masked) << c.text;
    EXPECT_EQ(c.mask(rules, c.masked), c.masked) << c.text;
  }
}

}  // namespace
