// The office helpers' room: the places (the processors and one kept), the memory the helpers hold
// (measured, summed), the turn the views' tickets give, and the guard. Nothing is allocated: the
// helpers' memory is what the test reports. Tickets are set by hand (FakeTicket.h).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "components/engines/office/HelperBudget.h"
#include "tests/support/admission/FakeTicket.h"

namespace quodeck::office {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
using test::FakeTicket;
using test::MakeFakeTicket;

constexpr std::uint64_t kMiB = 1ull << 20;

// A view with a ticket of its own, the test holding both.
struct View {
  platform::com::ComPtr<FakeTicket> ticket = MakeFakeTicket();
  ViewAdmission admission{platform::com::ComPtr<IAdmissionTicket>(ticket.Get())};
};

HelperBudget::Limits Limits(std::uint64_t shareMiB, int places, std::uint64_t startMiB = 100) {
  HelperBudget::Limits limits;
  limits.shareBytes = shareMiB * kMiB;
  limits.places = places;
  limits.startBytes = startMiB * kMiB;
  limits.capBytes = 4096 * kMiB;
  return limits;
}

// A budget on a clock the test moves (the waits that decide the turns).
struct Budget {
  Clock::time_point now{std::chrono::hours(1)};
  HelperBudget budget;
  explicit Budget(HelperBudget::Limits limits) : budget(limits, [this] { return now; }) {}
};

// The processors bound how many convert at once; one more place is kept for a view that may
// use what is kept, and a request that may not never takes it. Each step asks or releases, and
// says who holds a place after it.
TEST(HelperBudgetTest, ThePlacesAreTheProcessorsAndOneKept) {
  Budget b(Limits(100000, 2));
  std::map<std::string, View> views;
  std::map<std::string, HelperBudget::RequestId> asked;
  std::map<std::string, HelperBudget::Place> held;
  const auto ask = [&](const std::string& name, bool mayKeep) {
    views[name].ticket->mayUseKept = mayKeep;
    asked[name] = b.budget.Ask(views[name].admission);
  };
  const auto take = [&](const std::string& name) {
    if (held.count(name) != 0) return true;
    std::optional<HelperBudget::Place> place = b.budget.Take(asked.at(name));
    if (place) held.emplace(name, std::move(*place));
    return place.has_value();
  };
  ask("a", false);
  ask("b", false);
  EXPECT_TRUE(take("a") && take("b"));
  ask("c", false);
  EXPECT_FALSE(take("c")) << "both places held; the kept one is not c's";
  ask("d", true);
  EXPECT_TRUE(take("d")) << "the kept place, though c waited first: c may not take it";
  EXPECT_TRUE(held.at("d").Kept());
  ask("e", true);
  EXPECT_FALSE(take("e")) << "the kept place is taken";
  EXPECT_EQ(b.budget.Running(), 3);
  EXPECT_EQ(b.budget.Waiting(), 2);
  held.erase("a");
  EXPECT_TRUE(take("c")) << "c came before e and may take an ordinary place";
  EXPECT_FALSE(take("e"));
  held.erase("d");
  EXPECT_TRUE(take("e")) << "the kept place again";
  // A conversion that gives way leaves its place to the next view (it runs on at a low priority,
  // among those that gave way: at most as many as the places): the next quiet view has the kept
  // place at once, the next view an ordinary one.
  held.at("e").GaveWay();
  EXPECT_FALSE(held.at("e").Kept());
  EXPECT_TRUE(held.at("e").GivenWay());
  ask("f", true);
  EXPECT_TRUE(take("f"));
  EXPECT_EQ(b.budget.RunningKept(), 1);
  held.at("b").GaveWay();
  held.at("c").GaveWay();  // past the two that may have given way: it keeps its place
  EXPECT_TRUE(held.at("b").GivenWay());
  EXPECT_FALSE(held.at("c").GivenWay());
  ask("g", false);
  EXPECT_TRUE(take("g")) << "b's place";
  ask("h", false);
  EXPECT_FALSE(take("h")) << "c keeps its place while those that gave way are full";
  held.erase("e");
  EXPECT_TRUE(held.at("c").GivenWay()) << "one of them ended: c leaves its place first";
  EXPECT_TRUE(take("h"));
  EXPECT_EQ(b.budget.Running(), 5) << "b and c at the low priority; f kept; g and h";
  EXPECT_EQ(b.budget.RunningGivenWay(), 2);
}

// The helpers' resident memory, measured and summed, bounds what is admitted: a start counts at
// its figure until its helper reports, a report counts as reported, the idle helpers as set; one
// start's room is kept for a view that may use the kept place.
TEST(HelperBudgetTest, TheHelpersResidentMemoryBoundsWhatIsAdmitted) {
  Budget b(Limits(900, 16, 200));  // a start: 200 MiB; the kept room: one start
  View v[8];
  std::vector<HelperBudget::Place> held;
  const auto admit = [&](View& view) {
    const HelperBudget::RequestId id = b.budget.Ask(view.admission);
    std::optional<HelperBudget::Place> place = b.budget.Take(id);
    if (place) {
      held.push_back(std::move(*place));
    } else {
      b.budget.Withdraw(id);
    }
    return place.has_value();
  };
  for (View& view : v) view.ticket->mayUseKept = false;
  // Each start counts 200 until it reports; an ordinary admission needs its start and the kept
  // start beside the sum: 0, 200, 400 fit, 600 + 400 does not.
  EXPECT_TRUE(admit(v[0]));
  EXPECT_TRUE(admit(v[1]));
  EXPECT_TRUE(admit(v[2]));
  EXPECT_FALSE(admit(v[3]));
  // Their helpers report less than a start: room for more.
  for (HelperBudget::Place& place : held) place.Resident(100 * kMiB);
  EXPECT_EQ(b.budget.ResidentBytes(), 300 * kMiB);
  EXPECT_TRUE(admit(v[3]));  // 300 + 400 <= 900
  EXPECT_TRUE(admit(v[4]));  // 500 + 400 <= 900
  EXPECT_FALSE(admit(v[5]));
  // The idle helpers count too.
  b.budget.SetIdle(100 * kMiB);
  EXPECT_EQ(b.budget.ResidentBytes(), 800 * kMiB);
  v[5].ticket->mayUseKept = true;
  EXPECT_FALSE(admit(v[5])) << "800 + 200 > 900, kept room or not";
  b.budget.SetIdle(0);
  EXPECT_FALSE(admit(v[6])) << "700 + 400 > 900";
  EXPECT_TRUE(admit(v[5])) << "the kept start's room is this view's: 700 + 200 <= 900";
  EXPECT_FALSE(b.budget.SpareFits()) << "no spare beside a full budget";
  held.clear();
  EXPECT_TRUE(b.budget.SpareFits());
  // A share below one start can never admit anything: refused at once.
  b.budget.SetLimits(Limits(150, 16, 200));
  EXPECT_EQ(b.budget.Ask(v[7].admission), 0u);
  EXPECT_FALSE(b.budget.Admit(v[7].admission, Clock::now() + 1h));
}

// Waiting requests are served in the turn their tickets give (read anew at each round, so a
// view's turn moves as it waits), equals as they came.
TEST(HelperBudgetTest, WaitersAreServedInTheTurnTheirTicketsGive) {
  Budget b(Limits(100000, 1));
  View holder, early, late, quiet;
  for (View* v : {&holder, &early, &late, &quiet}) v->ticket->mayUseKept = false;
  early.ticket->turn = [](std::chrono::milliseconds) { return 5; };
  late.ticket->turn = [](std::chrono::milliseconds) { return 5; };
  // Quiet's turn comes before theirs until they have waited 5 s; then theirs comes first.
  quiet.ticket->turn = [](std::chrono::milliseconds) { return 3; };
  early.ticket->turn = [](std::chrono::milliseconds waited) { return waited >= 5s ? 0 : 5; };
  std::optional<HelperBudget::Place> place = b.budget.Take(b.budget.Ask(holder.admission));
  ASSERT_TRUE(place);
  const HelperBudget::RequestId e = b.budget.Ask(early.admission);
  const HelperBudget::RequestId l = b.budget.Ask(late.admission);
  b.now += 2s;
  const HelperBudget::RequestId q = b.budget.Ask(quiet.admission);
  place.reset();
  std::optional<HelperBudget::Place> first = b.budget.Take(q);
  EXPECT_TRUE(first) << "the least key goes first, whoever came before";
  EXPECT_FALSE(b.budget.Take(e));
  const HelperBudget::RequestId q2 = b.budget.Ask(quiet.admission);  // the quiet user again
  b.now += 3s;  // early has waited 5 s now: its key falls below everyone's
  first.reset();
  std::optional<HelperBudget::Place> second = b.budget.Take(e);
  EXPECT_TRUE(second) << "waited long: first, before the quiet user's second";
  EXPECT_FALSE(b.budget.Take(l));
  EXPECT_FALSE(b.budget.Take(q2));
  b.budget.Withdraw(q2);
  second.reset();
  EXPECT_TRUE(b.budget.Take(l)) << "as they came among equals";
}

// The kept place is a room of its own in the turn: a request that may not use it holds no
// view that may back from it, and one that may is still served in turn for the ordinary places.
TEST(HelperBudgetTest, AWaiterWhoMayNotTakeTheKeptPlaceHoldsNobodyBackFromIt) {
  Budget b(Limits(100000, 1));
  View crowd1, crowd2, reader;
  crowd1.ticket->mayUseKept = false;
  crowd2.ticket->mayUseKept = false;
  crowd2.ticket->turn = [](std::chrono::milliseconds) { return 0; };  // first in turn
  reader.ticket->turn = [](std::chrono::milliseconds) { return 9; };
  std::optional<HelperBudget::Place> running = b.budget.Take(b.budget.Ask(crowd1.admission));
  ASSERT_TRUE(running);
  const HelperBudget::RequestId waiting = b.budget.Ask(crowd2.admission);
  const HelperBudget::RequestId mine = b.budget.Ask(reader.admission);
  std::optional<HelperBudget::Place> kept = b.budget.Take(mine);
  ASSERT_TRUE(kept) << "the crowd's waiter, first in turn, may not go into the kept place";
  EXPECT_TRUE(kept->Kept());
  EXPECT_FALSE(b.budget.Take(waiting));
  EXPECT_TRUE(b.budget.SpareFits()) << "a waiter for a place leaves the memory a spare needs";
  View quiet;
  const HelperBudget::RequestId more = b.budget.Ask(quiet.admission);
  EXPECT_FALSE(b.budget.SpareFits()) << "never before a view that may use the kept";
  b.budget.Withdraw(more);
}

// The guard: past the share, the conversion whose helper grew the most since its first report
// is ended for the others' sake, unless its ticket says it may not (a document ended so before):
// then the next. A helper that alone holds more than any helper may is ended as the document's.
TEST(HelperBudgetTest, TheGuardEndsTheConversionThatGrewTheMostButNeverADocumentTwice) {
  Budget b(Limits(1000, 8, 50));
  View v[3];
  std::vector<HelperBudget::Place> held;
  for (View& view : v) {
    std::optional<HelperBudget::Place> place = b.budget.Take(b.budget.Ask(view.admission));
    ASSERT_TRUE(place);
    held.push_back(std::move(*place));
  }
  held[0].Resident(100 * kMiB);
  held[1].Resident(50 * kMiB);
  held[2].Resident(200 * kMiB);
  held[0].Resident(300 * kMiB);  // grew by 200
  held[1].Resident(400 * kMiB);  // grew by 350: the most
  for (const HelperBudget::Place& place : held) EXPECT_EQ(place.Ended(), HelperBudget::EndCause::None);
  v[1].ticket->mayEnd = false;  // its document was ended so before
  held[2].Resident(450 * kMiB);  // grew by 250; the sum 1150 passes the share
  EXPECT_EQ(v[1].ticket->endAsked.load(), 1) << "the one that grew most is asked first";
  EXPECT_EQ(held[1].Ended(), HelperBudget::EndCause::None) << "never a document twice";
  EXPECT_EQ(held[2].Ended(), HelperBudget::EndCause::ForOthers) << "the next that grew most";
  EXPECT_EQ(held[0].Ended(), HelperBudget::EndCause::None);
  // Once one is ended the others' sum is within the share again: nobody else goes.
  held[0].Resident(310 * kMiB);
  EXPECT_EQ(held[0].Ended(), HelperBudget::EndCause::None);
  EXPECT_EQ(v[0].ticket->endAsked.load(), 0);

  // Alone past any helper's cap (here the share, the smaller): the document's doing.
  Budget alone(Limits(1000, 8, 50));
  View big;
  std::optional<HelperBudget::Place> place = alone.budget.Take(alone.budget.Ask(big.admission));
  ASSERT_TRUE(place);
  place->Resident(1001 * kMiB);
  EXPECT_EQ(place->Ended(), HelperBudget::EndCause::OwnCap);
  EXPECT_EQ(big.ticket->endAsked.load(), 0) << "its own cap asks nobody";
}

// The budget is never over its bound, whatever order requests come, report and leave in: a
// table of random steps (a fixed seed), checked after each.
TEST(HelperBudgetTest, NoOrderOfStepsTakesThePlacesPastTheirBound) {
  constexpr int kPlaces = 3;
  Budget b(Limits(4000, kPlaces, 200));
  std::vector<View> views(40);
  std::vector<std::optional<HelperBudget::RequestId>> asked(views.size());
  std::vector<std::optional<HelperBudget::Place>> held(views.size());
  std::uint32_t seed = 12345;
  const auto next = [&seed](std::uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) % n;
  };
  for (int step = 0; step < 4000; ++step) {
    const std::size_t i = next(static_cast<std::uint32_t>(views.size()));
    views[i].ticket->mayUseKept = next(3) == 0;
    switch (next(5)) {
      case 0:
        if (!asked[i] && !held[i]) asked[i] = b.budget.Ask(views[i].admission);
        break;
      case 1:
        if (asked[i]) {
          held[i] = b.budget.Take(*asked[i]);
          if (held[i]) asked[i].reset();
        }
        break;
      case 2:
        if (asked[i]) b.budget.Withdraw(*asked[i]);
        asked[i].reset();
        held[i].reset();
        break;
      case 3:
        if (held[i]) held[i]->Resident((50 + next(400)) * kMiB);
        break;
      case 4:
        if (held[i]) held[i]->GaveWay();
        b.now += std::chrono::milliseconds(next(3000));
        break;
    }
    // At the normal priority: the places and the kept one; at the low one as many as the places.
    // (Granted and not yet taken counts too: an admission all the same.)
    const int kept = b.budget.RunningKept();
    const int gaveWay = b.budget.RunningGivenWay();
    ASSERT_LE(kept, 1) << "step " << step;
    ASSERT_LE(gaveWay, kPlaces) << "step " << step;
    ASSERT_LE(b.budget.Running() - kept - gaveWay, kPlaces) << "step " << step;
  }
}

// Admit waits its turn on the caller's thread: it tells its caller first when there is no room
// at once (before it waits), is served by a release on another thread, and gives up at its
// deadline with none.
TEST(HelperBudgetTest, AdmitWaitsForAReleaseUntilItsDeadline) {
  HelperBudget budget(Limits(100000, 1));
  View holder, waiter, late;
  for (View* v : {&holder, &waiter, &late}) v->ticket->mayUseKept = false;
  std::optional<HelperBudget::Place> held = budget.Admit(holder.admission, Clock::now());
  ASSERT_TRUE(held);
  int told = 0;
  EXPECT_FALSE(budget.Admit(late.admission, Clock::now(), [&] { ++told; })) << "a past deadline: no wait";
  EXPECT_EQ(told, 1);
  std::atomic<bool> granted{false};
  std::thread other([&] {
    std::optional<HelperBudget::Place> place = budget.Admit(waiter.admission, Clock::now() + 1h, [&] { ++told; });
    granted = place.has_value();
  });
  while (budget.Waiting() == 0) std::this_thread::yield();
  held.reset();
  other.join();
  EXPECT_TRUE(granted);
  EXPECT_EQ(told, 2);
  EXPECT_EQ(budget.Running(), 0);
}

// The spare's room never comes before a waiting view's, and room given back always serves the
// waiter: a refused spare takes nothing off the count. (Once a refused spare's claim could take
// the room of the claim it replaced off the count and serve nobody: budget 100, a and b holding
// 100 each, a claim of 80 held, c waiting for 40, refused after its wait anyway.)
TEST(HelperBudgetTest, ARefusedSpareTakesNothingAndARoomGivenBackServesTheWaiter) {
  Budget b(Limits(1000, 4, 100));  // four places, a start 100, the kept start 100
  View a, bb, c;
  for (View* v : {&a, &bb, &c}) v->ticket->mayUseKept = false;
  std::optional<HelperBudget::Place> pa = b.budget.Take(b.budget.Ask(a.admission));
  std::optional<HelperBudget::Place> pb = b.budget.Take(b.budget.Ask(bb.admission));
  ASSERT_TRUE(pa && pb);
  pa->Resident(500 * kMiB);
  pb->Resident(350 * kMiB);  // 850: a start and the kept start do not fit beside it
  const HelperBudget::RequestId waiting = b.budget.Ask(c.admission);
  const std::uint64_t before = b.budget.ResidentBytes();
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(b.budget.SpareFits()) << "a waiter comes first";
  EXPECT_EQ(b.budget.ResidentBytes(), before) << "asking for the spare changes no count";
  pb.reset();
  EXPECT_TRUE(b.budget.Take(waiting)) << "the room given back is the waiter's at once";
}

}  // namespace
}  // namespace quodeck::office
