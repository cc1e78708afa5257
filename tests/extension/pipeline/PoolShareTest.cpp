// A pool's fair share, driven by hand: packets are numbers, "taking a packet from the port" is
// Posted then Take, "ending a packet" is Next. No thread and no clock: the order is the share's.
#include "extension/pipeline/PoolShare.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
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

// The owner on a clock the test moves, whose figures barely decay (a half-life of weeks), so a
// user's use is the processor seconds he was given.
struct ManualUse {
  std::chrono::steady_clock::time_point now{};
  Admission owner{[this] { return now; }, [] {
    AdmissionKnobs knobs;
    knobs.halfLife = std::chrono::hours(24 * 30);
    return knobs;
  }()};

  // `user` has used the processors for `seconds`. Whole seconds and a half: a figure never sits
  // on the edge of a second.
  void Used(const std::string& user, double seconds) { owner.Spent(user, seconds); }
};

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
  share.Configure(4, 50);  // two users: 2 each; three: 1 each
  share.Posted(kBob);      // bob's first packet is in the port: alice is not alone
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  EXPECT_EQ(share.Take(kBob, 3), 3);
  EXPECT_EQ(Arrive(share, kAlice, 2), 2);
  for (std::intptr_t p : {10, 11, 12}) EXPECT_EQ(Arrive(share, kAlice, p), 0) << p;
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

// A free thread goes first to the user who has used the pool least lately, whatever he holds
// now: of the users within their share who have a parked packet, the one with the least use
// (in whole seconds; equals in turn). Each case: every user has used the pool for his given
// seconds; "held" holds the pool's two threads, then each other user parks one packet (the
// kept place keeps the third thread from them all); then held's two threads end one after the
// other, and the thread that ends each takes over the packet of the user named.
TEST(PoolShareTest, AFreeThreadGoesToTheUserWhoUsedThePoolLeastLately) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, double>> used;  // user (after "held") and his seconds
    const char* first;
    const char* second;
  };
  const Case cases[] = {
      {"the least use first, whatever the order they came in", {{"alice", 100.5}, {"bob", 30.5}, {"carol", 60.5}},
       "bob", "carol"},
      {"equal use: in turn, by name", {{"carol", 40.5}, {"alice", 40.5}, {"bob", 90.5}}, "alice", "carol"},
      {"less than a second apart is equal use", {{"bob", 40.8}, {"alice", 40.2}}, "alice", "bob"},
      {"a user who holds nothing now but used much waits behind one who used little",
       {{"dave", 500.5}, {"erin", 25.5}}, "erin", "dave"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ManualUse clock;
    clock.Used("held", 1000.5);
    for (const auto& [user, seconds] : c.used) clock.Used(user, seconds);
    Share share;
    share.Configure(3, 100);
    share.AskAdmission(&clock.owner);
    share.KeepPlace(true);
    EXPECT_EQ(Arrive(share, "held", 1), 1);
    EXPECT_EQ(Arrive(share, "held", 2), 2);
    std::intptr_t packet = 10;
    for (const auto& [user, seconds] : c.used) {
      EXPECT_EQ(Arrive(share, user, packet++), 0) << user << " finds only the kept thread";
    }
    for (const char* expected : {c.first, c.second}) {
      std::string user = "held";
      EXPECT_NE(share.Next(user), 0);
      EXPECT_EQ(user, expected);
    }
  }
}

// A thread that takes a packet from the port parks it while a user with less use waits in the
// port behind it, and goes back for his; the parked one runs at the next end.
TEST(PoolShareTest, AUserWithLessUseInThePortGoesBeforeThePacketTaken) {
  ManualUse clock;
  clock.Used(kAlice, 100.5);
  clock.Used(kBob, 100.5);
  clock.Used(kCarol, 5.5);
  Share share;
  share.Configure(2, 100);
  share.AskAdmission(&clock.owner);
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  share.Posted(kBob);  // the port: bob's, then carol's
  share.Posted(kCarol);
  EXPECT_EQ(share.Take(kBob, 2), 0) << "carol, who used less, waits behind it";
  EXPECT_EQ(share.Take(kCarol, 3), 3);
  std::string user = kAlice;
  EXPECT_EQ(share.Next(user), 2);
  EXPECT_EQ(user, kBob);
}

// The kept place: with every thread but one held, a packet of a user who has used the processors
// lately (not quiet: 10 s or more) is parked, while a quiet user's runs at once on the last
// thread; the parked runs when a thread is given back, never on the kept one. A pool of one
// thread keeps none, and without an owner everyone is quiet.
TEST(PoolShareTest, ThePoolKeepsItsLastThreadForAQuietUser) {
  ManualUse clock;
  for (const char* crowd : {"u01", "u02", "u03", "u04"}) clock.Used(crowd, 50.5);
  clock.Used(kCarol, 25.5);  // converted lately, though much less than the crowd
  clock.Used(kBob, 2.5);     // quiet
  Share share;
  share.Configure(4, 100);
  share.AskAdmission(&clock.owner);
  share.KeepPlace(true);
  EXPECT_FALSE(share.MayTakeKeptPlace("u01"));
  EXPECT_FALSE(share.MayTakeKeptPlace(kCarol));
  EXPECT_TRUE(share.MayTakeKeptPlace(kBob));
  EXPECT_TRUE(share.MayTakeKeptPlace(kDave)) << "never seen: quiet";
  EXPECT_EQ(Arrive(share, "u01", 1), 1);
  EXPECT_EQ(Arrive(share, "u02", 2), 2);
  EXPECT_EQ(Arrive(share, "u03", 3), 3);
  EXPECT_EQ(Arrive(share, "u04", 4), 0) << "the crowd leaves the last thread alone";
  EXPECT_EQ(Arrive(share, kCarol, 5), 0) << "so does a user who converted lately";
  EXPECT_EQ(Arrive(share, kBob, 6), 6) << "a quiet user's view runs at once";
  EXPECT_EQ(share.HeldByAll(), 4);
  std::string user = kBob;
  EXPECT_EQ(share.Next(user), 0) << "the kept thread goes back to the port";
  user = "u01";
  EXPECT_EQ(share.Next(user), 5) << "a thread given back: carol, who used less than u04";
  EXPECT_EQ(user, kCarol);
  user = "u02";
  EXPECT_EQ(share.Next(user), 4);
  // A quiet user again finds the kept thread; a new user too.
  EXPECT_EQ(Arrive(share, kDave, 7), 7);

  Share one;
  one.Configure(1, 100);
  one.AskAdmission(&clock.owner);
  one.KeepPlace(true);
  EXPECT_TRUE(one.MayTakeKeptPlace("u01"));
  EXPECT_EQ(Arrive(one, "u01", 1), 1) << "a pool of one thread keeps none";

  Share unmeasured;
  unmeasured.Configure(2, 100);
  unmeasured.KeepPlace(true);
  EXPECT_EQ(Arrive(unmeasured, "u01", 1), 1);
  EXPECT_EQ(Arrive(unmeasured, "u01", 2), 2) << "without an owner everyone is quiet";
}

// A crowd that arrives at once: seconds in, its users are as quiet by their use as a quiet user,
// but each has several views under way (the map of commands tells the owner); that keeps them
// from the kept place, and once a user has had one view at a time for a while, and little use,
// he may take it again.
TEST(PoolShareTest, AUserWithSeveralViewsUnderWayLeavesTheKeptPlaceThoughHisUseIsSmall) {
  ManualUse clock;
  Share share;
  share.Configure(3, 100);
  share.AskAdmission(&clock.owner);
  share.KeepPlace(true);
  for (const char* crowd : {"u01", "u02", "u03"}) {
    clock.owner.ViewBegins(crowd);
    clock.owner.ViewBegins(crowd);
  }
  clock.owner.ViewBegins(kBob);
  EXPECT_EQ(Arrive(share, "u01", 1), 1);
  EXPECT_EQ(Arrive(share, "u02", 2), 2);
  EXPECT_FALSE(share.MayTakeKeptPlace("u03")) << "two views under way";
  EXPECT_TRUE(share.MayTakeKeptPlace(kBob));
  EXPECT_EQ(Arrive(share, "u03", 3), 0) << "the crowd's user leaves the last thread alone";
  EXPECT_EQ(Arrive(share, kBob, 4), 4) << "the quiet user's view runs at once";
  std::string user = kBob;
  EXPECT_EQ(share.Next(user), 0) << "the kept thread goes back to the port";
  clock.owner.ViewEnds(kBob);
  clock.owner.ViewEnds("u03");
  EXPECT_FALSE(share.MayTakeKeptPlace("u03")) << "one view left, but he asked for two at once";
  clock.now += std::chrono::minutes(2);
  EXPECT_TRUE(share.MayTakeKeptPlace("u03")) << "two minutes later: one view, and little use";
  user = "u01";
  EXPECT_EQ(share.Next(user), 3) << "a thread given back runs his parked view";
}

// The threads' holding time is no use: only processor time told to the owner counts (a view that
// waits on its helper or the network on a thread for minutes spends next to none of it). A pool
// that grows (SetPoolThreads) lets a user who is not quiet hold one more thread and still keeps
// its last one.
TEST(PoolShareTest, HoldingAThreadIsNoUseAndAGrownPoolKeepsOnePlace) {
  ManualUse clock;
  Share share;
  share.Configure(4, 100);
  share.SetPoolThreads(2);
  share.AskAdmission(&clock.owner);
  share.KeepPlace(true);
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  clock.now += std::chrono::seconds(30);
  EXPECT_EQ(clock.owner.Use(kAlice), 0.0) << "thirty seconds on a thread are no processor time";
  clock.Used(kAlice, 12.5);
  EXPECT_FALSE(share.MayTakeKeptPlace(kAlice));
  EXPECT_EQ(Arrive(share, kAlice, 2), 0) << "the last of two threads is kept";
  share.SetPoolThreads(3);
  EXPECT_EQ(Arrive(share, kAlice, 3), 2) << "grown: her oldest runs on a second thread, this one behind it";
  std::string user = kAlice;
  EXPECT_EQ(share.Next(user), 3);
  EXPECT_EQ(Arrive(share, kAlice, 4), 0) << "the third of three is kept";
  EXPECT_EQ(share.Next(user), 4);
  EXPECT_EQ(share.Next(user), 0);
  EXPECT_EQ(share.Next(user), 0);
  EXPECT_EQ(share.Users(), 0u);
}

// No starvation: a parked packet that has waited five seconds goes first, however much its user
// used and whatever users with less use keep coming to the port; before that, they go first.
TEST(PoolShareTest, APacketThatWaitedLongGoesFirstWhateverItsUsersUse) {
  ManualUse clock;
  clock.Used(kAlice, 500.5);  // a heavy user
  Share share;
  share.Configure(2, 100);
  share.AskAdmission(&clock.owner);
  EXPECT_EQ(Arrive(share, kBob, 1), 1);
  EXPECT_EQ(Arrive(share, kCarol, 2), 2);
  share.Posted(kAlice);  // the port: alice's, then dave's
  share.Posted(kDave);
  std::string user = kBob;
  EXPECT_EQ(share.Next(user), 0) << "nothing parked: the thread goes to the port";
  EXPECT_EQ(share.Take(kAlice, 3), 0) << "dave, who used less, waits behind it: parked";
  EXPECT_EQ(share.Take(kDave, 4), 4);
  clock.now += std::chrono::seconds(1);
  share.Posted("quodeck\\erin");
  user = kDave;
  EXPECT_EQ(share.Next(user), 0) << "alice's has waited a second: erin in the port goes first";
  EXPECT_EQ(share.Take("quodeck\\erin", 5), 5);
  clock.now += std::chrono::seconds(5);
  share.Posted("quodeck\\frank");
  user = "quodeck\\erin";
  EXPECT_EQ(share.Next(user), 3) << "six seconds parked: alice's goes before frank's in the port";
  EXPECT_EQ(user, kAlice);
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

// A user alone may hold every thread of a pool that keeps one but the kept one, whatever setting
// 86 says: his
// small document does not wait behind his big one while threads are idle. Once another user
// takes part the share of setting 86 (and the fair share) applies again, and the threads he
// holds above it go back as his packets end.
TEST(PoolShareTest, AUserAloneMayUseEveryFreeThreadButTheKeptOne) {
  ManualUse clock;
  clock.Used(kAlice, 3.5);  // quiet
  Share share;
  share.Configure(3, 50);
  share.AskAdmission(&clock.owner);
  share.KeepPlace(true);
  ASSERT_EQ(share.Limit(), 1);
  EXPECT_EQ(share.ShareOf(kAlice), 2) << "alone: three threads, one kept";
  EXPECT_EQ(Arrive(share, kAlice, 1), 1) << "his big document";
  EXPECT_EQ(Arrive(share, kAlice, 2), 2) << "his small one does not wait for it";
  EXPECT_EQ(Arrive(share, kAlice, 3), 0) << "the kept thread is not his while he is alone";
  EXPECT_EQ(Arrive(share, kBob, 4), 4) << "a quiet user's view finds the kept thread";
  EXPECT_EQ(share.ShareOf(kAlice), 1) << "two users: setting 86's share";
  std::string user = kAlice;
  EXPECT_EQ(share.Next(user), 0) << "she holds her share: her parked packet waits";
  user = kBob;
  EXPECT_EQ(share.Next(user), 3) << "bob gone, she is alone again";
  EXPECT_EQ(user, kAlice);

  Share unkept;  // a pool that keeps no thread (the retrieve pool's): setting 86's share alone too
  unkept.Configure(2, 50);
  EXPECT_EQ(Arrive(unkept, kAlice, 1), 1);
  EXPECT_EQ(Arrive(unkept, kAlice, 2), 0);
}

// Least attained service: a user with no packet running goes before every user with one (held,
// or given way), whatever their use lately, so a crowd that arrived at once, whose users have
// converted as little lately as a quiet user, no longer ranks with him once each runs a view.
// The pool tells the owner what runs on its threads; the owner decides.
// A packet that gave way stops holding a place: the thread it frees has the parked
// packets as its work (Resume, on the thread the pool starts for it).
TEST(PoolShareTest, AUserWithNothingRunningGoesBeforeUsersWithSome) {
  ManualUse clock;
  clock.Used(kBob, 30.5);  // bob has used more than alice lately
  Share share;
  share.Configure(2, 100);
  share.AskAdmission(&clock.owner);
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  EXPECT_EQ(Arrive(share, kBob, 2), 2);
  EXPECT_EQ(Arrive(share, kAlice, 3), 0) << "each holds his share of one";
  EXPECT_EQ(Arrive(share, kBob, 4), 0);
  EXPECT_TRUE(share.GiveWay(kAlice)) << "her first packet gives way";
  EXPECT_TRUE(share.ParkedWaiting()) << "her parked one may run now";
  EXPECT_EQ(share.Held(kAlice), 0);
  EXPECT_EQ(share.GivenWay(kAlice), 1);
  EXPECT_EQ(share.HeldByAll(), 1);
  std::string user = kBob;
  EXPECT_EQ(share.Next(user), 4) << "bob has nothing running: he goes before alice, who has less use";
  EXPECT_EQ(user, kBob);
  share.SetPoolThreads(3);  // the pool started a thread for the one that gave way
  user.clear();
  EXPECT_EQ(share.Resume(user), 3) << "the new thread takes her parked packet";
  EXPECT_EQ(user, kAlice);
  EXPECT_EQ(share.Resume(user), 0) << "nothing more is parked";
  user = kAlice;
  EXPECT_EQ(share.Next(user, true), 0) << "the packet that gave way ends";
  EXPECT_EQ(share.GivenWay(kAlice), 0);
  EXPECT_EQ(share.Held(kAlice), 1);
  EXPECT_FALSE(share.GiveWay(kCarol)) << "a user who holds no thread gives none back";
}

// A packet that gives way leaves its thread out of the pool's count: the kept place is judged on
// the threads that hold places, so the thread the pool starts for it serves the parked packet
// the kept place held back, and the pool still keeps one.
TEST(PoolShareTest, APacketThatGivesWayLeavesItsThreadOutOfThePool) {
  ManualUse clock;
  clock.Used(kAlice, 50.5);  // not quiet
  Share share;
  share.Configure(2, 100);
  share.AskAdmission(&clock.owner);
  share.KeepPlace(true);
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  EXPECT_EQ(Arrive(share, kAlice, 2), 0) << "the last of two threads is kept";
  EXPECT_TRUE(share.GiveWay(kAlice));
  EXPECT_EQ(share.GivenWayByAll(), 1);
  EXPECT_TRUE(share.ParkedWaiting());
  share.SetPoolThreads(3);
  std::string user;
  EXPECT_EQ(share.Resume(user), 2) << "one of the two threads that hold places is hers";
  EXPECT_EQ(Arrive(share, kAlice, 3), 0) << "the other is kept";
  user = kAlice;
  EXPECT_EQ(share.Next(user, true), 3) << "the thread that gave way ends its packet and takes the parked one";
  EXPECT_EQ(share.Held(kAlice), 2);
  EXPECT_EQ(Arrive(share, kAlice, 4), 0) << "of three threads that hold places, one is kept";
  EXPECT_EQ(share.Next(user), 4);
  EXPECT_EQ(share.Next(user), 0);
  EXPECT_EQ(share.Next(user), 0);
  EXPECT_EQ(share.Users(), 0u);
}

// A parked packet taken back (its view expired while it waited for a thread) is never handed on;
// one a thread has, or that waits in the port, is not the share's to give back.
TEST(PoolShareTest, AParkedPacketTakenBackIsNeverHandedOn) {
  Share share;
  share.Configure(2, 50);
  share.Posted(kBob);  // alice is not alone: her share is one
  EXPECT_EQ(Arrive(share, kAlice, 1), 1);
  EXPECT_EQ(Arrive(share, kAlice, 2), 0);
  EXPECT_EQ(Arrive(share, kAlice, 3), 0);
  EXPECT_FALSE(share.Unpark(kAlice, 1)) << "running";
  EXPECT_FALSE(share.Unpark(kBob, 2)) << "not bob's";
  EXPECT_TRUE(share.Unpark("quodeck\\ALICE", 2));
  EXPECT_EQ(share.Parked(kAlice), 1u);
  std::string user = kAlice;
  EXPECT_EQ(share.Next(user), 3) << "packet 2 is gone";
  EXPECT_TRUE(share.Unpark(kAlice, 3) == false) << "handed on already";
  share.Withdrawn(kBob);
  EXPECT_EQ(share.Next(user), 0);
  EXPECT_EQ(share.Users(), 0u);
}

}  // namespace
}  // namespace quodeck::extension
