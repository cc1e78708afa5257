// The office helpers' memory budget: what it grants, what it refuses, what a release gives back,
// how long a request waits for room, and how users share it. Budgets here are a few bytes:
// nothing is allocated. The cases of one user alone use the unknown user (""), who is never
// given the spare room of a user holding nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "components/engines/office/OfficeConverter.h"
#include "platform/process/ProcessState.h"
#include "platform/security/Token.h"

namespace quodeck::office {
namespace {

using Clock = std::chrono::steady_clock;

TEST(HelperBudgetTest, GrantsWhatFitsAndRefusesTheRest) {
  enum class Op { Reserve, Release, SetBudget };
  struct Step {
    Op op;
    std::uint64_t value;  // bytes to reserve, index of the reservation to release, new budget
    bool granted;         // Reserve only
    std::uint64_t reservedAfter;
  };
  const struct {
    const char* what;
    std::uint64_t budget;
    std::vector<Step> steps;
  } cases[] = {
      {"fills up exactly, then refuses", 10,
       {{Op::Reserve, 4, true, 4}, {Op::Reserve, 6, true, 10}, {Op::Reserve, 1, false, 10}}},
      {"a release makes room", 10,
       {{Op::Reserve, 6, true, 6}, {Op::Reserve, 6, false, 6}, {Op::Release, 0, false, 0}, {Op::Reserve, 6, true, 6}}},
      {"releasing twice gives back once", 10,
       {{Op::Reserve, 6, true, 6}, {Op::Reserve, 3, true, 9}, {Op::Release, 0, false, 3}, {Op::Release, 0, false, 3}}},
      {"nothing, or more than the whole budget, is refused", 10,
       {{Op::Reserve, 0, false, 0}, {Op::Reserve, 11, false, 0}, {Op::Reserve, 10, true, 10}}},
      {"a lowered budget keeps what was granted and refuses until there is room", 10,
       {{Op::Reserve, 8, true, 8}, {Op::SetBudget, 4, false, 8}, {Op::Reserve, 1, false, 8},
        {Op::Release, 0, false, 0}, {Op::Reserve, 4, true, 4}, {Op::Reserve, 1, false, 4}}},
      {"a raised budget grants more", 10,
       {{Op::Reserve, 10, true, 10}, {Op::Reserve, 1, false, 10}, {Op::SetBudget, 11, false, 10},
        {Op::Reserve, 1, true, 11}}},
      {"no budget grants nothing", 0, {{Op::Reserve, 1, false, 0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperBudget budget(c.budget);
    std::vector<std::optional<HelperBudget::Reservation>> held;
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Reserve: {
          auto r = budget.Reserve("", step.value, Clock::now());
          EXPECT_EQ(r.has_value(), step.granted) << "reserving " << step.value;
          if (r) {
            EXPECT_EQ(r->Bytes(), step.value);
            held.push_back(std::move(r));
          }
          break;
        }
        case Op::Release:
          held.at(step.value)->Release();
          EXPECT_EQ(held.at(step.value)->Bytes(), 0u);
          break;
        case Op::SetBudget:
          budget.SetBudget(step.value);
          EXPECT_EQ(budget.Budget(), step.value);
          break;
      }
      EXPECT_EQ(budget.Reserved(), step.reservedAfter);
    }
    held.clear();
    EXPECT_EQ(budget.Reserved(), 0u) << "every reservation gives its bytes back when it ends";
  }
}

// A moved reservation is released once, by its last owner; one that is assigned over gives
// back what it held.
// The caller is told, once and outside the budget's lock, when a request has no room at once
// (it stops there the idle helper that would otherwise live beside a full budget); a request
// with room is not told. The request keeps its place while it is told: room freed then is its.
TEST(HelperBudgetTest, ARequestWithoutRoomAtOnceTellsItsCallerFirst) {
  const struct {
    const char* what;
    std::uint64_t held;     // reserved before by "other", of a budget of 10
    bool releaseWhenTold;   // the caller frees the room while it is told
    int told;
    bool granted;
  } cases[] = {
      {"room at once: not told", 4, false, 0, true},
      {"no room: told once, then none", 8, false, 1, false},
      {"room freed while told goes to the request", 8, true, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperBudget budget(10);
    std::optional<HelperBudget::Reservation> other = budget.Reserve("other", c.held, Clock::now());
    ASSERT_TRUE(other);
    int told = 0;
    std::uint64_t reservedWhenTold = 0;
    auto r = budget.Reserve("other", 4, 4, Clock::now(), [&] {
      ++told;
      reservedWhenTold = budget.Reserved();  // the budget's lock is not held: no deadlock
      if (c.releaseWhenTold) other->Release();
    });
    EXPECT_EQ(told, c.told);
    if (c.told > 0) {
      EXPECT_EQ(reservedWhenTold, c.held);
    }
    EXPECT_EQ(r.has_value(), c.granted);
    EXPECT_EQ(budget.Reserved(), (other ? other->Bytes() : 0) + (r ? r->Bytes() : 0));
    EXPECT_EQ(budget.Waiting(), 0);
  }
}

// A user who holds nothing and finds even the spare room full has a conversion that gave way
// ended for him: his room comes back as soon as it ends, so his caller is not told to stop
// anything; without such a conversion he is told.
TEST(HelperBudgetTest, ARequestAConversionEndsForIsNotToldThereIsNoRoom) {
  for (const bool gaveWay : {false, true}) {
    SCOPED_TRACE(gaveWay ? "a conversion gave way" : "none gave way");
    HelperBudget budget(10);
    auto crowd = budget.Reserve("crowd", 10, Clock::now());
    auto other = budget.Reserve("other", 10, Clock::now());  // the spare room: up to twice the budget
    ASSERT_TRUE(crowd && other);
    if (gaveWay) crowd->GaveWay();
    int told = 0;
    auto r = budget.Reserve("quiet", 4, 4, Clock::now(), [&] { ++told; });
    EXPECT_FALSE(r);
    EXPECT_EQ(told, gaveWay ? 0 : 1);
    EXPECT_EQ(crowd->EndedEarly(), gaveWay);
  }
}

TEST(HelperBudgetTest, MovingAReservationMovesTheRelease) {
  HelperBudget budget(10);
  std::optional<HelperBudget::Reservation> first = budget.Reserve("", 4, Clock::now());
  ASSERT_TRUE(first);
  HelperBudget::Reservation moved = std::move(*first);
  first.reset();
  EXPECT_EQ(budget.Reserved(), 4u);
  std::optional<HelperBudget::Reservation> second = budget.Reserve("", 5, Clock::now());
  ASSERT_TRUE(second);
  EXPECT_EQ(budget.Reserved(), 9u);
  moved = std::move(*second);
  EXPECT_EQ(budget.Reserved(), 5u);
  EXPECT_EQ(moved.Bytes(), 5u);
}

// A request without room waits for a release until its deadline, and no longer; one the budget
// was lowered under stops waiting.
TEST(HelperBudgetTest, AWaitingRequestGetsTheRoomAReleaseGives) {
  HelperBudget budget(10);
  auto full = budget.Reserve("", 10, Clock::now());
  ASSERT_TRUE(full);
  std::optional<HelperBudget::Reservation> waited;
  std::thread waiter([&] { waited = budget.Reserve("", 5, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() == 0) std::this_thread::yield();
  full->Release();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(budget.Reserved(), 5u);
  EXPECT_EQ(budget.Waiting(), 0);
  EXPECT_FALSE(budget.Reserve("", 6, Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(budget.Reserved(), 5u);

  std::optional<HelperBudget::Reservation> hopeless;
  std::thread lowered([&] { hopeless = budget.Reserve("", 6, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() == 0) std::this_thread::yield();
  budget.SetBudget(4);
  lowered.join();
  EXPECT_FALSE(hopeless);
  EXPECT_EQ(budget.Reserved(), 5u);
}

// Spare-room cases: each step a reservation (`user`, `bytes`, at least `least`: kAll asks
// through the overload without a least) that gets `got` bytes (0: refused), or, with a null
// user, the release of reservation number `bytes`; after each, what the budget holds. Nothing
// ever waits (every deadline is now).
constexpr std::uint64_t kAll = UINT64_MAX;
struct SpareStep {
  const char* user;
  std::uint64_t bytes;
  std::uint64_t least;
  std::uint64_t got;
  std::uint64_t reservedAfter;
};
struct SpareCase {
  const char* what;
  std::uint64_t budget;
  std::vector<SpareStep> steps;
};
void RunSpareCases(const std::vector<SpareCase>& cases) {
  for (const SpareCase& c : cases) {
    SCOPED_TRACE(c.what);
    HelperBudget budget(c.budget);
    std::vector<std::optional<HelperBudget::Reservation>> held;
    for (const SpareStep& step : c.steps) {
      if (step.user) {
        auto r = step.least == kAll ? budget.Reserve(step.user, step.bytes, Clock::now())
                                    : budget.Reserve(step.user, step.bytes, step.least, Clock::now());
        EXPECT_EQ(r ? r->Bytes() : 0u, step.got) << step.user << " reserving " << step.bytes << " at least " << step.least;
        held.push_back(std::move(r));
      } else {
        ASSERT_TRUE(held.at(step.bytes)) << "releasing " << step.bytes;
        held[step.bytes]->Release();
      }
      EXPECT_EQ(budget.Reserved(), step.reservedAfter);
      EXPECT_EQ(budget.Waiting(), 0);
    }
    held.clear();
    EXPECT_EQ(budget.Reserved(), 0u) << "every grant gives back what it got";
  }
}

// Ending early: a request of a user who holds nothing that finds no room asks the conversion
// of another user that gave way first to end, and goes first for the room it gives back; a user
// who holds a reservation, a conversion that has not given way, and a user's own never end one.
TEST(HelperBudgetTest, AUserWhoRunsNoneEndsTheConversionLongestPastItsGiveWay) {
  HelperBudget budget(10);
  auto alice = budget.Reserve("alice", 10, Clock::now());
  auto carol = budget.Reserve("carol", 10, Clock::now());  // the spare room: 20 reserved
  auto erin = budget.Reserve("erin", 10, 5, Clock::now());
  ASSERT_TRUE(alice && carol);
  EXPECT_FALSE(erin) << "no room: and nothing gave way, so nothing ends";
  carol->GaveWay();
  alice->GaveWay();  // carol's gave way first: she has run longest past the give-way time
  EXPECT_FALSE(budget.Reserve("carol", 5, Clock::now())) << "carol holds one: she waits her turn";
  EXPECT_FALSE(alice->EndedEarly());
  EXPECT_FALSE(carol->EndedEarly());

  // frank asks first and waits for room; dave, who runs none either, asks after him.
  std::optional<HelperBudget::Reservation> frank, dave;
  std::thread franksView([&] { frank = budget.Reserve("frank", 10, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() < 1) std::this_thread::yield();
  EXPECT_TRUE(carol->EndedEarly()) << "frank runs none: the longest past its give-way time ends";
  EXPECT_FALSE(alice->EndedEarly());
  std::thread davesView([&] { dave = budget.Reserve("dave", 10, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() < 2) std::this_thread::yield();
  EXPECT_TRUE(alice->EndedEarly()) << "one for each such view";
  carol->Release();  // its converter ended it
  franksView.join();
  ASSERT_TRUE(frank) << "the room it gave back is frank's";
  alice->Release();
  davesView.join();
  ASSERT_TRUE(dave);
  EXPECT_EQ(budget.Reserved(), 20u);
  EXPECT_FALSE(frank->EndedEarly()) << "a conversion that has not given way is never ended";
}

// A user who holds nothing is granted at once even when the budget is full, up to twice the
// budget; a user who holds some, and the unknown user, needs room in the budget itself.
TEST(HelperBudgetTest, AUserHoldingNothingIsGrantedUpToTwiceTheBudget) {
  RunSpareCases({
      {"a quiet user goes past a crowd that fills the budget, once, and then twice is the end", 4,
       {{"a", 2, kAll, 2, 2}, {"a", 2, kAll, 2, 4}, {"a", 2, kAll, 0, 4}, {"q", 2, kAll, 2, 6}, {"q", 2, kAll, 0, 6},
        {"r", 2, kAll, 2, 8}, {"s", 1, kAll, 0, 8}, {"a", 2, kAll, 0, 8}}},
      {"what the spare room holds counts against the budget", 4,
       {{"a", 2, kAll, 2, 2}, {"q", 2, kAll, 2, 4}, {"r", 2, kAll, 2, 6}, {"a", 2, kAll, 0, 6}, {nullptr, 2, 0, 0, 4},
        {"a", 2, kAll, 0, 4}, {nullptr, 1, 0, 0, 2}, {"a", 2, kAll, 2, 4}}},
      {"a whole budget for a quiet user beside a whole budget of another's", 4,
       {{"a", 4, kAll, 4, 4}, {"q", 4, kAll, 4, 8}, {"r", 1, kAll, 0, 8}}},
      {"a user is quiet again once he holds nothing", 2,
       {{"a", 2, kAll, 2, 2}, {"q", 2, kAll, 2, 4}, {"q", 1, kAll, 0, 4}, {nullptr, 1, 0, 0, 2}, {"q", 2, kAll, 2, 4}}},
      {"the unknown user gets no spare room", 4,
       {{"a", 4, kAll, 4, 4}, {"", 1, kAll, 0, 4}, {"q", 1, kAll, 1, 5}, {"", 1, kAll, 0, 5}}},
      {"nothing, or more than the whole budget, is refused to a quiet user too", 4,
       {{"a", 4, kAll, 4, 4}, {"q", 0, kAll, 0, 4}, {"q", 5, kAll, 0, 4}}},
  });
}

// A user holding nothing whose whole request no longer fits in the spare room takes what is
// left there when that is at least the least he asked for; nobody else is ever granted less
// than he asked, and a smaller grant gives back exactly what it got.
TEST(HelperBudgetTest, AUserHoldingNothingTakesTheSpareRoomLeftDownToHisLeast) {
  RunSpareCases({
      {"five crowd users hold 4 each of twice 11: a sixth quiet user gets the 2 left of his 4", 11,
       {{"a", 4, 4, 4, 4}, {"b", 4, 4, 4, 8}, {"c", 4, 4, 4, 12}, {"d", 4, 4, 4, 16}, {"e", 4, 4, 4, 20},
        {"q", 4, 2, 2, 22}, {"r", 4, 1, 0, 22}, {nullptr, 5, 0, 0, 20}, {"r", 4, 1, 2, 22}}},
      {"less than the least left: refused", 5,
       {{"a", 4, 4, 4, 4}, {"b", 4, 4, 4, 8}, {"q", 4, 3, 0, 8}, {"q", 4, 2, 2, 10}}},
      {"a user who holds some is never granted less", 6,
       {{"a", 4, 2, 4, 4}, {"a", 4, 2, 0, 4}, {"q", 4, 2, 4, 8}, {"q", 4, 1, 0, 8}}},
      {"the unknown user is never granted less", 6,
       {{"a", 4, 4, 4, 4}, {"", 4, 1, 0, 4}}},
      {"a least of 0 or above the request asks for all of it", 5,
       {{"a", 4, 4, 4, 4}, {"b", 4, 4, 4, 8}, {"q", 4, 0, 0, 8}, {"q", 4, 9, 0, 8}}},
      {"whole when it fits, even with a least", 6,
       {{"q", 4, 1, 4, 4}, {"r", 4, 1, 4, 8}}},
  });
}

// When room frees, the waiting requests are served by user in turn: the user who holds the
// fewest first, of equals the one served longest ago, then the one waiting longest, a user's own
// in their order. Each request is one byte; a waiter waits with a deadline far ahead, so only a
// release ends its wait. Room is handed over within Release, so what it granted shows in Held
// and Waiting when it returns.
TEST(HelperBudgetTest, WaitersAreServedByUserInTurn) {
  enum class Op { Hold, Wait, Release };
  struct Step {
    Op op;
    const char* user;  // Hold, Wait
    int release = -1;  // Release: the index (among the Hold and Wait steps) of the one to release
    int granted = -1;  // Release: the index of the Wait it lets in, or -1
  };
  const struct {
    const char* what;
    std::uint64_t budget;
    std::vector<Step> steps;
  } cases[] = {
      {"the user who holds the fewest first, a user's own in order", 4,
       {{Op::Hold, "a"}, {Op::Hold, "a"}, {Op::Hold, "a"}, {Op::Hold, "b"},                   // 0-3
        {Op::Wait, "a"}, {Op::Wait, "a"}, {Op::Wait, "b"}, {Op::Wait, "a"}, {Op::Wait, "b"},  // 4-8
        {Op::Release, nullptr, 0, 6},   // a 2, b 1: b's, though a's waited longer
        {Op::Release, nullptr, 1, 4},   // a 1, b 2: a's first
        {Op::Release, nullptr, 2, 5},   // a 1, b 2: a's next
        {Op::Release, nullptr, 3, 8},   // b 1, a 2: b's
        {Op::Release, nullptr, 6, 7}}}, // b alone waits no more: a takes the room left
      {"a user holding nothing takes the spare room before the budget frees", 2,
       {{Op::Hold, "a"}, {Op::Hold, "a"}, {Op::Hold, "b"}, {Op::Hold, "c"},  // 0-3: b and c spare
        {Op::Wait, "a"}, {Op::Wait, "b"}, {Op::Wait, "d"},                   // 4-6: twice is full
        {Op::Release, nullptr, 2, 6},   // b holds nothing again, but d, never served, goes first
        {Op::Release, nullptr, 3, 5},   // then b, though the budget is still over full
        {Op::Release, nullptr, 0, -1},  // a needs room in the budget itself
        {Op::Release, nullptr, 5, -1},
        {Op::Release, nullptr, 6, 4}}},
      {"of users who hold as many, the one served longest ago, then the one waiting longest", 1,
       {{Op::Hold, "a"}, {Op::Hold, "b"},                     // 0-1: twice is full
        {Op::Wait, "a"}, {Op::Wait, "d"}, {Op::Wait, "c"},  // 2-4: a queued first, then d and c
        {Op::Release, nullptr, 0, 3},   // a holds nothing now, as d and c, but was served: d
        {Op::Release, nullptr, 1, 4},   // c, never served
        {Op::Release, nullptr, 3, 2}}}, // a's turn at last
      {"the unknown user waits for room in the budget itself", 2,
       {{Op::Hold, "a"}, {Op::Hold, "a"}, {Op::Hold, "q"},  // 0-2
        {Op::Wait, ""},                                       // 3
        {Op::Release, nullptr, 2, -1},
        {Op::Release, nullptr, 0, 3}}},
  };
  struct Waiter {
    std::string user;
    std::thread thread;
    std::optional<HelperBudget::Reservation> got;
    std::atomic<bool> done{false};
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HelperBudget budget(c.budget);
    std::vector<std::optional<HelperBudget::Reservation>> holds;  // by request index
    std::vector<std::unique_ptr<Waiter>> waits;                   // by request index (null: a hold)
    std::vector<std::string> users;
    std::vector<bool> holding;  // by request index: granted and not released
    // However the case ends (a failed assertion too), the waiters still waiting stop waiting when
    // no budget can hold them, and every thread is joined before what it writes to goes.
    struct Ending {
      HelperBudget& budget;
      std::vector<std::unique_ptr<Waiter>>& waits;
      ~Ending() {
        budget.SetBudget(0);
        for (auto& w : waits)
          if (w) w->thread.join();
      }
    } ending{budget, waits};
    int waiting = 0;
    int letIn = 0;
    auto expectHeld = [&] {
      std::map<std::string, int> expected;
      for (const std::string& user : users) expected[user] = 0;
      for (std::size_t i = 0; i < holding.size(); ++i)
        if (holding[i]) ++expected[users[i]];
      for (const auto& [user, count] : expected) EXPECT_EQ(budget.Held(user), count) << "user " << user;
    };
    for (const Step& step : c.steps) {
      switch (step.op) {
        case Op::Hold: {
          holds.push_back(budget.Reserve(step.user, 1, Clock::now()));
          ASSERT_TRUE(holds.back()) << step.user << " holds at once";
          waits.emplace_back();
          users.push_back(step.user);
          holding.push_back(true);
          break;
        }
        case Op::Wait: {
          auto waiter = std::make_unique<Waiter>();
          waiter->user = step.user;
          Waiter* w = waiter.get();
          w->thread = std::thread([&budget, w] {
            w->got = budget.Reserve(w->user, 1, Clock::now() + std::chrono::hours(1));
            w->done = true;
          });
          holds.emplace_back();
          waits.push_back(std::move(waiter));
          users.push_back(step.user);
          holding.push_back(false);
          ++waiting;
          while (budget.Waiting() < waiting && !w->done) std::this_thread::yield();
          ASSERT_FALSE(w->done) << step.user << " waits";
          break;
        }
        case Op::Release: {
          const auto i = static_cast<std::size_t>(step.release);
          ASSERT_TRUE(holding.at(i));
          if (waits[i]) {
            ASSERT_TRUE(waits[i]->done && waits[i]->got);
            waits[i]->got->Release();
          } else {
            holds[i]->Release();
          }
          holding[i] = false;
          if (step.granted >= 0) {
            holding.at(static_cast<std::size_t>(step.granted)) = true;
            --waiting;
          }
          ASSERT_EQ(budget.Waiting(), waiting) << "after releasing " << step.release;
          expectHeld();
          if (step.granted >= 0) {
            // Exactly one more waiter was let in: wait for its thread to end, then it must be
            // the one expected (not another request of the same user).
            ++letIn;
            auto ended = [&] {
              int n = 0;
              for (const auto& w : waits) n += (w && w->done) ? 1 : 0;
              return n;
            };
            while (ended() < letIn) std::this_thread::yield();
            const Waiter& expected = *waits.at(static_cast<std::size_t>(step.granted));
            EXPECT_TRUE(expected.done && expected.got) << "wait " << step.granted << " is the one let in";
          }
          break;
        }
      }
    }
  }
}

// A meter on a clock the test moves, its figures barely decaying: each user's use is what the
// test gave him.
struct BudgetUse {
  Clock::time_point now{};
  std::shared_ptr<HelperBudget::Use> use =
      std::make_shared<HelperBudget::Use>([this] { return now; }, std::chrono::hours(24 * 30));
  // `user` held a reservation for `seconds` and a half (never on the edge of a second).
  void Used(const std::string& user, int seconds) {
    use->Begin(user);
    now += std::chrono::seconds(seconds) + std::chrono::milliseconds(500);
    use->End(user);
  }
};

// The kept room: a user who has converted lately (100 s here) and holds nothing is granted spare
// room only below the top `kept` bytes of twice the budget; a quiet user (none lately) goes
// into it; the spare helper takes room at once only while it leaves its `leave` for a quiet
// user's conversion, never while a quiet user waits, and holds it until released. Each step: a
// reservation of `user` (`bytes`, at least `least`) that gets `got` (0: refused), the spare's
// ("spare": `bytes`, leaving `least`), or the release of reservation number `bytes` (null
// user); then what the budget holds. Nobody waits.
TEST(HelperBudgetTest, TheKeptRoomIsForQuietUsersAndTheSpareHelper) {
  const struct {
    const char* what;
    std::uint64_t budget;
    std::uint64_t kept;
    std::vector<SpareStep> steps;
  } cases[] = {
      {"busy users stop below the kept room, a quiet one goes into it", 4, 2,
       {{"busy1", 4, 4, 4, 4}, {"busy2", 2, 2, 2, 6}, {"busy3", 1, 1, 0, 6}, {"quiet", 2, 2, 2, 8}}},
      {"a busy user takes what is left below it down to his least", 4, 3,
       {{"busy1", 4, 4, 4, 4}, {"busy2", 4, 1, 1, 5}, {"quiet", 4, 1, 3, 8}}},
      {"the spare takes room while it leaves a quiet user's least", 4, 3,
       {{"busy1", 4, 4, 4, 4}, {"busy2", 1, 1, 1, 5}, {"spare", 1, 2, 1, 6}, {"spare", 1, 2, 0, 6},
        {"quiet", 4, 2, 2, 8}, {nullptr, 2, 0, 0, 7}, {"spare", 1, 0, 1, 8}}},
      {"no kept room: busy users fill twice the budget", 4, 0,
       {{"busy1", 4, 4, 4, 4}, {"busy2", 4, 4, 4, 8}, {"quiet", 1, 1, 0, 8}}},
      {"a spare of nothing, or of more than the budget, is refused", 4, 0,
       {{"spare", 0, 0, 0, 0}, {"spare", 5, 0, 0, 0}, {"spare", 4, 4, 4, 4}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    BudgetUse clock;
    for (const char* busy : {"busy1", "busy2", "busy3"}) clock.Used(busy, 100);
    HelperBudget budget(c.budget);
    budget.MeasureUse(clock.use);
    budget.SetKept(c.kept);
    EXPECT_FALSE(budget.Quiet("busy1"));
    EXPECT_TRUE(budget.Quiet("quiet"));
    std::vector<std::optional<HelperBudget::Reservation>> held;
    for (const SpareStep& step : c.steps) {
      if (step.user == nullptr) {
        ASSERT_TRUE(held.at(step.bytes)) << "releasing " << step.bytes;
        held[step.bytes]->Release();
      } else {
        auto r = std::string(step.user) == "spare" ? budget.ReserveSpare(step.bytes, step.least)
                                                   : budget.Reserve(step.user, step.bytes, step.least, Clock::now());
        EXPECT_EQ(r ? r->Bytes() : 0u, step.got) << step.user << " reserving " << step.bytes << " at least " << step.least;
        held.push_back(std::move(r));
      }
      EXPECT_EQ(budget.Reserved(), step.reservedAfter);
    }
    EXPECT_EQ(budget.Held("spare"), 0) << "the spare is nobody's";
    held.clear();
    EXPECT_EQ(budget.Reserved(), 0u);
  }
  // Without a meter everyone is quiet: the kept room keeps nobody out.
  HelperBudget unmeasured(4);
  unmeasured.SetKept(4);
  auto first = unmeasured.Reserve("busy1", 4, Clock::now());
  auto second = unmeasured.Reserve("busy2", 4, Clock::now());
  EXPECT_TRUE(first && second);
}

// The kept room is a room of its own in the turn: a waiting request of a user who may not go into
// it (busy, though he has used no more than the quiet user, so his turn comes first) does not
// hold a quiet user's view back from it. Else the quiet view would have to end a conversion, or
// wait, while the room it may take stands free.
TEST(HelperBudgetTest, AWaiterWhoMayNotTakeTheKeptRoomHoldsNobodyBackFromIt) {
  BudgetUse clock;
  clock.Used("busy1", 100);
  clock.Used("busy2", 100);
  HelperBudget budget(4);
  budget.MeasureUse(clock.use);
  budget.SetKept(2);  // the busy stop at 6 of 8
  auto busy1 = budget.Reserve("busy1", 4, Clock::now());
  auto busy2 = budget.Reserve("busy2", 2, Clock::now());
  ASSERT_TRUE(busy1 && busy2);
  budget.MarkBusy("crowd");
  std::optional<HelperBudget::Reservation> crowd;
  std::thread waiter([&] { crowd = budget.Reserve("crowd", 2, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() < 1) std::this_thread::yield();
  auto reader = budget.Reserve("reader", 2, Clock::now());
  ASSERT_TRUE(reader) << "the kept room is free for him at once";
  EXPECT_EQ(budget.Reserved(), 8u);
  reader->Release();
  EXPECT_EQ(budget.Waiting(), 1) << "the kept room is not the crowd's";
  busy2->Release();
  waiter.join();
  ASSERT_TRUE(crowd);
  EXPECT_EQ(crowd->Bytes(), 2u);
}

// Ending early, with a meter: only for a quiet user, and only the conversion of a user who is not
// quiet. A crowd's user ends no other's long conversion (they would end each other's for ever),
// and a quiet user's conversion that gave way while its helper started is not ended for anyone.
// A conversion whose document ran long makes its user not quiet however few seconds he has had.
TEST(HelperBudgetTest, AConversionEndsEarlyOnlyForAQuietUserAndOnlyOfAUserWhoIsNot) {
  BudgetUse clock;
  HelperBudget budget(10);
  budget.MeasureUse(clock.use);
  auto reader = budget.Reserve("reader", 10, Clock::now());
  auto crowd1 = budget.Reserve("crowd1", 10, Clock::now());  // twice the budget: full
  ASSERT_TRUE(reader && crowd1);
  reader->GaveWay();  // his helper's start was slow: he gave way first
  crowd1->GaveWay();
  EXPECT_TRUE(budget.Quiet("crowd1")) << "seconds in, a crowd's user has no more use than a quiet one";
  crowd1->RanLong();
  EXPECT_FALSE(budget.Quiet("crowd1")) << "his document ran long";
  EXPECT_TRUE(budget.Quiet("reader"));

  clock.use->MarkLong("crowd2");  // a long conversion of his ended a moment ago
  EXPECT_FALSE(budget.Reserve("crowd2", 10, Clock::now()));
  EXPECT_FALSE(crowd1->EndedEarly()) << "a user who is not quiet ends nobody's conversion";
  EXPECT_FALSE(reader->EndedEarly());

  EXPECT_FALSE(budget.Reserve("crowd3", 10, Clock::now())) << "no room at once";
  EXPECT_TRUE(crowd1->EndedEarly()) << "a quiet user's view ends the one of a user who is not";
  EXPECT_FALSE(reader->EndedEarly()) << "though the reader's gave way first, he is quiet";
  EXPECT_FALSE(budget.Reserve("crowd4", 10, Clock::now()));
  EXPECT_FALSE(reader->EndedEarly()) << "nothing else may be ended";

  // The spare helper is for quiet users, and for a user alone whatever his use.
  EXPECT_TRUE(budget.SpareFor("reader"));
  EXPECT_FALSE(budget.SpareFor("crowd1")) << "others hold room";
  reader->Release();
  EXPECT_TRUE(budget.SpareFor("crowd1")) << "alone: nobody else's view can need it";
  crowd1->RanLong();  // released reservations and the spare's mark nothing
  crowd1->Release();
  crowd1->RanLong();
}

// A user whom his pool saw ask for several views at once is no quiet user from then on, before any
// conversion of his has run long (a crowd's first moments): his view ends nobody's conversion,
// his own conversion that gave way may be ended for a quiet user's view, and the spare is not his.
// The converting thread's pool says so (platform::process::ThreadUserQuiet); without a meter every
// user stays quiet.
TEST(HelperBudgetTest, AUserHisPoolSawAskForSeveralViewsIsNoQuietUser) {
  BudgetUse clock;
  HelperBudget budget(10);
  budget.MeasureUse(clock.use);
  auto crowd1 = budget.Reserve("crowd1", 10, Clock::now());
  auto other = budget.Reserve("other", 10, Clock::now());  // twice the budget: full
  ASSERT_TRUE(crowd1 && other);
  crowd1->GaveWay();
  other->GaveWay();
  bool poolQuiet = false;
  const platform::process::QuietQuery before = platform::process::ExchangeThreadQuietQuery(
      {[](void* quiet) { return *static_cast<bool*>(quiet); }, &poolQuiet});
  HeedPoolQuiet(budget, "crowd1");
  HeedPoolQuiet(budget, "crowd2");
  poolQuiet = true;
  HeedPoolQuiet(budget, "reader");
  platform::process::ExchangeThreadQuietQuery(before);
  EXPECT_FALSE(budget.Quiet("crowd1"));
  EXPECT_TRUE(budget.Quiet("reader"));

  EXPECT_FALSE(budget.Reserve("crowd2", 10, Clock::now()));
  EXPECT_FALSE(crowd1->EndedEarly() || other->EndedEarly()) << "a busy user's view ends nobody's";
  EXPECT_FALSE(budget.SpareFor("crowd2"));
  EXPECT_FALSE(budget.Reserve("reader", 10, Clock::now()));
  EXPECT_TRUE(crowd1->EndedEarly()) << "a quiet user's view ends the busy one's";
  EXPECT_FALSE(other->EndedEarly()) << "never marked: quiet";

  HelperBudget unmetered(10);
  unmetered.MarkBusy("crowd1");
  EXPECT_TRUE(unmetered.Quiet("crowd1"));
}

// A quiet user's request that found nothing to end waits; the first conversion of a user who is
// not quiet to give way meanwhile is ended for it then.
TEST(HelperBudgetTest, AWaitingQuietUserEndsAConversionThatGivesWayAfterHeCame) {
  BudgetUse clock;
  HelperBudget budget(10);
  budget.MeasureUse(clock.use);
  auto crowd1 = budget.Reserve("crowd1", 10, Clock::now());
  auto crowd2 = budget.Reserve("crowd2", 6, Clock::now());
  ASSERT_TRUE(crowd1 && crowd2);
  crowd1->RanLong();
  crowd2->RanLong();
  std::optional<HelperBudget::Reservation> reader;
  std::thread view([&] { reader = budget.Reserve("reader", 10, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() < 1) std::this_thread::yield();
  EXPECT_FALSE(crowd1->EndedEarly() || crowd2->EndedEarly()) << "nothing had given way";
  crowd2->GaveWay();
  EXPECT_TRUE(crowd2->EndedEarly()) << "ended for the reader as it gave way";
  crowd1->GaveWay();
  EXPECT_FALSE(crowd1->EndedEarly()) << "one for each request";
  crowd2->Release();
  view.join();
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->Bytes(), 10u);
}

// The spare's claim: a spare refused for want of room is claimed, and the room a conversion gives
// back goes to it before any waiting request (a crowd would take every byte of it otherwise);
// the next ReserveSpare takes it at once. Dropped, the room goes back to the waiters.
TEST(HelperBudgetTest, TheSparesClaimTakesTheNextRoomBeforeAnyWaiter) {
  HelperBudget budget(4);
  auto a = budget.Reserve("a", 4, Clock::now());
  auto b = budget.Reserve("b", 4, Clock::now());  // twice the budget: full
  ASSERT_TRUE(a && b);
  EXPECT_FALSE(budget.ReserveSpare(2, 0)) << "no room, and no claim asked for";
  a->Release();
  EXPECT_EQ(budget.Reserved(), 4u) << "nothing set aside without a claim";
  a = budget.Reserve("a", 4, Clock::now());
  ASSERT_TRUE(a);
  EXPECT_FALSE(budget.ReserveSpare(2, 0, true));
  EXPECT_EQ(budget.Reserved(), 8u) << "a claim alone holds nothing yet";

  std::optional<HelperBudget::Reservation> c;
  std::thread waiter([&] { c = budget.Reserve("c", 4, 2, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() < 1) std::this_thread::yield();
  a->Release();
  // The claim took 2 of the 4 given back; c, holding nothing, takes the 2 left down to his least.
  waiter.join();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Bytes(), 2u);
  EXPECT_EQ(budget.Reserved(), 8u);
  auto spare = budget.ReserveSpare(2, 2, true);
  ASSERT_TRUE(spare) << "the room set aside is the spare's, whatever it leaves";
  EXPECT_EQ(spare->Bytes(), 2u);
  EXPECT_EQ(budget.Reserved(), 8u) << "taken over, not reserved twice";
  spare->Release();
  EXPECT_EQ(budget.Reserved(), 6u);

  // A claim set aside and then dropped gives its room back.
  EXPECT_FALSE(budget.ReserveSpare(4, 0, true)) << "2 left, 4 asked";
  c->Release();
  EXPECT_EQ(budget.Reserved(), 8u) << "4 set aside for the claim";
  budget.DropSpareClaim();
  EXPECT_EQ(budget.Reserved(), 4u);
  auto whole = budget.ReserveSpare(4, 0, true);
  EXPECT_TRUE(whole) << "granted at once: no claim is left";
  EXPECT_EQ(budget.Reserved(), 8u);
}

// When room frees, the waiting request of the user who has converted least lately goes first,
// whatever the order they came in and although each holds nothing; the time a reservation is
// held is what the meter counts. A quiet user who waits keeps the spare helper out.
TEST(HelperBudgetTest, WaitersAreServedByLeastRecentUseFirst) {
  BudgetUse clock;
  clock.Used("a", 50);
  clock.Used("b", 10);
  clock.Used("c", 30);
  HelperBudget budget(1);  // twice it: two one-byte reservations
  budget.MeasureUse(clock.use);
  std::optional<HelperBudget::Reservation> x = budget.Reserve("x", 1, Clock::now());
  std::optional<HelperBudget::Reservation> y = budget.Reserve("y", 1, Clock::now());
  ASSERT_TRUE(x && y);
  struct Waiter {
    std::thread thread;
    std::optional<HelperBudget::Reservation> got;
  };
  std::map<std::string, Waiter> waiters;
  struct Ending {
    HelperBudget& budget;
    std::map<std::string, Waiter>& waiters;
    ~Ending() {
      budget.SetBudget(0);  // whoever still waits stops
      for (auto& [user, w] : waiters)
        if (w.thread.joinable()) w.thread.join();
    }
  } ending{budget, waiters};
  int waiting = 0;
  for (const char* user : {"a", "b", "c"}) {
    Waiter& w = waiters[user];
    w.thread = std::thread([&budget, &w, user] { w.got = budget.Reserve(user, 1, Clock::now() + std::chrono::hours(1)); });
    ++waiting;
    while (budget.Waiting() < waiting) std::this_thread::yield();
  }
  EXPECT_FALSE(budget.ReserveSpare(1, 0)) << "quiet users wait";
  clock.now += std::chrono::seconds(7);
  EXPECT_NEAR(clock.use->Seconds("x"), 7.0, 0.01) << "a reservation held counts while it is held";
  x->Release();
  EXPECT_EQ(budget.Held("b"), 1) << "b, who used least";
  y->Release();
  EXPECT_EQ(budget.Held("c"), 1);
  EXPECT_EQ(budget.Held("a"), 0);
  waiters["b"].thread.join();
  waiters["b"].got->Release();
  EXPECT_EQ(budget.Held("a"), 1);
  EXPECT_EQ(budget.Waiting(), 0);
}

// The office converter reserves under the user its thread impersonates.
TEST(HelperBudgetTest, TheConvertingUserIsTheThreadsImpersonatedUser) {
  using platform::security::Sid;
  using platform::security::Token;
  using platform::security::TokenInfo;
  auto tokenOf = [](const char* domain, const char* user, const char* sid) {
    TokenInfo info;
    info.domain = domain;
    info.user = user;
    EXPECT_TRUE(Sid::Parse(sid, info.userSid)) << sid;
    return std::make_shared<Token>(info);
  };
  const struct {
    const char* what;
    std::shared_ptr<Token> token;
    const char* key;
  } cases[] = {
      {"no impersonation: the unknown user", nullptr, ""},
      {"domain and account, lower-cased", tokenOf("QUODECK", "Alice", "S-1-5-21-1-2-3-1001"), "quodeck\\alice"},
      {"an account without a domain", tokenOf("", "Bob", "S-1-5-21-1-2-3-1002"), "bob"},
      {"no account: the SID", tokenOf("", "", "S-1-5-21-1-2-3-1003"), "S-1-5-21-1-2-3-1003"},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(platform::security::SetCurrentThreadToken(c.token)) << c.what;
    EXPECT_EQ(ThreadBudgetUser(), c.key) << c.what;
  }
  platform::security::SetCurrentThreadToken(nullptr);
}

}  // namespace
}  // namespace quodeck::office
