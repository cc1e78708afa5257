// A user's recent use: the seconds he held a resource, decaying by half every half-life, holds
// still running counted up to now; quiet below its figure. Time is a clock the test moves.
#include "common/RecentUse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace quodeck {
namespace {

using Steady = std::chrono::steady_clock;

// A meter with a half-life of 100 s and a quiet figure of 20 s on a clock the test moves.
struct UseOnAClock {
  Steady::time_point now{};
  RecentUse<std::string> use{[this] { return now; }, std::chrono::seconds(100), 20.0};
  void Pass(double seconds) {
    now += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  }
};

// Each case: holds begun and ended at given seconds, then each user's figure at the end (with a
// tolerance of a hundredth) and whether he is quiet.
TEST(RecentUseTest, AFigureIsTheHeldSecondsDecayingByHalfEachHalfLife) {
  struct Event {
    double at;
    const char* user;
    bool begin;
  };
  struct Expect {
    const char* user;
    double seconds;
    bool quiet;
  };
  const struct {
    const char* what;
    std::vector<Event> events;
    double end;
    std::vector<Expect> expect;
  } cases[] = {
      {"a short hold barely decays while it runs", {{0, "a", true}, {10, "a", false}}, 10, {{"a", 9.66, true}}},
      {"one half-life after it ended, half is left", {{0, "a", true}, {10, "a", false}}, 110, {{"a", 4.83, true}}},
      {"a hold still running counts up to now", {{0, "a", true}}, 30, {{"a", 27.09, false}}},
      {"two holds at once count twice", {{0, "a", true}, {0, "a", true}, {10, "a", false}, {10, "a", false}}, 10,
       {{"a", 19.32, true}}},
      {"a hold kept for ever tends to the half-life over ln 2", {{0, "a", true}}, 5000, {{"a", 144.27, false}}},
      {"a crowd's long view, then minutes of rest: quiet again only after a few half-lives",
       {{0, "c", true}, {40, "c", false}}, 190, {{"c", 12.35, true}}},
      {"users are apart, and one never seen is at nothing",
       {{0, "a", true}, {0, "b", true}, {30, "a", false}}, 30, {{"a", 27.09, false}, {"b", 27.09, false}, {"z", 0, true}}},
      {"an end without a begin changes nothing", {{0, "a", false}, {5, "b", false}}, 10, {{"a", 0, true}, {"b", 0, true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseOnAClock clock;
    double at = 0;
    for (const Event& e : c.events) {
      clock.Pass(e.at - at);
      at = e.at;
      if (e.begin) {
        clock.use.Begin(e.user);
      } else {
        clock.use.End(e.user);
      }
    }
    clock.Pass(c.end - at);
    for (const Expect& x : c.expect) {
      EXPECT_NEAR(clock.use.Seconds(x.user), x.seconds, 0.01) << x.user;
      EXPECT_EQ(clock.use.Quiet(x.user), x.quiet) << x.user;
    }
  }
}

// The rank is the figure in whole seconds: users a few milliseconds apart are equals.
TEST(RecentUseTest, RanksAreWholeSeconds) {
  UseOnAClock clock;
  clock.use.Begin("a");
  clock.use.Begin("b");
  clock.Pass(5.5);
  clock.use.End("a");
  clock.Pass(0.001);
  clock.use.End("b");
  EXPECT_LT(clock.use.Seconds("a"), clock.use.Seconds("b"));
  EXPECT_EQ(clock.use.Rank("a"), 5);
  EXPECT_EQ(clock.use.Rank("b"), 5);
  EXPECT_EQ(clock.use.Rank("never"), 0);
}

// A user who holds nothing and whose figure has decayed away is forgotten; one who still holds
// something is kept whatever his figure.
TEST(RecentUseTest, UsersWhoseUseHasGoneAreForgotten) {
  UseOnAClock clock;
  clock.use.Begin("holder");
  clock.use.Begin("gone");
  clock.Pass(1);
  clock.use.End("gone");
  clock.Pass(100 * 40);  // forty half-lives
  // The table is tidied every so many changes.
  for (int i = 0; i < 64; ++i) {
    clock.use.Begin("busy");
    clock.use.End("busy");
  }
  EXPECT_EQ(clock.use.Users(), 2u) << "the holder and the busy user";
  EXPECT_EQ(clock.use.Running("holder"), 1);
  EXPECT_EQ(clock.use.Seconds("gone"), 0.0);
}

// A crowd's user a few seconds into his first long conversion has no more seconds than a quiet
// user's few letters; the long mark tells them apart, for one half-life, and then no longer.
TEST(RecentUseTest, AUserWhoseHoldRanLongIsNotQuietForAHalfLife) {
  UseOnAClock clock;
  clock.use.Begin("crowd");
  clock.use.Begin("letters");
  clock.Pass(3);
  clock.use.MarkLong("crowd");
  clock.use.End("letters");
  clock.Pass(1);
  clock.use.End("crowd");
  EXPECT_LT(clock.use.Seconds("crowd"), 5.0);
  EXPECT_FALSE(clock.use.Quiet("crowd")) << "marked long a second ago";
  EXPECT_TRUE(clock.use.Quiet("letters")) << "as many seconds, never long";
  EXPECT_TRUE(clock.use.Quiet("never"));
  clock.Pass(98);
  EXPECT_FALSE(clock.use.Quiet("crowd")) << "still within the half-life of the mark";
  // The table is tidied meanwhile: a user marked long lately is not forgotten, mark and all.
  for (int i = 0; i < 64; ++i) {
    clock.use.Begin("busy");
    clock.use.End("busy");
  }
  EXPECT_FALSE(clock.use.Quiet("crowd"));
  clock.Pass(2);
  EXPECT_TRUE(clock.use.Quiet("crowd")) << "a half-life after the mark, only his figure counts";
  clock.use.MarkLong("crowd");
  EXPECT_FALSE(clock.use.Quiet("crowd")) << "a new mark starts a new half-life";
}

}  // namespace
}  // namespace quodeck
