/*
 * Follows requests through a waiting queue: Add lists an entry under its key, CheckExpiration
 * moves overdue ones to Expired and hands them out, and Remove takes an entry away with its wait.
 * Two numbers must be kept apart: Size is how many entries are listed, Count how many places are
 * taken, since uncounted, expired and crowded-out entries are listed without a place. The entry's
 * status cell is shared with the request's context, so a cancel made elsewhere is seen here.
 * Further tests limit the places of one user and let a full queue make room for another. Time
 * moves only when a test advances it.
 */
#include "extension/pipeline/CQueueInfo.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "abi/QuodeckContext.h"
#include "extension/commands/RequestEnds.h"
#include "tests/support/logging/LogCapture.h"

namespace quodeck::extension {
namespace {

using Status = ContextStatus;
using Clock = std::chrono::steady_clock;
using std::chrono::seconds;

// A queue on a clock the test moves, and entries made "now" on it.
class CQueueInfoTest : public testing::Test {
 protected:
  // The queue's clock reads now_ through the fixture, so each queue made here sees every Advance,
  // also those made after it was built.
  CQueueInfo MakeQueue(std::int32_t maximum) {
    return CQueueInfo(maximum, [this] { return now_; });
  }
  // The new status cell starts as Running and no user is named, so such an entry counts for the
  // queue but for nobody's share. Its wait is measured from the clock at this moment.
  RequestDataPtr MakeEntry(const std::string& key) {
    RequestDataPtr entry(new RequestData);
    entry->key = key;
    entry->url = "/owa/" + key;
    entry->status = std::make_shared<ContextStatusCell>();
    entry->createTime = now_;
    return entry;
  }
  void Advance(int secondsToAdd) { now_ += seconds(secondsToAdd); }

  // Starting 1000 hours in keeps the clock far from zero: an entry with a zero createTime would
  // show a wait of 3,600,000 seconds, not a believable small one.
  Clock::time_point now_ = Clock::time_point() + std::chrono::hours(1000);
  CQDQueuePerfObject perf_{};
};

// Covers each ground for refusal in turn: no places at all, a key already listed, an empty key, a
// null entry and a full queue.
TEST_F(CQueueInfoTest, AddRefusesAFullQueueAListedKeyInAnyCaseAndEmptyInput) {
  CQueueInfo none = MakeQueue(0);
  EXPECT_FALSE(none.HasRoom());
  EXPECT_FALSE(none.Add("a", MakeEntry("a"), true));
  // With a maximum of 0 even an entry that would take no place is refused.
  EXPECT_FALSE(none.Add("a", MakeEntry("a"), false));
  EXPECT_EQ(none.Size(), 0u);

  CQueueInfo queue = MakeQueue(2);
  queue.SetPerfObject(&perf_);
  ASSERT_TRUE(queue.Add("{0A1B-c2}", MakeEntry("{0A1B-c2}"), true));
  struct Case {
    const char* key;
    bool nullEntry;
  };
  // The first two rows repeat the listed key, once in another case; the last has a usable key but
  // no entry.
  const Case refused[] = {{"{0a1b-C2}", false}, {"{0A1B-c2}", false}, {"", false}, {"other", true}};
  for (const Case& c : refused) {
    SCOPED_TRACE(c.key);
    EXPECT_FALSE(queue.Add(c.key, c.nullEntry ? RequestDataPtr() : MakeEntry(c.key), true));
  }
  EXPECT_EQ(queue.Size(), 1u);
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_EQ(perf_.requestTotal, 1u);  // a refused Add counts nothing
  ASSERT_TRUE(queue.Add("b", MakeEntry("b"), true));
  EXPECT_FALSE(queue.HasRoom());
  EXPECT_FALSE(queue.Add("c", MakeEntry("c"), true));
  // The uncounted flag does not get an entry past a full queue, although it would take no place
  // there.
  EXPECT_FALSE(queue.Add("c", MakeEntry("c"), false));
}

// The entry itself remembers whether it took a place, because Remove is not told and must know
// whether to give one back.
TEST_F(CQueueInfoTest, TheCountedFlagRecordsWhatAddCounted) {
  CQueueInfo queue = MakeQueue(1);
  RequestDataPtr free = MakeEntry("free");
  // The flag starts as true, so the false seen after the Add was written by the queue.
  ASSERT_TRUE(free->counted.load());
  ASSERT_TRUE(queue.Add("free", free, false));
  EXPECT_FALSE(free->counted.load());
  // The only place is still free, though one entry is listed.
  EXPECT_TRUE(queue.HasRoom());
  RequestDataPtr placed = MakeEntry("placed");
  ASSERT_TRUE(queue.Add("placed", placed, true));
  EXPECT_FALSE(queue.HasRoom());
  // Taking the uncounted entry out frees no place it never took; expiring it neither.
  Advance(30);
  std::vector<RequestDataPtr> expired;
  queue.CheckExpiration(60, expired);
  std::int64_t wait = 0;
  RequestDataPtr out;
  ASSERT_TRUE(queue.Remove("FREE", wait, out));
  EXPECT_EQ(out.Get(), free.Get());
  // Size falls but Count does not: the place belongs to the other entry.
  EXPECT_EQ(queue.Count(), 1);
  EXPECT_FALSE(queue.HasRoom());
  ASSERT_TRUE(queue.Remove("placed", wait, out));
  EXPECT_EQ(queue.Count(), 0);
}

// The limit is inclusive: at 20 seconds an entry of age 20 expires and one of age 19 does not. The
// move to Expired succeeds only from Running, so an entry that is already canceled or expired
// stays as it is, however old.
TEST_F(CQueueInfoTest, AnEntryExpiresAtExactlyMaxSecondsAndOnlyFromRunning) {
  struct Case {
    const char* name;
    int age;
    Status status;
    bool hasCell;
    bool expires;
  };
  const Case cases[] = {
      {"one second short", 19, Status::Running, true, false},
      {"exactly the limit", 20, Status::Running, true, true},
      {"past the limit", 21, Status::Running, true, true},
      {"canceled, long past", 1000, Status::Canceled, true, false},
      {"expired already", 1000, Status::Expired, true, false},
      {"no status cell", 1000, Status::Running, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CQueueInfo queue = MakeQueue(5);
    RequestDataPtr entry = MakeEntry("k");
    // Without a cell there is no status to move, so the entry can never be reported as expired.
    if (!c.hasCell) entry->status.reset();
    if (c.status != Status::Running) {
      // The status is reached through the same functions that real requests use; each reports true
      // only if it made the move from Running.
      ASSERT_TRUE(c.status == Status::Canceled ? CancelRunning(*entry->status) : ExpireListed(*entry->status));
    }
    ASSERT_TRUE(queue.Add("k", entry, true));
    Advance(c.age);
    std::vector<RequestDataPtr> expired;
    // The result is true in every row, also where nothing expired, so it does not tell whether
    // entries were found; the vector does.
    EXPECT_TRUE(queue.CheckExpiration(20, expired));
    EXPECT_EQ(expired.size(), c.expires ? 1u : 0u);
    if (c.hasCell) {
      EXPECT_EQ(entry->Status(), c.expires ? Status::Expired : c.status);
    }
    EXPECT_EQ(queue.Count(), c.expires ? 0 : 1);
    // A second look never returns it again.
    expired.clear();
    // The entry is still listed and still too old, but it has left Running, which keeps it from
    // being handed out twice.
    queue.CheckExpiration(20, expired);
    EXPECT_TRUE(expired.empty());
  }
}

// An expired entry gives up its place at once but stays listed until its owner takes it out, so
// both steps have to avoid freeing the place or recording the wait a second time.
TEST_F(CQueueInfoTest, AnExpiredEntryFreesItsPlaceAndRemoveStillFindsItWithoutCountingAgain) {
  test::LogCapture capture;
  CQueueInfo queue = MakeQueue(1);
  queue.SetPerfObject(&perf_);
  RequestDataPtr old = MakeEntry("old");
  ASSERT_TRUE(queue.Add("old", old, true));
  Advance(25);
  std::vector<RequestDataPtr> expired;
  queue.CheckExpiration(20, expired);
  ASSERT_EQ(expired.size(), 1u);
  EXPECT_EQ(expired[0].Get(), old.Get());
  EXPECT_TRUE(capture.Contains("CheckExpiration found an expired Item MAX time 20s Actual time 25s"));
  EXPECT_TRUE(capture.Contains("CheckExpiration found an expired Item Count 1"));
  EXPECT_EQ(perf_.QueueCounter, 0u);
  // The expiry records the wait of 25 seconds and one timeout of one request, hence 100 percent.
  EXPECT_EQ(perf_.LastWaitTime, 25u);
  EXPECT_EQ(perf_.NoTimeOutRequests, 1u);
  EXPECT_EQ(perf_.AverageNoTimeOutRequests, 100u);

  EXPECT_TRUE(queue.HasRoom());
  // The place is free while the entry is still listed, which lets the next Add succeed in a queue
  // of one.
  EXPECT_EQ(queue.Size(), 1u);
  ASSERT_TRUE(queue.Add("new", MakeEntry("new"), true));
  EXPECT_FALSE(queue.HasRoom());

  Advance(5);
  std::int64_t wait = 0;
  RequestDataPtr out;
  ASSERT_TRUE(queue.Remove("OLD", wait, out));
  EXPECT_EQ(out.Get(), old.Get());
  // The wait handed back runs from the entry's creation to now, 25 + 5 = 30, whereas the counters
  // keep the 25 recorded at the expiry.
  EXPECT_EQ(wait, 30);
  EXPECT_FALSE(queue.HasRoom());  // the expired entry's place was freed once, at its expiry
  EXPECT_EQ(perf_.LastWaitTime, 25u);
  EXPECT_EQ(perf_.NoTimeOutRequests, 1u);
  // This one is the newer entry; the expired one left the counter earlier.
  EXPECT_EQ(perf_.QueueCounter, 1u);
  // An expiry sets the last wait but adds nothing to the sum, so it does not weigh on the average
  // wait.
  EXPECT_EQ(perf_.waitSum, 0u);
}

TEST_F(CQueueInfoTest, RemoveRecordsTheRealWaitCountsACancelAsATimeoutAndTheTotalRisesOnce) {
  CQueueInfo queue = MakeQueue(5);
  queue.SetPerfObject(&perf_);
  RequestDataPtr waited = MakeEntry("waited");
  ASSERT_TRUE(queue.Add("waited", waited, true));
  EXPECT_EQ(perf_.QueueCounter, 1u);
  EXPECT_EQ(perf_.requestTotal, 1u);
  Advance(75);
  std::int64_t wait = 0;
  RequestDataPtr out;
  ASSERT_TRUE(queue.Remove("waited", wait, out));
  EXPECT_EQ(wait, 75);
  EXPECT_EQ(perf_.LastWaitTime, 75u);
  EXPECT_EQ(perf_.AverageWaitTime, 75u);
  // Add has already counted the request. If Remove counted it again, the averages would be divided
  // by twice the number of requests.
  EXPECT_EQ(perf_.requestTotal, 1u);
  EXPECT_EQ(perf_.NoTimeOutRequests, 0u);
  EXPECT_EQ(perf_.QueueCounter, 0u);

  RequestDataPtr canceled = MakeEntry("canceled");
  ASSERT_TRUE(queue.Add("canceled", canceled, true));
  Advance(5);
  // The cancel reaches the entry through its cell while it is listed. The queue learns of it at
  // the Remove, which then counts a timeout.
  ASSERT_TRUE(CancelRunning(*canceled->status));
  ASSERT_TRUE(queue.Remove("canceled", wait, out));
  EXPECT_EQ(wait, 5);
  EXPECT_EQ(perf_.requestTotal, 2u);
  EXPECT_EQ(perf_.NoTimeOutRequests, 1u);
  // One timeout of two requests.
  EXPECT_EQ(perf_.AverageNoTimeOutRequests, 50u);
  EXPECT_EQ(perf_.AverageWaitTime, 40u);  // (75 + 5) / 2
  EXPECT_EQ(perf_.QueueCounter, 0u);
}

TEST_F(CQueueInfoTest, RemoveOfAnUnlistedKeyChangesNothingNotEvenItsOutputs) {
  CQueueInfo queue = MakeQueue(5);
  RequestDataPtr held = MakeEntry("held");
  // Both outputs start with recognizable values, so that a write on the failing path would show.
  std::int64_t wait = -7;
  RequestDataPtr out = held;
  EXPECT_FALSE(queue.Remove("absent", wait, out));
  EXPECT_EQ(wait, -7);
  EXPECT_EQ(out.Get(), held.Get());
}

TEST_F(CQueueInfoTest, ClearDropsEveryEntryAndItsShare) {
  CQueueInfo queue = MakeQueue(5);
  queue.SetPerfObject(&perf_);
  // The entry is the cell's only lasting owner, so this weak pointer expires exactly when the
  // entry itself is freed.
  std::weak_ptr<ContextStatusCell> cell;
  {
    // The inner scope drops the test's own share, leaving the queue as the sole holder.
    RequestDataPtr entry = MakeEntry("a");
    cell = entry->status;
    ASSERT_TRUE(queue.Add("a", entry, true));
    ASSERT_TRUE(queue.Add("b", MakeEntry("b"), true));
  }
  EXPECT_FALSE(cell.expired());  // the queue's share keeps the entry
  queue.Clear();
  EXPECT_TRUE(cell.expired());
  EXPECT_EQ(queue.Size(), 0u);
  EXPECT_EQ(queue.Count(), 0);
  EXPECT_EQ(perf_.QueueCounter, 0u);
}

// A user holds at most his share of the places (half of 4: 2): his third counted entry is
// refused while the queue has room, another user's is listed; an uncounted entry takes no place.
// Remove, an expiry and Clear each give his place back exactly once.
TEST_F(CQueueInfoTest, AUserHoldsAtMostHisShareOfThePlaces) {
  CQueueInfo queue = MakeQueue(4);
  EXPECT_EQ(queue.UserLimit(), 4) << "until a share is set a user may take every place";
  queue.SetUserShare(50);
  ASSERT_EQ(queue.UserLimit(), 2);
  // Entries from MakeEntry belong to nobody, so the user is added here for the limits to apply.
  const auto entryOf = [this](const std::string& key, const std::string& user) {
    RequestDataPtr entry = MakeEntry(key);
    entry->user = user;
    return entry;
  };
  ASSERT_TRUE(queue.Add("a1", entryOf("a1", "QUODECK\\alice"), true));
  // Names compare ignoring case, so this is alice's second place and her limit is reached.
  ASSERT_TRUE(queue.Add("a2", entryOf("a2", "quodeck\\ALICE"), true));
  EXPECT_TRUE(queue.HasRoom());
  // HasRoom asks about the queue alone, while HasRoomFor also looks at the user's limit: two of
  // four places are free, but none for alice.
  EXPECT_FALSE(queue.HasRoomFor("QUODECK\\alice"));
  EXPECT_FALSE(queue.Add("a3", entryOf("a3", "QUODECK\\alice"), true));
  EXPECT_TRUE(queue.Add("u1", entryOf("u1", "QUODECK\\alice"), false)) << "an uncounted entry takes no place";
  EXPECT_TRUE(queue.HasRoomFor("QUODECK\\bob"));
  EXPECT_TRUE(queue.Add("b1", entryOf("b1", "QUODECK\\bob"), true));
  EXPECT_TRUE(queue.Add("n1", entryOf("n1", ""), true)) << "an entry of nobody counts for the queue only";
  // The four are a1, a2, b1 and n1; u1 is listed without a place.
  EXPECT_EQ(queue.Count(), 4);
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 2);
  EXPECT_EQ(queue.UserCount("QUODECK\\bob"), 1);

  std::int64_t wait = 0;
  RequestDataPtr out;
  ASSERT_TRUE(queue.Remove("a1", wait, out));
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 1);
  ASSERT_TRUE(queue.Remove("u1", wait, out));
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 1) << "the uncounted entry gave nothing back";
  // The place given back by a1 can be taken again, under the key refused above.
  EXPECT_TRUE(queue.Add("a3", entryOf("a3", "QUODECK\\alice"), true));
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 2);

  // An expired entry frees its place and its user's at once; its Remove gives nothing again.
  Advance(20);
  std::vector<RequestDataPtr> expired;
  queue.CheckExpiration(20, expired);
  // Still listed at this point are a2, a3, b1 and n1, each exactly 20 seconds old.
  EXPECT_EQ(expired.size(), 4u);
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 0);
  EXPECT_EQ(queue.UserCount("QUODECK\\bob"), 0);
  ASSERT_TRUE(queue.Remove("a2", wait, out));
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 0);
  EXPECT_TRUE(queue.Add("a4", entryOf("a4", "QUODECK\\alice"), true));
  EXPECT_TRUE(queue.Add("a5", entryOf("a5", "QUODECK\\alice"), true));
  // The queue has two places free, so it is alice's limit that refuses this one.
  EXPECT_FALSE(queue.Add("a6", entryOf("a6", "QUODECK\\alice"), true));

  queue.Clear();
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 0);
  // Her count was reset along with the list; otherwise the two cleared entries would still hold
  // her at the limit.
  EXPECT_TRUE(queue.Add("a7", entryOf("a7", "QUODECK\\alice"), true));

  // However small the share, a user has one place.
  CQueueInfo tiny = MakeQueue(10);
  tiny.SetUserShare(1);
  // One percent of 10 places rounds down to 0, which would shut out every user, so the limit is
  // raised to 1.
  EXPECT_EQ(tiny.UserLimit(), 1);
  EXPECT_TRUE(tiny.Add("a", entryOf("a", "QUODECK\\alice"), true));
  EXPECT_FALSE(tiny.Add("a2", entryOf("a2", "QUODECK\\alice"), true));
  EXPECT_TRUE(tiny.Add("b", entryOf("b", "QUODECK\\bob"), true));
}

// A full queue makes room for a user below his share when another holds more than his: the
// newest of that user's waiting entries leaves the count (its status moved to Expired, marked
// crowded out, still listed until taken), and the next CheckExpiration hands it on before any
// expiry. A canceled entry is passed over; nothing is crowded out while crowding out is off, for
// a user at his share, or for an uncounted entry; the queue's count never passes its maximum.
TEST_F(CQueueInfoTest, AFullQueueMakesRoomForAUserBelowHisShare) {
  const auto entryOf = [this](const std::string& key, const std::string& user) {
    RequestDataPtr entry = MakeEntry(key);
    entry->user = user;
    return entry;
  };
  CQueueInfo queue = MakeQueue(6);
  queue.SetUserShare(50);  // a user alone: 3
  queue.SetPerfObject(&perf_);
  std::vector<RequestDataPtr> alices;
  for (int i = 0; i < 3; ++i) {
    alices.push_back(entryOf("a" + std::to_string(i), "QUODECK\\alice"));
    // The entries are made one second apart, so it is settled which one is alice's newest.
    ASSERT_TRUE(queue.Add(alices.back()->key.c_str(), alices.back(), true));
    Advance(1);
  }
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(queue.Add(("b" + std::to_string(i)).c_str(), entryOf("b", "QUODECK\\bob"), true));
  ASSERT_EQ(queue.Count(), 6);
  const RequestDataPtr carol = entryOf("c0", "QUODECK\\carol");
  EXPECT_FALSE(queue.HasPlaceFor("QUODECK\\carol")) << "crowding out is off";
  EXPECT_FALSE(queue.Add("c0", carol, true));
  queue.SetCrowdOut(true);
  EXPECT_FALSE(queue.HasPlaceFor("QUODECK\\alice")) << "alice holds her share";
  EXPECT_FALSE(queue.Add("a9", entryOf("a9", "QUODECK\\alice"), true));
  EXPECT_FALSE(queue.Add("u0", entryOf("u0", "QUODECK\\carol"), false)) << "an uncounted entry makes no room";
  // Carol is counted as the third user although she has nothing listed yet: 6 / 3 = 2. The share
  // shrinks as users arrive, which is what puts alice and bob, with three each, above theirs.
  EXPECT_EQ(queue.UserShare("QUODECK\\carol"), 2) << "three users: six places, two each";

  // Alice and bob hold three each; of equals the first by name gives: alice's newest, unless
  // canceled.
  CancelRunning(*alices[2]->status);
  // The question alone changes nothing in the queue; the Add below does the crowding out.
  EXPECT_TRUE(queue.HasPlaceFor("QUODECK\\carol"));
  ASSERT_TRUE(queue.Add("c0", carol, true));
  // One entry left the count as another joined it, so the maximum is kept.
  EXPECT_EQ(queue.Count(), 6);
  EXPECT_EQ(queue.Size(), 7u) << "the crowded-out entry stays listed until taken";
  // Her two are a0 and the canceled a2, which still holds its place.
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 2);
  EXPECT_EQ(alices[1]->Status(), ContextStatus::Expired);
  EXPECT_TRUE(alices[1]->crowdedOut.load());
  EXPECT_FALSE(alices[1]->counted.load());
  EXPECT_EQ(alices[2]->Status(), ContextStatus::Canceled) << "a canceled entry is passed over";
  EXPECT_FALSE(alices[2]->crowdedOut.load());
  EXPECT_EQ(alices[0]->Status(), ContextStatus::Running);

  // Dave: four users, one place each... at least one: bob holds three, the most beyond.
  ASSERT_TRUE(queue.Add("d0", entryOf("d0", "QUODECK\\dave"), true));
  // Bob was two places beyond his share and alice one, so the entry comes from him.
  EXPECT_EQ(queue.UserCount("QUODECK\\bob"), 2);
  EXPECT_EQ(queue.Count(), 6);

  std::vector<RequestDataPtr> expired;
  // The limit lies far above any age reached here, so age cannot be the ground for what is
  // returned.
  queue.CheckExpiration(1000, expired);
  ASSERT_EQ(expired.size(), 2u) << "only the crowded out: nothing is that old";
  // Alice's entry was crowded out before bob's and is handed on first.
  EXPECT_EQ(expired[0].Get(), alices[1].Get());
  EXPECT_TRUE(expired[1]->crowdedOut.load());
  expired.clear();
  queue.CheckExpiration(1000, expired);
  EXPECT_TRUE(expired.empty()) << "each is handed on once";
  std::int64_t wait = 0;
  RequestDataPtr out;
  ASSERT_TRUE(queue.Remove("a1", wait, out));
  EXPECT_EQ(queue.Count(), 6) << "its place went when it was crowded out";
  // Her count fell at the crowding out as well, so this Remove must leave it alone.
  EXPECT_EQ(queue.UserCount("QUODECK\\alice"), 2);
}

TEST(RequestDataTest, CopyFromContextSharesTheStatusCellAndTakesTheWaitsStart) {
  // Static, so that the lambda passed as the context's clock can use it without a capture.
  static const Clock::time_point created = Clock::time_point() + seconds(1234);
  QuodeckContextRef context = QuodeckContext::Create([] { return created; });
  ASSERT_TRUE(context);
  context->requestUrl = "/owa/attachment.ashx?id=1";
  context->language = "fr";
  context->queueKey = "{5D2C}";
  context->engineId = 3;
  context->settingsSetId = 7;
  context->userName = "QUODECK\\alice";
  RequestDataPtr entry(new RequestData);
  // Cleared beforehand, so the true expected below can only come from the copy.
  entry->counted.store(false);
  entry->CopyFromContext(*context);
  EXPECT_TRUE(entry->counted.load());
  // The wait starts when the context was created, not when the entry is copied or listed, so time
  // spent before the queue counts as well.
  EXPECT_EQ(entry->createTime, created);
  EXPECT_EQ(entry->url, "/owa/attachment.ashx?id=1");
  EXPECT_EQ(entry->language, "fr");
  EXPECT_EQ(entry->key, "{5D2C}");
  EXPECT_EQ(entry->engineId, 3);
  EXPECT_EQ(entry->settingsSetId, 7);
  EXPECT_EQ(entry->user, "QUODECK\\alice");
  // One cell: a cancel through the context is what the queue sees, and the cell outlives the
  // context while the entry holds it.
  ASSERT_TRUE(CancelRunning(*context->status));
  EXPECT_EQ(entry->Status(), Status::Canceled);
  // Drops the test's share of the context; the entry's own share of the cell keeps the status
  // readable.
  context.Reset();
  EXPECT_EQ(entry->Status(), Status::Canceled);
}

}  // namespace
}  // namespace quodeck::extension
