// The office helpers' lives on a clock the tests move: idle helpers end after the idle time, all
// but one warm spare; a helper in use never ends; what the idle ones hold is counted.
#include "components/engines/general/HelperLives.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>


namespace helper_lives_test {

using quodeck::general::HelperLives;
using namespace std::chrono_literals;

// A helper that counts its stop (its destruction, not a move's empty shell) under its name.
struct FakeHelper {
  std::string name;
  std::multiset<std::string>* stopped;

  FakeHelper(std::string n, std::multiset<std::string>* s) : name(std::move(n)), stopped(s) {}
  FakeHelper(FakeHelper&& other) noexcept : name(std::move(other.name)), stopped(std::exchange(other.stopped, nullptr)) {}
  FakeHelper& operator=(FakeHelper&&) = delete;
  ~FakeHelper() {
    if (stopped != nullptr) stopped->insert(name);
  }
};

using Lives = HelperLives<FakeHelper>;
using Stage = Lives::Stage;

class HelperLivesTest : public ::testing::Test {
 protected:
  FakeHelper Helper(const std::string& name) { return FakeHelper(name, &stopped_); }
  // Sweeps, and stops what ended (as the road does outside its lock).
  void SweepAndStop() {
    lives_.Sweep();
    lives_.TakeLeaving();
  }
  int Stopped(const std::string& name) const { return static_cast<int>(stopped_.count(name)); }

  std::chrono::steady_clock::time_point now_{std::chrono::hours(1)};
  std::multiset<std::string> stopped_;
  Lives lives_{[this] { return now_; }};
  // The owners: conversion threads.
  const int a_ = 0, b_ = 0, c_ = 0;
};

// Helpers whose conversions ended stay idle for their threads until the idle time has passed;
// then every one ends but the latest, which becomes the spare and stays for good.
TEST_F(HelperLivesTest, IdleHelpersEndAfterTheIdleTimeAllButOneSpare) {
  const Lives::Id a = lives_.Add(&a_, Helper("a"));
  const Lives::Id b = lives_.Add(&b_, Helper("b"));
  const Lives::Id c = lives_.Add(&c_, Helper("c"));
  EXPECT_FALSE(lives_.NextSweep()) << "nothing idle, nothing to sweep";
  ASSERT_TRUE(lives_.Park(a, &a_, true));
  now_ += 5s;
  ASSERT_TRUE(lives_.Park(c, &c_, true));
  now_ += 5s;
  ASSERT_TRUE(lives_.Park(b, &b_, true));
  ASSERT_TRUE(lives_.NextSweep());
  EXPECT_EQ(*lives_.NextSweep(), now_ - 10s + Lives::kIdleTime) << "a's idle time ends first";

  now_ += Lives::kIdleTime - 1s;  // b's idle time has not passed, a's and c's have
  SweepAndStop();
  EXPECT_EQ(Stopped("a"), 1);
  EXPECT_EQ(Stopped("c"), 0) << "the latest of those due stays as the spare";
  EXPECT_EQ(lives_.StageOf(c), Stage::Spare);
  EXPECT_EQ(lives_.Spare(), c);
  EXPECT_EQ(lives_.StageOf(b), Stage::Idle);

  now_ += 1s;
  SweepAndStop();
  EXPECT_EQ(Stopped("b"), 1) << "a spare is kept already";
  EXPECT_FALSE(lives_.NextSweep());
  now_ += 24h;
  SweepAndStop();
  EXPECT_EQ(lives_.Lives(), 1);
  EXPECT_EQ(Stopped("c"), 0) << "the one warm spare never ends idle";
  EXPECT_EQ(stopped_.size(), 2u) << "each helper stopped once";

  // It stays its thread's (its helper dies with that thread): only that thread takes it back.
  EXPECT_FALSE(lives_.Claim(c, &a_)) << "not a's";
  EXPECT_FALSE(lives_.TakeSpare(c, &a_));
  EXPECT_TRUE(lives_.Claim(c, &c_));
  EXPECT_EQ(lives_.StageOf(c), Stage::Converting);
  EXPECT_EQ(lives_.Spare(), 0u);
  lives_.EndOwned(&c_);
  lives_.TakeLeaving();
  EXPECT_EQ(Stopped("c"), 1);
}

// Told to make no spare (the road keeps a started one of its own), a sweep ends every idle
// helper past its time; a thread's helper kept as the spare before, once idle again (a started
// spare takes its place), ends after another idle time.
TEST_F(HelperLivesTest, ASweepThatMakesNoSpareEndsThemAll) {
  const Lives::Id a = lives_.Add(&a_, Helper("a"));
  const Lives::Id b = lives_.Add(&b_, Helper("b"));
  const Lives::Id c = lives_.Add(&c_, Helper("c"));
  for (const auto& [id, owner] : {std::pair{a, &a_}, std::pair{b, &b_}, std::pair{c, &c_}})
    ASSERT_TRUE(lives_.Park(id, owner, true));
  now_ += Lives::kIdleTime;
  lives_.Sweep(true);
  ASSERT_NE(lives_.Spare(), 0u);
  const Lives::Id kept = lives_.Spare();
  EXPECT_TRUE(lives_.Unspare(kept));
  EXPECT_FALSE(lives_.Unspare(kept)) << "idle already";
  EXPECT_EQ(lives_.Spare(), 0u);
  now_ += Lives::kIdleTime - 1s;
  EXPECT_FALSE(lives_.Sweep(false));
  EXPECT_EQ(lives_.StageOf(kept), Stage::Idle);
  now_ += 1s;
  EXPECT_TRUE(lives_.Sweep(false));
  lives_.TakeLeaving();
  EXPECT_EQ(lives_.Lives(), 0);
  EXPECT_EQ(stopped_.size(), 3u);
  EXPECT_FALSE(lives_.Sweep(false)) << "nothing left to do";

  const Lives::Id spare = lives_.AddSpare(Helper("started"));
  ASSERT_TRUE(lives_.SpareReady(spare));
  EXPECT_FALSE(lives_.Unspare(spare)) << "a started spare is nobody's: it stays";
}

// With a started spare, every idle helper ends after its idle time; one that was parked without
// a running helper is never made the spare.
TEST_F(HelperLivesTest, WithASpareEveryIdleHelperEnds) {
  const Lives::Id dead = lives_.Add(&a_, Helper("dead"));
  ASSERT_TRUE(lives_.Park(dead, &a_, false));
  now_ += Lives::kIdleTime;
  SweepAndStop();
  EXPECT_EQ(Stopped("dead"), 1) << "a life without a helper is not the spare";
  EXPECT_EQ(lives_.Spare(), 0u);

  const Lives::Id spare = lives_.AddSpare(Helper("spare"));
  EXPECT_EQ(lives_.StageOf(spare), Stage::Starting);
  EXPECT_EQ(lives_.AddSpare(Helper("second")), 0u) << "one spare at a time";
  EXPECT_EQ(Stopped("second"), 1);
  ASSERT_TRUE(lives_.SpareReady(spare));
  const Lives::Id b = lives_.Add(&b_, Helper("b"));
  ASSERT_TRUE(lives_.Park(b, &b_, true));
  now_ += Lives::kIdleTime;
  SweepAndStop();
  EXPECT_EQ(Stopped("b"), 1);
  EXPECT_EQ(lives_.Lives(), 1);
  EXPECT_EQ(lives_.StageOf(spare), Stage::Spare);
}

// A spare whose stop comes while it still starts (the last conversion thread ended) is no spare
// any more: a warm-up that follows starts a new one rather than count on a helper that is to be
// stopped, and the one still starting is stopped once its start ends, never handed over.
TEST_F(HelperLivesTest, ASpareEndedWhileItStartsMakesWayForANewOne) {
  const Lives::Id first = lives_.AddSpare(Helper("first"));
  ASSERT_NE(first, 0u);
  EXPECT_TRUE(lives_.EndSpare()) << "still starting: stopped once started";
  EXPECT_EQ(lives_.Spare(), 0u);
  EXPECT_TRUE(lives_.Unwanted(first));
  EXPECT_EQ(lives_.StageOf(first), Stage::Starting) << "its keeper still uses its slot";

  const Lives::Id second = lives_.AddSpare(Helper("second"));
  ASSERT_NE(second, 0u) << "a new spare may start beside the unwanted one";
  EXPECT_FALSE(lives_.Unwanted(second));
  EXPECT_EQ(lives_.Spare(), second);
  ASSERT_TRUE(lives_.SpareReady(second));
  EXPECT_FALSE(lives_.EndSpare()) << "a started spare ends at once";
  EXPECT_EQ(lives_.StageOf(second), std::nullopt);

  lives_.End(first);  // its keeper, once its start ended
  lives_.TakeLeaving();
  EXPECT_EQ(Stopped("first"), 1);
  EXPECT_EQ(lives_.Lives(), 0);
}

// A helper a thread converts with never ends idle, however long the conversion; taking it back
// before its idle time has passed keeps it, and its idle time counts again from its next park.
TEST_F(HelperLivesTest, AHelperInUseNeverEnds) {
  const Lives::Id spare = lives_.AddSpare(Helper("spare"));
  ASSERT_TRUE(lives_.SpareReady(spare));
  const Lives::Id a = lives_.Add(&a_, Helper("a"));
  now_ += 10 * Lives::kIdleTime;
  SweepAndStop();
  EXPECT_EQ(lives_.StageOf(a), Stage::Converting);

  ASSERT_TRUE(lives_.Park(a, &a_, true));
  EXPECT_FALSE(lives_.Park(a, &a_, true)) << "parked once";
  now_ += Lives::kIdleTime - 1s;
  EXPECT_FALSE(lives_.Claim(a, &b_)) << "only its thread takes it back";
  ASSERT_TRUE(lives_.Claim(a, &a_));
  EXPECT_TRUE(lives_.Claim(a, &a_)) << "a second call while converting keeps it";
  now_ += 10 * Lives::kIdleTime;
  SweepAndStop();
  ASSERT_TRUE(lives_.Park(a, &a_, true));
  now_ += Lives::kIdleTime - 1s;
  SweepAndStop();
  EXPECT_EQ(lives_.StageOf(a), Stage::Idle) << "its idle time counts from its last park";
  now_ += 1s;
  SweepAndStop();
  EXPECT_FALSE(lives_.StageOf(a));
  EXPECT_FALSE(lives_.Claim(a, &a_)) << "ended: its thread makes a new one";
  EXPECT_EQ(Stopped("a"), 1);
  EXPECT_EQ(Stopped("spare"), 0);
}

// What the lives that convert nothing hold, for the budget: a start counts as a start until it
// is ready, a spare or an idle helper by what it holds, a converting one not at all (its
// conversion reports its own).
TEST_F(HelperLivesTest, TheIdleBytesAreTheLivesThatConvertNothing) {
  std::map<std::string, std::uint64_t> resident = {{"spare", 300}, {"a", 200}, {"b", 500}};
  const auto idle = [&] {
    return lives_.IdleBytes([&](const FakeHelper& h) { return resident.at(h.name); }, 1000);
  };
  EXPECT_EQ(idle(), 0u);
  const Lives::Id spare = lives_.AddSpare(Helper("spare"));
  EXPECT_EQ(idle(), 1000u) << "starting: a start";
  lives_.SpareReady(spare);
  EXPECT_EQ(idle(), 300u);
  const Lives::Id a = lives_.Add(&a_, Helper("a"));
  const Lives::Id b = lives_.Add(&b_, Helper("b"));
  EXPECT_EQ(idle(), 300u) << "converting: the conversions' own";
  lives_.Park(a, &a_, true);
  EXPECT_EQ(idle(), 500u);
  ASSERT_TRUE(lives_.TakeSpare(spare, &c_));
  EXPECT_EQ(idle(), 200u) << "the spare taken converts";
  lives_.Park(b, &b_, true);
  lives_.EndOwned(&a_);
  lives_.TakeLeaving();
  EXPECT_EQ(idle(), 500u);
}

}  // namespace helper_lives_test
