#include "handler/UILanguage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ostream>
#include <string>
#include <vector>

#include "platform/win32/Errors.h"

namespace quodeck::handler {
namespace {

struct HeaderCase {
  std::string header;
  std::string code;  // the code written; "" when no row may match
  bool result;
  LANGID langId;
};

// Test listings show the first 40 bytes, unprintable ones as \xHH.
std::ostream& operator<<(std::ostream& out, const HeaderCase& c) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string shown;
  for (std::size_t i = 0; i < c.header.size() && i < 40; ++i) {
    unsigned char b = static_cast<unsigned char>(c.header[i]);
    if (b >= 0x20 && b < 0x7F) {
      shown.push_back(static_cast<char>(b));
    } else {
      shown += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  if (c.header.size() > 40) shown += "... (" + std::to_string(c.header.size()) + " bytes)";
  return out << '"' << shown << '"';
}

// The handler starts every request with an empty code and an empty table.
class ResolveUILanguageHeaders : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(ResolveUILanguageHeaders, GivesTheCodeOfTheFirstServedTagAndTheLangIdOfTheFirstTag) {
  const HeaderCase& c = GetParam();
  std::string code;
  LANGID langId = 0xBEEF;
  SupportedLanguageList table;
  EXPECT_EQ(ResolveUILanguage(c.header, code, langId, table), c.result);
  EXPECT_EQ(code, c.code);
  EXPECT_EQ(langId, c.langId);
}

// By doubling: the cases are made when the binary starts, in every one of its test processes,
// and a million appends cost half a second each time under a sanitizer.
std::string Repeat(const std::string& piece, std::size_t times) {
  const std::size_t total = piece.size() * times;
  std::string text = times == 0 ? std::string() : piece;
  text.reserve(total);
  while (text.size() < total) text.append(text, 0, std::min(text.size(), total - text.size()));
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Forms, ResolveUILanguageHeaders,
    ::testing::Values(
        // Ordinary browser lists: quality values are never read, the header's order counts.
        HeaderCase{"en-US,en;q=0.9,fr;q=0.8", "en", true, 0x0409},
        HeaderCase{"de;q=0.1,en;q=1.0", "de", true, 0},  // the first tag runs to the comma
        HeaderCase{"ko,fr;q=0.5", "fr", true, 0x0412},   // the LANGID comes from the first tag
        HeaderCase{"ko-KR,ko;q=0.8", "", false, 0},
        HeaderCase{"da, en-gb;q=0.8, en;q=0.7", "da", true, 0x0406},
        HeaderCase{"ru, en;q=0.5", "", false, 0x0419},   // " en" keeps its blank: no row
        HeaderCase{"en;q=0.8", "en", true, 0},           // no comma: the whole text is looked up
        HeaderCase{"ko,de,fr;q=0.5", "de", true, 0x0412},  // "de,fr" is one requested tag
        HeaderCase{"ko,de", "", false, 0x0412},          // a last piece without ";" is dropped
        HeaderCase{"ko,xx;q=1,de", "", false, 0x0412},
        // Rows by characters, longer rows first, case ignored in both look-ups.
        HeaderCase{"pt-BR", "pt-br", true, 0x0416}, HeaderCase{"pt-PT", "pt", true, 0},
        HeaderCase{"pt", "pt", true, 0x0816}, HeaderCase{"zh-HK", "chs", true, 0x0C04},
        HeaderCase{"zh-TW", "cht", true, 0x0404}, HeaderCase{"zh-Hans", "cht", true, 0},
        HeaderCase{"zh-Hant", "cht", true, 0}, HeaderCase{"zh", "cht", true, 0},
        HeaderCase{"nb-NO", "no", true, 0x0414}, HeaderCase{"nb", "", false, 0},
        HeaderCase{"nn", "", false, 0}, HeaderCase{"FR-ca", "fr", true, 0x0C0C},
        HeaderCase{"EN", "en", true, 0x0409}, HeaderCase{"fil-PH", "fi", true, 0},
        HeaderCase{"es-UY", "es", true, 0}, HeaderCase{"sr", "", false, 0x0C1A},
        // Unknown, empty and odd headers.
        HeaderCase{"", "", false, 0}, HeaderCase{"*", "", false, 0}, HeaderCase{" en", "", false, 0},
        HeaderCase{",", "", false, 0}, HeaderCase{",,,,en", "", false, 0}, HeaderCase{",;,;;", "", false, 0},
        HeaderCase{"e", "", false, 0}, HeaderCase{"\xC3\xA9n,en;q=0.5", "en", true, 0},
        HeaderCase{std::string("en\0fr", 5), "en", true, 0},  // a NUL ends nothing
        HeaderCase{std::string("\0en,fr;q=1", 10), "fr", true, 0},
        HeaderCase{"\xFF\xFE,\r\n;\t", "", false, 0},
        // Hostile sizes: a megabyte in one tag, and a hundred thousand pieces before the served one.
        HeaderCase{Repeat("a", 1 << 20), "", false, 0},
        HeaderCase{"ko," + Repeat("xx;q=0.1,", 100000) + "fr;q=0.1", "fr", true, 0x0412},
        HeaderCase{"ko" + Repeat(",", 100000) + "fr;q=0.1", "", false, 0x0412},
        HeaderCase{"ko," + Repeat(";", 100000), "", false, 0x0412}));

TEST(ResolveUILanguage, FillsAnEmptyTableWithTheDefaultRowsAndUsesAFilledOneAsItIs) {
  std::string code;
  LANGID langId = 0;
  SupportedLanguageList empty;
  ResolveUILanguage("en", code, langId, empty);
  EXPECT_EQ(empty, CGeneralSettingsBase::DefaultSupportedLanguages());

  // A caller's rows are the only rows: "de,fr" shows the joined piece as one requested tag.
  SupportedLanguageList own = {{"de,fr", "joined"}, {"en", "english"}};
  const SupportedLanguageList before = own;
  EXPECT_TRUE(ResolveUILanguage("ko,de,fr;q=0.5", code, langId, own));
  EXPECT_EQ(code, "joined");
  EXPECT_EQ(own, before);
}

TEST(ResolveUILanguage, KeepsTheCallersCodeWhenNoRowMatchesAndAlwaysWritesTheLangId) {
  std::string code = "he";
  LANGID langId = 0x040D;
  SupportedLanguageList table;
  EXPECT_FALSE(ResolveUILanguage("xx-YY", code, langId, table));
  EXPECT_EQ(code, "he");
  EXPECT_EQ(langId, 0);
}

TEST(ResolveUILanguage, ARowWithAnEmptyTagServesAnyHeaderAndAnEmptyCodeIsNoResult) {
  std::string code = "he";
  LANGID langId = 0;
  SupportedLanguageList anyTag = {{"", "any"}};
  EXPECT_TRUE(ResolveUILanguage("", code, langId, anyTag));
  EXPECT_EQ(code, "any");

  SupportedLanguageList emptyCode = {{"en", ""}};
  EXPECT_FALSE(ResolveUILanguage("en-US", code, langId, emptyCode));
  EXPECT_EQ(code, "");
  EXPECT_EQ(langId, 0x0409);
}

TEST(FindSupportedLanguage, ReturnsTheFirstRequestedTagThatAnyRowServes) {
  const SupportedLanguageList& rows = CGeneralSettingsBase::DefaultSupportedLanguages();
  std::string code = "unchanged";
  const std::vector<std::string> tags = {"", "p", "xx", "fr-CA", "de"};
  auto found = FindSupportedLanguage(tags, rows, code);
  ASSERT_NE(found, tags.end());
  EXPECT_EQ(found - tags.begin(), 3);
  EXPECT_EQ(code, "fr");

  const std::vector<std::string> none = {"", "p", "z", "nb"};
  code = "unchanged";
  EXPECT_EQ(FindSupportedLanguage(none, rows, code), none.end());
  EXPECT_EQ(code, "unchanged");

  const std::vector<std::string> noTags;
  EXPECT_EQ(FindSupportedLanguage(noTags, rows, code), noTags.end());
}

TEST(LanguageTagToLangId, GivesTheListedValueOfTheWholeTagAndZeroForAnyOther) {
  struct Case {
    std::string tag;
    LANGID langId;
  };
  const Case cases[] = {
      {"af", 0x0436},    {"AR", 0x0401},    {"ar-QA", 0x4001}, {"div", 0x0465},   {"zh-sg", 0x1004},
      {"nl-BE", 0x0813}, {"en", 0x0409},    {"en-zw", 0x3009}, {"gd", 0x043C},    {"de-LI", 0x1407},
      {"kz", 0x0440},    {"no", 0x0414},    {"nn-NO", 0x0814}, {"pt", 0x0816},    {"pt-br", 0x0416},
      {"ro-mo", 0x0418}, {"ru-MO", 0x0419}, {"sr", 0x0C1A},    {"es-pr", 0x500A}, {"ji", 0x043D},
      {"zu", 0x0435},    {"zh", 0},         {"es-uy", 0},      {"pt-pt", 0},      {"da-dk", 0},
      {"en-", 0},        {"en-us ", 0},     {" en", 0},        {"", 0},           {"en-US-x", 0},
      {std::string("en\0", 3), 0},
  };
  for (const Case& c : cases) {
    LANGID langId = 0xBEEF;
    EXPECT_EQ(LanguageTagToLangId(c.tag, langId), S_OK) << c.tag;
    EXPECT_EQ(langId, c.langId) << c.tag;
  }
}

}  // namespace
}  // namespace quodeck::handler
