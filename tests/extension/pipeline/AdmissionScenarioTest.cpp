// The admission's rules as scenarios: a conversion pool (PoolShare), the office helpers' budget
// (HelperBudget) and the one owner (Admission) with the views' real tickets, played on one thread
// on a clock of the test's, with simulated conversions that need so much processor time and share
// the machine's processors. Nothing is timed: the machine the test runs on decides nothing.
//
// The model, step by step (a step is 50 ms):
// - A view comes: the map of commands takes it (the owner counts it under way) and its packet
//   goes to the pool's port. A free thread takes packets from the port in order (PoolShare::Take:
//   run, or parked); a thread that ends a packet takes the next the share hands on (Next).
// - A packet that runs opens its ticket and asks the budget for a place (Ask, then Take at each
//   step); after the budget's wait (15 s) without one it is answered "no memory" (49's words).
// - With a place it needs a helper: its thread's own when the thread's last conversion left one
//   idle within the last 30 s (one that gave way was retired), else the warm spare when its view
//   may use what is kept and one is ready, else a start of its own (2.5 s of the clock; a start is
//   not the document's). A spare taken is started again behind it.
// - Then it converts: it needs its document's processor time. The processors are shared by the
//   helpers at work, a helper that gave way weighing a tenth of one that did not; each step's
//   spending goes to the ticket (which may say give way: the helper runs on at the lower weight,
//   its place leaves the kept one, the pool counts its thread out and starts another).
// - The time limit (60 s on the clock) ends a conversion: the document's result when its helper
//   spent at least half of it, else a passing failure (the busy page's words).
// - A view still waiting in the port or parked when its expiry (20 s) comes is answered 63.
// What is kept is only a document's own result (converted, or its time limit reached with the
// processors spent).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "extension/pipeline/Admission.h"
#include "extension/pipeline/ConversionTicket.h"
#include "extension/pipeline/PoolShare.h"

namespace quodeck::extension {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

constexpr Ms kStep{50};
constexpr Ms kHelperStart{2500};
constexpr Ms kExpiry{20000};
constexpr Ms kBudgetWait{15000};
constexpr Ms kTimeLimit{60000};
constexpr double kNicedWeight = 0.1;
constexpr Ms kIdleTime{30000};

enum class Outcome { None, Converted, DocumentTimedOut, Busy, NoMemory, Expired };

const char* Name(Outcome o) {
  switch (o) {
    case Outcome::None: return "none";
    case Outcome::Converted: return "converted";
    case Outcome::DocumentTimedOut: return "the document's time limit";
    case Outcome::Busy: return "busy";
    case Outcome::NoMemory: return "no memory";
    case Outcome::Expired: return "expired";
  }
  return "?";
}

// Whether an outcome is the document's own result (kept), or a passing one (never kept).
bool Kept(Outcome o) { return o == Outcome::Converted || o == Outcome::DocumentTimedOut; }

struct View {
  int id = 0;
  std::string user;
  std::string document;
  double work = 0;  // processor seconds the document needs
  Ms came{0};
  Ms started{-1};   // when its helper began on the document
  Ms answered{-1};
  Outcome outcome = Outcome::None;
  bool mayUseKeptAtStart = false;
};

class Machine {
 public:
  struct Setup {
    int processors = 8;
    int threads = 14;  // the fast pool's threads as configured
    std::uint64_t shareMiB = 12000;
    std::uint64_t helperMiB = 250;
  };

  explicit Machine(Setup setup)
      : setup_(setup),
        owner_([this] { return Now(); }),
        budget_(Limits(setup), [this] { return Now(); }) {
    share_.Configure(setup.threads, 50);
    share_.AskAdmission(&owner_);
    share_.KeepPlace(true);
    threads_ = setup.threads;
    share_.SetPoolThreads(threads_);
    StartSpare();
  }

  Steady::time_point Now() const { return Steady::time_point(std::chrono::hours(1)) + clock_; }
  Ms Clock() const { return clock_; }

  // A view of `user` of `document` needing `work` processor seconds comes now; its index.
  int Ask(const std::string& user, const std::string& document, double work) {
    View v;
    v.id = static_cast<int>(views_.size());
    v.user = user;
    v.document = document;
    v.work = work;
    v.came = clock_;
    views_.push_back(v);
    owner_.ViewBegins(user);
    share_.Posted(user);
    port_.push_back(v.id);
    GrowFor(user);
    return v.id;
  }
  const View& Of(int id) const { return views_.at(static_cast<std::size_t>(id)); }
  const std::vector<View>& Views() const { return views_; }
  Admission& Owner() { return owner_; }
  int MostRunning() const { return mostRunning_; }
  int MostPlacesPastBound() const { return mostPastBound_; }

  // One step of the clock.
  void Step() {
    clock_ += kStep;
    Expire();
    FeedThreads();
    Admit();
    StartHelpers();
    Spend();
    SpareStep();
    Check();
  }
  void RunUntil(Ms until) {
    while (clock_ < until) Step();
  }

 private:
  struct Thread {
    int view = -1;  // the view it runs (-1: free, at the port)
    enum class Stage { Free, Budget, Starting, Converting } stage = Stage::Free;
    platform::com::ComPtr<ConversionTicket> ticket;
    std::unique_ptr<office::ViewAdmission> admission;
    office::HelperBudget::RequestId request = 0;
    std::optional<office::HelperBudget::Place> place;
    Ms since{0};      // the stage's start
    double spent = 0; // processor seconds on the document
    bool niced = false;
    Ms idleSince{-1}; // its helper idle since then (-1: none)
  };

  static office::HelperBudget::Limits Limits(const Setup& s) {
    office::HelperBudget::Limits limits;
    limits.shareBytes = s.shareMiB << 20;
    limits.places = s.processors;
    limits.startBytes = 512ull << 20;
    return limits;
  }

  void Answer(int id, Outcome outcome) {
    View& v = views_.at(static_cast<std::size_t>(id));
    if (v.outcome != Outcome::None) return;
    v.outcome = outcome;
    v.answered = clock_;
    owner_.ViewEnds(v.user);
  }

  // The monitor: a view still waiting for a thread when its expiry comes is answered 63.
  void Expire() {
    for (auto it = port_.begin(); it != port_.end();) {
      View& v = views_.at(static_cast<std::size_t>(*it));
      if (clock_ - v.came >= kExpiry) {
        share_.Withdrawn(v.user);
        Answer(v.id, Outcome::Expired);
        it = port_.erase(it);
      } else {
        ++it;
      }
    }
    for (View& v : views_) {
      if (v.outcome == Outcome::None && parked_.count(v.id) != 0 && clock_ - v.came >= kExpiry &&
          share_.Unpark(v.user, v.id + 1)) {
        parked_.erase(v.id);
        Answer(v.id, Outcome::Expired);
      }
    }
  }

  // Free threads take packets from the port; a thread that ends a packet has taken the next the
  // share handed it already (Finish).
  void FeedThreads() {
    for (int t = 0; t < threads_ && !port_.empty(); ++t) {
      Thread& thread = Slot(t);
      while (thread.stage == Thread::Stage::Free && !port_.empty()) {
        const int id = port_.front();
        port_.pop_front();
        const int run = static_cast<int>(share_.Take(views_.at(static_cast<std::size_t>(id)).user, id + 1)) - 1;
        if (run != id) parked_.insert(id);  // parked, or behind his oldest parked one that runs
        if (run < 0) continue;
        parked_.erase(run);
        Begin(thread, run);
      }
    }
  }

  Thread& Slot(int t) {
    while (static_cast<int>(pool_.size()) <= t) pool_.emplace_back();
    return pool_[static_cast<std::size_t>(t)];
  }

  void Begin(Thread& thread, int id) {
    View& v = views_.at(static_cast<std::size_t>(id));
    thread.view = id;
    thread.stage = Thread::Stage::Budget;
    thread.since = clock_;
    thread.spent = 0;
    thread.niced = false;
    const std::string user = v.user;
    thread.ticket = platform::com::ComPtr<ConversionTicket>(
        new ConversionTicket(owner_, user, v.document, [this, user] { return CountOut(user); }));
    thread.ticket->Release();  // the ComPtr holds the one reference
    thread.admission = std::make_unique<office::ViewAdmission>(platform::com::ComPtr<IAdmissionTicket>(thread.ticket.Get()));
    thread.request = budget_.Ask(*thread.admission);
  }

  // The pool counts the thread of a conversion that gave way out and starts one more.
  bool CountOut(const std::string& user) {
    if (!share_.GiveWay(user)) return false;
    if (threads_ < 2 * setup_.threads + setup_.processors) {
      ++threads_;
      share_.SetPoolThreads(threads_);
    }
    Resume();
    return true;
  }

  // A thread the pool started for the parked packets takes them, as Next hands one on.
  void Resume() {
    for (int t = 0; t < threads_; ++t) {
      Thread& thread = Slot(t);
      if (thread.stage != Thread::Stage::Free) continue;
      std::string user;
      const int run = static_cast<int>(share_.Resume(user)) - 1;
      if (run < 0) return;
      parked_.erase(run);
      Begin(thread, run);
    }
  }

  // A user's packet posted while no thread is free for him and he holds none: the pool grows by
  // one (up to twice its threads), as the extension grows it.
  void GrowFor(const std::string& user) {
    if (share_.Held(user) != 0 || share_.PostedOf(user) > 1) return;
    const int holding = threads_ - share_.GivenWayByAll();
    if (holding >= 2 * setup_.threads) return;
    if (holding >= setup_.processors + setup_.processors / 4 && holding >= setup_.threads) return;
    const int his = share_.MayTakeKeptPlace(user) ? holding : holding - 1;
    if (share_.HeldByAll() + share_.PostedByAll() <= his) return;
    ++threads_;
    share_.SetPoolThreads(threads_);
  }

  void Admit() {
    for (Thread& thread : pool_) {
      if (thread.stage != Thread::Stage::Budget) continue;
      thread.place = budget_.Take(thread.request);
      if (thread.place) {
        thread.stage = Thread::Stage::Starting;
        thread.since = clock_;
        View& v = views_.at(static_cast<std::size_t>(thread.view));
        v.mayUseKeptAtStart = thread.admission->MayUseKept();
        const bool ownHelper = thread.idleSince.count() >= 0 && clock_ - thread.idleSince < kIdleTime;
        thread.idleSince = Ms(-1);
        if (ownHelper) {
          thread.stage = Thread::Stage::Converting;
          v.started = clock_;
          thread.place->Resident(setup_.helperMiB << 20);
        } else if (thread.admission->MayUseSpare() && spareReady_) {
          // The warm spare: no start to wait for; another starts behind it.
          spareReady_ = false;
          spareStarting_ = false;
          thread.stage = Thread::Stage::Converting;
          v.started = clock_;
          thread.place->Resident(setup_.helperMiB << 20);
        }
      } else if (clock_ - thread.since >= kBudgetWait) {
        budget_.Withdraw(thread.request);
        Finish(thread, Outcome::NoMemory);
      }
    }
  }

  void StartHelpers() {
    for (Thread& thread : pool_) {
      if (thread.stage != Thread::Stage::Starting || clock_ - thread.since < kHelperStart) continue;
      thread.stage = Thread::Stage::Converting;
      thread.since = clock_;
      views_.at(static_cast<std::size_t>(thread.view)).started = clock_;
      thread.place->Resident(setup_.helperMiB << 20);
    }
  }

  // The processors, shared by weight among the helpers at work (water-filling: no helper takes
  // more than one processor).
  void Spend() {
    std::vector<Thread*> working;
    for (Thread& thread : pool_) {
      if (thread.stage == Thread::Stage::Converting) working.push_back(&thread);
    }
    if (working.empty()) return;
    std::vector<double> share(working.size(), 0.0);
    double left = setup_.processors;
    std::vector<bool> capped(working.size(), false);
    for (int round = 0; round < 8 && left > 1e-9; ++round) {
      double weights = 0;
      for (std::size_t i = 0; i < working.size(); ++i) {
        if (!capped[i]) weights += working[i]->niced ? kNicedWeight : 1.0;
      }
      if (weights <= 0) break;
      double given = 0;
      for (std::size_t i = 0; i < working.size(); ++i) {
        if (capped[i]) continue;
        const double want = left * (working[i]->niced ? kNicedWeight : 1.0) / weights;
        const double take = std::min(want, 1.0 - share[i]);
        share[i] += take;
        given += take;
        if (share[i] >= 1.0 - 1e-9) capped[i] = true;
      }
      left -= given;
    }
    const double step = std::chrono::duration<double>(kStep).count();
    for (std::size_t i = 0; i < working.size(); ++i) {
      Thread& thread = *working[i];
      View& v = views_.at(static_cast<std::size_t>(thread.view));
      const double spend = std::min(share[i] * step, v.work - thread.spent);
      thread.spent += spend;
      BOOL giveWay = FALSE;
      thread.ticket->Spent(static_cast<ULONGLONG>(spend * 1e6), &giveWay);
      if (giveWay != FALSE && !thread.niced) {
        thread.niced = true;
        thread.place->GaveWay();
      }
      if (thread.spent >= v.work - 1e-9) {
        Finish(thread, Outcome::Converted);
      } else if (clock_ - v.started >= kTimeLimit) {
        // The time limit: the document's when its helper spent at least half of it.
        Finish(thread, thread.spent >= std::chrono::duration<double>(kTimeLimit).count() / 2
                           ? Outcome::DocumentTimedOut
                           : Outcome::Busy);
      }
    }
  }

  // The view's end on its thread: answered, its place and ticket gone, and the thread takes the
  // next packet the share hands it (or goes back to the port).
  void Finish(Thread& thread, Outcome outcome) {
    const int id = thread.view;
    std::string user = views_.at(static_cast<std::size_t>(id)).user;
    const bool gaveWay = thread.ticket && thread.ticket->GaveWay();
    // A failure for the server's capacity, as the engine tells it: the document's next view is
    // not failed so.
    if (thread.ticket && (outcome == Outcome::Busy || outcome == Outcome::NoMemory)) thread.ticket->Failed();
    // Its helper stays for the thread's next conversion, unless it gave way (retired) or never
    // started.
    thread.idleSince = thread.stage == Thread::Stage::Converting && !thread.niced ? clock_ : Ms(-1);
    thread.place.reset();
    if (thread.ticket) thread.ticket->Close();
    thread.ticket = {};
    thread.admission.reset();
    thread.stage = Thread::Stage::Free;
    thread.view = -1;
    Answer(id, outcome);
    const int next = static_cast<int>(share_.Next(user, gaveWay)) - 1;
    if (next >= 0) {
      parked_.erase(next);
      Begin(thread, next);
    }
  }

  // The warm spare: kept ready while it fits, started again behind one taken; it counts in the
  // budget as a start while it starts, then by what it holds.
  void SpareStep() {
    if (!spareReady_ && !spareStarting_ && budget_.SpareFits()) {
      spareStarting_ = true;
      spareSince_ = clock_;
    }
    if (spareStarting_ && clock_ - spareSince_ >= kHelperStart) {
      spareStarting_ = false;
      spareReady_ = true;
    }
    budget_.SetIdle(spareReady_ ? setup_.helperMiB << 20 : spareStarting_ ? 512ull << 20 : 0);
  }
  void StartSpare() {
    spareStarting_ = true;
    spareSince_ = clock_;
  }

  void Check() {
    mostRunning_ = std::max(mostRunning_, budget_.Running());
    const int past = std::max(budget_.Running() - budget_.RunningKept() - budget_.RunningGivenWay() - setup_.processors,
                              budget_.RunningGivenWay() - setup_.processors);
    if (past > mostPastBound_ && getenv("SIMDEBUG")) {
      int conv = 0, start = 0, bud = 0, niced = 0;
      for (Thread& t : pool_) { conv += t.stage == Thread::Stage::Converting; start += t.stage == Thread::Stage::Starting; bud += t.stage == Thread::Stage::Budget; niced += t.niced; }
      fprintf(stderr, "t=%ld running=%d kept=%d conv=%d start=%d budget=%d niced=%d waiting=%d\n", (long)clock_.count(), budget_.Running(), budget_.RunningKept(), conv, start, bud, niced, budget_.Waiting());
    }
    mostPastBound_ = std::max(mostPastBound_, past);
  }

  Setup setup_;
  Ms clock_{0};
  Admission owner_;
  office::HelperBudget budget_;
  PoolShare<std::intptr_t> share_;  // packets: view id + 1 (0 is "none")
  int threads_ = 0;
  std::deque<Thread> pool_;
  std::deque<int> port_;
  std::set<int> parked_;
  std::vector<View> views_;
  bool spareReady_ = false;
  bool spareStarting_ = false;
  Ms spareSince_{0};
  int mostRunning_ = 0;
  int mostPastBound_ = 0;
};

std::string User(const char* name, int n) { return std::string("QUODECK\\") + name + std::to_string(n); }

// Keeps `user` asking: `inFlight` views of fresh documents at once, each replaced when answered.
struct Keeper {
  std::string user;
  int inFlight;
  double work;
  std::vector<int> views;
  Ms retryAt{-1};
  int documents = 0;
  void Step(Machine& m) {
    int open = 0;
    for (int id : views) open += m.Of(id).outcome == Outcome::None ? 1 : 0;
    for (; open < inFlight; ++open) views.push_back(m.Ask(user, user + "-doc" + std::to_string(documents++), work));
  }
};

// The hard case: twenty users keep three slow views each from the same moment on (a document that
// uses the processors to its time limit), and from 12 s on a reader asks his letter six times, 4 s
// apart. Each letter starts on a helper within one helper's start of its arrival (the warm spare
// taken, or one started at once in the kept place), is converted, and leaves its user quiet; the
// budget never admits past the processors and the kept place.
TEST(AdmissionScenarioTest, ACrowdArrivingAtOnceLeavesAQuietReadersLettersTheirPlace) {
  Machine m({});
  std::vector<Keeper> crowd;
  for (int u = 1; u <= 20; ++u) crowd.push_back({User("u", u), 3, 60.0});
  std::vector<int> letters;
  for (Ms at = 0ms; at < 40000ms; at += kStep) {
    for (Keeper& k : crowd) k.Step(m);
    if (at >= 12000ms && letters.size() < 6 && at - 12000ms >= static_cast<long>(letters.size()) * 4000ms) {
      letters.push_back(m.Ask("QUODECK\\reader", "letter" + std::to_string(letters.size()), 0.1));
    }
    m.Step();
  }
  m.RunUntil(200s);
  ASSERT_EQ(letters.size(), 6u);
  for (int id : letters) {
    const View& v = m.Of(id);
    SCOPED_TRACE("letter asked at " + std::to_string(v.came.count()) + " ms");
    EXPECT_EQ(v.outcome, Outcome::Converted) << Name(v.outcome);
    ASSERT_GE(v.started.count(), 0);
    EXPECT_LE(v.started - v.came, kHelperStart + kStep) << "it starts within one helper start";
    EXPECT_LE(v.answered - v.came, kHelperStart + 1000ms);
    EXPECT_TRUE(v.mayUseKeptAtStart) << "the reader stays quiet: what is kept is his";
  }
  EXPECT_LE(m.MostPlacesPastBound(), 0) << "at the normal priority the places and the kept one, as many at the low one";
}

// No starvation: nineteen quiet accounts each view a letter at a time, 2 s after each answer,
// while alice, who has converted much lately, asks a long document (40 s of processor) again
// whenever she is answered without it. On a machine of two processors the letters alone keep
// them busy, and each letter's user has used less than alice: without a bound she would wait for
// ever, and once running, at the low priority, never get the processors. Her document converts by
// her second ask (its first failure for capacity makes it go first, unended, at the normal
// priority), and the letters go on being served.
TEST(AdmissionScenarioTest, ALongDocumentAskedAgainConvertsBesideNineteenQuietAccounts) {
  Machine::Setup setup;
  setup.processors = 2;
  Machine m(setup);
  m.Owner().Spent("QUODECK\\alice", 30.5);
  std::vector<int> asks;
  struct Account {
    std::string user;
    int open = -1;
    Ms next{0};
  };
  std::vector<Account> accounts;
  for (int u = 1; u <= 19; ++u) accounts.push_back({User("acct", u), -1, Ms(u * 100)});
  int documents = 0;
  for (Ms at = 0ms; at < 200000ms; at += kStep) {
    // Alice asks again whenever she is answered without her document, three times at most.
    if (asks.empty() ||
        (m.Of(asks.back()).outcome != Outcome::None && m.Of(asks.back()).outcome != Outcome::Converted && asks.size() < 3)) {
      asks.push_back(m.Ask("QUODECK\\alice", "long-document", 40.0));
    }
    for (Account& a : accounts) {
      if (a.open >= 0 && m.Of(a.open).outcome != Outcome::None) {
        a.open = -1;
        a.next = at + 2000ms;  // the next letter 2 s after the answer
      }
      if (a.open < 0 && at >= a.next) a.open = m.Ask(a.user, a.user + "-letter" + std::to_string(documents++), 1.0);
    }
    m.Step();
  }
  m.RunUntil(400s);
  ASSERT_FALSE(asks.empty());
  for (int id : asks) SCOPED_TRACE(std::string("an ask of alice's: ") + Name(m.Of(id).outcome));
  EXPECT_EQ(m.Of(asks.back()).outcome, Outcome::Converted) << Name(m.Of(asks.back()).outcome);
  EXPECT_LE(asks.size(), 2u) << "converted by its second ask at the latest";
  int letters = 0, served = 0;
  for (const View& v : m.Views()) {
    if (v.user == "QUODECK\\alice") continue;
    ++letters;
    served += v.outcome == Outcome::Converted ? 1 : 0;
  }
  EXPECT_GT(letters, 250);
  EXPECT_GT(served, letters * 9 / 10) << "the letters are served throughout";
}

// Many accounts as one attacker: a hundred accounts, each keeping one hostile document in flight
// (each as quiet as a reader at first: nothing tells them apart until their documents have spent
// the processors), fill the pool and the helpers. They never take the places past their bound,
// each of the reader's letters meanwhile is answered within its expiry with the words of what
// happened to it (converted, or the server's capacity: never a document's result that is not
// one), and once the flood has ended the reader's next letter converts at once: nothing of it
// stays held against him.
TEST(AdmissionScenarioTest, ManyAccountsAsOneAttackerNeverPassTheBoundsOrHoldAgainstTheReader) {
  Machine m({});
  std::vector<Keeper> attacker;
  for (int u = 1; u <= 100; ++u) attacker.push_back({User("a", u), 1, 60.0});
  std::vector<int> letters;
  for (Ms at = 0ms; at < 60000ms; at += kStep) {
    for (Keeper& k : attacker) k.Step(m);
    // A letter every 10 s from 10 s on, each once the one before was answered (one at a time).
    const bool answered = letters.empty() || m.Of(letters.back()).outcome != Outcome::None;
    if (at >= 10000ms * static_cast<long>(letters.size() + 1) && answered && letters.size() < 5) {
      letters.push_back(m.Ask("QUODECK\\reader", "letter" + std::to_string(at.count()), 0.1));
    }
    m.Step();
  }
  m.RunUntil(200s);
  const int after = m.Ask("QUODECK\\reader", "letter-after", 0.1);
  m.RunUntil(210s);
  ASSERT_GE(letters.size(), 2u);
  for (int id : letters) {
    const View& v = m.Of(id);
    SCOPED_TRACE("letter asked at " + std::to_string(v.came.count()) + " ms: " + Name(v.outcome));
    ASSERT_NE(v.outcome, Outcome::None);
    EXPECT_TRUE(v.outcome == Outcome::Converted || !Kept(v.outcome)) << "a capacity answer, never the document's";
    EXPECT_LE(v.answered - v.came, kExpiry + kBudgetWait + kStep);
  }
  const View& v = m.Of(after);
  EXPECT_EQ(v.outcome, Outcome::Converted) << Name(v.outcome);
  EXPECT_LE(v.started - v.came, kHelperStart + kStep);
  EXPECT_TRUE(v.mayUseKeptAtStart) << "quiet again: the flood's conversions were no use of his";
  EXPECT_LE(m.MostPlacesPastBound(), 0);
}

// Every view is answered, within its expiry while it waits and its limits once it runs, each with
// its own outcome; only a document's own result would be kept. Checked over the crowd's run.
TEST(AdmissionScenarioTest, EveryViewIsAnsweredWithItsOwnOutcomeAndOnlyADocumentsResultIsKept) {
  Machine m({});
  std::vector<Keeper> crowd;
  for (int u = 1; u <= 20; ++u) crowd.push_back({User("u", u), 3, u % 2 == 0 ? 60.0 : 2.0});
  for (Ms at = 0ms; at < 60000ms; at += kStep) {
    for (Keeper& k : crowd) k.Step(m);
    m.Step();
  }
  m.RunUntil(400s);
  std::map<Outcome, int> seen;
  for (const View& v : m.Views()) {
    SCOPED_TRACE(v.user + " " + v.document);
    ASSERT_NE(v.outcome, Outcome::None) << "never left unanswered";
    ++seen[v.outcome];
    if (v.started.count() < 0) {
      // Never reached a helper: it waited for a thread (its expiry) and then for a place (the
      // budget's wait), and was answered with that capacity's words, never as the document's.
      EXPECT_LE(v.answered - v.came, kExpiry + kBudgetWait + kStep);
      EXPECT_FALSE(Kept(v.outcome)) << Name(v.outcome);
    } else {
      EXPECT_LE(v.answered - v.started, kTimeLimit + kStep);
    }
    // The document's time limit only for a document that needs the processors past half of it.
    if (v.outcome == Outcome::DocumentTimedOut) EXPECT_GE(v.work, 30.0);
  }
  EXPECT_GT(seen[Outcome::Converted], 0);
  EXPECT_LE(m.MostPlacesPastBound(), 0);
}

}  // namespace
}  // namespace quodeck::extension
