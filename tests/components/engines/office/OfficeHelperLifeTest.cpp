// The office helper's life: the time limit ends a hanging conversion and leaves no process,
// the helper is replaced after its number of conversions or past its memory bound, none
// outlives its converter, and conversions share the helpers' memory budget.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <regex>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OfficeConverter.h"
#include "platform/security/Token.h"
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

// A conversion that reaches the time limit ends there, leaving no process. It is the document's
// result only when its helper spent the time working on it: one that hung asleep (as a stopped
// or starved helper) used less than half of the limit in processor time, a passing failure.
TEST(OfficeHelperLifeTest, HangingConversionEndsAtTheTimeLimitAndLeavesNoProcess) {
  struct Case {
    const char* name;
    void (OfficeConverter::*hook)();
    bool fromOutside;
  };
  const Case cases[] = {
      {"asleep", &OfficeConverter::HangNextForTest, true},
      {"busy on its processors", &OfficeConverter::SpinNextForTest, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Scratch scratch("qd-office-hang");
    const fs::path profile = scratch.Root() / "profile";
    OfficeConverter converter(HelperConfig(profile, std::chrono::seconds(2)));
    // Started first: the limit then counts the document alone.
    std::string description;
    ASSERT_TRUE(converter.Start(description)) << description;
    (converter.*c.hook)();
    const OfficeResult r = converter.Convert(LetterRequest(scratch));
    EXPECT_EQ(r.status, Status::TimedOut) << r.description;
    EXPECT_EQ(r.fromOutside, c.fromOutside) << r.description;
    EXPECT_FALSE(r.description.empty());
    EXPECT_EQ(converter.HelperPid(), 0);
    EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());
  }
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

// The soft address-space limit of a process, from /proc/<pid>/limits; 0 when unreadable.
std::uint64_t AddressSpaceLimit(pid_t pid) {
  std::ifstream limits("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  static const std::regex kLine(R"(^Max address space\s+(\d+)\s)");
  std::smatch m;
  while (std::getline(limits, line))
    if (std::regex_search(line, m, kLine)) return std::stoull(m[1]);
  return 0;
}

// Converts on this thread as `user` (the budget's key is the impersonated user).
OfficeResult ConvertAs(const char* user, OfficeConverter& converter, const OfficeRequest& request) {
  platform::security::TokenInfo info;
  info.user = user;
  info.domain = "QUODECK";
  EXPECT_TRUE(platform::security::SetCurrentThreadToken(std::make_shared<platform::security::Token>(info)));
  OfficeResult r = converter.Convert(request);
  platform::security::SetCurrentThreadToken(nullptr);
  return r;
}

// Stand-in helpers that share a memory budget (HelperBudget.h). Their caps are only numbers
// given to setrlimit: nothing is allocated.
class HelperBudgetLife {
 public:
  static constexpr std::uint64_t kCap = 256ull << 20;

  HelperBudgetLife(const char* name, std::uint64_t budgetBytes) : scratch_(name), budget_(budgetBytes) {
    source_ = scratch_.Root() / "source.docx";
    WriteAll(source_, "any");
  }

  HelperBudget& Budget() { return budget_; }
  fs::path Profile(const std::string& name) const { return scratch_.Root() / name; }

  // A converter whose stand-in helper answers every document with one page, its own name;
  // the answer is left in "raw.bin" unless the test put something there already.
  OfficeConverterConfig Config(const std::string& name) {
    const fs::path profile = Profile(name);
    fs::create_directories(profile);
    if (!fs::exists(profile / "raw.bin")) WriteAll(profile / "raw.bin", PageAnswer(name));
    OfficeConverterConfig config = HelperConfig(profile, std::chrono::minutes(5));
    config.helperProgram = QD_FAKE_OFFICE_HELPER;
    config.limits.addressSpaceBytes = kCap;
    config.budget = &budget_;
    config.budgetWait = std::chrono::milliseconds(0);
    return config;
  }

  static std::string PageAnswer(const std::string& text) {
    protocol::Answer good;
    good.status = protocol::AnswerStatus::Ok;
    good.pageTexts = {text};
    return protocol::EncodeAnswer(good);
  }

  OfficeRequest Request() {
    OfficeRequest r;
    r.source = source_.string();
    r.workFolder = scratch_.NewFolder();
    return r;
  }

 private:
  Scratch scratch_;
  HelperBudget budget_;
  fs::path source_;
};

// The budget counts conversions under way, not helpers alive: a helper between documents holds
// no reservation. Three threads, each with its resident helper, convert documents in turn with
// a budget for two caps and no wait; as long as at most two convert at once, every conversion
// works, and all three helpers stay resident.
TEST(OfficeHelperLifeTest, IdleResidentHelpersLeaveTheBudgetToConversions) {
  constexpr int kThreads = 3;
  constexpr int kDocuments = 4;
  HelperBudgetLife life("qd-office-budget-idle", 2 * HelperBudgetLife::kCap);
  std::vector<std::unique_ptr<OfficeConverter>> converters;
  std::vector<OfficeRequest> requests;
  for (int t = 0; t < kThreads; ++t) {
    converters.push_back(std::make_unique<OfficeConverter>(life.Config("helper" + std::to_string(t))));
    for (int d = 0; d < kDocuments; ++d) requests.push_back(life.Request());
  }
  std::counting_semaphore<2> atOnce(2);
  std::vector<std::vector<OfficeResult>> results(kThreads);
  std::vector<pid_t> residents(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int d = 0; d < kDocuments; ++d) {
        atOnce.acquire();
        results[t].push_back(converters[t]->Convert(requests[t * kDocuments + d]));
        atOnce.release();
      }
      // Seen from its own thread: a helper dies with the thread that started it.
      residents[t] = converters[t]->HelperPid();
    });
  }
  for (auto& thread : threads) thread.join();
  for (int t = 0; t < kThreads; ++t) {
    for (const OfficeResult& r : results[t]) {
      EXPECT_EQ(r.status, Status::Ok) << "thread " << t << ": " << r.description;
      EXPECT_EQ(r.pageTexts, std::vector<std::string>{"helper" + std::to_string(t)});
    }
    EXPECT_NE(residents[t], 0) << "thread " << t << "'s helper stays resident";
  }
  EXPECT_EQ(life.Budget().Reserved(), 0u);
}

// A conversion holds its helper's cap while the helper has the document, and gives it back when
// it ends, whether it worked or failed. A conversion that finds no room fails with its own
// status and words, and leaves no helper alive beside the budget: its idle helper is stopped,
// and none is started for it; one whose cap can never fit starts no helper at all.
TEST(OfficeHelperLifeTest, AConversionPastTheMemoryBudgetFails) {
  using Life = HelperBudgetLife;
  Life life("qd-office-budget-past", Life::kCap + Life::kCap / 2);  // room for one conversion
  // The first helper's answer is a pipe: its conversion lasts until the test writes the answer.
  fs::create_directories(life.Profile("slow"));
  const fs::path pipe = life.Profile("slow") / "raw.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  OfficeConverter slow(life.Config("slow"));
  OfficeConverter second(life.Config("second"));
  OfficeConverter unstarted(life.Config("unstarted"));
  ASSERT_EQ(second.Convert(life.Request()).status, Status::Ok);
  ASSERT_NE(second.HelperPid(), 0) << "idle, resident, holding nothing";

  OfficeResult slowResult;
  pid_t slowResident = 0;
  std::atomic<bool> slowEnded{false};
  std::thread converting([&] {
    slowResult = slow.Convert(life.Request());
    slowResident = slow.HelperPid();  // seen from its own thread: the helper dies with it
    slowEnded = true;
  });
  while (life.Budget().Reserved() == 0 && !slowEnded) std::this_thread::yield();
  if (slowEnded) {  // it never reached its helper: nobody would read the pipe
    converting.join();
    FAIL() << "the first conversion ended at once: " << slowResult.description;
  }
  EXPECT_EQ(life.Budget().Reserved(), Life::kCap) << "held while the helper has the document";

  OfficeResult r = second.Convert(life.Request());
  EXPECT_EQ(r.status, Status::OverBudget);
  EXPECT_FALSE(r.description.empty());
  EXPECT_EQ(second.HelperPid(), 0) << "an idle helper does not live on beside a full budget";
  EXPECT_TRUE(ProcessesMentioning(life.Profile("second").string()).empty());
  r = unstarted.Convert(life.Request());
  EXPECT_EQ(r.status, Status::OverBudget);
  EXPECT_EQ(unstarted.HelperPid(), 0) << "no helper is started without room";
  EXPECT_TRUE(ProcessesMentioning(life.Profile("unstarted").string()).empty());
  EXPECT_EQ(life.Budget().Reserved(), Life::kCap);

  // The budget is shared by user: a conversion on a thread that impersonates a user who holds
  // nothing is not kept waiting by the others' (it gets room past the budget, up to twice it).
  {
    OfficeConverter quiet(life.Config("quiet"));
    r = ConvertAs("Quiet", quiet, life.Request());
    EXPECT_EQ(r.status, Status::Ok) << r.description;
    EXPECT_EQ(r.pageTexts, std::vector<std::string>{"quiet"});
  }
  EXPECT_EQ(life.Budget().Reserved(), Life::kCap);

  std::ofstream(pipe, std::ios::binary) << Life::PageAnswer("slow");
  converting.join();
  EXPECT_EQ(slowResult.status, Status::Ok) << slowResult.description;
  EXPECT_EQ(life.Budget().Reserved(), 0u) << "given back when the conversion ends";
  EXPECT_NE(slowResident, 0);

  r = second.Convert(life.Request());
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_EQ(r.pageTexts, std::vector<std::string>{"second"});
  EXPECT_EQ(life.Budget().Reserved(), 0u);

  // A failed conversion gives its reservation back too.
  fs::create_directories(life.Profile("broken"));
  WriteAll(life.Profile("broken") / "raw.bin", "not an answer");
  OfficeConverter broken(life.Config("broken"));
  EXPECT_EQ(broken.Convert(life.Request()).status, Status::HelperFailed);
  EXPECT_EQ(life.Budget().Reserved(), 0u);

  // A cap larger than the whole budget can never convert: no helper is started for it.
  OfficeConverterConfig greedy = life.Config("greedy");
  greedy.limits.addressSpaceBytes = 2 * Life::kCap;
  OfficeConverter third(greedy);
  r = third.Convert(life.Request());
  EXPECT_EQ(r.status, Status::OverBudget);
  EXPECT_EQ(third.HelperPid(), 0);
  EXPECT_TRUE(ProcessesMentioning(life.Profile("greedy").string()).empty());
  EXPECT_EQ(life.Budget().Reserved(), 0u);
}

// When other users' conversions leave less than a whole cap of the spare room, a user who holds
// nothing converts at once under what is left (half a cap or more), his helper held to it; the
// next conversion with room for the whole cap gives the helper its whole cap again. A helper
// that dies under the smaller cap fails its conversion as over the budget, not as a broken
// converter.
TEST(OfficeHelperLifeTest, AQuietUserConvertsUnderTheSpareRoomThatIsLeft) {
  using Life = HelperBudgetLife;
  constexpr std::uint64_t kBudget = Life::kCap + 2 * Life::kCap / 5;  // twice it: 2.8 caps
  Life life("qd-office-budget-least", kBudget);
  // Two conversions that last until the test writes their answers: the unknown user's within
  // the budget, then a first quiet user's in the spare room.
  std::vector<fs::path> pipes;
  for (const char* name : {"slow", "first"}) {
    fs::create_directories(life.Profile(name));
    pipes.push_back(life.Profile(name) / "raw.bin");
    ASSERT_EQ(::mkfifo(pipes.back().c_str(), 0600), 0);
  }
  OfficeConverter slow(life.Config("slow"));
  OfficeConverter first(life.Config("first"));
  OfficeResult slowResult, firstResult;
  std::atomic<int> ended{0};
  std::thread slowThread([&] { slowResult = slow.Convert(life.Request()); ++ended; });
  while (life.Budget().Reserved() < Life::kCap && ended == 0) std::this_thread::yield();
  std::thread firstThread([&] { firstResult = ConvertAs("First", first, life.Request()); ++ended; });
  while (life.Budget().Reserved() < 2 * Life::kCap && ended == 0) std::this_thread::yield();
  const auto finish = [&] {
    for (const fs::path& pipe : pipes) std::ofstream(pipe, std::ios::binary) << Life::PageAnswer("done");
    slowThread.join();
    firstThread.join();
  };
  if (ended != 0) {
    finish();
    FAIL() << "a held conversion ended at once: " << slowResult.description << firstResult.description;
  }
  const std::uint64_t left = 2 * kBudget - 2 * Life::kCap;  // 0.8 of a cap

  OfficeConverter quiet(life.Config("quiet"));
  OfficeResult r = ConvertAs("Quiet", quiet, life.Request());
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_EQ(r.pageTexts, std::vector<std::string>{"quiet"});
  ASSERT_NE(quiet.HelperPid(), 0);
  EXPECT_EQ(AddressSpaceLimit(quiet.HelperPid()), left) << "the helper was held to the grant";
  EXPECT_EQ(life.Budget().Reserved(), 2 * Life::kCap) << "the grant is given back whole";

  // Its helper dies under the smaller cap: over the budget, and nothing stays reserved.
  fs::remove(life.Profile("quiet") / "raw.bin");  // the stand-in then finds no answer and exits
  r = ConvertAs("Quiet", quiet, life.Request());
  EXPECT_EQ(r.status, Status::OverBudget) << r.description;
  EXPECT_EQ(life.Budget().Reserved(), 2 * Life::kCap);
  WriteAll(life.Profile("quiet") / "raw.bin", Life::PageAnswer("quiet"));

  finish();
  EXPECT_EQ(slowResult.status, Status::Ok) << slowResult.description;
  EXPECT_EQ(firstResult.status, Status::Ok) << firstResult.description;
  EXPECT_EQ(life.Budget().Reserved(), 0u);

  r = ConvertAs("Quiet", quiet, life.Request());
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  ASSERT_NE(quiet.HelperPid(), 0);
  EXPECT_EQ(AddressSpaceLimit(quiet.HelperPid()), Life::kCap) << "the whole cap again";
}

// Giving way, decided on the converter's clock. A clock that stands still never reaches the
// give-way time: the conversion runs at the normal priority and its helper stays. A clock that
// moves two seconds at each look reaches it (three seconds) at its second look after the
// document was sent: from then on the helper's whole group runs at the lower priority, and when
// the conversion ends the helper is retired; the next conversion has a fresh helper at the
// normal priority, and the user's use is long (not quiet). Without a give-way time a conversion
// never gives way. The stand-in helper
// answers from a pipe, so its conversion lasts until the test writes the answer.
TEST(OfficeHelperLifeTest, ALongConversionGivesWayAndItsHelperIsRetired) {
  Scratch scratch("qd-office-give-way");
  const fs::path profile = scratch.Root() / "profile";
  fs::create_directories(profile);
  const fs::path answer = profile / "raw.bin";
  const fs::path source = scratch.Root() / "source.docx";
  WriteAll(source, "any");
  std::atomic<int> step{0};  // seconds the clock moves at each look
  std::atomic<std::int64_t> looks{0};
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::minutes(5));
  config.helperProgram = QD_FAKE_OFFICE_HELPER;
  config.giveWayAfter = std::chrono::seconds(3);
  config.clock = [&] { return std::chrono::steady_clock::time_point() + std::chrono::seconds(step * ++looks); };
  // A budget with a meter: a document past the give-way time marks its user's use long.
  HelperBudget budget(64ull << 30);
  budget.MeasureUse(std::make_shared<HelperBudget::Use>());
  config.budget = &budget;
  const std::string user = "quodeck\\long";
  config.budgetUser = [&user] { return user; };
  const auto request = [&] {
    OfficeRequest r;
    r.source = source.string();
    r.workFolder = scratch.NewFolder();
    return r;
  };
  errno = 0;
  const int own = ::getpriority(PRIO_PROCESS, 0);
  const auto niceOf = [](pid_t pid) {
    errno = 0;
    const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
    return errno == 0 ? value : -100;
  };

  OfficeConverter converter(config);
  WriteAll(answer, HelperBudgetLife::PageAnswer("still"));
  OfficeResult r = converter.Convert(request());
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_FALSE(r.gaveWay) << "a clock that stands still";
  const pid_t kept = converter.HelperPid();
  ASSERT_NE(kept, 0) << "the helper stays";
  EXPECT_EQ(niceOf(kept), own);
  EXPECT_TRUE(budget.Quiet(user));

  fs::remove(answer);
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  step = 2;
  OfficeResult slow;
  std::thread converting([&] { slow = converter.Convert(request()); });
  // Until the helper runs lower (a minute at most: the safety net), then the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (niceOf(kept) != std::max(own, config.giveWayNiceness) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(niceOf(kept), std::max(own, config.giveWayNiceness)) << "it gave way";
  std::ofstream(answer, std::ios::binary) << HelperBudgetLife::PageAnswer("slow");
  converting.join();
  EXPECT_EQ(slow.status, Status::Ok) << slow.description;
  EXPECT_EQ(slow.pageTexts, std::vector<std::string>{"slow"});
  EXPECT_TRUE(slow.gaveWay);
  EXPECT_FALSE(budget.Quiet(user)) << "its document ran past the give-way time: his use is long";
  EXPECT_EQ(converter.HelperPid(), 0) << "retired when its conversion ended";
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());

  fs::remove(answer);
  WriteAll(answer, HelperBudgetLife::PageAnswer("fresh"));
  step = 0;
  r = converter.Convert(request());
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_FALSE(r.gaveWay);
  ASSERT_NE(converter.HelperPid(), 0);
  EXPECT_NE(converter.HelperPid(), kept);
  EXPECT_EQ(niceOf(converter.HelperPid()), own) << "a fresh helper at the normal priority";

  config.giveWayAfter = std::chrono::milliseconds(0);
  step = 3600;
  OfficeConverter never(config);
  r = never.Convert(request());
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_FALSE(r.gaveWay) << "no give-way time: never";
  EXPECT_NE(never.HelperPid(), 0);
}

}  // namespace
}  // namespace quodeck::office::test
