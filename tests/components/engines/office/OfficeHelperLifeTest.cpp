// The office helper's life: the time limit ends a hanging conversion and leaves no process,
// the helper is replaced after its number of conversions or past its memory bound, and none
// outlives its converter.
#include <gtest/gtest.h>

#include <chrono>

#include "components/engines/office/OfficeConverter.h"
#include "tests/components/engines/office/OfficeTestSupport.h"
#include "tests/support/officefixtures/OfficeFixtures.h"

namespace quodeck::office::test {
namespace {

using quodeck::test::kLetterMarkers;
using quodeck::test::OfficeFixture;
using Status = OfficeResult::Status;

OfficeRequest LetterRequest(Scratch& scratch) {
  OfficeRequest request;
  request.source = OfficeFixture("letter.odt");
  request.workFolder = scratch.NewFolder();
  request.type = 1;
  return request;
}

TEST(OfficeHelperLifeTest, HangingConversionEndsAtTheTimeLimitAndLeavesNoProcess) {
  Scratch scratch("qd-office-hang");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverter converter(HelperConfig(profile, std::chrono::seconds(2)));
  converter.HangNextForTest();
  const OfficeResult r = converter.Convert(LetterRequest(scratch));
  EXPECT_EQ(r.status, Status::TimedOut) << r.description;
  EXPECT_FALSE(r.description.empty());
  EXPECT_EQ(converter.HelperPid(), 0);
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());
}

TEST(OfficeHelperLifeTest, HelperIsReplacedAfterItsConversionsAndStopsWithItsConverter) {
  Scratch scratch("qd-office-restart");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::seconds(60));
  config.restartAfterConversions = 2;
  auto converter = std::make_unique<OfficeConverter>(config);

  ASSERT_EQ(converter->Convert(LetterRequest(scratch)).status, Status::Ok);
  const pid_t first = converter->HelperPid();
  ASSERT_NE(first, 0);
  ASSERT_EQ(converter->Convert(LetterRequest(scratch)).status, Status::Ok);
  // The second conversion was the first helper's last.
  EXPECT_EQ(converter->HelperPid(), 0);
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());
  const OfficeResult third = converter->Convert(LetterRequest(scratch));
  ASSERT_EQ(third.status, Status::Ok) << third.description;
  EXPECT_TRUE(third.pageTexts.size() >= 1 && third.pageTexts[0].find(kLetterMarkers[0]) != std::string::npos);
  EXPECT_NE(converter->HelperPid(), 0);
  EXPECT_NE(converter->HelperPid(), first);

  converter.reset();
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());
}

TEST(OfficeHelperLifeTest, HelperIsReplacedPastItsMemoryBound) {
  Scratch scratch("qd-office-memory");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::seconds(60));
  config.restartAboveResidentBytes = 1;  // any helper is above it
  OfficeConverter converter(config);
  const OfficeResult r = converter.Convert(LetterRequest(scratch));
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_EQ(converter.HelperPid(), 0);
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());
}

}  // namespace
}  // namespace quodeck::office::test
