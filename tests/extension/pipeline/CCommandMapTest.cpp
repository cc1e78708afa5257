#include "extension/pipeline/CCommandMap.h"

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "extension/commands/RequestEnds.h"

namespace {

using quodeck::extension::CCommandMap;
using Outcome = CCommandMap::CancelOutcome;

TEST(CommandMapTest, AnIdReenteredByANewerContextSurvivesTheOlderOnesRemoval) {
  CCommandMap map;
  map.Open();
  QuodeckContextRef older = QuodeckContext::Create();
  QuodeckContextRef newer = QuodeckContext::Create();
  ASSERT_TRUE(map.Insert("_TC1abc", older.Get()));
  EXPECT_FALSE(map.Insert("_tc1ABC", newer.Get())) << "the id is busy, compared ignoring case";
  EXPECT_FALSE(map.Remove("_TC1ABC", newer.Get())) << "not the newer one's entry";
  EXPECT_EQ(map.Find("_tc1abc").Get(), older.Get());

  // The expiry monitor takes the older one out; a newer view enters the same id.
  ASSERT_TRUE(map.Remove("_tc1abc", older.Get()));
  ASSERT_TRUE(map.Insert("_TC1abc", newer.Get()));
  // The older request is freed late: the newer entry stays.
  EXPECT_FALSE(map.Remove("_TC1abc", older.Get()));
  EXPECT_EQ(map.Find("_TC1ABC").Get(), newer.Get());
  EXPECT_FALSE(map.Remove("_TC1abc", nullptr));
  EXPECT_TRUE(map.Remove("_TC1abc", newer.Get()));
  EXPECT_FALSE(map.Remove("_TC1abc", newer.Get()));
  EXPECT_EQ(map.Size(), 0u);
}

// A web view enters its address id; after the download its request's id is the content id of
// what its user downloaded (WebContentId.h). The request still owns the one entry: its removal by
// the content id takes it out, and any content id of the address finds the address busy.
TEST(CommandMapTest, AContentIdStandsForItsAddressId) {
  CCommandMap map;
  map.Open();
  QuodeckContextRef view = QuodeckContext::Create();
  ASSERT_EQ(map.Reserve("2679576162"), quodeck::extension::CommandReservation::kReserved);
  ASSERT_TRUE(map.Fill("2679576162", view.Get()));
  const std::string hash(64, 'a');
  EXPECT_EQ(map.Reserve("2679576162W" + hash), quodeck::extension::CommandReservation::kTaken);
  EXPECT_EQ(map.Find("2679576162w" + std::string(64, 'B')).Get(), view.Get()) << "ids compare ignoring case";
  EXPECT_FALSE(map.Find("2679576163W" + hash));
  // Only that form: a shorter tail, or one not hex, is an id of its own.
  for (const std::string& other : {"2679576162W" + hash.substr(1), "2679576162W" + hash.substr(1) + "g", std::string("W") + hash}) {
    EXPECT_FALSE(map.Find(other)) << other;
  }
  ASSERT_TRUE(map.Remove("2679576162W" + hash, view.Get()));
  EXPECT_EQ(map.Size(), 0u);
}

TEST(CommandMapTest, TheMapHoldsAShareUntilTheEntryGoesAndTakesNothingWhileClosed) {
  CCommandMap map;
  QuodeckContextRef context = QuodeckContext::Create();
  EXPECT_FALSE(map.Insert("_TC1", context.Get())) << "closed until the start-up opens it";
  map.Open();
  ASSERT_TRUE(map.Insert("_TC1", context.Get()));
  EXPECT_EQ(context->shares.Load(), 2);
  map.Close();
  EXPECT_EQ(context->shares.Load(), 1);
  EXPECT_FALSE(map.Find("_TC1"));
  EXPECT_FALSE(map.Insert("_TC1", context.Get()));
}

TEST(CommandMapTest, ACancelMovesOnlyTheRequestersRunningConversion) {
  CCommandMap map;
  map.Open();
  QuodeckContextRef alices = QuodeckContext::Create();
  alices->userName = "QUODECK\\alice";
  ASSERT_TRUE(map.Insert("42_1_4_1033", alices.Get()));
  QuodeckContextRef nobodys = QuodeckContext::Create();
  ASSERT_TRUE(map.Insert("43_1_4_1033", nobodys.Get()));

  struct Case {
    const char* name;
    const char* id;
    const char* user;
    Outcome outcome;
    ContextStatus after;
  };
  const Case cases[] = {
      {"an id nobody converts", "44_1_4_1033", "QUODECK\\alice", Outcome::kNotFound, ContextStatus::Running},
      {"another user", "42_1_4_1033", "QUODECK\\bob", Outcome::kOtherUser, ContextStatus::Running},
      {"a user whose name only ends alike", "42_1_4_1033", "alice", Outcome::kOtherUser, ContextStatus::Running},
      {"no user", "42_1_4_1033", "", Outcome::kOtherUser, ContextStatus::Running},
      {"the owner, in another case", "42_1_4_1033", "quodeck\\ALICE", Outcome::kCanceled, ContextStatus::Canceled},
      {"the owner again", "42_1_4_1033", "QUODECK\\alice", Outcome::kNotRunning, ContextStatus::Canceled},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ContextStatus found = ContextStatus::Expired;
    EXPECT_EQ(map.Cancel(c.id, c.user, found), c.outcome);
    EXPECT_EQ(alices->Status(), c.after);
  }
  // A context without a user is nobody's to cancel.
  ContextStatus found = ContextStatus::Expired;
  EXPECT_EQ(map.Cancel("43_1_4_1033", "", found), Outcome::kOtherUser);
  EXPECT_EQ(nobodys->Status(), ContextStatus::Running);
}

TEST(CommandMapTest, OfCancelsAndAnExpiryAtOnceExactlyOneMovesTheConversion) {
  CCommandMap map;
  map.Open();
  QuodeckContextRef context = QuodeckContext::Create();
  context->userName = "QUODECK\\alice";
  ASSERT_TRUE(map.Insert("7", context.Get()));
  std::atomic<int> canceled{0};
  std::atomic<int> expired{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      while (!go.load()) std::this_thread::yield();
      ContextStatus found = ContextStatus::Running;
      if (map.Cancel("7", "QUODECK\\alice", found) == Outcome::kCanceled) ++canceled;
    });
  }
  threads.emplace_back([&] {
    while (!go.load()) std::this_thread::yield();
    if (quodeck::extension::ExpireListed(*context->status)) ++expired;
  });
  go = true;
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(canceled.load() + expired.load(), 1);
  EXPECT_EQ(context->Status(), canceled.load() == 1 ? ContextStatus::Canceled : ContextStatus::Expired);
}

}  // namespace

namespace {

using quodeck::extension::CommandReservation;

// A reservation holds its id against other intakes without being a conversion: no lookup or
// cancel finds it, no context's removal erases it, and it goes only by its own drop or fill.
TEST(CommandMapTest, AReservationHoldsItsIdUntilItIsFilledOrDropped) {
  CCommandMap map;
  EXPECT_EQ(map.Reserve("_TC9"), CommandReservation::kClosed);
  map.Open();
  QuodeckContextRef context = QuodeckContext::Create();
  context->userName = "QUODECK\\alice";
  ASSERT_EQ(map.Reserve("_TC9"), CommandReservation::kReserved);
  EXPECT_EQ(map.Reserve("_tc9"), CommandReservation::kTaken) << "compared ignoring case";
  EXPECT_FALSE(map.Insert("_TC9", context.Get()));
  EXPECT_FALSE(map.Find("_TC9"));
  ContextStatus status = ContextStatus::Running;
  EXPECT_EQ(map.Cancel("_TC9", "QUODECK\\alice", status), Outcome::kNotFound);
  EXPECT_FALSE(map.Remove("_TC9", context.Get()));
  EXPECT_EQ(map.Size(), 1u);

  map.DropReservation("_TC9");
  EXPECT_EQ(map.Size(), 0u);
  EXPECT_FALSE(map.Fill("_TC9", context.Get())) << "nothing reserved any more";

  ASSERT_EQ(map.Reserve("_TC9"), CommandReservation::kReserved);
  ASSERT_TRUE(map.Fill("_TC9", context.Get()));
  EXPECT_EQ(context->shares.Load(), 2);
  EXPECT_FALSE(map.Fill("_TC9", context.Get())) << "filled once";
  map.DropReservation("_TC9");
  EXPECT_EQ(map.Find("_TC9").Get(), context.Get()) << "a filled entry is no reservation to drop";
  EXPECT_EQ(map.Cancel("_TC9", "QUODECK\\alice", status), Outcome::kCanceled);

  ASSERT_EQ(map.Reserve("_TC8"), CommandReservation::kReserved);
  map.Close();
  map.Open();
  EXPECT_FALSE(map.Fill("_TC8", context.Get())) << "the close took the reservation";
}

// Many intakes of one id at once: exactly one holds it at a time.
TEST(CommandMapTest, OfConcurrentReservationsOfOneIdOneWins) {
  CCommandMap map;
  map.Open();
  constexpr int kThreads = 8;
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      if (map.Reserve("_TC7") == CommandReservation::kReserved) won.fetch_add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(won.load(), 1);
  EXPECT_EQ(map.Size(), 1u);
}

}  // namespace
