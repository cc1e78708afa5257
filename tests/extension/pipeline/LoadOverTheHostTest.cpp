// 200 browsers at once over the host, on small queues: views of share and web documents, 43 of them for
// one document that is being converted, while the clock the host moves makes waiting requests
// expire and a canceler cancels documents as the cancel command will (it finds the document's
// context in the map of commands and moves its status from running to canceled). Every browser
// gets one answer, every request is answered and completed once by the host's count and freed
// once, and after the stop the queues and the map are empty. Run under the address (leaks) and
// thread sanitizers too.
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstring>
#include <iostream>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "extension/commands/CRetrieve.h"
#include "extension/commands/RequestEnds.h"
#include "extension/commands/RetrieveFactory.h"
#include "extension/commands/DownloadInformation.h"
#include "host/isapi/ExtensionRequest.h"
#include "platform/com/Variant.h"
#include "platform/process/ProcessState.h"
#include "tests/support/extensionfixtures/QueueingFixture.h"
#include "tests/support/extensionfixtures/ShimHost.h"

namespace quodeck::test {
namespace {

constexpr int kClients = 200;
constexpr int kDuplicates = 43;  // views of the document being converted
constexpr int kDocuments = kClients - 1 - kDuplicates;
constexpr const char* kBusy = "The document is already being converted. Please wait a moment and try again.";
constexpr const char* kBusyText = "g_szServerIsBusyText = \"";  // where a popup page's text starts

// What one browser got.
struct Answer {
  std::string document;
  long status = 0;
  std::string body;
  std::string error;  // curl's, when no answer came
};

// What an answer says, short: "converted", the text of a popup page (the busy page of 43, the
// full queues of 61 and 62, the expiry of 63; the page number cut off), the error number of an
// error page ("(<n> - 0x...)"), or the status of an empty answer.
std::string Said(const Answer& answer) {
  if (answer.body == "converted") return "converted";
  const std::size_t popup = answer.body.find(kBusyText);
  if (popup != std::string::npos) {
    const std::size_t start = popup + std::strlen(kBusyText);
    std::string text = answer.body.substr(start, answer.body.find('"', start) - start);
    text = text.substr(0, text.find(" /"));  // the reason may end with the request's URL
    while (!text.empty() && (std::isdigit(static_cast<unsigned char>(text.back())) || text.back() == ' '))
      text.pop_back();
    return text;
  }
  const std::size_t number = answer.body.find(" - 0x");
  const std::size_t open = answer.body.rfind('(', number);
  if (number != std::string::npos && open != std::string::npos) return answer.body.substr(open, number - open + 5);
  return "status " + std::to_string(answer.status) + (answer.body.empty() ? ", empty" : ", another page");
}

class LoadOverTheHostTest : public ShimHostTest {
 protected:
  // Small queues and pools; text may overflow to the slow queue.
  void SetUp() override {
    SetUpTree(
        "<ITEM ID=\"11\" DESCR=\"fast threads\" VALUE=\"3\"/>"
        "<ITEM ID=\"19\" DESCR=\"slow threads\" VALUE=\"2\"/>"
        "<ITEM ID=\"20\" DESCR=\"retrieve threads\" VALUE=\"3\"/>"
        "<ITEM ID=\"53\" DESCR=\"retrieve queue\" VALUE=\"8\"/>"
        "<ITEM ID=\"55\" DESCR=\"fast queue\" VALUE=\"4\"/>"
        "<ITEM ID=\"54\" DESCR=\"slow queue\" VALUE=\"3\"/>"
        "<ITEM ID=\"30\" DESCR=\"overflow\" VALUE=\"1\"/>",
        {.web = true});
  }

  // A view of `document`: a share document, or a web document when it starts with "http".
  Answer View(const std::string& document) {
    host::CurlClient client;
    const std::string path = document.starts_with("http") ? WebView(document.substr(document.rfind('/') + 1), document)
                                                          : ShareView(document);
    const host::CurlAnswer got = client.GetWith(Port(), path, Headers());
    return Answer{document, got.status, got.body, got.error};
  }

  // The cache id the view gives a share document (the cancel command finds it by that id).
  std::string CacheIdOf(const std::string& document) {
    extension::RequestData entry;
    auto download = std::make_shared<extension::UNCDownloadInfo>();
    download->downloadType = extension::kDownloadShare;
    download->sUNCPath = "file:" + std::string(kShare) + "\\" + document;
    entry.download = download;
    entry.type = document.ends_with(".txt") ? 1 : 2;
    const std::u16string fileName = platform::com::Utf8ToUtf16(document);
    LANGID language = 0;
    EXPECT_TRUE(Extension().Settings()->m_Resource.FindLanguage("en", language));
    const extension::RetrieveJob job{.entry = entry, .lcid = language, .fileName = fileName};
    std::unique_ptr<extension::CRetrieve> engine = extension::CreateEngRetrieve(Extension().Settings(), job);
    std::string id, messageHash, nameHash;
    EXPECT_EQ(engine->GetCacheID(id, messageHash, nameHash, entry.type, job.browserType, job.lcid,
                                 job.partialAmount, fileName),
              0);
    return id;
  }

  HeldDispatch dispatch_{"Content-Type: text/plain\r\nContent-Length: 9\r\n\r\nconverted"};
};

TEST_F(LoadOverTheHostTest, TwoHundredBrowsersEachGetOneAnswerAndNothingIsLeft) {
  AddDocument("dup.txt");
  std::vector<std::string> documents;
  for (int i = 0; i < kDocuments; ++i) {
    documents.push_back("doc" + std::to_string(i) + (i % 3 == 0 ? ".log" : ".txt"));
    AddDocument(documents.back(), "document " + std::to_string(i));
  }
  // Every sixth document is a web document whose download waits at a gate until the held
  // conversions go on: the retrieve threads are busy meanwhile, and the retrieve queue fills
  // and expires.
  auto gate = std::make_shared<OriginGate>();
  for (std::size_t i = 5; i < documents.size(); i += 6) {
    const std::string path = "/web/" + documents[i];
    origin_->Serve(path, OriginReply::Body("web document\n").HeldBy(gate));
    documents[i] = origin_->Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, path);
  }
  const ::host::isapi::RepeatedEnds repeatedBefore = ::host::isapi::ExtensionRequest::Repeated();
  StartServing([this](extension::CQuodeckExtension& extension) {
    extension.SetDispatchForTesting(
        [this, &extension](FrameworkRequest* request) { return dispatch_(extension, request); });
  });
  dispatch_.Hold();

  // The document being converted: its conversion is held, so it stays in the map of commands.
  std::vector<Answer> answers(kClients);
  std::atomic<bool> firstAnswered{false};
  std::thread first([&] {
    answers[0] = View("dup.txt");
    firstAnswered.store(true);
  });
  while (dispatch_.Started() < 1 && !firstAnswered.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (dispatch_.Started() < 1) {
    dispatch_.Release();
    first.join();
    FAIL() << "the first view was not converted: " << answers[0].body;
  }

  // The cache ids the cancel command would find, as the view computes them: every fourth
  // document may be canceled.
  std::vector<std::string> cacheIds;
  for (std::size_t i = 0; i < documents.size(); i += 4) {
    if (!documents[i].starts_with("http")) cacheIds.push_back(CacheIdOf(documents[i]));
  }
  ASSERT_TRUE(Extension().Commands().Find(CacheIdOf("dup.txt")));

  std::atomic<bool> clientsDone{false};
  std::thread canceler([&] {
    std::minstd_rand random(7);
    while (!clientsDone.load()) {
      const std::string& id = cacheIds[random() % cacheIds.size()];
      if (QuodeckContextRef context = Extension().Commands().Find(id)) {
        extension::CancelRunning(*context->status);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  // The clock moves in steps of a third of the expiry; the monitor's timer finds what waited
  // too long. Once every duplicate has its answer, and after some steps, the held conversions
  // go on.
  std::atomic<bool> duplicatesAnswered{false};
  std::thread ticker([&] {
    for (int step = 0; !clientsDone.load(); ++step) {
      AdvanceClock(7000);
      if (step >= 12 && duplicatesAnswered.load()) {
        dispatch_.Release();
        gate->Open();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  std::vector<std::thread> duplicates;
  std::vector<std::thread> clients;
  for (int i = 1; i < kClients; ++i) {
    const std::string document = i <= kDuplicates ? "dup.txt" : documents[i - 1 - kDuplicates];
    (i <= kDuplicates ? duplicates : clients).emplace_back([&, i, document] { answers[i] = View(document); });
  }
  for (std::thread& client : duplicates) client.join();
  duplicatesAnswered.store(true);
  for (std::thread& client : clients) client.join();
  dispatch_.Release();
  gate->Open();
  first.join();
  clientsDone.store(true);
  ticker.join();
  canceler.join();

  // The stop drains what is left: the host's counts are read after it.
  StopServing();
  const ::host::isapi::RepeatedEnds repeated = ::host::isapi::ExtensionRequest::Repeated();

  std::map<std::string, int> said;
  for (int i = 0; i < kClients; ++i) {
    const Answer& answer = answers[i];
    SCOPED_TRACE(std::to_string(i) + " " + answer.document);
    EXPECT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_NE(answer.status, 0);
    ++said[Said(answer)];
    if (i >= 1 && i <= kDuplicates) {
      EXPECT_EQ(Said(answer), kBusy);
    }
  }
  EXPECT_EQ(answers[0].body, "converted");
  std::string spread;
  for (const auto& [what, count] : said) spread += "\n  " + std::to_string(count) + " x " + what;
  std::cout << "what the browsers got:" << spread << "\n";

  // Each request answered and completed once, by the host's counts (its testing stats).
  EXPECT_EQ(host_->Host().Stats().answers.load(), static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(host_->Host().Stats().completions.load(), static_cast<std::uint64_t>(kClients));
  EXPECT_EQ(repeated.answers, repeatedBefore.answers);
  EXPECT_EQ(repeated.completions, repeatedBefore.completions);
  // Freed once each, nothing left behind.
  EXPECT_EQ(Extension().RequestHeap().Outstanding(), 0u);
  EXPECT_EQ(Extension().RetrieveQueue().Size(), 0u);
  EXPECT_EQ(Extension().FastQueue().Size(), 0u);
  EXPECT_EQ(Extension().SlowQueue().Size(), 0u);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

// The host stops while browsers wait in every queue and the conversion threads are held: the
// extension's stop drains its pools, so each waiting browser still gets one answer, and each
// request is completed and freed once.
TEST_F(LoadOverTheHostTest, AStopWithBrowsersWaitingInEveryQueueAnswersEachOnce) {
  constexpr int kWaiting = 40;
  auto gate = std::make_shared<OriginGate>();
  std::vector<std::string> documents;
  for (int i = 0; i < kWaiting; ++i) {
    if (i % 4 == 3) {
      const std::string path = "/web/wait" + std::to_string(i) + ".txt";
      origin_->Serve(path, OriginReply::Body("web document\n").HeldBy(gate));
      documents.push_back(origin_->Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, path));
    } else {
      documents.push_back("wait" + std::to_string(i) + (i % 2 == 0 ? ".log" : ".txt"));
      AddDocument(documents.back());
    }
  }
  StartServing([this](extension::CQuodeckExtension& extension) {
    extension.SetDispatchForTesting(
        [this, &extension](FrameworkRequest* request) { return dispatch_(extension, request); });
  });
  dispatch_.Hold();
  const ::host::isapi::RepeatedEnds repeatedBefore = ::host::isapi::ExtensionRequest::Repeated();
  std::vector<Answer> answers(kWaiting);
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kWaiting; ++i) {
    clients.emplace_back([&, i] {
      answers[i] = View(documents[i]);
      ++answered;
    });
  }
  // Every request reached the extension: it has its answer or waits there (a conversion thread
  // holds it, it waits in a queue or at the origin's gate).
  while (answered.load() + static_cast<int>(::host::isapi::ExtensionRequest::Outstanding(&host_->Host())) < kWaiting) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::thread stopper([this] { StopServing(); });
  // The stop waits for the conversions in progress: let them go once it has begun.
  while (!Extension().IsStopping()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  dispatch_.Release();
  gate->Open();
  stopper.join();
  for (std::thread& client : clients) client.join();

  std::map<std::string, int> said;
  for (int i = 0; i < kWaiting; ++i) {
    SCOPED_TRACE(std::to_string(i) + " " + answers[i].document);
    EXPECT_TRUE(answers[i].error.empty()) << answers[i].error;
    EXPECT_NE(answers[i].status, 0);
    ++said[Said(answers[i])];
  }
  std::string spread;
  for (const auto& [what, count] : said) spread += "\n  " + std::to_string(count) + " x " + what;
  std::cout << "what the browsers got:" << spread << "\n";
  const ::host::isapi::RepeatedEnds repeated = ::host::isapi::ExtensionRequest::Repeated();
  EXPECT_EQ(host_->Host().Stats().answers.load(), static_cast<std::uint64_t>(kWaiting));
  EXPECT_EQ(host_->Host().Stats().completions.load(), static_cast<std::uint64_t>(kWaiting));
  EXPECT_EQ(repeated.answers, repeatedBefore.answers);
  EXPECT_EQ(repeated.completions, repeatedBefore.completions);
  EXPECT_EQ(Extension().RequestHeap().Outstanding(), 0u);
  EXPECT_EQ(Extension().RetrieveQueue().Size() + Extension().FastQueue().Size() + Extension().SlowQueue().Size(), 0u);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

// A stop gives the conversions still running a few seconds (the grace, which this test lets
// run out at once) and then ends them, as a killed helper ends a conversion: the stop does not
// wait for them to finish on their own, each browser gets one answer, each request is answered
// and completed once, and helpers start normally again afterwards.
TEST_F(LoadOverTheHostTest, AStopEndsTheConversionsStillRunningOnceItsGraceRunsOut) {
  // One user's views: one holds a conversion thread, the others wait their turn (his share of
  // the pool) when the stop begins.
  constexpr int kRunning = 3;
  std::vector<std::string> documents;
  for (int i = 0; i < kRunning; ++i) {
    documents.push_back("long" + std::to_string(i) + ".txt");
    AddDocument(documents.back());
  }
  std::atomic<int> ends{0};
  std::atomic<bool> endingSeen{false};
  StartServing([this, &ends, &endingSeen](extension::CQuodeckExtension& extension) {
    extension.SetDispatchForTesting(
        [this, &extension](FrameworkRequest* request) { return dispatch_(extension, request); });
    extension.SetStopGraceForTesting(
        [](std::stop_token, std::chrono::milliseconds) { return true; },
        [this, &ends, &endingSeen] {
          ++ends;
          endingSeen = platform::process::ConversionsEnding();
          // What the end does to a helper's conversion: it stops holding its thread.
          dispatch_.Fail(HeldDispatch::kOwnErrorPage);
          dispatch_.Release();
        });
  });
  dispatch_.Hold();
  const ::host::isapi::RepeatedEnds repeatedBefore = ::host::isapi::ExtensionRequest::Repeated();
  std::vector<Answer> answers(kRunning);
  std::vector<std::thread> clients;
  for (int i = 0; i < kRunning; ++i) clients.emplace_back([&, i] { answers[i] = View(documents[i]); });
  dispatch_.WaitStarted(1);
  // Every view reached the extension: one converts, the others wait in its queues.
  while (static_cast<int>(::host::isapi::ExtensionRequest::Outstanding(&host_->Host())) < kRunning) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Nothing but the end releases the conversion: the stop returns because it ended it.
  StopServing();
  for (std::thread& client : clients) client.join();

  EXPECT_EQ(ends.load(), 1);
  EXPECT_TRUE(endingSeen.load());
  EXPECT_FALSE(platform::process::ConversionsEnding()) << "the end lasts only until the pools are drained";
  for (const Answer& answer : answers) {
    SCOPED_TRACE(answer.document);
    EXPECT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.status, 200);
  }
  const ::host::isapi::RepeatedEnds repeated = ::host::isapi::ExtensionRequest::Repeated();
  EXPECT_EQ(host_->Host().Stats().answers.load(), static_cast<std::uint64_t>(kRunning));
  EXPECT_EQ(host_->Host().Stats().completions.load(), static_cast<std::uint64_t>(kRunning));
  EXPECT_EQ(repeated.answers, repeatedBefore.answers);
  EXPECT_EQ(repeated.completions, repeatedBefore.completions);
  EXPECT_EQ(Extension().Commands().Size(), 0u);
}

}  // namespace
}  // namespace quodeck::test
