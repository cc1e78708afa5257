// A pool's fair share, driven by hand: packets are numbers, "taking a packet from the port" is
// Posted then Take, "ending a packet" is Next. No thread and no clock: the order is the share's.
#include "extension/pipeline/PoolShare.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace quodeck::extension {
namespace {

using Share = PoolShare<std::intptr_t>;

const std::string kAlice = "QUODECK\\alice";
const std::string kBob = "QUODECK\\bob";
const std::string kCarol = "QUODECK\\carol";
const std::string kDave = "QUODECK\\dave";

// A packet of `user` reaches a thread of the pool: what the thread runs now (0: parked).
std::intptr_t Arrive(Share& share, const std::string& user, std::intptr_t packet) {
  share.Posted(user);
  return share.Take(user, packet);
}

// A user's share of a pool's threads follows the users taking part: one counts from the post of
// his first packet (before any thread took it) until he holds nothing and has nothing waiting.
TEST(PoolShareTest, TheShareFollowsTheUsersTakingPartFromTheirFirstPost) {
  Share share;
  share.Configure(16, 50);
  ASSERT_EQ(share.Limit(), 8);
  struct Step {
    const char* what;  // "post U", "take U", "end U", "withdraw U"
    const std::string* user;
    std::int32_t aliceShare;
    std::size_t users;
  };
  std::string ended;
  const Step steps[] = {
      {"post", &kAlice, 8, 1},  {"take", &kAlice, 8, 1},      {"post", &kBob, 8, 2},
      {"post", &kCarol, 5, 3},  {"withdraw", &kCarol, 8, 2},  // a failed post: carol takes no part
      {"take", &kBob, 8, 2},    {"post", &kDave, 5, 3},       {"take", &kDave, 5, 3},
      {"end", &kBob, 8, 2},     {"end", &kDave, 8, 1},
      {"end", &kAlice, 8, 0},
  };
  std::intptr_t packet = 1;
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    const Step& step = steps[i];
    const std::string what = step.what;
    if (what == "post") {
      share.Posted(*step.user);
    } else if (what == "withdraw") {
      share.Withdrawn(*step.user);
    } else if (what == "take") {
      EXPECT_EQ(share.Take(*step.user, packet), packet) << "step " << i;
      ++packet;
    } else {
      std::string user = *step.user;
      EXPECT_EQ(share.Next(user), 0) << "step " << i << ": nothing is parked";
    }
    EXPECT_EQ(share.ShareOf(kAlice), step.aliceShare) << "step " << i;
    EXPECT_EQ(share.Users(), step.users) << "step " << i;
  }
  EXPECT_EQ(share.HeldByAll(), 0);
}

// Past his share a user's packets are parked in order; a thread that ends a packet hands itself
// to the parked packets of the users in turn (by name, round the users, after the one served
// last; each user's own in the order they came), skipping a user at his share, and goes back to
// the port when nobody within his share has one.
TEST(PoolShareTest, ParkedPacketsAreHandedOutByUserInTurnEachUsersInOrder) {
  Share share;
  share.Configure(4, 50);  // a user alone: 2; two users: 2 each; three: 1 each
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  EXPECT_EQ(Arrive(share, kAlice, 2), 2);
  for (std::intptr_t p : {10, 11, 12}) EXPECT_EQ(Arrive(share, kAlice, p), 0) << p;
  EXPECT_EQ(Arrive(share, kBob, 3), 3);
  EXPECT_EQ(Arrive(share, kBob, 4), 4);
  for (std::intptr_t p : {22, 23}) EXPECT_EQ(Arrive(share, kBob, p), 0) << p;
  // Carol comes; the shares shrink to one each. Alice and bob keep their two threads.
  EXPECT_EQ(Arrive(share, kCarol, 5), 5) << "carol is below her share";
  EXPECT_EQ(Arrive(share, kCarol, 31), 0) << "carol holds her share of one";
  EXPECT_EQ(share.Parked(kAlice), 3u);
  EXPECT_EQ(share.Parked(kBob), 2u);

  // The threads end one after the other: whose packet ends, and what its thread runs next (0:
  // back to the port).
  struct End {
    const std::string* ends;
    std::intptr_t next;
    const std::string* nextUser;
  };
  const End ends[] = {
      {&kAlice, 0, nullptr},  // she still holds one, her share; bob two, carol one: nobody below
      {&kAlice, 10, &kAlice}, // she holds none: the turn starts with her
      {&kBob, 0, nullptr},    // he still holds one
      {&kBob, 22, &kBob},     // after alice: bob
      {&kCarol, 31, &kCarol}, // after bob: carol
      {&kAlice, 11, &kAlice}, // after carol: round to alice
      {&kBob, 23, &kBob},     // after alice: bob
      {&kAlice, 12, &kAlice}, // after bob: carol has none, alice
      {&kCarol, 0, nullptr},  // nothing is parked any more; carol leaves
  };
  for (std::size_t i = 0; i < std::size(ends); ++i) {
    std::string user = *ends[i].ends;
    EXPECT_EQ(share.Next(user), ends[i].next) << "end " << i;
    if (ends[i].nextUser != nullptr) EXPECT_EQ(user, *ends[i].nextUser) << "end " << i;
  }
  EXPECT_EQ(share.Users(), 2u);
  EXPECT_EQ(share.ShareOf(kAlice), 2) << "carol gone: two each again";
  for (const std::string* who : {&kAlice, &kBob}) {
    std::string user = *who;
    EXPECT_EQ(share.Next(user), 0);
  }
  EXPECT_EQ(share.Users(), 0u);
}

// A packet that reaches a thread while its user is within his share but has older packets
// parked (his share grew meanwhile) runs his oldest, itself parked behind them.
TEST(PoolShareTest, AUsersOwnPacketsRunInTheOrderTheyCame) {
  Share share;
  share.Configure(4, 100);
  for (std::intptr_t p : {1, 2}) EXPECT_EQ(Arrive(share, kAlice, p), p);
  share.Posted(kBob);  // two users: two threads each
  EXPECT_EQ(Arrive(share, kAlice, 3), 0);
  share.Withdrawn(kBob);  // bob's post failed: alice alone may hold four
  EXPECT_EQ(share.ShareOf(kAlice), 4);
  EXPECT_EQ(Arrive(share, kAlice, 4), 3);
  EXPECT_EQ(share.Parked(kAlice), 1u);
  std::string user = kAlice;
  EXPECT_EQ(share.Next(user), 4);
}

// A user who holds no thread and has a packet in the port is not kept waiting behind the others'
// packets: a thread that ends goes back to the port while another thread still runs, and parks
// on its way the packets of others it takes before his. The last running thread never leaves a
// parked packet without a thread.
TEST(PoolShareTest, AUserWhoHoldsNoThreadIsServedFromThePortBeforeTheParked) {
  Share share;
  share.Configure(3, 50);  // one each
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  EXPECT_EQ(Arrive(share, kBob, 2), 2);
  EXPECT_EQ(Arrive(share, kCarol, 3), 3);
  EXPECT_EQ(Arrive(share, kAlice, 11), 0);
  EXPECT_EQ(Arrive(share, kBob, 12), 0);
  share.Posted(kAlice);  // in the port, no thread free: alice's 13, then dave's 4
  share.Posted(kDave);
  std::string user = kAlice;
  EXPECT_EQ(share.Next(user), 0) << "back to the port for dave, though alice's 11 waits";
  EXPECT_EQ(share.Take(kAlice, 13), 0) << "parked on the way to dave's";
  EXPECT_EQ(share.Take(kDave, 4), 4);
  user = kBob;
  EXPECT_EQ(share.Next(user), 11) << "nobody in the port: the parked in turn";
  // Dave posts again while he holds a thread: no hurry; and a post that never reaches a thread
  // (withdrawn) does not keep anyone waiting.
  share.Posted(kDave);
  user = kCarol;
  EXPECT_EQ(share.Next(user), 12);
  EXPECT_EQ(share.Take(kDave, 5), 0) << "dave holds his share";

  // The last running thread hands the parked on, a user waiting in the port or not.
  Share last;
  last.Configure(1, 50);
  EXPECT_EQ(Arrive(last, kAlice, 1), 1);
  EXPECT_EQ(Arrive(last, kAlice, 2), 0);
  last.Posted(kBob);
  user = kAlice;
  EXPECT_EQ(last.Next(user), 2) << "no other thread runs";
}

TEST(PoolShareTest, AnEmptyUserIsNobodysAndNeverParked) {
  Share share;
  share.Configure(1, 50);
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  for (std::intptr_t p : {2, 3}) EXPECT_EQ(Arrive(share, "", p), p);
  std::string user;
  EXPECT_EQ(share.Next(user), 0);
  EXPECT_EQ(share.Users(), 1u);
  EXPECT_EQ(share.Held("quodeck\\ALICE"), 1) << "users compare ignoring case";
}

}  // namespace
}  // namespace quodeck::extension
