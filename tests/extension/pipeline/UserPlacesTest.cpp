#include "extension/pipeline/UserPlaces.h"

#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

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

// A user's share follows the users who hold places: the places divided among them (he counted
// when he holds none yet), at least one each, never above setting 86's share of a user alone.
TEST(UserPlacesTest, TheFairShareIsThePlacesDividedAmongTheHoldersUnderTheCeiling) {
  struct Case {
    std::int32_t total;
    std::int32_t ceiling;
    std::size_t holders;
    std::int32_t share;
  };
  for (const Case c : {Case{40, 20, 1, 20}, Case{40, 20, 2, 20}, Case{40, 20, 3, 13}, Case{40, 20, 5, 8},
                       Case{40, 20, 6, 6}, Case{10, 5, 6, 1}, Case{10, 5, 40, 1}, Case{3, 1, 2, 1}, Case{0, 1, 3, 1},
                       Case{16, 8, 0, 8}, Case{40, 40, 1, 40}}) {
    EXPECT_EQ(FairShareOf(c.total, c.ceiling, c.holders), c.share)
        << c.total << " shared by " << c.holders << " under " << c.ceiling;
  }
}

// Users come and go; each step: who takes (+) or gives (-), then every user's share and places.
TEST(UserPlacesTest, TheShareShrinksAsUsersComeAndGrowsAsTheyGo) {
  UserPlaces places;
  places.Configure(10, 50);  // a user alone: 5
  struct Step {
    const char* user;
    bool take;
    bool done;               // the take succeeded (a give always does)
    std::int32_t aliceShare; // ShareOf afterwards
    std::int32_t carolShare; // carol holds none until she takes
  };
  const std::string alice = "QUODECK\\alice", bob = "QUODECK\\bob", carol = "QUODECK\\carol";
  const Step steps[] = {
      {"alice", true, true, 5, 5},   {"alice", true, true, 5, 5},   {"alice", true, true, 5, 5},
      {"alice", true, true, 5, 5},   {"bob", true, true, 5, 3},     // two hold: 10 / 2; carol would make three
      {"alice", true, true, 5, 3},   {"alice", true, false, 5, 3},  // alice at her five
      {"carol", true, true, 3, 3},   // three hold: alice keeps her five, gets no new place
      {"alice", false, true, 3, 3},  {"alice", false, true, 3, 3},  {"alice", true, false, 3, 3},
      {"bob", false, true, 5, 5},    // bob gone: two hold again
      {"alice", true, true, 5, 5},   {"alice", true, true, 5, 5},   {"alice", true, false, 5, 5},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    const std::string user = "QUODECK\\" + std::string(step.user);
    if (step.take) {
      EXPECT_EQ(places.Take(user), step.done) << "step " << i;
    } else {
      places.Give(user);
    }
    EXPECT_EQ(places.ShareOf(alice), step.aliceShare) << "step " << i;
    EXPECT_EQ(places.ShareOf(carol), step.carolShare) << "step " << i;
  }
  EXPECT_EQ(places.Held(alice), 5);
  EXPECT_EQ(places.Held(bob), 0);
  EXPECT_EQ(places.Holders(), 2u);
}

// In a full queue a user below his share may take the place of one above his: the one who holds
// the most beyond his share (with the newcomer counted), never the newcomer himself, and nobody
// while every holder is within his share.
TEST(UserPlacesTest, ANewcomerIsOwedAPlaceByTheUserMostBeyondHisShare) {
  UserPlaces places;
  places.Configure(10, 50);
  const std::string alice = "QUODECK\\alice", bob = "QUODECK\\bob", carol = "QUODECK\\carol";
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(places.Take(alice));
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(places.Take(bob));
  EXPECT_EQ(places.Crowding(alice), std::nullopt) << "alice holds her share";
  EXPECT_EQ(places.Crowding(""), std::nullopt) << "nobody is owed nothing";
  places.Give(bob);  // alice 5, bob 4: carol's share 10 / 3 = 3; alice is the most beyond
  EXPECT_EQ(places.Crowding("quodeck\\CAROL"), alice);
  places.Give(alice);
  places.Give(alice);  // alice 3, bob 4
  EXPECT_EQ(places.Crowding(carol), bob);
  places.Give(bob);  // alice 3, bob 3: both within carol's share of three
  EXPECT_EQ(places.Crowding(carol), std::nullopt);
  EXPECT_EQ(places.Crowding(bob), std::nullopt) << "bob's own share among two is five: alice holds less";
}

// Of the users beyond their share, the one who has used the queue's pools most lately gives up
// a place, however many he holds; of equal use (in whole seconds), the one who holds the most.
TEST(UserPlacesTest, TheUserWhoUsedThePoolsMostLatelyGivesUpAPlaceFirst) {
  const struct {
    const char* what;
    int aliceSeconds;
    int bobSeconds;
    const char* crowded;
  } cases[] = {
      {"alice holds more, bob used more: bob", 10, 90, "QUODECK\\bob"},
      {"alice holds more and used more: alice", 90, 10, "QUODECK\\alice"},
      {"equal use: alice, who holds more", 40, 40, "QUODECK\\alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UserPlaces places;
    places.Configure(10, 100);
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(places.Take("QUODECK\\alice"));
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(places.Take("QUODECK\\bob"));
    // Figures that barely decay, each its whole seconds and a half.
    std::chrono::steady_clock::time_point now{};
    AdmissionKnobs knobs;
    knobs.halfLife = std::chrono::hours(24 * 30);
    Admission use([&now] { return now; }, knobs);
    use.Spent("QUODECK\\alice", c.aliceSeconds + 0.5);
    use.Spent("QUODECK\\bob", c.bobSeconds + 0.5);
    // carol's share among three: 10 / 3 = 3; alice's 6 and bob's 4 are beyond it.
    EXPECT_EQ(places.Crowding("QUODECK\\carol", &use), c.crowded);
    EXPECT_EQ(places.Crowding("QUODECK\\carol"), "QUODECK\\alice") << "without use: the one who holds the most";
  }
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
