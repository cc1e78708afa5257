#include "extension/pipeline/CCommandMap.h"

#include <gtest/gtest.h>

namespace {

using quodeck::extension::CCommandMap;

TEST(CommandMapTest, AnIdReenteredByANewerContextSurvivesTheOlderOnesRemoval) {
  CCommandMap map;
  map.Open();
  QuodeckContextRef older = QuodeckContext::Create();
  QuodeckContextRef newer = QuodeckContext::Create();
  ASSERT_TRUE(map.Insert("_TC1abc", older.Get()));
  EXPECT_FALSE(map.Insert("_tc1ABC", newer.Get())) << "the id is busy, compared ignoring case";
  EXPECT_FALSE(map.Remove("_TC1ABC", newer.Get())) << "not the newer one's entry";
  EXPECT_EQ(map.Find("_tc1abc").Get(), older.Get());

  // The expiry monitor takes the older one out; a newer view enters the same id.
  ASSERT_TRUE(map.Remove("_tc1abc", older.Get()));
  ASSERT_TRUE(map.Insert("_TC1abc", newer.Get()));
  // The older request is freed late: the newer entry stays.
  EXPECT_FALSE(map.Remove("_TC1abc", older.Get()));
  EXPECT_EQ(map.Find("_TC1ABC").Get(), newer.Get());
  EXPECT_FALSE(map.Remove("_TC1abc", nullptr));
  EXPECT_TRUE(map.Remove("_TC1abc", newer.Get()));
  EXPECT_FALSE(map.Remove("_TC1abc", newer.Get()));
  EXPECT_EQ(map.Size(), 0u);
}

TEST(CommandMapTest, TheMapHoldsAShareUntilTheEntryGoesAndTakesNothingWhileClosed) {
  CCommandMap map;
  QuodeckContextRef context = QuodeckContext::Create();
  EXPECT_FALSE(map.Insert("_TC1", context.Get())) << "closed until the start-up opens it";
  map.Open();
  ASSERT_TRUE(map.Insert("_TC1", context.Get()));
  EXPECT_EQ(context->shares.Load(), 2);
  map.Close();
  EXPECT_EQ(context->shares.Load(), 1);
  EXPECT_FALSE(map.Find("_TC1"));
  EXPECT_FALSE(map.Insert("_TC1", context.Get()));
}

}  // namespace
