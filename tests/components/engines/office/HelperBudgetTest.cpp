// The office helpers' memory budget: what it grants, what it refuses, what a release gives back,
// and how long a request waits for room. Budgets here are a few bytes: nothing is allocated.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <vector>

#include "components/engines/office/HelperBudget.h"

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
          auto r = budget.Reserve(step.value, Clock::now());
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
TEST(HelperBudgetTest, MovingAReservationMovesTheRelease) {
  HelperBudget budget(10);
  std::optional<HelperBudget::Reservation> first = budget.Reserve(4, Clock::now());
  ASSERT_TRUE(first);
  HelperBudget::Reservation moved = std::move(*first);
  first.reset();
  EXPECT_EQ(budget.Reserved(), 4u);
  std::optional<HelperBudget::Reservation> second = budget.Reserve(5, Clock::now());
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
  auto full = budget.Reserve(10, Clock::now());
  ASSERT_TRUE(full);
  std::optional<HelperBudget::Reservation> waited;
  std::thread waiter([&] { waited = budget.Reserve(5, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() == 0) std::this_thread::yield();
  full->Release();
  waiter.join();
  ASSERT_TRUE(waited);
  EXPECT_EQ(budget.Reserved(), 5u);
  EXPECT_EQ(budget.Waiting(), 0);
  EXPECT_FALSE(budget.Reserve(6, Clock::now() + std::chrono::milliseconds(20)));
  EXPECT_EQ(budget.Reserved(), 5u);

  std::optional<HelperBudget::Reservation> hopeless;
  std::thread lowered([&] { hopeless = budget.Reserve(6, Clock::now() + std::chrono::minutes(5)); });
  while (budget.Waiting() == 0) std::this_thread::yield();
  budget.SetBudget(4);
  lowered.join();
  EXPECT_FALSE(hopeless);
  EXPECT_EQ(budget.Reserved(), 5u);
}

}  // namespace
}  // namespace quodeck::office
