#include "abi/QuodeckContext.h"
#include "extension/commands/RequestEnds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

using Status = ContextStatus;
using quodeck::extension::CancelRunning;
using quodeck::extension::ExpireAroundDownload;
using quodeck::extension::ExpireListed;
using quodeck::extension::WinExpiryAnswer;

// Starts `threads` threads that each run `body(index)` at the same moment.
template <class Body>
void RunTogether(int threads, Body body) {
  std::barrier start(threads);
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) {
    pool.emplace_back([&, i] {
      start.arrive_and_wait();
      body(i);
    });
  }
  for (auto& t : pool) t.join();
}

// The cell moves only through its four named moves (its Transition is theirs alone): each from
// each status, whether it moved and what the cell holds after.
TEST(QuodeckContextStatus, OnlyTheFourMovesChangeTheCell) {
  using Move = bool (*)(ContextStatusCell&) noexcept;
  struct Named {
    const char* name;
    Move move;
  };
  const Named cancel{"cancel", &CancelRunning};
  const Named expire{"expire listed", &ExpireListed};
  const Named answer{"win the expiry's answer", &WinExpiryAnswer};
  const Named tooOld{"expire around the download", &ExpireAroundDownload};
  // The move that brings a new cell to each status.
  const auto reach = [&](ContextStatusCell& cell, Status status) {
    switch (status) {
      case Status::Running:
        return true;
      case Status::Canceled:
        return CancelRunning(cell);
      case Status::Expired:
        return ExpireListed(cell);
      case Status::ExpiredAnswered:
        return ExpireAroundDownload(cell);
    }
    return false;
  };
  struct Case {
    Status start;
    Named move;
    bool moved;
    Status after;
  };
  const Case cases[] = {
      {Status::Running, cancel, true, Status::Canceled},
      {Status::Running, expire, true, Status::Expired},
      {Status::Running, answer, false, Status::Running},  // nothing to answer yet
      // the retrieve job answers its own too old request outside every queue at once
      {Status::Running, tooOld, true, Status::ExpiredAnswered},
      // nothing leaves a canceled request's cell
      {Status::Canceled, cancel, false, Status::Canceled},
      {Status::Canceled, expire, false, Status::Canceled},
      {Status::Canceled, answer, false, Status::Canceled},
      {Status::Canceled, tooOld, false, Status::Canceled},
      // an expired one is only answered: no cancel after expiry
      {Status::Expired, cancel, false, Status::Expired},
      {Status::Expired, expire, false, Status::Expired},
      {Status::Expired, answer, true, Status::ExpiredAnswered},
      {Status::Expired, tooOld, false, Status::Expired},
      // an answered one moves no more
      {Status::ExpiredAnswered, cancel, false, Status::ExpiredAnswered},
      {Status::ExpiredAnswered, expire, false, Status::ExpiredAnswered},
      {Status::ExpiredAnswered, answer, false, Status::ExpiredAnswered},
      {Status::ExpiredAnswered, tooOld, false, Status::ExpiredAnswered},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << static_cast<int>(c.start) << ": " << c.move.name);
    QuodeckContextRef context = QuodeckContext::Create();
    ASSERT_TRUE(context);
    ASSERT_TRUE(reach(*context->status, c.start));
    EXPECT_EQ(c.move.move(*context->status), c.moved);
    EXPECT_EQ(context->Status(), c.after);
  }
  // The pairs that are no move at all: never back to running, no cancel after expiry.
  EXPECT_FALSE(ContextStatusCell::IsMove(Status::Canceled, Status::Running));
  EXPECT_FALSE(ContextStatusCell::IsMove(Status::Expired, Status::Running));
  EXPECT_FALSE(ContextStatusCell::IsMove(Status::Expired, Status::Canceled));
  EXPECT_FALSE(ContextStatusCell::IsMove(Status::Running, Status::Running));
}

TEST(QuodeckContextStatus, ExactlyOneOfManyRacingThreadsWinsEachMove) {
  constexpr int kThreads = 16;
  for (int round = 0; round < 50; ++round) {
    QuodeckContextRef context = QuodeckContext::Create();
    ASSERT_TRUE(context);
    // Cancel and queue expiry race for a running request.
    std::atomic<int> cancelWins{0};
    std::atomic<int> expiryWins{0};
    RunTogether(kThreads, [&](int i) {
      if (i % 2 == 0) {
        if (CancelRunning(*context->status)) ++cancelWins;
      } else {
        if (ExpireListed(*context->status)) ++expiryWins;
      }
    });
    ASSERT_EQ(cancelWins + expiryWins, 1) << "round " << round;
    EXPECT_EQ(context->Status(), cancelWins == 1 ? Status::Canceled : Status::Expired);

    // Every thread that finds an expired request tries to take the answer; one answers.
    if (context->Status() == Status::Expired) {
      std::atomic<int> answerers{0};
      RunTogether(kThreads, [&](int) {
        if (WinExpiryAnswer(*context->status)) ++answerers;
      });
      ASSERT_EQ(answerers, 1) << "round " << round;
      EXPECT_EQ(context->Status(), Status::ExpiredAnswered);
    }
  }
}

TEST(QuodeckContextStatus, TwoContextsHaveIndependentCells) {
  QuodeckContextRef a = QuodeckContext::Create();
  QuodeckContextRef b = QuodeckContext::Create();
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(ExpireListed(*a->status));
  EXPECT_EQ(b->Status(), Status::Running);
  EXPECT_TRUE(CancelRunning(*b->status));
}

TEST(QuodeckContextSharing, AddRefAndReleaseReturnTheCountBefore) {
  QuodeckContextRef first = QuodeckContext::Create();
  ASSERT_TRUE(first);
  QuodeckContext* context = first.Get();
  EXPECT_EQ(context->shares.Load(), 1);
  EXPECT_EQ(context->AddRef(), 1);
  EXPECT_EQ(context->AddRef(), 2);
  EXPECT_EQ(context->Release(), 3);
  EXPECT_EQ(context->Release(), 2);
  EXPECT_EQ(context->shares.Load(), 1);
}

TEST(QuodeckContextSharing, TheLastShareDestroysTheContextButNotACellAQueueEntryHolds) {
  std::weak_ptr<ContextStatusCell> cellWatch;
  std::shared_ptr<ContextStatusCell> queueEntryCell;
  {
    QuodeckContextRef map = QuodeckContext::Create();
    ASSERT_TRUE(map);
    cellWatch = map->status;
    QuodeckContextRef request = map;     // the request's share
    QuodeckContextRef job(map.Get());    // the retrieve job's share
    QuodeckContextRef monitor = request;  // the monitor's share
    EXPECT_EQ(map->shares.Load(), 4);
    queueEntryCell = map->status;

    map.Reset();
    request.Reset();
    // The job passes its share on as a plain pointer and the worker adopts it.
    QuodeckContext* posted = job.Detach();
    EXPECT_FALSE(job);
    QuodeckContextRef worker = QuodeckContextRef::Adopt(posted);
    EXPECT_EQ(worker->shares.Load(), 2);
    worker.Reset();
    EXPECT_EQ(monitor->shares.Load(), 1);
    EXPECT_TRUE(ExpireListed(*monitor->status));
    // `monitor` goes last, at the end of this scope.
  }
  // The context is gone; the queue entry's cell lives on with the last status.
  EXPECT_FALSE(cellWatch.expired());
  EXPECT_EQ(queueEntryCell->Load(), Status::Expired);
  EXPECT_TRUE(WinExpiryAnswer(*queueEntryCell));
  queueEntryCell.reset();
  EXPECT_TRUE(cellWatch.expired());
}

TEST(QuodeckContextSharing, SharesTakenAndDroppedOnManyThreadsLeaveTheCountWhole) {
  QuodeckContextRef owner = QuodeckContext::Create();
  ASSERT_TRUE(owner);
  std::weak_ptr<ContextStatusCell> cellWatch = owner->status;
  RunTogether(8, [&](int) {
    for (int i = 0; i < 1000; ++i) {
      QuodeckContextRef share = owner;
      QuodeckContextRef moved = std::move(share);
      EXPECT_GE(moved->shares.Load(), 2);
    }
  });
  EXPECT_EQ(owner->shares.Load(), 1);
  owner.Reset();
  EXPECT_TRUE(cellWatch.expired());
}

QuodeckContext::Clock::time_point g_fakeNow;
QuodeckContext::Clock::time_point FakeNow() { return g_fakeNow; }

TEST(QuodeckContextClock, TheCreationTimeComesFromTheInjectedClock) {
  g_fakeNow = QuodeckContext::Clock::time_point(std::chrono::hours(5));
  QuodeckContextRef early = QuodeckContext::Create(&FakeNow);
  g_fakeNow += std::chrono::seconds(90);
  QuodeckContextRef late = QuodeckContext::Create(&FakeNow);
  ASSERT_TRUE(early && late);
  EXPECT_EQ(early->createTime, QuodeckContext::Clock::time_point(std::chrono::hours(5)));
  EXPECT_EQ(late->createTime - early->createTime, std::chrono::seconds(90));

  // Without a clock: the steady clock, read while the context is made.
  const auto before = QuodeckContext::Clock::now();
  QuodeckContextRef steady = QuodeckContext::Create();
  const auto after = QuodeckContext::Clock::now();
  ASSERT_TRUE(steady);
  EXPECT_LE(before, steady->createTime);
  EXPECT_LE(steady->createTime, after);
}

TEST(QuodeckContextFields, ANewContextHoldsTheDefaultsTheLaterStagesRelyOn) {
  QuodeckContextRef context = QuodeckContext::Create();
  ASSERT_TRUE(context);
  EXPECT_EQ(context->Status(), Status::Running);
  EXPECT_EQ(context->language, "en");
  EXPECT_EQ(context->settingsSetId, -1);
  EXPECT_EQ(context->queue, 1);
  EXPECT_EQ(context->languageId, 1024);  // reaches the handler library whatever the request's language
  EXPECT_FALSE(context->noKeep);
  EXPECT_FALSE(context->localFileGiven);
  EXPECT_FALSE(context->pagesConverted);
  EXPECT_EQ(context->downloadCache, nullptr);
  EXPECT_TRUE(context->localFilePath.empty() && context->queueKey.empty() && context->fileName.empty());
}

TEST(QuodeckContextFields, TheRetrieveThreadsResultsReachTheConversionThread) {
  // The retrieve job writes the sub-error and the no-keep flag through pointers into the
  // context; the conversion thread reads them after the hand-over.
  QuodeckContextRef context = QuodeckContext::Create();
  ASSERT_TRUE(context);
  bool* noKeep = &context->noKeep;
  LONG* subError = &context->retrievalSubError;
  QuodeckContextRef job = context;
  std::thread retrieve([job = std::move(job), noKeep, subError]() mutable {
    *noKeep = true;
    *subError = 30;
    job->localFilePath = "/var/Temp/doc.docx";
    job.Reset();
  });
  retrieve.join();
  EXPECT_TRUE(context->noKeep);
  EXPECT_EQ(context->retrievalSubError, 30);
  EXPECT_EQ(context->localFilePath, "/var/Temp/doc.docx");
  EXPECT_EQ(context->shares.Load(), 1);
}

}  // namespace
