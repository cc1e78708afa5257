/*
 * Pins the table from language tags to locale numbers: its size, its lookups, and that a second
 * fill neither adds entries nor overwrites them.
 */
#include <gtest/gtest.h>

#include "common/LocaleTable.h"

namespace {

TEST(LocaleTable, LookupsIgnoreCaseAndMatchWholeTags) {
  LocaleTable table;
  FillLocaleTable(table);
  ASSERT_EQ(table.size(), 146u);
  struct Case {
    const char* tag;
    std::uint16_t locale;
  };
  const Case cases[] = {
      {"EN-GB", 2057}, {"En-Us", 1033}, {"zh", 0},      {"zh-tw", 1028}, {"en_us", 0},    {"es-hn", 18442},
      {"es-ni", 19466}, {"pt", 2070},   {"pt-br", 1046}, {"gd", 1110},    {"sr", 3098},    {"ro-mo", 1048},
      {"ru-mo", 1049}, {"div", 1125},   {"es-cl", 13322}, {"en-ca", 4105}, {"nb-no", 1044}, {"en", 1033},
      {"", 0},         {"en-", 0},      {"zu", 1077},    {"af", 1078},
  };
  // A tag without an entry gives 0, with no fallback to its prefix: "en-" is 0 although "en" is
  // 1033.
  for (const Case& c : cases) EXPECT_EQ(LookupLocale(table, c.tag), c.locale) << c.tag;
}

TEST(LocaleTable, FillingAgainChangesNothing) {
  LocaleTable table;
  FillLocaleTable(table);
  LocaleTable first = table;
  table["EN"] = 1;  // a value already present keeps what it holds
  FillLocaleTable(table);
  EXPECT_EQ(table.size(), 146u);
  EXPECT_EQ(table["en"], 1);
  // Undoes the one deliberate change, so comparing with the copy shows no other entry moved.
  table["en"] = 1033;
  EXPECT_EQ(table, first);
}

}  // namespace
