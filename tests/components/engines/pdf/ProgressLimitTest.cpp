// The time limit of a helper run counted by progress, on a clock the test moves: a run that
// keeps producing pages goes on past the stall limit, one that stops producing them is ended a
// stall limit after its last page, and every run ends at the overall cap.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "components/engines/pdf/ProgressLimit.h"

namespace {

using quodeck::pdfengine::ProgressLimit;
using namespace std::chrono_literals;
using Why = ProgressLimit::Why;

TEST(ProgressLimitTest, APageWithinTheStallLimitKeepsTheRunGoingUpToTheOverallCap) {
  const ProgressLimit::TimePoint start{std::chrono::hours(1000)};
  struct Case {
    const char* name;
    std::vector<std::chrono::seconds> pages;  // when each page arrives, from the start
    std::chrono::seconds at;                  // when the run is looked at
    Why expected;
  };
  const Case cases[] = {
      {"no page yet, within the limit", {}, 59s, Why::None},
      {"no page at the limit", {}, 60s, Why::Stalled},
      {"pages every 50 s, long past the limit", {50s, 100s, 150s, 200s, 250s}, 280s, Why::None},
      {"the last page a limit ago", {50s, 100s}, 160s, Why::Stalled},
      {"pages until the cap", {50s, 100s, 150s, 200s, 250s}, 300s, Why::Overall},
      {"stalled and at the cap", {50s}, 300s, Why::Overall},
      {"a page from the past is no progress", {50s, 10s}, 110s, Why::Stalled},
  };
  for (const Case& c : cases) {
    ProgressLimit limit(start, 60s, ProgressLimit::OverallCap(60s));
    for (const auto page : c.pages) {
      ASSERT_EQ(limit.Expired(start + page - 1s), Why::None) << c.name;
      limit.Progress(start + page);
    }
    EXPECT_EQ(limit.Expired(start + c.at), c.expected) << c.name;
    // The deadline is the first moment the run is to be ended.
    EXPECT_NE(limit.Expired(limit.Deadline()), Why::None) << c.name;
    EXPECT_EQ(limit.Expired(limit.Deadline() - 1ms), Why::None) << c.name;
  }
}

TEST(ProgressLimitTest, TheOverallCapBoundsALongDocumentAndIsNeverBelowTheStallLimit) {
  EXPECT_EQ(ProgressLimit::OverallCap(60s), 300s);
  const ProgressLimit::TimePoint start{};
  const ProgressLimit shortCap(start, 60s, 10s);
  EXPECT_EQ(shortCap.Overall(), 60s);
  EXPECT_EQ(shortCap.Expired(start + 59s), Why::None);
  const ProgressLimit none(start, 0s, 0s);
  EXPECT_NE(none.Expired(start), Why::None);
}

}  // namespace
