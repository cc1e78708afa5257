// Queueing, dispatch and completion of view requests: the retrieve, fast and slow queues and
// pools, the workers, the expiry monitor and the stop, each request answered and completed once.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "extension/commands/WebContentId.h"
#include "platform/framework/ErrorPages.h"
#include "tests/support/extensionfixtures/QueueingFixture.h"

namespace quodeck::test {
namespace {

using extension::CQuodeckExtension;
using extension::CQueueInfo;

// One user may take every thread of a pool (setting 86 at 100 %): the tests that hold as many
// conversions of one user as the pool has threads.
const std::string kWholePool = "<ITEM ID=\"86\" DESCR=\"user share\" VALUE=\"100\"/>";
using extension::CQuodeckRetrieveWorker;

bool HasEvent(const platform::eventlog::RecordingSink& sink, const std::string& text) {
  for (const auto& record : sink.Records()) {
    for (const std::string& s : record.strings) {
      if (s.find(text) != std::string::npos) return true;
    }
  }
  return false;
}

TEST_F(QueueingTest, AFullRetrieveQueueAnswers61AndTheRequestLeavesTheMap) {
  Start();
  Extension().RetrieveQueue().SetMaximum(0);
  auto view = View("full");
  EXPECT_EQ(Extension().ProcessRequest(view->Job(AliceToken()), 1, view->record, false), 0u);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
  EXPECT_EQ(script_.calls, 0);
  Stop();
  EXPECT_EQ(view->Answers(), 1u);
  EXPECT_EQ(view->Completions(), 1u);
  EXPECT_NE(view->Page().find(" Retrieve queue is full. "), std::string::npos);
}

// A request without a download goes to a conversion queue by its type, the room and setting 30.
TEST_F(QueueingTest, ConversionQueuesTakeOrRefuseByTypeRoomAndOverflow) {
  struct Case {
    const char* name;
    int type;
    int fastMax;
    int slowMax;
    bool overflow;
    const char* reason;  // null: queued
  };
  const Case cases[] = {
      {"text to fast", 1, 2, 2, false, nullptr},
      {"text overflows to slow", 1, 0, 2, true, nullptr},
      {"text without overflow", 1, 0, 2, false, " Fast and Slow queue are full. "},
      {"text, both full", 1, 0, 0, true, " Fast and Slow queue are full. "},
      {"rich to slow", 2, 0, 2, false, nullptr},
      {"rich, slow full", 2, 2, 0, true, " Slow queue is full. "},
  };
  for (const bool overflow : {false, true}) {
    Start(overflow ? "<ITEM ID=\"30\" DESCR=\"overflow\" VALUE=\"1\"/>" : "");
    std::vector<std::pair<const Case*, std::unique_ptr<TestView>>> views;
    for (const Case& c : cases) {
      if (c.overflow != overflow) continue;
      SCOPED_TRACE(c.name);
      Extension().FastQueue().SetMaximum(c.fastMax);
      Extension().SlowQueue().SetMaximum(c.slowMax);
      auto view = View(c.name);
      const DWORD pending = Extension().ProcessRequest(nullptr, c.type, view->record, false);
      EXPECT_EQ(pending != 0, c.reason == nullptr);
      views.emplace_back(&c, std::move(view));
    }
    Stop();
    for (const auto& [c, view] : views) {
      SCOPED_TRACE(c->name);
      EXPECT_EQ(view->Answers(), 1u);
      EXPECT_EQ(view->Completions(), 1u);
      if (c->reason != nullptr) {
        EXPECT_NE(view->Page().find(c->reason), std::string::npos) << view->Page();
      } else {
        EXPECT_EQ(view->Page(), "converted");
      }
    }
    extension_.reset();
    ReleaseGeneralSettings();
  }
  EXPECT_TRUE(HasEvent(*events_, "Failed to load conversion queue FAST QUEUE"));
  EXPECT_TRUE(HasEvent(*events_, "Failed to load conversion queue SLOW QUEUE"));
}

TEST_F(QueueingTest, AFailedPostTakesTheEntryOffItsQueueBeforeTheAnswer) {
  Start();
  auto conversion = View("post");
  auto retrieve = View("retrieve-post");
  Extension().FastPool().FailPostsForTesting(ERROR_INVALID_HANDLE);
  Extension().RetrievePool().FailPostsForTesting(ERROR_INVALID_HANDLE);
  EXPECT_EQ(Extension().ProcessRequest(nullptr, 1, conversion->record, false), 0u);
  EXPECT_EQ(Extension().ProcessRequest(retrieve->Job(AliceToken()), 1, retrieve->record, false), 0u);
  EXPECT_EQ(Extension().FastQueue().Size(), 0u);
  EXPECT_EQ(Extension().RetrieveQueue().Size(), 0u);
  // The monitor finds nothing to answer again.
  ExpireAndTick();
  Stop();
  for (TestView* view : {conversion.get(), retrieve.get()}) {
    EXPECT_EQ(view->Answers(), 1u);
    EXPECT_EQ(view->Completions(), 1u);
  }
}

// A view that ends with an error has left the map of commands when its answer reaches the client,
// whichever road answers it: the retry the answer brings is a new conversion, not 43. The
// control block takes the retry's reservation the moment the answer arrives, before the request
// is freed.
TEST_F(QueueingTest, AViewsErrorAnswerFindsItsIdFreeForTheRetry) {
  struct Case {
    const char* name;
    std::function<void(TestView&)> run;  // ends `view` with an error answer
    const char* page;                    // in the answer
  };
  const Case cases[] = {
      {"failed conversion",
       [this](TestView& view) {
         dispatch_.Fail(500);
         EXPECT_NE(Extension().ProcessRequest(nullptr, 1, view.record, false), 0u);
       },
       "500"},
      {"the handler library's own error page",
       [this](TestView& view) {
         dispatch_.Fail(HeldDispatch::kOwnErrorPage);
         EXPECT_NE(Extension().ProcessRequest(nullptr, 1, view.record, false), 0u);
       },
       "handler's (49 -"},
      {"conversion queues full",
       [this](TestView& view) {
         Extension().FastQueue().SetMaximum(0);
         Extension().SlowQueue().SetMaximum(0);
         EXPECT_EQ(Extension().ProcessRequest(nullptr, 1, view.record, false), 0u);
       },
       " Fast and Slow queue are full. "},
      {"retrieve queue full",
       [this](TestView& view) {
         Extension().RetrieveQueue().SetMaximum(0);
         EXPECT_EQ(Extension().ProcessRequest(view.Job(AliceToken()), 1, view.record, false), 0u);
       },
       " Retrieve queue is full. "},
      {"failed download",
       [this](TestView& view) {
         EXPECT_NE(Extension().ProcessRequest(view.Job(nullptr), 1, view.record, false), 0u);
       },
       "(45 - 0x6)"},
      {"expired in the retrieve queue",
       [this](TestView& view) {
         extension::RequestDataPtr entry = view.Job(AliceToken());
         entry->CopyFromContext(*view.context);
         ASSERT_TRUE(entry->Transition(extension::ViewStage::New, extension::ViewStage::RetrieveQueued));
         ASSERT_TRUE(Extension().RetrieveQueue().Add(ci_string(view.context->queueKey.c_str()), entry, true));
         ExpireAndTick();
       },
       " Request expired in retrieve queue. "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto view = View("retry");
    const std::string id = view->record->szCacheID;
    std::promise<extension::CommandReservation> retried;
    view->fake.onAnswer = [&, once = std::make_shared<std::atomic<bool>>(false)] {
      if (once->exchange(true)) return;
      const extension::CommandReservation retry = Extension().Commands().Reserve(id);
      if (retry == extension::CommandReservation::kReserved) Extension().Commands().DropReservation(id);
      retried.set_value(retry);
    };
    c.run(*view);
    EXPECT_EQ(retried.get_future().get(), extension::CommandReservation::kReserved);
    Stop();
    EXPECT_EQ(view->Answers(), 1u);
    EXPECT_EQ(view->Completions(), 1u);
    const std::string said = view->Answers() == 0 ? std::string() : view->fake.headers[0].status + view->Page();
    EXPECT_NE(said.find(c.page), std::string::npos) << said;
    extension_.reset();
    ReleaseGeneralSettings();
    dispatch_.Reset();
  }
}

// The retrieve road: the download as the user, then the conversion; or the error it ended with.
TEST_F(QueueingTest, TheRetrieveJobFetchesAsTheUserAndEndsFailuresWithTheirErrors) {
  Start();
  auto converted = View("ok");
  EXPECT_NE(Extension().ProcessRequest(converted->Job(AliceToken()), 1, converted->record, false), 0u);
  dispatch_.WaitStarted(1);

  // No token: nothing is fetched as the process.
  auto noToken = View("token");
  EXPECT_NE(Extension().ProcessRequest(noToken->Job(nullptr), 1, noToken->record, false), 0u);
  Stop();  // drains: every job above ran
  EXPECT_EQ(converted->Page(), "converted");
  EXPECT_EQ(script_.users.size(), 1u);
  EXPECT_EQ(script_.users.front(), "QUODECK\\alice");
  EXPECT_EQ(noToken->Answers(), 1u);
  EXPECT_EQ(noToken->Completions(), 1u);
  EXPECT_NE(noToken->Page().find("(45 - 0x6)"), std::string::npos) << noToken->Page();
  EXPECT_TRUE(HasEvent(*events_, "Quodeck failed to impersonate the retrieve thread with user credentials /owa/doc-token.txt"));
}

TEST_F(QueueingTest, NoEngineIs40AnEmptyDownloadIs69AndItsFileGoes) {
  Start();
  noEngine_ = true;
  auto none = View("none");
  EXPECT_NE(Extension().ProcessRequest(none->Job(AliceToken()), 1, none->record, false), 0u);
  Stop();
  EXPECT_EQ(none->Answers(), 1u);
  EXPECT_NE(none->Page().find("(40 - 0x0)"), std::string::npos) << none->Page();

  // The empty download: run on this thread, the job as the pool would take it.
  extension_.reset();
  ReleaseGeneralSettings();
  noEngine_ = false;
  script_.content.clear();
  Start();
  auto empty = View("empty");
  // The view's entry (its retrieve job), listed as the queueing lists it.
  extension::RequestDataPtr emptyEntry = empty->Job(AliceToken());
  emptyEntry->CopyFromContext(*empty->context);
  emptyEntry->NameRequest(empty->record);
  ASSERT_TRUE(Extension().RetrieveQueue().Add(ci_string("{empty}"), emptyEntry, true));
  const std::string downloaded = script_.folder + "/77empty.txt";
  CQuodeckRetrieveWorker::Execute(Extension(), emptyEntry);
  EXPECT_FALSE(std::filesystem::exists(downloaded));
  Stop();
  EXPECT_EQ(empty->Answers(), 1u);
  EXPECT_EQ(empty->Completions(), 1u);
  EXPECT_NE(empty->Page().find("(69 - 0x0)"), std::string::npos) << empty->Page();
  EXPECT_EQ(emptyEntry->EndedAs(), extension::ViewEnd::kRetrieveStopped);
}

// A web document alice converted: bob's own download of it has just succeeded and gave the bytes
// of her conversion (its content id says so), so the download is his proof of access: he is
// listed for her conversion and sent to it; nothing is converted again and his download goes.
// A web document converted from other bytes, or nobody converted yet, goes on to its own
// conversion under the content id of bob's bytes.
TEST_F(QueueingTest, AWebDownloadOfAConvertedDocumentIsSentToThatConversionOnlyForTheSameBytes) {
  Start();
  // The content id of the scripted download ("document") and of other bytes.
  const auto contentId = [&](const std::string& address, const std::string& bytes) {
    const std::string file = settings_->m_strTempFolder + "/bytes";
    std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
    std::string id;
    EXPECT_TRUE(extension::WebContentCacheId(address, file, id));
    std::filesystem::remove(file);
    return id;
  };
  const auto convert = [&](const std::string& id, const std::string& name) {
    const std::string folder = settings_->m_strTempFolder + "/5150/" + name;
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/page.htm") << "alice's conversion";
    PeerInfo record;
    record.secureId = id;
    record.messageIdHash = "5150";
    record.fileNameHash = "77web";
    record.folderPath = folder;
    record.pagePath = id + "/" + name + "/page.htm";
    GetSystemTimeAsFileTime(record.created);
    record.lastAccess = record.created;
    ASSERT_EQ(Extension().FolderCache().AddFile(id.c_str(), folder.c_str(), nullptr, &record, nullptr), S_OK);
  };
  const std::string same = contentId("cache-web", script_.content);
  convert(same, "conv_I1");
  const std::string changed = contentId("cache-changed", "other bytes");
  convert(changed, "conv_I2");

  auto bob = View("web", "QUODECK\\bob");
  bob->context->userHash = "bobhash";
  extension::RequestDataPtr bobEntry = bob->Job(AliceToken());
  bobEntry->download->downloadType = extension::kDownloadWeb;
  bobEntry->CopyFromContext(*bob->context);
  bobEntry->NameRequest(bob->record);
  ASSERT_TRUE(Extension().RetrieveQueue().Add(ci_string("{web}"), bobEntry, true));
  // Run on this thread, the job as the pool would take it.
  CQuodeckRetrieveWorker::Execute(Extension(), bobEntry);
  EXPECT_EQ(bobEntry->EndedAs(), extension::ViewEnd::kFolderCacheAnswer);
  EXPECT_EQ(script_.calls, 1) << "downloaded as the user first";
  LONG refused = 0;
  EXPECT_TRUE(Extension().SecurityCache().CheckSecureID("bobhash", "quodeck\\bob", same, refused));
  EXPECT_FALSE(std::filesystem::exists(script_.folder + "/77web.txt"));

  struct Case {
    const char* name;
    std::string view;
  };
  std::vector<std::unique_ptr<TestView>> converted;
  for (const Case& c : {Case{"converted from other bytes", "changed"}, Case{"nobody converted", "fresh"}}) {
    SCOPED_TRACE(c.name);
    auto view = View(c.view);
    extension::RequestDataPtr viewJob = view->Job(AliceToken());
    viewJob->download->downloadType = extension::kDownloadWeb;
    EXPECT_NE(Extension().ProcessRequest(std::move(viewJob), 1, view->record, false), 0u);
    converted.push_back(std::move(view));
  }
  dispatch_.WaitStarted(2);
  Stop();
  EXPECT_EQ(dispatch_.Started(), 2) << "only the documents nobody converted from these bytes";
  EXPECT_EQ(bob->Answers(), 1u);
  EXPECT_EQ(bob->Completions(), 1u);
  EXPECT_NE(bob->Page().find("/cmd/show/file/" + same + "/conv_I1/page.htm"), std::string::npos) << bob->Page();
  for (const auto& view : converted) {
    EXPECT_EQ(view->Page(), "converted");
  }
}

// Finish is the one end of a request: whatever calls it a second time for the same entry (a
// fault of the caller) neither answers nor completes again, and an entry answered already by
// the monitor is only completed.
TEST_F(QueueingTest, ARequestIsAnsweredAtMostOnceAndCompletedOnceWhateverFinishesIt) {
  using extension::RequestAnswer;
  struct Case {
    const char* name;
    bool answeredFirst;  // the monitor's answer of a conversion-queue expiry came first
    extension::ViewEnd end;  // the first Finish's: one its stage allows
    std::size_t answers;
    const char* page;
  };
  const Case cases[] = {
      {"finished twice", false, extension::ViewEnd::kRefused, 1u, "(32 - 0x0)"},
      {"answered, then finished twice", true, extension::ViewEnd::kMonitorExpiry, 1u, " Request expired in Fast queue. "},
  };
  Start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto view = View(c.name[0] == 'f' ? "twice" : "answered");
    extension::RequestDataPtr entry(new extension::RequestData);
    entry->CopyFromContext(*view->context);
    entry->type = 1;
    entry->NameRequest(view->record);
    if (c.answeredFirst) {
      // The monitor's answer of a conversion-queue expiry whose packet is pending.
      using extension::ViewStage;
      ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::ConversionQueued));
      ASSERT_TRUE(entry->Transition(ViewStage::ConversionQueued, ViewStage::ExpiryAnswering));
      Extension().Requests().AnswerConversionExpiry(*entry, view->record);
      ASSERT_TRUE(entry->Transition(ViewStage::ExpiryAnswering, ViewStage::ExpiryAnswered));
    }
    EXPECT_TRUE(Extension().Requests().Finish(*entry, c.end, RequestAnswer::ErrorPage(32)));
    EXPECT_EQ(view->Completions(), 1u);
    // The record is freed: the second Finish must not touch it.
    EXPECT_FALSE(
        Extension().Requests().Finish(*entry, extension::ViewEnd::kConversionExpiry, RequestAnswer::ErrorPage(45)));
    EXPECT_EQ(view->Answers(), c.answers);
    EXPECT_EQ(view->Completions(), 1u);
    EXPECT_NE(view->Page().find(c.page), std::string::npos) << view->Page();
    EXPECT_EQ(entry->Stage(), extension::ViewStage::Ended);
    EXPECT_EQ(entry->EndedAs(), c.end) << "the first Finish ended it";
  }
  Stop();
}

// A request that waits out the expiry in the retrieve queue: the monitor answers it; the job
// that comes later only lets go of its entry.
TEST_F(QueueingTest, AnExpiryInTheRetrieveQueueIsTheMonitorsAndTheLateJobOnlyGoes) {
  Start();
  auto view = View("late");
  extension::RequestDataPtr entry = view->Job(AliceToken());
  entry->CopyFromContext(*view->context);
  entry->NameRequest(view->record);
  // Listed as the queueing lists it.
  ASSERT_TRUE(entry->Transition(extension::ViewStage::New, extension::ViewStage::RetrieveQueued));
  ASSERT_TRUE(Extension().RetrieveQueue().Add(ci_string("{late}"), entry, true));
  ExpireAndTick();
  EXPECT_EQ(entry->Status(), ContextStatus::ExpiredAnswered);
  CQuodeckRetrieveWorker::Execute(Extension(), entry);
  EXPECT_EQ(script_.calls, 0);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
  Stop();
  EXPECT_EQ(view->Answers(), 1u);
  EXPECT_EQ(view->Completions(), 1u);
  EXPECT_NE(view->Page().find(" Request expired in retrieve queue. "), std::string::npos);
  EXPECT_EQ(entry->EndedAs(), extension::ViewEnd::kRetrieveExpiry);
}

// With every conversion thread held, a fourth request waits in its queue and expires there: the
// monitor answers 63, the conversion job that takes it later completes it without converting.
// Alice's two views and bob's one hold the threads (a user asking for three at once is no quiet
// user: the last thread is kept from her); the fourth is alice's, so the pool does not grow for it.
TEST_F(QueueingTest, AnExpiryInAConversionQueueIsAnsweredByTheMonitorAndCompletedByItsJob) {
  for (int type : {1, 2}) {
    SCOPED_TRACE(type);
    Start(kWholePool);
    dispatch_.Hold();
    std::vector<std::unique_ptr<TestView>> held;
    for (int i = 0; i < 3; ++i) {
      held.push_back(View("held" + std::to_string(i), i == 2 ? "QUODECK\\bob" : "QUODECK\\alice"));
      ASSERT_NE(Extension().ProcessRequest(nullptr, type, held.back()->record, false), 0u);
      dispatch_.WaitStarted(i + 1);
    }
    auto waiting = View("waiting");
    ASSERT_NE(Extension().ProcessRequest(nullptr, type, waiting->record, false), 0u);
    ExpireAndTick();
    EXPECT_EQ(Extension().Commands().Size(), 3u);  // the expired one left the map
    dispatch_.Release();
    Stop();
    EXPECT_EQ(dispatch_.Started(), 3);
    EXPECT_EQ(waiting->Answers(), 1u);
    EXPECT_EQ(waiting->Completions(), 1u);
    EXPECT_NE(waiting->Page().find(type == 1 ? " Request expired in Fast queue. " : " Request expired in Slow queue. "),
              std::string::npos);
    for (const auto& view : held) {
      EXPECT_EQ(view->Answers(), 1u);
      EXPECT_EQ(view->Completions(), 1u);
    }
    extension_.reset();
    ReleaseGeneralSettings();
    dispatch_.Reset();
  }
}

// A user who asks for a view while another of his is under way asks for several at once, as a
// crowd's users do from their first moment: the view's ticket tells the engine he is not quiet
// (what is kept for quiet users, a warm helper or kept room, is not his while another user has a
// view under way), and so does the owner the pools ask. A user with one view at a time stays
// quiet. The map of commands, which takes each view at its intake, tells the owner.
TEST_F(QueueingTest, AUserWhoAsksForAViewWhileAnotherIsUnderWayIsNoQuietUser) {
  Start(kWholePool);
  dispatch_.Hold();
  auto bob = View("bob", "QUODECK\\bob");  // under way from its intake: alice is never alone
  std::vector<std::unique_ptr<TestView>> views;
  for (int i = 0; i < 2; ++i) {
    views.push_back(View("alice" + std::to_string(i)));
    ASSERT_NE(Extension().ProcessRequest(nullptr, 1, views.back()->record, false), 0u);
    dispatch_.WaitStarted(i + 1);
  }
  ASSERT_NE(Extension().ProcessRequest(nullptr, 1, bob->record, false), 0u);
  dispatch_.WaitStarted(3);
  EXPECT_EQ(Extension().Requests().Owner().ViewsUnderWay("quodeck\\ALICE"), 2);
  EXPECT_FALSE(Extension().Requests().Owner().Quiet("quodeck\\ALICE"));
  EXPECT_TRUE(Extension().Requests().Owner().Quiet("QUODECK\\bob"));
  dispatch_.Release();
  Stop();
  EXPECT_EQ(dispatch_.QuietAtStart(), (std::vector<bool>{true, false, true}))
      << "alice's first view came alone; her second while it ran";
  EXPECT_EQ(Extension().Requests().Owner().ViewsUnderWay("QUODECK\\alice"), 0) << "each left the map at its end";
}

// A view that expired in a conversion queue is answered 63 once and completed once, whichever of
// the monitor and the holder of its pool packet comes first: the holder that finds it expired
// answers it; after the monitor's answer the holder completes it; a holder that comes while the
// monitor is still writing leaves the completion to the monitor. The holder is this thread, taking
// the entry off its queue as the conversion job does.
TEST_F(QueueingTest, AConversionExpiryIsAnsweredAndCompletedOnceWhoeverComesFirst) {
  enum class Holder { kFirst, kWhileTheMonitorAnswers, kAfterTheMonitor };
  struct Case {
    const char* name;
    Holder holder;
    extension::ViewEnd end;
  };
  const Case cases[] = {
      {"the holder first", Holder::kFirst, extension::ViewEnd::kConversionExpiry},
      {"the holder while the monitor answers", Holder::kWhileTheMonitorAnswers, extension::ViewEnd::kMonitorExpiry},
      {"the holder after the monitor", Holder::kAfterTheMonitor, extension::ViewEnd::kMonitorExpiry},
  };
  using extension::ViewStage;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    auto view = View("expiring");
    extension::RequestDataPtr entry(new extension::RequestData);
    entry->CopyFromContext(*view->context);
    entry->NameRequest(view->record);
    ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::ConversionQueued));
    const ci_string key(view->context->queueKey.c_str());
    ASSERT_TRUE(Extension().FastQueue().Add(key, entry, true));
    const auto hold = [&] {
      std::int64_t wait = 0;
      extension::RequestDataPtr taken;
      EXPECT_TRUE(Extension().FastQueue().Remove(key, wait, taken));
      return Extension().Requests().TakePacket(*entry);
    };
    std::size_t completionsAtAnswer = 99;
    std::optional<extension::ViewEnd> heldAs;
    if (c.holder == Holder::kWhileTheMonitorAnswers) {
      view->fake.onAnswer = [&] {
        heldAs = hold();
        completionsAtAnswer = view->fake.done.size();
      };
    }
    if (c.holder == Holder::kFirst) {
      platform::process::AdvanceClock(21000);
      std::vector<extension::RequestDataPtr> expired;
      Extension().FastQueue().CheckExpiration(20, expired);
      ASSERT_EQ(expired.size(), 1u);
      heldAs = hold();
      Extension().RequestMonitor().Execute(0, nullptr);
    } else {
      ExpireAndTick();
      if (c.holder == Holder::kAfterTheMonitor) {
        EXPECT_EQ(view->Completions(), 0u) << "the holder completes";
        heldAs = hold();
      }
    }
    ASSERT_TRUE(heldAs.has_value());
    EXPECT_EQ(*heldAs, c.end);
    if (c.holder == Holder::kWhileTheMonitorAnswers) EXPECT_EQ(completionsAtAnswer, 0u);
    EXPECT_EQ(view->Answers(), 1u);
    EXPECT_EQ(view->Completions(), 1u);
    EXPECT_NE(view->Page().find(" Request expired in Fast queue. "), std::string::npos) << view->Page();
    EXPECT_EQ(entry->EndedAs(), c.end);
    Stop();
    extension_.reset();
    ReleaseGeneralSettings();
  }
}

// A road whose move or take the stage refuses leaves the view to whoever holds it: it neither
// answers nor completes the request nor touches what is the holder's (its download), the entry
// stays where it stood, and the road names its case in the log. Then the view's holder ends it,
// once. A road that finds no entry at all (a view its queue does not list) is dispatched and
// named as such.
TEST_F(QueueingTest, ARoadTheStageRefusesLeavesTheViewToItsHolderAndNamesItsCase) {
  using extension::RequestAnswer;
  using extension::RequestData;
  using extension::RequestDataPtr;
  using extension::ViewEnd;
  using extension::ViewLoss;
  using extension::ViewStage;
  struct Case {
    const char* name;
    // Makes and places the view's entry as the case needs, then runs the road the stage refuses.
    std::function<void(TestView&, RequestDataPtr&)> road;
    std::vector<std::string> named;  // in the log after the road
    std::size_t answers;             // the view's answers and completions right after the road
    std::size_t completions;
    std::function<void(TestView&, RequestDataPtr&)> holder;  // the view's holder ends it
    const char* page;                                        // its one answer; null: none
  };
  const auto key = [](const TestView& view) { return ci_string(view.context->queueKey.c_str()); };
  // An entry made from the view's context and naming its request, as the queueing makes it
  // (the request marked pending before it is listed).
  const auto entryOf = [](TestView& view) {
    view.record->base.dwRequestState |= extension::kRequestStatePending;
    RequestDataPtr entry(new RequestData);
    entry->CopyFromContext(*view.context);
    entry->NameRequest(view.record);
    entry->type = 1;
    view.context->queue = 1;
    return entry;
  };
  const auto none = [](TestView&, RequestDataPtr&) {};
  const Case cases[] = {
      {"the monitor, whose retrieve-queue expiry stands on the conversion side",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = view.Job(AliceToken());
         entry->CopyFromContext(*view.context);
         entry->type = 1;
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::RetrieveQueued));
         ASSERT_TRUE(Extension().RetrieveQueue().Add(key(view), entry, true));
         // Moved on while it stayed listed (no road does so): the stage says the view is the
         // conversion side's, whatever the retrieve queue's expiry made of its status.
         ASSERT_TRUE(entry->Transition(ViewStage::RetrieveQueued, ViewStage::Retrieving));
         ASSERT_TRUE(entry->Transition(ViewStage::Retrieving, ViewStage::ConversionQueued));
         ExpireAndTick();
         EXPECT_EQ(entry->Status(), ContextStatus::Expired) << "the expiry's answer is left to win";
         EXPECT_EQ(entry->Stage(), ViewStage::ConversionQueued);
         EXPECT_EQ(entry->Request(), view.record);
       },
       {"MonitorRetrieveQueue leaves the view", extension::ViewLossName(ViewLoss::kNotRetrieveExpiry)},
       0u,
       0u,
       [&](TestView& view, RequestDataPtr& entry) {
         std::int64_t wait = 0;
         RequestDataPtr off;
         EXPECT_TRUE(Extension().RetrieveQueue().Remove(key(view), wait, off));
         EXPECT_EQ(Extension().Requests().TakePacket(*entry), ViewEnd::kConversionExpiry);
       },
       " Request expired in Fast queue. "},
      {"the retrieve job, whose view the monitor ended in the retrieve queue",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = view.Job(AliceToken());
         entry->CopyFromContext(*view.context);
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::RetrieveQueued));
         ASSERT_TRUE(Extension().RetrieveQueue().Add(key(view), entry, true));
         ExpireAndTick();
         CQuodeckRetrieveWorker::Execute(Extension(), entry);
         EXPECT_EQ(script_.calls, 0);
         EXPECT_EQ(entry->EndedAs(), ViewEnd::kRetrieveExpiry);
       },
       {"RetrieveWorker Execute leaves the view", extension::ViewLossName(ViewLoss::kEndedBeforeRetrieval)},
       1u,
       1u,
       none,
       " Request expired in retrieve queue. "},
      {"the retrieve job, whose view ended during its download",
       [&](TestView& view, RequestDataPtr& entry) {
         script_.Hold();
         entry = view.Job(AliceToken());
         ASSERT_NE(Extension().ProcessRequest(entry, 1, view.record, false), 0u);
         ASSERT_TRUE(script_.WaitFor([&] { return script_.calls == 1; }));
         // Taken from Retrieving, as the monitor's retrieve-queue expiry may take it.
         RequestData::Taken taken;
         {
           CSyncLock hold(entry->lock);
           taken = entry->Take(ViewEnd::kRetrieveExpiry);
         }
         ASSERT_TRUE(taken);
         script_.Release();
         Extension().Requests().DrainRetrievePool();
         EXPECT_EQ(Extension().FastQueue().Size(), 0u) << "nothing listed";
         EXPECT_EQ(dispatch_.Started(), 0);
         // Its taker ends it once the job is gone (the engine borrowed the request's fields).
         Extension().Requests().Finish(
             *entry, taken, RequestAnswer::ResponsePage(63, " Request expired in retrieve queue. ", false));
       },
       {"DispatchToConversionQueues leaves the view", extension::ViewLossName(ViewLoss::kLeftRetrieving)},
       1u,
       1u,
       none,
       " Request expired in retrieve queue. "},
      {"the conversion job, whose entry stands past its conversion queue",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = entryOf(view);
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::ConversionQueued));
         ASSERT_TRUE(Extension().FastQueue().Add(key(view), entry, true));
         ASSERT_TRUE(entry->Transition(ViewStage::ConversionQueued, ViewStage::Converting));
         Extension().ExecuteQueued(&view.record->base);
         EXPECT_EQ(dispatch_.Started(), 0);
         EXPECT_EQ(entry->Stage(), ViewStage::Converting);
         EXPECT_EQ(entry->Request(), view.record);
       },
       {"CQuodeckExtensionWorker::Execute leaves the view", extension::ViewLossName(ViewLoss::kNotListedConversion)},
       0u,
       0u,
       [&](TestView& view, RequestDataPtr& entry) {
         EXPECT_EQ(Extension().DispatchQueued(&view.record->base, entry.Get()), TRUE);
       },
       "converted"},
      {"the dispatch, given a view its conversion job has not taken",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = entryOf(view);
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::ConversionQueued));
         EXPECT_EQ(Extension().DispatchQueued(&view.record->base, entry.Get()), FALSE);
         EXPECT_EQ(dispatch_.Started(), 0);
         EXPECT_EQ(entry->Stage(), ViewStage::ConversionQueued);
         EXPECT_EQ(entry->Request(), view.record);
       },
       {"DispatchStencilCall leaves the view", extension::ViewLossName(ViewLoss::kEndRefused),
        extension::ViewEndName(ViewEnd::kDispatched)},
       0u,
       0u,
       [&](TestView& view, RequestDataPtr& entry) {
         ASSERT_TRUE(entry->Transition(ViewStage::ConversionQueued, ViewStage::Converting));
         EXPECT_EQ(Extension().DispatchQueued(&view.record->base, entry.Get()), TRUE);
       },
       "converted"},
      {"a Finish whose end the stage refuses",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = entryOf(view);
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::RetrieveQueued));
         EXPECT_FALSE(Extension().Requests().Finish(*entry, ViewEnd::kDispatched, RequestAnswer::ErrorPage(45)));
         EXPECT_EQ(entry->Stage(), ViewStage::RetrieveQueued);
         EXPECT_EQ(entry->Request(), view.record);
       },
       {"Finish leaves the view", extension::ViewLossName(ViewLoss::kEndRefused),
        extension::ViewEndName(ViewEnd::kDispatched)},
       0u,
       0u,
       [&](TestView&, RequestDataPtr& entry) {
         EXPECT_TRUE(Extension().Requests().Finish(*entry, ViewEnd::kRefused, RequestAnswer::ErrorPage(32)));
       },
       "(32 - 0x0)"},
      {"the retrieve job's cancel test, for a view it does not hold",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = view.Job(AliceToken());
         entry->CopyFromContext(*view.context);
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::ConversionQueued));
         ASSERT_TRUE(extension::CancelRunning(*entry->status));
         view.context->localFilePath = script_.folder + "/77lost.txt";
         view.context->noKeep = true;
         std::ofstream(view.context->localFilePath) << "downloaded";
         EXPECT_TRUE(CQuodeckRetrieveWorker::TestCancel(Extension(), *entry, true));
         EXPECT_TRUE(std::filesystem::exists(view.context->localFilePath)) << "the download is the holder's";
         EXPECT_EQ(entry->Stage(), ViewStage::ConversionQueued);
         EXPECT_EQ(entry->Request(), view.record);
       },
       {"TestCancel leaves the view", extension::ViewLossName(ViewLoss::kEndRefused),
        extension::ViewEndName(ViewEnd::kRetrieveCanceled)},
       0u,
       0u,
       [&](TestView& view, RequestDataPtr& entry) {
         // The conversion job's road for a canceled view: the dispatch deletes its download.
         const std::string file = view.context->localFilePath;
         ASSERT_TRUE(entry->Transition(ViewStage::ConversionQueued, ViewStage::Converting));
         EXPECT_EQ(Extension().DispatchQueued(&view.record->base, entry.Get()), FALSE);
         EXPECT_FALSE(std::filesystem::exists(file));
       },
       nullptr},
      {"the dispatch to a conversion queue, given a view its retrieve job does not hold",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = view.Job(AliceToken());
         entry->CopyFromContext(*view.context);
         entry->type = 1;
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::RetrieveQueued));
         view.context->queue = view.context->conversionType = 0;
         std::string reason;
         DWORD code = 77;
         EXPECT_EQ(CQuodeckRetrieveWorker::DispatchToConversionQueues(Extension(), entry, view.record, reason, true,
                                                                      code),
                   CQuodeckRetrieveWorker::Dispatched::kLost);
         EXPECT_EQ(code, 0u);
         EXPECT_TRUE(reason.empty()) << reason;
         // Nothing of the view written or listed: it is its holder's.
         EXPECT_EQ(view.context->queue, 0);
         EXPECT_EQ(view.context->conversionType, 0);
         EXPECT_EQ(entry->type, 1);
         EXPECT_EQ(Extension().FastQueue().Size(), 0u);
         EXPECT_EQ(entry->Stage(), ViewStage::RetrieveQueued);
         EXPECT_EQ(entry->Request(), view.record);
       },
       {"DispatchToConversionQueues leaves the view", extension::ViewLossName(ViewLoss::kLeftRetrieving)},
       0u,
       0u,
       [&](TestView&, RequestDataPtr& entry) {
         EXPECT_TRUE(Extension().Requests().Finish(*entry, ViewEnd::kRefused, RequestAnswer::ErrorPage(32)));
       },
       "(32 - 0x0)"},
      {"the queueing, given an entry queued before",
       [&](TestView& view, RequestDataPtr& entry) {
         entry = view.Job(AliceToken());
         ASSERT_TRUE(entry->Transition(ViewStage::New, ViewStage::RetrieveQueued));
         EXPECT_EQ(Extension().ProcessRequest(entry, 1, view.record, false), 0u);
         EXPECT_EQ(entry->Stage(), ViewStage::RetrieveQueued);
         EXPECT_EQ(entry->EndedAs(), ViewEnd::kNotEnded);
         entry = RequestDataPtr();  // another request's road: never ended by this one
       },
       {"ProcessRequest leaves the view", extension::ViewLossName(ViewLoss::kQueuedBefore)},
       1u,
       1u,
       none,
       "(32 - 0x0)"},
      {"the conversion job, whose queue lists no entry for its view",
       [&](TestView& view, RequestDataPtr&) {
         view.context->queue = 1;
         view.record->base.dwRequestState |= extension::kRequestStatePending;
         Extension().ExecuteQueued(&view.record->base);
         EXPECT_EQ(dispatch_.Started(), 1);
       },
       {extension::ViewEndName(ViewEnd::kDispatchedUnlisted)},
       1u,
       1u,
       none,
       "converted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Start();
    {
      LogCapture log;
      auto view = View("lost");
      RequestDataPtr entry;
      c.road(*view, entry);
      for (const std::string& named : c.named) EXPECT_TRUE(log.Contains(named)) << named << "\n" << log.Text();
      EXPECT_EQ(view->Answers(), c.answers);
      EXPECT_EQ(view->Completions(), c.completions);
      c.holder(*view, entry);
      Stop();
      EXPECT_EQ(view->Answers(), c.page != nullptr ? 1u : 0u);
      EXPECT_EQ(view->Completions(), 1u);
      if (c.page != nullptr) {
        EXPECT_NE(view->Page().find(c.page), std::string::npos) << view->Page();
      }
      if (entry) {
        EXPECT_EQ(entry->Stage(), ViewStage::Ended);
      }
    }
    extension_.reset();
    ReleaseGeneralSettings();
    dispatch_.Reset();
    script_.calls = 0;
  }
}

// A user alone takes every thread of a conversion pool but the kept one (two of its three); his
// further views are parked in the queue, while another user's view takes the kept thread at
// once (and from then on his share is setting 86's, half of three threads: one). An expiry in
// the queue reaches a parked view as any waiting one (answered 63 by the monitor, and completed
// then); every view is answered and completed once.
TEST_F(QueueingTest, AUserHoldsAtMostHisShareOfAConversionPool) {
  Start();
  extension::ConversionShare& share = *Extension().Requests().Share(1);
  ASSERT_EQ(share.Limit(), 1);
  dispatch_.Hold();
  std::vector<std::unique_ptr<TestView>> alices;
  for (int i = 0; i < 6; ++i) {
    alices.push_back(View("alice" + std::to_string(i)));
    ASSERT_NE(Extension().ProcessRequest(nullptr, 1, alices.back()->record, false), 0u);
  }
  ASSERT_TRUE(dispatch_.WaitStarted(2, std::chrono::seconds(30)));
  // A pool thread parks a view only after taking it from the queue: wait (bounded) for them.
  for (int i = 0; i < 10000 && share.Parked("QUODECK\\alice") < 4u; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto bobs = View("bob", "QUODECK\\bob");
  ASSERT_NE(Extension().ProcessRequest(nullptr, 1, bobs->record, false), 0u);
  ASSERT_TRUE(dispatch_.WaitStarted(3, std::chrono::seconds(30))) << "bob's view takes the kept thread";
  EXPECT_EQ(dispatch_.Started(), 3);
  EXPECT_EQ(share.Held("quodeck\\ALICE"), 2) << "users compare ignoring case";
  EXPECT_EQ(share.Parked("QUODECK\\alice"), 4u);
  EXPECT_EQ(share.Held("QUODECK\\bob"), 1);
  EXPECT_EQ(share.ShareOf("QUODECK\\alice"), 1) << "two users: setting 86's share";

  ExpireAndTick();
  std::size_t expired = 0;
  std::size_t completed = 0;
  for (const auto& view : alices) {
    expired += view->Answers();
    completed += view->Completions();
  }
  EXPECT_EQ(expired, 4u) << "the parked views expire in the queue";
  EXPECT_EQ(completed, 4u) << "and are completed at their expiry, not when a thread frees";
  EXPECT_EQ(share.Parked("QUODECK\\alice"), 0u);
  dispatch_.Release();
  Stop();
  EXPECT_EQ(dispatch_.Started(), 3) << "an expired view is never converted";
  for (const auto& view : alices) {
    EXPECT_EQ(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
  EXPECT_EQ(bobs->Completions(), 1u);
  EXPECT_EQ(share.Held("QUODECK\\alice"), 0);
  EXPECT_EQ(share.Parked("QUODECK\\alice"), 0u);
}

// Setting 86 sizes the share: a percentage of the pool's threads, at least one, at most all.
TEST(ConversionShareTest, TheShareIsAPercentageOfThePoolAndAtLeastOneThread) {
  struct Case {
    std::int32_t threads;
    std::int32_t percent;
    std::int32_t limit;
  };
  for (const Case c : {Case{3, 50, 1}, Case{4, 50, 2}, Case{8, 50, 4}, Case{1, 50, 1}, Case{4, 0, 1}, Case{4, 100, 4},
                       Case{4, 250, 4}, Case{0, 50, 1}, Case{10, 33, 3}}) {
    extension::ConversionShare share;
    share.Configure(c.threads, c.percent);
    EXPECT_EQ(share.Limit(), c.limit) << c.threads << " threads at " << c.percent << " %";
  }
}

// Waits, at most `limit`, until `done` holds: a state another thread reaches that no
// notification tells (a key taken from a pool's queue and parked).
template <class Done>
bool Eventually(Done done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One user's waiting views hold at most his share of a conversion queue's places (setting 86;
// at least one place), on both roads into the queues: a document from the download cache, and
// a download's retrieve job. His first two views hold two conversion threads and leave the queue;
// his next views wait in it, parked, up to his share; past it his own views get the busy answer
// (62), while another user's view is still queued and converted on a free thread. (A user alone
// holds two of the pool's three threads: the kept one is left.)
TEST_F(QueueingTest, AUserHoldsAtMostHisShareOfAConversionQueuesPlaces) {
  struct Case {
    const char* name;
    const char* items;  // setting 86
    int places;         // his share of the queue's 4 places
  };
  const Case cases[] = {{"half", "", 2}, {"tiny share", "<ITEM ID=\"86\" DESCR=\"share\" VALUE=\"1\"/>", 1}};
  for (const Case& c : cases) {
    for (const int type : {1, 2}) {
      for (const bool retrieve : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + (type == 1 ? ", fast" : ", slow") + (retrieve ? ", retrieved" : ", cached"));
        Start(c.items);
        CQueueInfo& queue = type == 1 ? Extension().FastQueue() : Extension().SlowQueue();
        queue.SetMaximum(4);
        ASSERT_EQ(queue.UserLimit(), c.places);
        // Room enough in the retrieve queue that only the conversion queue's places count here.
        Extension().RetrieveQueue().SetMaximum(1000);
        dispatch_.Hold();
        std::vector<std::unique_ptr<TestView>> alices;
        std::unique_ptr<TestView> bobs;
        EndsFirst ends{*this};
        const auto submit = [&](TestView& view) {
          extension::RequestDataPtr job;
          if (retrieve) {
            job = view.Job(AliceToken());
            job->type = type;
          }
          return Extension().ProcessRequest(std::move(job), type, view.record, !retrieve);
        };
        // A user alone takes every thread of the pool but the kept one: two of three.
        for (int i = 0; i < 2; ++i) {
          alices.push_back(View("alice" + std::to_string(i)));
          ASSERT_NE(submit(*alices.back()), 0u);
          ASSERT_TRUE(dispatch_.WaitStarted(i + 1, std::chrono::seconds(30)));
        }
        const int views = c.places + 2;
        for (int i = 2; i < 2 + views; ++i) {
          alices.push_back(View("alice" + std::to_string(i)));
          const DWORD pending = submit(*alices.back());
          // The cached road answers at once; the retrieve road after the download.
          if (!retrieve) EXPECT_EQ(pending != 0, i < 2 + c.places) << i;
        }
        // Every view past his share has been answered and has left the map of commands.
        ASSERT_TRUE(Eventually([&] { return Extension().Commands().Size() == static_cast<std::size_t>(2 + c.places); }));
        EXPECT_EQ(queue.UserCount("QUODECK\\alice"), c.places);
        EXPECT_EQ(queue.Count(), c.places);

        bobs = View("bob", "QUODECK\\bob");
        ASSERT_NE(submit(*bobs), 0u) << "another user's view is queued";
        ASSERT_TRUE(dispatch_.WaitStarted(3, std::chrono::seconds(30))) << "bob's view is converted";
        dispatch_.Release();
        Stop();
        EXPECT_EQ(bobs->Page(), "converted");
        EXPECT_EQ(bobs->Completions(), 1u);
        int busy = 0;
        for (const auto& view : alices) {
          EXPECT_EQ(view->Answers(), 1u) << view->key;
          EXPECT_EQ(view->Completions(), 1u) << view->key;
          if (view->Page() == "converted") continue;
          ++busy;
          EXPECT_NE(view->Page().find(type == 1 ? " Your share of the Fast " : " Your share of the Slow "),
                    std::string::npos)
              << view->Page();
        }
        EXPECT_EQ(busy, 2);
        extension_.reset();
        ReleaseGeneralSettings();
        dispatch_.Reset();
      }
    }
  }
}

// The retrieve road has its share too (setting 86 at 50: two of four retrieve threads, three of
// six queue places). Alice's first two downloads hold her two threads; her next three wait in
// the queue, parked; her sixth is refused with the busy answer (61), while Bob's view is queued
// and downloaded on a free thread at once. An expiry reaches her parked jobs in the queue as any
// waiting one, and every view is answered and completed once. Each download is given its
// request's status cell.
TEST_F(QueueingTest, AUserHoldsAtMostHisShareOfTheRetrieveThreadsAndPlaces) {
  Start("<ITEM ID=\"20\" DESCR=\"retrieve threads\" VALUE=\"4\"/><ITEM ID=\"53\" DESCR=\"retrieve max\" VALUE=\"6\"/>");
  ASSERT_EQ(Extension().Requests().RetrieveShare().Limit(), 2);
  ASSERT_EQ(Extension().RetrieveQueue().UserLimit(), 3);
  script_.Hold();
  std::vector<std::unique_ptr<TestView>> alices;
  std::unique_ptr<TestView> bobs;
  EndsFirst ends{*this};
  for (int i = 0; i < 2; ++i) {
    alices.push_back(View("alice" + std::to_string(i)));
    ASSERT_NE(Extension().ProcessRequest(alices.back()->Job(AliceToken()), 1, alices.back()->record, false), 0u);
  }
  ASSERT_TRUE(script_.WaitFor([&] { return script_.calls == 2; }));
  for (int i = 2; i < 5; ++i) {
    alices.push_back(View("alice" + std::to_string(i)));
    ASSERT_NE(Extension().ProcessRequest(alices.back()->Job(AliceToken()), 1, alices.back()->record, false), 0u);
  }
  ASSERT_TRUE(Eventually([&] { return Extension().Requests().RetrieveShare().Parked("QUODECK\\alice") == 3u; }));
  alices.push_back(View("alice5"));
  EXPECT_EQ(Extension().ProcessRequest(alices.back()->Job(AliceToken()), 1, alices.back()->record, false), 0u);

  bobs = View("bob", "QUODECK\\bob");
  ASSERT_NE(Extension().ProcessRequest(bobs->Job(AliceToken()), 1, bobs->record, false), 0u);
  ASSERT_TRUE(script_.WaitFor([&] { return script_.calls == 3; }, std::chrono::seconds(10)))
      << "bob's download waits for a thread";
  {
    std::lock_guard<std::mutex> lock(script_.mutex);
    EXPECT_EQ(script_.jobUsers.back(), "QUODECK\\bob");
    for (int i = 0; i < 2; ++i) {
      EXPECT_NE(std::find(script_.statusCells.begin(), script_.statusCells.end(), alices[i]->context->status.get()),
                script_.statusCells.end())
          << "the download of " << alices[i]->key << " has its request's status cell";
    }
  }
  EXPECT_EQ(Extension().Requests().RetrieveShare().Held("QUODECK\\alice"), 2);

  ExpireAndTick();
  script_.Release();
  Stop();
  EXPECT_NE(alices.back()->Page().find(" Your share of the Retrieve queue is full. "), std::string::npos)
      << alices.back()->Page();
  for (int i = 2; i < 5; ++i) {
    EXPECT_NE(alices[i]->Page().find(" Request expired in retrieve queue. "), std::string::npos) << alices[i]->Page();
  }
  for (const auto& view : alices) {
    EXPECT_EQ(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
  EXPECT_EQ(bobs->Answers(), 1u);
  EXPECT_EQ(bobs->Completions(), 1u);
  EXPECT_EQ(script_.calls, 3) << "an expired parked job downloads nothing";
  EXPECT_EQ(Extension().Requests().RetrieveShare().Held("QUODECK\\alice"), 0);
}

// A user who has nothing queued finds a place in a full retrieve queue while another holds more
// than his share: the newest waiting view of the user who holds the most is answered busy (61,
// by the monitor's next tick, as it ends expiries) and every view is answered and completed
// once. Four retrieve threads, six places: alice and bob each run two downloads (held) and keep
// three views waiting, so the queue is full; carol's share among three is two places, and the
// pool starts a thread for her.
TEST_F(QueueingTest, AFullQueueMakesRoomForAUserWithNothingQueued) {
  Start("<ITEM ID=\"20\" DESCR=\"retrieve threads\" VALUE=\"4\"/><ITEM ID=\"53\" DESCR=\"retrieve max\" VALUE=\"6\"/>");
  script_.Hold();
  EndsFirst ends{*this};
  std::vector<std::unique_ptr<TestView>> views;
  const auto submit = [&](const std::string& id, const std::string& user) {
    views.push_back(View(id, user));
    return Extension().ProcessRequest(views.back()->Job(AliceToken()), 1, views.back()->record, false);
  };
  int downloads = 0;
  for (const char* user : {"QUODECK\\alice", "QUODECK\\bob"}) {
    // Two run (held, off the queue), then three wait in the queue.
    for (int i = 0; i < 5; ++i) {
      ASSERT_NE(submit(std::string(user + 8) + std::to_string(i), user), 0u);
      if (i == 1) {
        downloads += 2;
        ASSERT_TRUE(script_.WaitFor([&] { return script_.calls == downloads; }));
      }
    }
  }
  ASSERT_EQ(Extension().RetrieveQueue().Count(), 6);
  EXPECT_FALSE(Extension().RetrieveQueue().HasRoomFor("QUODECK\\alice"));
  ASSERT_NE(submit("carol", "QUODECK\\carol"), 0u) << "carol finds a place";
  EXPECT_EQ(Extension().RetrieveQueue().UserCount("QUODECK\\alice"), 2) << "alice held the most first by name";
  // Every thread is held: the pool starts one for carol, and her download leaves the queue.
  ASSERT_TRUE(script_.WaitFor([&] { return script_.calls == downloads + 1; }));
  EXPECT_EQ(Extension().RetrieveQueue().Count(), 5);
  TestView& crowded = *views[4];  // alice's newest
  EXPECT_EQ(crowded.Answers(), 0u) << "answered by the monitor";
  Extension().RequestMonitor().Execute(0, nullptr);
  EXPECT_EQ(crowded.Answers(), 1u);
  EXPECT_NE(crowded.Page().find(" Your share of the Retrieve queue is full. "), std::string::npos) << crowded.Page();
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i != 4) EXPECT_EQ(views[i]->Answers(), 0u) << views[i]->key << ": running work is never cut";
  }

  script_.Release();
  Stop();
  for (const auto& view : views) {
    EXPECT_EQ(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
  EXPECT_EQ(views.back()->Page().find(" Your share of "), std::string::npos) << views.back()->Page();
}

// The retrieve pool's threads mostly wait on the network: when every one is held (four users
// downloading from servers that do not answer, each within his share), a user who holds none
// gets a thread started for him at once, up to twice the configured four; a user who holds one
// already gets none.
TEST_F(QueueingTest, TheRetrievePoolStartsAThreadForAUserWhoHoldsNone) {
  Start("<ITEM ID=\"20\" DESCR=\"retrieve threads\" VALUE=\"4\"/>");
  script_.Hold();
  EndsFirst ends{*this};
  std::vector<std::unique_ptr<TestView>> views;
  const auto submit = [&](const std::string& user) {
    views.push_back(View(user + std::to_string(views.size()), "QUODECK\\" + user));
    return Extension().ProcessRequest(views.back()->Job(AliceToken()), 1, views.back()->record, false);
  };
  const auto poolSize = [&] {
    int size = 0;
    EXPECT_EQ(Extension().Requests().RetrievePool().GetSize(&size), S_OK);
    return size;
  };
  struct Step {
    const char* user;
    int size;       // the pool's threads afterwards
    int downloads;  // downloads running (held) afterwards
  };
  const Step steps[] = {
      {"alice", 4, 1}, {"bob", 4, 2}, {"carol", 4, 3}, {"dave", 4, 4},  // every thread held
      {"eve", 5, 5},                                                    // she holds none
      {"alice", 5, 5},                                                  // she holds one: waits
      {"frank", 6, 6}, {"grace", 7, 7}, {"heidi", 8, 8},                // twice four
      {"ivan", 8, 8},                                                   // no more
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.user);
    ASSERT_NE(submit(step.user), 0u);
    EXPECT_EQ(poolSize(), step.size);
    ASSERT_TRUE(script_.WaitFor([&] { return script_.calls == step.downloads; }));
  }
  script_.Release();
  Stop();
  for (const auto& view : views) {
    EXPECT_EQ(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
}

// A conversion pool starts a thread for a user who holds none when every thread is held (three
// fast threads), up to twice its configured count, and only while the conversion threads
// together (three slow ones beside) are fewer than the processors and a quarter: so the
// conversions that run at once stay near the processor count.
TEST_F(QueueingTest, AConversionPoolStartsAThreadForAUserWhoHoldsNoneUpToTheProcessors) {
  struct Case {
    int processors;
    int sizes[8];  // the fast pool's threads after each view below
  };
  const char* const users[] = {"alice", "bob", "carol", "alice", "dave", "eve", "frank", "grace"};
  for (const Case& c : {Case{100, {3, 3, 3, 3, 4, 5, 6, 6}}, Case{7, {3, 3, 3, 3, 4, 5, 5, 5}},
                        Case{2, {3, 3, 3, 3, 3, 3, 3, 3}}}) {
    SCOPED_TRACE(std::to_string(c.processors) + " processors");
    Start();
    Extension().Requests().SetProcessorCountForTesting(c.processors);
    dispatch_.Hold();
    std::vector<std::unique_ptr<TestView>> views;
    {
      EndsFirst ends{*this};
      int running = 0;
      for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(users[i]);
        views.push_back(View(std::string(users[i]) + std::to_string(i), std::string("QUODECK\\") + users[i]));
        ASSERT_NE(Extension().ProcessRequest(nullptr, 1, views.back()->record, false), 0u);
        int size = 0;
        ASSERT_EQ(Extension().FastPool().GetSize(&size), S_OK);
        EXPECT_EQ(size, c.sizes[i]);
        // A view runs at once while a thread is free for it (alice's second waits for hers).
        if (i != 3) running = std::min(running + 1, size);
        ASSERT_TRUE(dispatch_.WaitStarted(running, std::chrono::seconds(30)));
      }
      dispatch_.Release();
      Stop();
    }
    for (const auto& view : views) {
      EXPECT_EQ(view->Answers(), 1u) << view->key;
      EXPECT_EQ(view->Completions(), 1u) << view->key;
    }
    ReleaseGeneralSettings();
    dispatch_.Reset();
  }
}

// A cancel racing the expiry and the start of the conversion: whichever wins, the request is
// answered at most once by the pipeline and completed exactly once.
TEST_F(QueueingTest, ACancelRacingAnExpiryAndAConversionStartEndsTheRequestOnce) {
  Start();
  constexpr int kRounds = 40;
  std::vector<std::unique_ptr<TestView>> views;
  for (int round = 0; round < kRounds; ++round) {
    views.push_back(View("race" + std::to_string(round)));
    TestView& view = *views.back();
    QuodeckContextRef share(view.context);  // the cancel command's look at the context
    ASSERT_NE(Extension().ProcessRequest(nullptr, 1 + round % 2, view.record, false), 0u);
    std::thread cancel([&share] { extension::CancelRunning(*share->status); });
    ExpireAndTick();
    cancel.join();
  }
  Stop();
  for (const auto& view : views) {
    EXPECT_LE(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

// The stop drains the pools: every waiting request is answered and completed once, then the
// queues and the map are empty.
TEST_F(QueueingTest, StoppingWithWaitingRequestsEndsEachOnce) {
  Start(kWholePool);
  dispatch_.Hold();
  std::vector<std::unique_ptr<TestView>> views;
  for (int i = 0; i < 8; ++i) {
    views.push_back(View("wait" + std::to_string(i)));
    if (i % 2 == 0) {
      ASSERT_NE(Extension().ProcessRequest(views.back()->Job(AliceToken()), 1, views.back()->record, false), 0u);
    } else {
      ASSERT_NE(Extension().ProcessRequest(nullptr, 1 + i % 3 / 2, views.back()->record, false), 0u);
    }
  }
  dispatch_.WaitStarted(3);
  std::thread stopper([this] { Stop(); });
  dispatch_.Release();
  stopper.join();
  for (const auto& view : views) {
    EXPECT_EQ(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
  EXPECT_EQ(Extension().RetrieveQueue().Size() + Extension().FastQueue().Size() + Extension().SlowQueue().Size(), 0u);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

// The download cache fails to start: the folder cache was never loaded, so its table and
// folders stay as they were, and every request gets the critical-error page.
TEST_F(QueueingTest, ADownloadCacheFailureKeepsTheFolderCacheAndServesTheCriticalErrorPage) {
  Start("", CQuodeckExtension::ProductStep::kDownloadCache);
  EXPECT_NE(Extension().GetCriticalIsapiError(), 0u);
  EXPECT_FALSE(Extension().IsInitialized());
  Extension().TerminateExtension();
  extension_.reset();
  ReleaseGeneralSettings();

  // A converted folder and its table from an earlier run.
  Start();
  const std::string temp = settings_->m_strTempFolder;
  Stop();
  extension_.reset();
  ReleaseGeneralSettings();
  const std::string folder = temp + "/123/77_1_4_4105_I1";
  std::filesystem::create_directories(folder);
  std::ofstream(folder + "/page.htm") << "x";
  std::ofstream(temp + "/CacheTable.txt") << "kept table\n";
  Start("", CQuodeckExtension::ProductStep::kDownloadCache);
  EXPECT_TRUE(std::filesystem::exists(folder + "/page.htm"));
  EXPECT_TRUE(std::filesystem::exists(temp + "/CacheTable.txt"));
  FakeControlBlock fake;
  EXPECT_EQ(Extension().HttpExtensionProc(&fake.ecb), static_cast<DWORD>(HSE_STATUS_SUCCESS));
  EXPECT_EQ(fake.ecb.dwHttpStatusCode, 500u);
  EXPECT_EQ(Extension().TerminateExtension(), TRUE);
  EXPECT_TRUE(std::filesystem::exists(folder + "/page.htm"));
  EXPECT_TRUE(std::filesystem::exists(temp + "/CacheTable.txt"));
  EXPECT_TRUE(HasEvent(*events_, "File cache initialization failed"));
}

// Each product start step that fails records its event and critical error, and leaves the
// extension stopped with nothing left to stop.
TEST_F(QueueingTest, AFailedStartStepRecordsItsEventAndCriticalError) {
  struct Case {
    CQuodeckExtension::ProductStep step;
    DWORD event;
    DWORD critical;
  };
  const Case cases[] = {
      {CQuodeckExtension::ProductStep::kRetrievePool, 0xE0000086, platform::framework::kCriticalThreadPool},
      {CQuodeckExtension::ProductStep::kFolderCache, 0xE0000087, platform::framework::kCriticalFileCache},
      {CQuodeckExtension::ProductStep::kMonitor, 0xE0000087, platform::framework::kCriticalFileCache},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.event);
    events_->Clear();
    Start("", c.step);
    EXPECT_EQ(Extension().GetCriticalIsapiError(), c.critical);
    EXPECT_FALSE(Extension().IsInitialized());
    bool found = false;
    for (const auto& record : events_->Records()) found = found || record.eventId == c.event;
    EXPECT_TRUE(found);
    EXPECT_EQ(Extension().TerminateExtension(), TRUE);
    extension_.reset();
    ReleaseGeneralSettings();
  }
}

// Many requests on small queues through both roads, with random expiries and cancels: each is
// answered at most once and completed exactly once, and nothing is left after the stop.
TEST_F(QueueingTest, UnderLoadEveryRequestEndsOnceAndNothingIsLeft) {
  Start("<ITEM ID=\"30\" DESCR=\"overflow\" VALUE=\"1\"/>");
  Extension().RetrieveQueue().SetMaximum(6);
  Extension().FastQueue().SetMaximum(2);
  Extension().SlowQueue().SetMaximum(2);
  constexpr int kThreads = 4;
  constexpr int kEach = 40;
  std::vector<std::unique_ptr<TestView>> views(kThreads * kEach);
  std::atomic<bool> done{false};
  std::thread ticker([&] {
    while (!done.load()) {
      platform::process::AdvanceClock(7000);
      Extension().RequestMonitor().Execute(0, nullptr);
      std::this_thread::yield();
    }
  });
  std::vector<std::thread> clients;
  for (int t = 0; t < kThreads; ++t) {
    clients.emplace_back([&, t] {
      std::minstd_rand random(t + 11);
      for (int i = 0; i < kEach; ++i) {
        const int index = t * kEach + i;
        views[index] = std::make_unique<TestView>(Extension(), "load" + std::to_string(index), settings_);
        TestView& view = *views[index];
        QuodeckContextRef share(view.context);
        const bool download = random() % 2 == 0;
        Extension().ProcessRequest(download ? view.Job(AliceToken()) : nullptr, 1 + static_cast<int>(random() % 2),
                                   view.record, false);
        if (random() % 4 == 0) extension::CancelRunning(*share->status);
      }
    });
  }
  for (std::thread& client : clients) client.join();
  done.store(true);
  ticker.join();
  Stop();
  for (const auto& view : views) {
    EXPECT_LE(view->Answers(), 1u) << view->key;
    EXPECT_EQ(view->Completions(), 1u) << view->key;
  }
  EXPECT_EQ(Extension().RetrieveQueue().Size() + Extension().FastQueue().Size() + Extension().SlowQueue().Size(), 0u);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

// A view to be fetched is one object from its intake to its conversion: the entry the queueing
// lists on the retrieve queue is the one the retrieve pool runs and moves on to a conversion
// queue, where it is ended as dispatched. Its share of the context goes when its retrieval ends,
// while the entry itself lives on; the pool's share of it goes when its run ends.
TEST_F(QueueingTest, TheViewsEntryIsItsRetrieveJobFromTheRetrieveQueueToItsConversion) {
  Start();
  dispatch_.Hold();
  auto view = View("one");
  // The test's own share, so that the count can be read throughout.
  const QuodeckContextRef share(view->context);
  extension::RequestDataPtr entry = view->Job(AliceToken());
  EXPECT_EQ(share->shares.Load(), 4) << "the request's, the map's, the test's and the entry's";
  EXPECT_NE(Extension().ProcessRequest(entry, 1, view->record, false), 0u);
  dispatch_.WaitStarted(1);
  EXPECT_EQ(entry->EndedAs(), extension::ViewEnd::kDispatched)
      << "the fast queue listed this same entry, which the dispatch ended as it took the request";
  EXPECT_TRUE(Eventually([&] { return share->shares.Load() == 3; })) << "the entry's share goes with its retrieval";
  EXPECT_TRUE(Eventually([&] { return entry->RefCounter()->load() == 2; }))
      << "the test and the conversion job hold the entry; the retrieve pool's share is gone";
  dispatch_.Release();
  Stop();
  EXPECT_EQ(entry->RefCounter()->load(), 1);
  EXPECT_EQ(view->Page(), "converted");
  EXPECT_EQ(entry->EndedAs(), extension::ViewEnd::kDispatched);
  EXPECT_FALSE(entry->context);
  EXPECT_FALSE(entry->download);
  EXPECT_EQ(share->shares.Load(), 1) << "the request and the map let go when it was completed";
}

}  // namespace
}  // namespace quodeck::test
