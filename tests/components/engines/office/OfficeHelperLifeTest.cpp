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
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "components/engines/office/HelperProtocol.h"
#include "components/engines/office/OfficeConverter.h"
#include "tests/support/admission/FakeTicket.h"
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

// A view with a ticket the test sets (FakeTicket.h).
struct View {
  platform::com::ComPtr<quodeck::test::FakeTicket> ticket = quodeck::test::MakeFakeTicket();
  ViewAdmission admission{platform::com::ComPtr<IAdmissionTicket>(ticket.Get())};
  explicit View(bool mayUseKept = false) { ticket->mayUseKept = mayUseKept; }
};

// A conversion that reaches the time limit ends there, leaving no process. It is the document's
// result only when its helper spent the time working on it (at the normal priority: its view's
// ticket never says give way): one that hung asleep (as a stopped or starved helper) used less
// than half of the limit in processor time, a passing failure.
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
    View view(true);
    const OfficeResult r = converter.Convert(LetterRequest(scratch), view.admission);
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

// The nice value of process `pid` (0: this one); -100 when it cannot be read.
int NiceOf(pid_t pid) {
  errno = 0;
  const int value = ::getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  return errno == 0 ? value : -100;
}

// A conversion that gave way ran at the lower priority for the other users' views: reaching the
// time limit then is the server's capacity, however much processor time it used (here all it
// could), not the document's result; the admission is told, so its next view runs as a document
// the server failed before.
TEST(OfficeHelperLifeTest, AConversionThatGaveWayAndReachedTheTimeLimitIsAPassingFailure) {
  Scratch scratch("qd-office-low-limit");
  const fs::path profile = scratch.Root() / "profile";
  OfficeConverter converter(HelperConfig(profile, std::chrono::seconds(2)));
  std::string description;
  ASSERT_TRUE(converter.Start(description)) << description;
  converter.SpinNextForTest();
  View view(true);
  view.ticket->giveWayAfter = std::chrono::microseconds(1);
  const OfficeResult r = converter.Convert(LetterRequest(scratch), view.admission);
  EXPECT_EQ(r.status, Status::TimedOut) << r.description;
  EXPECT_TRUE(r.gaveWay);
  EXPECT_TRUE(r.fromOutside) << r.description;
  EXPECT_EQ(view.ticket->failed.load(), 1);
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());
}

// Stand-in helpers that share a budget (HelperBudget.h): `places` conversions at once beside the
// kept one; memory aplenty (what the guard does is HelperBudgetTest's).
class HelperBudgetLife {
 public:
  HelperBudgetLife(const char* name, int places) : scratch_(name), budget_(Limits(places)) {
    source_ = scratch_.Root() / "source.docx";
    WriteAll(source_, "any");
  }

  static HelperBudget::Limits Limits(int places) {
    HelperBudget::Limits limits;
    limits.shareBytes = 64ull << 30;
    limits.places = places;
    return limits;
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
// no place. Three threads, each with its resident helper, convert documents in turn with two
// places and no wait; as long as at most two convert at once, every conversion works, and all
// three helpers stay resident.
TEST(OfficeHelperLifeTest, IdleResidentHelpersLeaveTheBudgetToConversions) {
  constexpr int kThreads = 3;
  constexpr int kDocuments = 4;
  HelperBudgetLife life("qd-office-budget-idle", 2);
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
      // Quiet views (their helpers start at the normal priority and stay between conversions); the
      // semaphore keeps them to the two places.
      View view(true);
      for (int d = 0; d < kDocuments; ++d) {
        atOnce.acquire();
        results[t].push_back(converters[t]->Convert(requests[t * kDocuments + d], view.admission));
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
  EXPECT_EQ(life.Budget().Running(), 0);
}

// A conversion holds its place while the helper has the document, and gives it back when it
// ends, whether it worked or failed. A conversion that finds no place fails with its own status
// and words (the server's capacity: from outside), and leaves no helper alive beside the budget:
// its idle helper is stopped, and none is started for it. A view that may use the kept place
// converts beside the full ordinary one.
TEST(OfficeHelperLifeTest, AConversionWithoutAPlaceFailsAndLeavesNoHelper) {
  using Life = HelperBudgetLife;
  Life life("qd-office-budget-past", 1);
  // The first helper's answer is a pipe: its conversion lasts until the test writes the answer.
  fs::create_directories(life.Profile("slow"));
  const fs::path pipe = life.Profile("slow") / "raw.bin";
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  OfficeConverter slow(life.Config("slow"));
  OfficeConverter second(life.Config("second"));
  OfficeConverter unstarted(life.Config("unstarted"));
  View crowd;
  {
    View first(true);  // started at the normal priority: it stays, idle
    ASSERT_EQ(second.Convert(life.Request(), first.admission).status, Status::Ok);
  }
  ASSERT_NE(second.HelperPid(), 0) << "idle, resident, holding nothing";

  OfficeResult slowResult;
  pid_t slowResident = 0;
  std::atomic<bool> slowEnded{false};
  std::thread converting([&] {
    View mine(true);  // its helper stays after it (a crowd's would be retired)
    slowResult = slow.Convert(life.Request(), mine.admission);
    slowResident = slow.HelperPid();  // seen from its own thread: the helper dies with it
    slowEnded = true;
  });
  while (life.Budget().Running() == 0 && !slowEnded) std::this_thread::yield();
  if (slowEnded) {  // it never reached its helper: nobody would read the pipe
    converting.join();
    FAIL() << "the first conversion ended at once: " << slowResult.description;
  }
  EXPECT_EQ(life.Budget().Running(), 1) << "held while the helper has the document";

  OfficeResult r = second.Convert(life.Request(), crowd.admission);
  EXPECT_EQ(r.status, Status::OverBudget);
  EXPECT_TRUE(r.fromOutside) << "the server's capacity, not the document";
  EXPECT_FALSE(r.description.empty());
  EXPECT_EQ(second.HelperPid(), 0) << "an idle helper does not live on beside a full budget";
  EXPECT_TRUE(ProcessesMentioning(life.Profile("second").string()).empty());
  r = unstarted.Convert(life.Request(), crowd.admission);
  EXPECT_EQ(r.status, Status::OverBudget);
  EXPECT_EQ(unstarted.HelperPid(), 0) << "no helper is started without a place";
  EXPECT_TRUE(ProcessesMentioning(life.Profile("unstarted").string()).empty());
  EXPECT_EQ(life.Budget().Running(), 1);

  // A view that may use the kept place (a quiet user's) is not kept waiting by the others'.
  {
    OfficeConverter quiet(life.Config("quiet"));
    View reader(true);
    r = quiet.Convert(life.Request(), reader.admission);
    EXPECT_EQ(r.status, Status::Ok) << r.description;
    EXPECT_EQ(r.pageTexts, std::vector<std::string>{"quiet"});
  }
  EXPECT_EQ(life.Budget().Running(), 1);

  std::ofstream(pipe, std::ios::binary) << Life::PageAnswer("slow");
  converting.join();
  EXPECT_EQ(slowResult.status, Status::Ok) << slowResult.description;
  EXPECT_EQ(life.Budget().Running(), 0) << "given back when the conversion ends";
  EXPECT_NE(slowResident, 0);

  r = second.Convert(life.Request(), crowd.admission);
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_EQ(r.pageTexts, std::vector<std::string>{"second"});
  EXPECT_EQ(life.Budget().Running(), 0);

  // A failed conversion gives its place back too.
  fs::create_directories(life.Profile("broken"));
  WriteAll(life.Profile("broken") / "raw.bin", "not an answer");
  OfficeConverter broken(life.Config("broken"));
  EXPECT_EQ(broken.Convert(life.Request(), crowd.admission).status, Status::HelperFailed);
  EXPECT_EQ(life.Budget().Running(), 0);
}

// The guard, with helpers that really grow (the stand-in takes the memory "grow.bin" says): when
// the helpers' resident memory passes the share, the conversion whose helper grew the most is
// ended for the others' sake (answered as the server's capacity, from outside, its ticket told so
// its document is not failed so again) while the other converts; a helper that alone passes any
// helper's cap ends its conversion as the document's own doing.
TEST(OfficeHelperLifeTest, TheGuardEndsTheHelperThatGrewTheMostOrTheOneThatAlonePassedItsCap) {
  HelperBudget::Limits limits;
  limits.shareBytes = 150ull << 20;
  limits.places = 4;
  limits.startBytes = 40ull << 20;
  limits.capBytes = 4ull << 30;
  HelperBudgetLife life("qd-office-guard", 4);
  HelperBudget budget(limits);
  const auto config = [&](const std::string& name, int growMiB) {
    OfficeConverterConfig c = life.Config(name);
    c.budget = &budget;
    c.budgetWait = std::chrono::seconds(30);
    c.look = std::chrono::milliseconds(20);
    WriteAll(life.Profile(name) / "grow.bin", std::to_string(growMiB));
    fs::remove(life.Profile(name) / "raw.bin");
    EXPECT_EQ(::mkfifo((life.Profile(name) / "raw.bin").c_str(), 0600), 0);
    return c;
  };
  OfficeConverter big(config("big", 110));
  OfficeConverter small(config("small", 40));
  View bigView, smallView;
  OfficeResult bigResult, smallResult;
  // The small one first, grown before the big one asks (so both are admitted); the big one's end
  // then comes without its answer; then the small one's answer.
  std::atomic<bool> smallEnded{false};
  std::thread second([&] {
    smallResult = small.Convert(life.Request(), smallView.admission);
    smallEnded = true;
  });
  // Unreported, a place counts a start (40 MiB); reported, what the helper holds: past 40 MiB
  // only once it grew.
  while (budget.ResidentBytes() <= limits.startBytes && !smallEnded) std::this_thread::yield();
  if (smallEnded) {
    second.join();
    FAIL() << "the small one ended before it grew: " << smallResult.description;
  }
  std::thread first([&] { bigResult = big.Convert(life.Request(), bigView.admission); });
  first.join();
  EXPECT_EQ(bigResult.status, Status::OverBudget) << bigResult.description;
  EXPECT_TRUE(bigResult.fromOutside);
  EXPECT_EQ(bigView.ticket->endAsked.load(), 1);
  EXPECT_EQ(bigView.ticket->failed.load(), 1) << "its document is not failed so again";
  std::ofstream(life.Profile("small") / "raw.bin", std::ios::binary) << HelperBudgetLife::PageAnswer("small");
  second.join();
  EXPECT_EQ(smallResult.status, Status::Ok) << smallResult.description;
  EXPECT_EQ(smallView.ticket->failed.load(), 0);
  EXPECT_EQ(budget.Running(), 0);

  // Alone past its cap (the share, here the smaller): the document's doing, not the server's.
  limits.capBytes = 100ull << 20;
  budget.SetLimits(limits);
  OfficeConverter greedy(config("greedy", 130));
  View greedyView;
  const OfficeResult r = greedy.Convert(life.Request(), greedyView.admission);
  EXPECT_EQ(r.status, Status::TooLarge) << r.description;
  EXPECT_FALSE(r.fromOutside);
  EXPECT_EQ(greedyView.ticket->endAsked.load(), 0);
  EXPECT_EQ(greedyView.ticket->failed.load(), 0);
}

// A helper started for a view that may not use what is kept (a crowd's) starts at the lower
// priority, so a crowd's office starts do not slow the warm spare's start or a quiet user's
// letter; it cannot go back up, so it is retired after its conversion. A quiet user's view starts
// its helper at the normal priority and keeps it for the thread's next conversion.
TEST(OfficeHelperLifeTest, ACrowdsHelperStartsAtTheLowerPriorityAndIsRetired) {
  HelperBudgetLife life("qd-office-low-start", 4);
  const int own = NiceOf(0);
  // A crowd's view; a quiet user's; and a crowd's first view, which looks like a reader's while
  // its helper starts and stops looking so before the start ends (his others came): the start
  // goes on at the lower priority.
  enum class Kind { kCrowd, kQuiet, kQuietUntilStarting };
  for (const Kind kind : {Kind::kCrowd, Kind::kQuiet, Kind::kQuietUntilStarting}) {
    const bool quiet = kind == Kind::kQuiet;
    const std::string name = kind == Kind::kCrowd ? "crowd" : quiet ? "quiet" : "turns";
    SCOPED_TRACE(name);
    OfficeConverterConfig config = life.Config(name);
    fs::remove(life.Profile(name) / "raw.bin");
    ASSERT_EQ(::mkfifo((life.Profile(name) / "raw.bin").c_str(), 0600), 0);
    if (kind == Kind::kQuietUntilStarting) {
      fs::remove(life.Profile(name) / "start.bin");
      ASSERT_EQ(::mkfifo((life.Profile(name) / "start.bin").c_str(), 0600), 0);
    }
    OfficeConverter converter(config);
    View view(kind != Kind::kCrowd);
    OfficeResult r;
    pid_t during = 0, after = 0;
    std::atomic<bool> ended{false};
    std::thread converting([&] {
      r = converter.Convert(life.Request(), view.admission);
      after = converter.HelperPid();  // from its own thread: a helper dies with it
      ended = true;
    });
    // The helper holds the document until the answer is written (a minute at most: the net).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (during == 0 && !ended && std::chrono::steady_clock::now() < deadline) {
      // Error codes, not exceptions: a process that ends while the scan passes must not throw
      // past the converting thread (a joinable thread's end would abort the binary).
      std::error_code ec;
      for (fs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string pid = it->path().filename().string();
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream cmdline(it->path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
        if (text.find(life.Profile(name).string()) != std::string::npos) during = std::stoi(pid);
      }
      if (during == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (kind == Kind::kQuietUntilStarting) {
      ASSERT_NE(during, 0);
      EXPECT_EQ(NiceOf(during), own) << "it started as a quiet user's";
      view.ticket->mayUseSpare = false;
    }
    // Lowered right after its start, or once its view no longer may use what is kept (the wait
    // is for that; a minute at most: the net).
    const int expected = quiet ? own : std::max(own, config.giveWayNiceness);
    while (during != 0 && NiceOf(during) != expected && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int niceDuring = during != 0 ? NiceOf(during) : -100;
    if (kind == Kind::kQuietUntilStarting) std::ofstream(life.Profile(name) / "start.bin") << "go";
    std::ofstream(life.Profile(name) / "raw.bin", std::ios::binary) << HelperBudgetLife::PageAnswer(name);
    converting.join();
    EXPECT_EQ(r.status, Status::Ok) << r.description;
    ASSERT_NE(during, 0);
    EXPECT_EQ(niceDuring, expected);
    EXPECT_EQ(after != 0, quiet) << "kept for the thread's next conversion only at the normal priority";
  }
}

// A crowd's view on a thread whose idle helper a quiet user's view left (at the normal priority):
// the helper takes the crowd's document at the lower priority and is retired after it, so a
// flood never converts at the normal priority beside a reader's letter.
TEST(OfficeHelperLifeTest, ACrowdsViewLowersTheIdleHelperAQuietUserLeftAndRetiresIt) {
  HelperBudgetLife life("qd-office-low-reuse", 4);
  const int own = NiceOf(0);
  OfficeConverterConfig config = life.Config("reuse");
  const fs::path pipe = life.Profile("reuse") / "raw.bin";
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  OfficeConverter converter(config);
  View quiet(true), crowd(false);
  OfficeResult first, second;
  pid_t kept = 0, after = 0;
  std::atomic<int> step{0};
  std::atomic<bool> go{false};
  std::thread converting([&] {  // one thread: a helper dies with the thread that started it
    first = converter.Convert(life.Request(), quiet.admission);
    kept = converter.HelperPid();
    step = 1;
    while (!go) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    second = converter.Convert(life.Request(), crowd.admission);
    after = converter.HelperPid();
    step = 2;
  });
  std::ofstream(pipe, std::ios::binary) << HelperBudgetLife::PageAnswer("quiet");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // the net
  while (step == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(step.load(), 1);
  ASSERT_NE(kept, 0) << "kept for the thread's next conversion";
  EXPECT_EQ(NiceOf(kept), own);
  go = true;
  // The crowd's conversion waits for its answer on the fifo: the kept helper converts it, lowered.
  const int expected = std::max(own, config.giveWayNiceness);
  while (NiceOf(kept) != expected && step == 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const int niceDuring = NiceOf(kept);
  std::ofstream(pipe, std::ios::binary) << HelperBudgetLife::PageAnswer("crowd");
  converting.join();
  EXPECT_EQ(first.status, Status::Ok) << first.description;
  EXPECT_EQ(second.status, Status::Ok) << second.description;
  EXPECT_EQ(second.pageTexts, std::vector<std::string>{"crowd"}) << "the kept helper converted it";
  EXPECT_EQ(niceDuring, expected);
  EXPECT_EQ(after, 0) << "retired after the crowd's conversion";
}

// Giving way, decided by the view's admission on the helper's processor time (read here from a
// counter the test moves). A helper that spends nothing never gives way: the conversion runs at
// the normal priority and its helper stays. One that spends two seconds at each look reaches the
// ticket's three seconds at its second look: from then on the helper's whole group runs at the
// lower priority, the ticket has been told what it spent, and when the conversion ends the helper
// is retired; the next conversion has a fresh helper at the normal priority. The stand-in helper
// answers from a pipe, so its conversion lasts until the test writes the answer.
TEST(OfficeHelperLifeTest, AConversionThatSpendsItsGiveWayTimeGivesWayAndItsHelperIsRetired) {
  Scratch scratch("qd-office-give-way");
  const fs::path profile = scratch.Root() / "profile";
  fs::create_directories(profile);
  const fs::path answer = profile / "raw.bin";
  const fs::path source = scratch.Root() / "source.docx";
  WriteAll(source, "any");
  std::atomic<int> step{0};  // processor seconds the helper spends at each look
  std::atomic<std::int64_t> spent{0};
  OfficeConverterConfig config = HelperConfig(profile, std::chrono::minutes(5));
  config.helperProgram = QD_FAKE_OFFICE_HELPER;
  config.look = std::chrono::milliseconds(20);
  config.processorTime = [&]() -> std::optional<std::chrono::milliseconds> {
    spent += step * 1000;
    return std::chrono::milliseconds(spent.load());
  };
  View view(true);  // a quiet user's: its helper starts at the normal priority
  view.ticket->giveWayAfter = std::chrono::seconds(3);
  const auto request = [&] {
    OfficeRequest r;
    r.source = source.string();
    r.workFolder = scratch.NewFolder();
    return r;
  };
  const int own = NiceOf(0);

  OfficeConverter converter(config);
  WriteAll(answer, HelperBudgetLife::PageAnswer("still"));
  OfficeResult r = converter.Convert(request(), view.admission);
  ASSERT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_FALSE(r.gaveWay) << "a helper that spends nothing";
  const pid_t kept = converter.HelperPid();
  ASSERT_NE(kept, 0) << "the helper stays";
  EXPECT_EQ(NiceOf(kept), own);
  EXPECT_EQ(view.ticket->spentMicroseconds.load(), 0);

  fs::remove(answer);
  ASSERT_EQ(::mkfifo(answer.c_str(), 0600), 0);
  step = 2;
  OfficeResult slow;
  std::thread converting([&] { slow = converter.Convert(request(), view.admission); });
  // Until the helper runs lower (a minute at most: the safety net), then the answer.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (NiceOf(kept) != std::max(own, config.giveWayNiceness) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(NiceOf(kept), std::max(own, config.giveWayNiceness)) << "it gave way";
  std::ofstream(answer, std::ios::binary) << HelperBudgetLife::PageAnswer("slow");
  converting.join();
  EXPECT_EQ(slow.status, Status::Ok) << slow.description;
  EXPECT_EQ(slow.pageTexts, std::vector<std::string>{"slow"});
  EXPECT_TRUE(slow.gaveWay);
  EXPECT_GE(view.ticket->spentMicroseconds.load(), 4'000'000) << "every look's spending was told";
  EXPECT_EQ(converter.HelperPid(), 0) << "retired when its conversion ended";
  EXPECT_TRUE(ProcessesMentioning(profile.string()).empty());

  fs::remove(answer);
  WriteAll(answer, HelperBudgetLife::PageAnswer("fresh"));
  step = 0;
  View next(true);
  next.ticket->giveWayAfter = std::chrono::seconds(3);
  r = converter.Convert(request(), next.admission);
  EXPECT_EQ(r.status, Status::Ok) << r.description;
  EXPECT_FALSE(r.gaveWay);
  ASSERT_NE(converter.HelperPid(), 0);
  EXPECT_NE(converter.HelperPid(), kept);
  EXPECT_EQ(NiceOf(converter.HelperPid()), own) << "a fresh helper at the normal priority";
}

}  // namespace
}  // namespace quodeck::office::test
