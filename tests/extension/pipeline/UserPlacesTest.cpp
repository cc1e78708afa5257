#include "extension/pipeline/UserPlaces.h"

#include <gtest/gtest.h>

namespace quodeck::extension {
namespace {

// Setting 86 sizes a user's share of anything the users share: a percentage, rounded down, at
// least one, at most all.
TEST(UserPlacesTest, TheShareIsAPercentageOfThePlacesAndAtLeastOne) {
  struct Case {
    std::int32_t places;
    std::int32_t percent;
    std::int32_t limit;
  };
  for (const Case c : {Case{30, 50, 15}, Case{10, 50, 5}, Case{40, 50, 20}, Case{10, 1, 1}, Case{1, 50, 1},
                       Case{10, 0, 1}, Case{10, -5, 1}, Case{10, 100, 10}, Case{10, 250, 10}, Case{0, 50, 1},
                       Case{3, 33, 1}}) {
    UserPlaces places;
    places.Configure(c.places, c.percent);
    EXPECT_EQ(places.Limit(), c.limit) << c.places << " places at " << c.percent << " %";
    EXPECT_EQ(UserShareOf(c.places, c.percent), c.limit);
  }
}

TEST(UserPlacesTest, AUserTakesUpToHisShareAndEachUserHasHisOwn) {
  UserPlaces places;
  places.Configure(4, 50);
  ASSERT_EQ(places.Limit(), 2);
  EXPECT_TRUE(places.Take("QUODECK\\alice"));
  EXPECT_TRUE(places.Take("quodeck\\ALICE")) << "users compare ignoring case";
  EXPECT_FALSE(places.HasRoom("QUODECK\\alice"));
  EXPECT_FALSE(places.Take("QUODECK\\alice"));
  EXPECT_EQ(places.Held("QUODECK\\alice"), 2);
  EXPECT_TRUE(places.HasRoom("QUODECK\\bob"));
  EXPECT_TRUE(places.Take("QUODECK\\bob"));

  places.Give("QUODECK\\alice");
  EXPECT_TRUE(places.Take("QUODECK\\alice")) << "a place given back is his again";
  places.Give("QUODECK\\carol");  // holds none: ignored
  EXPECT_EQ(places.Held("QUODECK\\carol"), 0);

  // A lowered share keeps what a user holds and gives him nothing more until he is below it.
  places.Configure(4, 25);
  EXPECT_EQ(places.Held("QUODECK\\alice"), 2);
  EXPECT_FALSE(places.Take("QUODECK\\alice"));
  places.Give("QUODECK\\alice");
  EXPECT_FALSE(places.Take("QUODECK\\alice"));
  places.Give("QUODECK\\alice");
  EXPECT_TRUE(places.Take("QUODECK\\alice"));

  places.Clear();
  EXPECT_EQ(places.Held("QUODECK\\bob"), 0);
}

TEST(UserPlacesTest, AnEmptyUserIsNobodysAndNeverCounted) {
  UserPlaces places;
  places.Configure(1, 50);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(places.Take(""));
  EXPECT_TRUE(places.HasRoom(""));
  EXPECT_EQ(places.Held(""), 0);
  places.Give("");
  EXPECT_TRUE(places.Take("QUODECK\\alice"));
}

}  // namespace
}  // namespace quodeck::extension
