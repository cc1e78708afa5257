// A queued view's owner (RequestData): its stage moves only as ViewStage's table allows, each
// move made by one compare-and-swap that exactly one of several racing threads wins, and it
// ends once, keeping how. As the view's retrieve job it holds a share of the context only until
// its retrieval ends.
#include "extension/commands/RequestData.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using quodeck::extension::RequestData;
using quodeck::extension::RequestDataPtr;
using quodeck::extension::ViewEnd;
using quodeck::extension::ViewStage;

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
      {"an ended request moves no more",
       {{S::New, S::Ended, true}, {S::Ended, S::Ended, false}, {S::Ended, S::Retrieving, false}},
       S::Ended},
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

// End is the one end from every stage: the first call wins and its case stays.
TEST(RequestDataStages, ARequestEndsOnceFromAnyStageAndKeepsHowItEnded) {
  using S = ViewStage;
  const std::vector<std::vector<S>> roads = {
      {}, {S::RetrieveQueued}, {S::RetrieveQueued, S::Retrieving}, {S::ConversionQueued},
      {S::ConversionQueued, S::Converting}};
  for (const auto& road : roads) {
    SCOPED_TRACE(road.size());
    RequestData entry;
    S at = S::New;
    for (S next : road) {
      ASSERT_TRUE(entry.Transition(at, next));
      at = next;
    }
    EXPECT_EQ(entry.EndedAs(), ViewEnd::kNotEnded);
    EXPECT_TRUE(entry.End(ViewEnd::kConversionExpiry));
    EXPECT_FALSE(entry.End(ViewEnd::kDispatched));
    EXPECT_EQ(entry.Stage(), S::Ended);
    EXPECT_EQ(entry.EndedAs(), ViewEnd::kConversionExpiry);
  }
}

// Threads that end one entry together, while others move its stage: exactly one ends it.
TEST(RequestDataStages, OfThreadsEndingOneRequestTogetherExactlyOneEndsIt) {
  constexpr int kRounds = 100;
  constexpr int kThreads = 4;
  for (int round = 0; round < kRounds; ++round) {
    RequestDataPtr entry(new RequestData);
    std::atomic<int> ended{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&, i] {
        while (!go.load()) std::this_thread::yield();
        if (i == 0) {
          entry->Transition(ViewStage::New, ViewStage::RetrieveQueued);
          entry->Transition(ViewStage::RetrieveQueued, ViewStage::Retrieving);
        }
        if (entry->End(i % 2 == 0 ? ViewEnd::kRetrieveExpiry : ViewEnd::kRetrieveStopped)) ++ended;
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
