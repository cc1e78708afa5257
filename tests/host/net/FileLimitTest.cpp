// The file limit the host raises at start and the connection places it leaves.
#include "host/net/FileLimit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>

namespace {

using host::net::ConnectionCapacity;
using host::net::kMostConnections;

TEST(FileLimitTest, ThePlacesAreTheFileLimitLessTheReserve) {
  struct Case {
    std::uint64_t fileLimit;
    std::uint64_t reserve;
    std::size_t places;
  };
  const Case cases[] = {
      {20000, 1024, 18976},
      {1048576, 1024, 1000000},  // at most kMostConnections
      {4096, 1024, 3072},
      {2048, 1024, 1024},
      {1024, 1024, 512},  // a small limit keeps half of itself for the connections
      {100, 1024, 50},
      {1, 1024, 1},  // never none
      {0, 1024, 1},
      {5000, 0, 5000},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ConnectionCapacity(c.fileLimit, c.reserve), c.places) << c.fileLimit << " less " << c.reserve;
  }
  EXPECT_EQ(ConnectionCapacity(~std::uint64_t{0}, 1024), kMostConnections);
}

// One address's share when none is given: a quarter of the places, at most 256, at least 1.
TEST(FileLimitTest, OneAddressTakesAQuarterOfThePlacesAtMost256) {
  struct Case {
    std::size_t places;
    std::size_t share;
  };
  const Case cases[] = {
      {18976, 256}, {1025, 256}, {1024, 256}, {1023, 255}, {256, 64}, {16, 4}, {7, 1}, {1, 1}, {0, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(host::net::AddressShare(c.places), c.share) << c.places;
}

// The soft limit goes up to the hard one (and is restored for the tests after this one).
TEST(FileLimitTest, RaisingTakesTheSoftLimitToTheHardOne) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  if (before.rlim_max == RLIM_INFINITY || before.rlim_max < 128) GTEST_SKIP() << "no finite hard limit to raise to";
  rlimit lowered = before;
  lowered.rlim_cur = before.rlim_max / 2;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  EXPECT_EQ(host::net::OpenFileLimit(), before.rlim_max / 2);

  EXPECT_EQ(host::net::RaiseOpenFileLimit(), before.rlim_max);
  rlimit after{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &after), 0);
  EXPECT_EQ(after.rlim_cur, before.rlim_max);
  EXPECT_EQ(after.rlim_max, before.rlim_max);
  // Raised already: nothing changes.
  EXPECT_EQ(host::net::RaiseOpenFileLimit(), before.rlim_max);

  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

}  // namespace
