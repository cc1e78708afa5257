// A user's recent use: the seconds added for him, each halving every half-life. Time is a clock
// the test moves.
#include "common/RecentUse.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quodeck {
namespace {

using Steady = std::chrono::steady_clock;

// A meter with a half-life of 100 s on a clock the test moves.
struct UseOnAClock {
  Steady::time_point now{};
  RecentUse<std::string> use{[this] { return now; }, std::chrono::seconds(100)};
  void Pass(double seconds) {
    now += std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
  }
};

// Each case: seconds added at given moments, then each user's figure at the end (to a
// hundredth).
TEST(RecentUseTest, AFigureIsTheAddedSecondsHalvingEachHalfLife) {
  struct Add {
    double at;
    const char* user;
    double seconds;
  };
  struct Expect {
    const char* user;
    double seconds;
  };
  const struct {
    const char* what;
    std::vector<Add> adds;
    double end;
    std::vector<Expect> expect;
  } cases[] = {
      {"just added: all of it", {{0, "a", 10}}, 0, {{"a", 10}}},
      {"one half-life later, half", {{0, "a", 10}}, 100, {{"a", 5}}},
      {"two half-lives later, a quarter", {{0, "a", 8}}, 200, {{"a", 2}}},
      {"adds sum, each decaying from its own moment", {{0, "a", 4}, {100, "a", 4}}, 100, {{"a", 6}}},
      {"users are apart, and one never seen is at nothing", {{0, "a", 3}, {0, "b", 7}}, 0,
       {{"a", 3}, {"b", 7}, {"z", 0}}},
      {"nothing, a negative figure or no number adds nothing",
       {{0, "a", 0}, {0, "a", -5}, {0, "a", std::numeric_limits<double>::quiet_NaN()},
        {0, "a", std::numeric_limits<double>::infinity()}},
       0, {{"a", 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    UseOnAClock clock;
    double at = 0;
    for (const Add& add : c.adds) {
      clock.Pass(add.at - at);
      at = add.at;
      clock.use.Add(add.user, add.seconds);
    }
    clock.Pass(c.end - at);
    for (const Expect& x : c.expect) EXPECT_NEAR(clock.use.Seconds(x.user), x.seconds, 0.01) << x.user;
  }
}

// A user whose figure has decayed away is forgotten; one with use left is kept.
TEST(RecentUseTest, UsersWhoseUseHasGoneAreForgotten) {
  UseOnAClock clock;
  clock.use.Add("gone", 1);
  clock.Pass(100 * 40);  // forty half-lives
  clock.use.Add("lately", 1);
  // The table is tidied every so many changes.
  for (int i = 0; i < 64; ++i) clock.use.Add("busy", 0.01);
  EXPECT_EQ(clock.use.Users(), 2u) << "the busy user and the one of lately";
  EXPECT_EQ(clock.use.Seconds("gone"), 0.0);
  EXPECT_NEAR(clock.use.Seconds("lately"), 1.0, 1e-9);
}

// Two threads' clock reads may cross: a figure brought up to date with an earlier reading keeps
// the later moment, so nothing decays twice.
TEST(RecentUseTest, AnEarlierClockReadingNeverDecaysAFigureTwice) {
  UseOnAClock clock;
  clock.Pass(50);
  clock.use.Add("a", 10);
  clock.Pass(-10);  // a reading from before the last add
  clock.use.Add("a", 10);
  clock.Pass(10);
  EXPECT_NEAR(clock.use.Seconds("a"), 20.0, 0.01);
}

}  // namespace
}  // namespace quodeck
