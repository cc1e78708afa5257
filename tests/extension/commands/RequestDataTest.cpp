// A queued view's owner (RequestData): its stage moves only as ViewStage's table allows, each
// move made by one compare-and-swap that exactly one of several racing threads wins, and it
// ends once, keeping how, by a take its stage allows (MayEnd); a take the stage refuses leaves
// the entry and its request as they were. As the view's retrieve job it holds a share of the
// context only until its retrieval ends.
#include "extension/commands/RequestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

using quodeck::extension::MayEnd;
using quodeck::extension::RequestData;
using quodeck::extension::RequestDataPtr;
using quodeck::extension::ViewEnd;
using quodeck::extension::ViewEndName;
using quodeck::extension::ViewStage;
using quodeck::extension::ViewStageName;

// A request record for an entry to name: only its address is read.
RequestInfo* NamedRequest() {
  static RequestInfo record{};
  return &record;
}

// Moves `entry` from New along `road`; false when a move is refused.
bool Walk(RequestData& entry, const std::vector<ViewStage>& road) {
  ViewStage at = ViewStage::New;
  for (const ViewStage next : road) {
    if (!entry.Transition(at, next)) return false;
    at = next;
  }
  return true;
}

// The retrieval's end drops the context share, the description and the token, once, while the
// entry lives on; an entry freed before its retrieval ended drops its share with it.
TEST(RequestDataRetrieval, TheRetrievalsEndLetsTheContextGoWhileTheEntryLivesOn) {
  QuodeckContextRef context = QuodeckContext::Create();
  context->requestUrl = "/owa/doc.txt";
  RequestDataPtr entry(new RequestData);
  entry->context = context;
  entry->download = std::make_shared<quodeck::extension::DownloadInformation>();
  entry->token = reinterpret_cast<HANDLE>(0x40);
  EXPECT_EQ(context->shares.Load(), 2);
  EXPECT_EQ(entry->Url(), "/owa/doc.txt");
  entry->EndRetrieval();
  EXPECT_EQ(context->shares.Load(), 1);
  EXPECT_FALSE(entry->context);
  EXPECT_FALSE(entry->download);
  EXPECT_EQ(entry->token, nullptr);
  EXPECT_EQ(entry->Url(), "") << "no context, no URL";
  entry->EndRetrieval();
  EXPECT_EQ(context->shares.Load(), 1) << "a second end drops nothing";

  RequestDataPtr unposted(new RequestData);
  unposted->context = context;
  EXPECT_EQ(context->shares.Load(), 2);
  unposted = RequestDataPtr();
  EXPECT_EQ(context->shares.Load(), 1);
}

// The roads a view takes, each as its moves from a new entry: a refused move leaves the stage.
TEST(RequestDataStages, EachMoveGoesOnlyWhereTheTableAllows) {
  struct Step {
    ViewStage from;
    ViewStage to;
    bool moved;
  };
  struct Road {
    const char* what;
    std::vector<Step> steps;
    ViewStage last;
  };
  using S = ViewStage;
  const Road roads[] = {
      {"downloaded, converted",
       {{S::New, S::RetrieveQueued, true},
        {S::RetrieveQueued, S::Retrieving, true},
        {S::Retrieving, S::ConversionQueued, true},
        {S::ConversionQueued, S::Converting, true}},
       S::Converting},
      {"from the download cache",
       {{S::New, S::ConversionQueued, true}, {S::ConversionQueued, S::Converting, true}},
       S::Converting},
      {"a retrieve job whose entry was never queued", {{S::New, S::Retrieving, true}}, S::Retrieving},
      {"nothing goes back to New",
       {{S::New, S::RetrieveQueued, true}, {S::RetrieveQueued, S::New, false}},
       S::RetrieveQueued},
      {"no conversion before the retrieve job took it",
       {{S::New, S::RetrieveQueued, true}, {S::RetrieveQueued, S::ConversionQueued, false}},
       S::RetrieveQueued},
      {"no conversion runs unqueued", {{S::New, S::Converting, false}}, S::New},
      {"a listed conversion is not retrieved",
       {{S::New, S::ConversionQueued, true}, {S::ConversionQueued, S::Retrieving, false}},
       S::ConversionQueued},
      {"a move from where it does not stand",
       {{S::New, S::RetrieveQueued, true}, {S::New, S::ConversionQueued, false}},
       S::RetrieveQueued},
      {"Ended is no move: only a take reaches it",
       {{S::New, S::Ended, false}, {S::New, S::RetrieveQueued, true}, {S::RetrieveQueued, S::Ended, false}},
       S::RetrieveQueued},
  };
  for (const Road& road : roads) {
    SCOPED_TRACE(road.what);
    RequestData entry;
    for (const Step& step : road.steps) {
      EXPECT_EQ(entry.Transition(step.from, step.to), step.moved)
          << static_cast<int>(step.from) << " -> " << static_cast<int>(step.to);
    }
    EXPECT_EQ(entry.Stage(), road.last);
  }
}

// Each stage a view stands at, and the road to it from New.
struct Standing {
  ViewStage stage;
  std::vector<ViewStage> road;
};
std::vector<Standing> EveryStageButEnded() {
  using S = ViewStage;
  return {{S::New, {}},
          {S::RetrieveQueued, {S::RetrieveQueued}},
          {S::Retrieving, {S::RetrieveQueued, S::Retrieving}},
          {S::ConversionQueued, {S::ConversionQueued}},
          {S::Converting, {S::ConversionQueued, S::Converting}},
          {S::ExpiryAnswering, {S::ConversionQueued, S::ExpiryAnswering}},
          {S::ExpiryAnswered, {S::ConversionQueued, S::ExpiryAnswering, S::ExpiryAnswered}},
          {S::CompletionLeft, {S::ConversionQueued, S::ExpiryAnswering, S::CompletionLeft}}};
}

// A take ends the view only from a stage its end may come from, handing the request over once
// and keeping how; from any other stage it changes nothing: the stage, the request the entry
// names and its end stay as they were, and the refusal says which stage refused.
TEST(RequestDataStages, ATakeEndsOnlyFromAStageItsEndMayComeFromAndOtherwiseTouchesNothing) {
  const ViewEnd ends[] = {ViewEnd::kNotEnded,         ViewEnd::kRefused,          ViewEnd::kRetrieveExpiry,
                          ViewEnd::kRetrieveStopped,  ViewEnd::kRetrieveTooOld,   ViewEnd::kRetrieveCanceled,
                          ViewEnd::kFolderCacheAnswer, ViewEnd::kConversionRefused, ViewEnd::kConversionExpiry,
                          ViewEnd::kMonitorExpiry,    ViewEnd::kDispatched,       ViewEnd::kDispatchedUnlisted};
  int taken = 0;
  int refused = 0;
  for (const Standing& at : EveryStageButEnded()) {
    for (const ViewEnd end : ends) {
      SCOPED_TRACE(std::string(ViewEndName(end)) + " from " + ViewStageName(at.stage));
      RequestData entry;
      entry.NameRequest(NamedRequest());
      ASSERT_TRUE(Walk(entry, at.road));
      const RequestData::Taken take = entry.Take(end);
      EXPECT_EQ(take.from, at.stage);
      if (MayEnd(end, at.stage)) {
        ++taken;
        EXPECT_EQ(take.request, NamedRequest());
        EXPECT_EQ(take.answered, at.stage == ViewStage::ExpiryAnswered || at.stage == ViewStage::CompletionLeft)
            << "the monitor's 63 was written before";
        EXPECT_EQ(entry.Stage(), ViewStage::Ended);
        EXPECT_EQ(entry.EndedAs(), end);
        EXPECT_EQ(entry.Request(), nullptr);
        // Ended once: no end takes it again, and no stage move leaves Ended.
        for (const ViewEnd again : ends) EXPECT_FALSE(entry.Take(again));
        EXPECT_FALSE(entry.Transition(ViewStage::Ended, ViewStage::Retrieving));
        EXPECT_EQ(entry.EndedAs(), end);
      } else {
        ++refused;
        EXPECT_FALSE(take);
        EXPECT_EQ(entry.Stage(), at.stage);
        EXPECT_EQ(entry.Request(), NamedRequest()) << "the request stays its holder's";
        EXPECT_EQ(entry.EndedAs(), ViewEnd::kNotEnded);
      }
    }
  }
  EXPECT_GT(taken, 0);
  EXPECT_GT(refused, 0);
}

// Threads that end one entry together, while another moves its stage on: exactly one ends it,
// and an end its stage does not allow yet never does.
TEST(RequestDataStages, OfThreadsEndingOneRequestTogetherExactlyOneEndsIt) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    RequestDataPtr entry(new RequestData);
    entry->NameRequest(NamedRequest());
    ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::RetrieveQueued));
    std::atomic<int> ended{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        // The retrieve job takes the view off its queue; the monitor's expiry may end it from
        // either stage, the job's own end only once it holds it.
        if (i == 0) entry->Transition(ViewStage::RetrieveQueued, ViewStage::Retrieving);
        if (entry->Take(i % 2 == 0 ? ViewEnd::kRetrieveExpiry : ViewEnd::kRetrieveStopped)) ++ended;
      });
    }
    go.store(true);
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(ended.load(), 1) << round;
    EXPECT_EQ(entry->Stage(), ViewStage::Ended);
    EXPECT_NE(entry->EndedAs(), ViewEnd::kNotEnded);
  }
}

}  // namespace
