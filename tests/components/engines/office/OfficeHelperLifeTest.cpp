// The office helper's life: the time limit ends a hanging conversion and leaves no process,
// the helper is replaced after its number of conversions or past its memory bound, none
// outlives its converter, and none starts past the helpers' memory budget.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OfficeConverter.h"
#include "tests/components/engines/office/OfficeTestSupport.h"
#include "tests/support/officefixtures/OfficeFixtures.h"

namespace quodeck::office::test {
namespace {

using quodeck::test::kLetterMarkers;
using quodeck::test::OfficeFixture;
namespace protocol = quodeck::office::protocol;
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

// Helpers share a memory budget: each holds a reservation of its address-space cap while it
// lives. A conversion that would start a helper past the budget fails with its own status and
// words, and starts nothing; the helper that held the room ends after its next conversion,
// since another asked for the room, and then a conversion within the budget works. A stand-in
// helper answers; the caps are only numbers given to setrlimit, nothing is allocated.
TEST(OfficeHelperLifeTest, HelpersStartOnlyWithinTheirMemoryBudget) {
  Scratch scratch("qd-office-budget");
  constexpr std::uint64_t kCap = 256ull << 20;
  HelperBudget budget(kCap + kCap / 2);  // room for one helper, not two
  auto configFor = [&](const char* name) {
    const fs::path profile = scratch.Root() / name;
    fs::create_directories(profile);
    protocol::Answer good;
    good.status = protocol::AnswerStatus::Ok;
    good.pageTexts = {name};
    WriteAll(profile / "raw.bin", protocol::EncodeAnswer(good));
    OfficeConverterConfig config = HelperConfig(profile, std::chrono::seconds(30));
    config.helperProgram = QD_FAKE_OFFICE_HELPER;
    config.limits.addressSpaceBytes = kCap;
    config.budget = &budget;
    config.budgetWait = std::chrono::milliseconds(0);
    return config;
  };
  const fs::path source = scratch.Root() / "source.docx";
  WriteAll(source, "any");
  auto request = [&] {
    OfficeRequest r;
    r.source = source.string();
    r.workFolder = scratch.NewFolder();
    return r;
  };
  OfficeConverter first(configFor("first"));
  OfficeConverter second(configFor("second"));

  OfficeResult r = first.Convert(request());
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_NE(first.HelperPid(), 0);
  EXPECT_EQ(budget.Reserved(), kCap);

  r = second.Convert(request());
  EXPECT_EQ(r.status, Status::OverBudget);
  EXPECT_FALSE(r.description.empty());
  EXPECT_EQ(second.HelperPid(), 0);
  EXPECT_EQ(budget.Reserved(), kCap);

  // The first helper was asked for its room: its conversion still works, then it ends.
  r = first.Convert(request());
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_EQ(first.HelperPid(), 0);
  EXPECT_EQ(budget.Reserved(), 0u);

  r = second.Convert(request());
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_EQ(r.pageTexts, std::vector<std::string>{"second"});
  EXPECT_NE(second.HelperPid(), 0);
  EXPECT_EQ(budget.Reserved(), kCap);

  second.Stop();
  EXPECT_EQ(budget.Reserved(), 0u) << "a stopped helper gives its room back";

  // A cap larger than the whole budget can never start.
  OfficeConverterConfig greedy = configFor("greedy");
  greedy.limits.addressSpaceBytes = 2 * kCap;
  OfficeConverter third(greedy);
  EXPECT_EQ(third.Convert(request()).status, Status::OverBudget);
  EXPECT_EQ(budget.Reserved(), 0u);
}

}  // namespace
}  // namespace quodeck::office::test
