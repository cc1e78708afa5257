/*
 * Pins the two tables that map error and summary numbers to string resource ids. Constructing
 * CQDGeneralSettings already fills both, so the tests read them straight from a fresh object. The
 * last test also needs the built install tree, because it loads each id from the resource library
 * there.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/CResource.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "extension/settings/ErrorTables.h"

namespace {

TEST(ErrorTables, SizesAndSharedTexts) {
  // Filled by the singleton's construction (InitErrorTables).
  const CQDGeneralSettings settings;
  const ResourceIdTable& errors = settings.m_mapErrorResID;
  const ResourceIdTable& summary = settings.m_mapSummaryResID;
  // Exact counts, so adding or removing an entry in InitErrorTables means changing these too.
  EXPECT_EQ(errors.size(), 48u);
  EXPECT_EQ(summary.size(), 34u);

  // Numbers may share a text: 38, 40, 60 and 1064 all give 440.
  struct Case {
    int number;
    int id;
  } errorCases[] = {{3, 403},  {7, 407},  {30, 430}, {32, 432}, {33, 210}, {37, 437}, {38, 440},
                    {40, 440}, {41, 441}, {50, 450}, {53, 453}, {54, 404}, {56, 404}, {58, 432},
                    {59, 151}, {60, 440}, {61, 198}, {62, 198}, {63, 148}, {65, 459}, {67, 211},
                    {74, 209}, {100, 500}, {1064, 440}};
  for (const Case& c : errorCases) {
    int id = -1;
    EXPECT_TRUE(LookupResourceID(errors, c.number, id)) << c.number;
    EXPECT_EQ(id, c.id) << c.number;
  }
  for (int missing : {0, 2, 4, 6, 8, 29, 66, 75, 99, 101}) {
    // A failed lookup must leave the output alone, which the odd start value shows.
    int id = -7;
    EXPECT_FALSE(LookupResourceID(errors, missing, id)) << missing;
    EXPECT_EQ(id, -7);
  }

  // The tables are independent: 33 gives 141 here but 210 among the errors.
  Case summaryCases[] = {{0, 112}, {2, 114}, {3, 111}, {5, 116}, {6, 150}, {7, 117},
                         {16, 126}, {17, 142}, {18, 143}, {19, 127}, {31, 139}, {33, 141}};
  for (const Case& c : summaryCases) {
    int id = -1;
    EXPECT_TRUE(LookupResourceID(summary, c.number, id)) << c.number;
    EXPECT_EQ(id, c.id) << c.number;
  }
}

TEST(ErrorTables, FirstInsertionWins) {
  CQDGeneralSettings settings;
  // Leaves 33 as the only entry, so the refill must keep 999 yet add 34 again as 434.
  settings.m_mapErrorResID = {{33, 999}};
  settings.m_mapSummaryResID.clear();
  settings.InitErrorTables();
  EXPECT_EQ(settings.m_mapErrorResID.at(33), 999);
  EXPECT_EQ(settings.m_mapErrorResID.at(34), 434);
  EXPECT_EQ(settings.m_mapSummaryResID.at(33), 141);
}

TEST(ErrorTables, EveryListedStringHasAnEnglishText) {
  CResource resource;
  ASSERT_TRUE(resource.LoadModule(std::string(QD_BINARY_DIR) + "/install/Quodeck/Resource/qdckres64.dll"));
  const CQDGeneralSettings settings;
  for (const ResourceIdTable* table : {&settings.m_mapErrorResID, &settings.m_mapSummaryResID}) {
    for (const auto& [number, id] : *table) {
      std::u16string text;
      EXPECT_TRUE(resource.LoadString(static_cast<std::uint32_t>(id), text, CResource::kEnglish))
          << "number " << number << " string id " << id;
      // A string can load and still be blank, so success alone is not enough.
      EXPECT_FALSE(text.empty());
    }
  }
}

}  // namespace
