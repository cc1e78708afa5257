// View requests end to end: the built extension over isapi-host on the fixture tree of
// ViewsTree.h, each view fetched as its user from Exchange, a share or a web server, queued and
// run by the test handler; the errors of the road with their texts; expiries on the host's
// manual clock; the counters.
//
// The tree runs one thread in each pool and one place in each queue, so a test fills a pool and
// its queue with two requests: the first held in the test handler (or in a download the origin
// holds), the second waiting in the queue.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/slapd/SampleDirectory.h"
#include "tests/support/viewstree/ViewsTree.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace sample = quodeck::test::sample;
using quodeck::test::OriginGate;
using quodeck::test::OriginReply;
using quodeck::test::HttpOrigin;
using quodeck::test::host::CurlAnswer;

constexpr int kExpirySeconds = 20;  // setting 56 of the tree
constexpr const char* kBusy = "The server is busy converting other documents. Please try again in a few moments.";

std::string Escape(const std::string& text) { return e2e::EscapeQueryValue(text); }
std::string B64(const std::string& text) { return e2e::Base64QueryValue(text); }

const std::string kView = std::string(e2e::kFolder) + "/Quodeck.srf?cmd=viewattachment";
const std::vector<std::string> kCriterion = {"ZB_CRITERIA: 1"};
const std::string kRich = "&1tig62=2";  // a rich conversion

// A view of a document of the share: the viewer writes "file:" before the share path
// ("file:\\store\docs\<name>").
std::string ShareView(const std::string& name) {
  return kView + "&tt=unc&fn=" + B64(name) + "&URL=" + B64("file:" + std::string(e2e::kShare) + "\\" + name);
}

// A new document on the share: a document converted once is served from its converted folder
// afterwards, so every view that must reach the queues names a new one. The tree's settings
// convert ".txt" as text only (fast queue) and let ".log" be rich (slow queue, "1tig62=2").
std::string NewShareDocument(const std::filesystem::path& root, const std::string& extension = ".txt") {
  static int count = 0;
  const std::string name = "doc" + std::to_string(++count) + extension;
  std::ofstream(root / name) << "share document " << name << "\n";
  return name;
}

// What an answer says, short: the test handler's line, or the text of the product's page.
std::string Said(const CurlAnswer& answer) {
  if (!answer.error.empty()) return "transfer failed: " + answer.error;
  const std::size_t line = answer.body.find("test handler\n");
  if (line != std::string::npos) {
    const std::size_t end = answer.body.find('\n', line + 13);
    return answer.body.substr(line + 13, end == std::string::npos ? std::string::npos : end - line - 13);
  }
  // The busy page (a popup of the viewer's script) carries its text in a script variable.
  const std::string busy = "g_szServerIsBusyText = \"";
  const std::size_t popup = answer.body.find(busy);
  if (popup != std::string::npos) {
    const std::size_t end = answer.body.find('"', popup + busy.size());
    return "popup: " + answer.body.substr(popup + busy.size(), end == std::string::npos ? std::string::npos
                                                                                        : end - popup - busy.size());
  }
  const std::size_t text = answer.body.find("<P><b>");
  if (text != std::string::npos) {
    const std::size_t end = answer.body.find("</b>", text);
    return answer.body.substr(text + 6, end == std::string::npos ? std::string::npos : end - text - 6);
  }
  return std::to_string(answer.status) + " " + answer.body.substr(0, 300);
}

// The answer page's error marker: "(<number> - 0x<sub>)" (page numbers are on in the tree).
std::string Marker(int number) { return "(" + std::to_string(number) + " - 0x"; }

// The test handler converted the document and answered.
::testing::AssertionResult Converted(const CurlAnswer& answer) {
  if (answer.status == 200 && answer.body.find("test handler\n") != std::string::npos) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << "not converted: " << Said(answer);
}

// The product's page of error `number` with `text`: the error page, which names the number, or
// the viewer's busy popup, which names none: there the text (with its reason) tells.
::testing::AssertionResult Answered(const CurlAnswer& answer, int number, const std::string& text) {
  const std::string said = Said(answer);
  const bool page = answer.body.find(Marker(number)) != std::string::npos && said.find(text) != std::string::npos;
  const bool popup = said.rfind("popup: " + text, 0) == 0;
  if (answer.status == 200 && (page || popup)) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "not error " << number << " \"" << text << "\": " << Said(answer);
}

class ViewsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    tree_ = new e2e::ViewsTree;
    e2e::ViewsTreeOptions options;
    options.generalItems = e2e::OnePlacePerQueueItems(kExpirySeconds);
    if (!tree_->Start(options)) {
      error_ = tree_->Error();
      return;
    }
    std::ofstream(tree_->ShareRoot() / "empty.txt");
    tree_->Origin().Serve("/docs/web.txt", OriginReply::Body("web document\n"));
    tree_->Origin().Serve("/docs/empty.txt", OriginReply::Body(""));
  }
  static void TearDownTestSuite() {
    delete tree_;
    tree_ = nullptr;
    e2e::ViewsTree::ForgetProcessLogging();
  }
  void SetUp() override {
    ASSERT_TRUE(error_.empty()) << error_;
    tree_->Handler().SetMode("answer");
    tree_->Handler().Release();
  }
  void TearDown() override {
    if (!error_.empty()) return;
    // Nothing is left held for the next test; every request was answered and completed once.
    tree_->Handler().Release();
    EXPECT_TRUE(tree_->EachRequestAnsweredOnce());
  }

  // The view of a new share document: text, or rich with `rich`.
  static std::string NewShareView(bool rich = false) {
    return rich ? ShareView(NewShareDocument(tree_->ShareRoot(), ".log")) + kRich
                : ShareView(NewShareDocument(tree_->ShareRoot()));
  }
  static CurlAnswer View(const std::string& path, const std::string& user = "alice") {
    return tree_->Get(path, user, kCriterion);
  }
  static std::future<CurlAnswer> ViewLater(const std::string& path, const std::string& user = "alice") {
    return std::async(std::launch::async, [path, user] { return View(path, user); });
  }
  // A new web document at the origin ("/docs/web<n>.txt", or ".log" and rich), its reply held
  // at `gate` when one is given; the view of it.
  struct WebDocument {
    std::string path;  // at the origin
    std::string view;
  };
  static WebDocument NewWebView(bool rich = false, std::shared_ptr<OriginGate> gate = nullptr) {
    static int count = 0;
    const std::string name = "web" + std::to_string(++count) + (rich ? ".log" : ".txt");
    const std::string path = "/docs/" + name;
    OriginReply reply = OriginReply::Body("web document " + name + "\n");
    if (gate) reply.HeldBy(std::move(gate));
    tree_->Origin().Serve(path, reply);
    const std::string url = tree_->Origin().Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, path);
    return {path, kView + "&tt=wss&fn=" + B64(name) + "&URL=" + B64(url) + (rich ? kRich : "")};
  }
  // Polls `ready` until it holds, at most 10 s: the tree's servers and files are the only signals.
  template <class Ready>
  static bool WaitFor(Ready ready) {
    for (int i = 0; i < 2500; ++i) {
      if (ready()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return false;
  }
  // Waits until the origin saw a request for `path`. The tree has one retrieve thread: once a
  // download has started, every job queued before it has ended (its request is in a conversion
  // queue or answered), and every job queued after it waits for it.
  static bool WaitFetched(const std::string& path) {
    return WaitFor([&] { return !tree_->Origin().Requests(path).empty(); });
  }
  // Waits until every request answered so far has completed.
  static bool WaitCompleted() {
    return WaitFor([] { return tree_->AnswersCompleted(); });
  }
  static long long HostAnswers() { return tree_->HostAnswers(); }
  // The value of `counter` of `instance` now (the tree's own counter block: it is kept per
  // install root).
  static long long Counter(const std::string& instance, const std::string& counter) {
    return e2e::ViewsTree::CounterValue(tree_->CounterDump(), instance, counter);
  }

  static e2e::ViewsTree* tree_;
  static std::string error_;
};

e2e::ViewsTree* ViewsTest::tree_ = nullptr;
std::string ViewsTest::error_;

TEST_F(ViewsTest, TheUsersLogInAndStrangersAreRefused) {
  const CurlAnswer alice = tree_->Get(std::string(e2e::kFolder) + "/Quodeck.srf?cmd=unknown", "alice");
  ASSERT_TRUE(alice.error.empty()) << alice.error;
  EXPECT_EQ(alice.status, 200);
  EXPECT_NE(alice.body.find(Marker(50)), std::string::npos) << alice.body;
  EXPECT_EQ(tree_->Get(std::string(e2e::kFolder) + "/Quodeck.srf?cmd=unknown", "mallory").status, 401);
}

// A view from each source, fetched as the user who asked, queued on the fast or the slow queue
// by its conversion type and converted by the test handler on that pool's thread.
TEST_F(ViewsTest, AViewFromEachSourceIsFetchedAsTheUserAndConverted) {
  struct Row {
    const char* what;
    std::string path;
    std::string content;  // what the handler finds in the downloaded file
    const char* queue;    // "1" fast, "2" slow
  };
  const std::string web = tree_->Origin().Url(HttpOrigin::Scheme::kHttps, HttpOrigin::Host::kFirst, "/docs/web.txt");
  const std::string each = NewShareDocument(tree_->ShareRoot());
  const std::string rich = NewShareDocument(tree_->ShareRoot(), ".log");
  const Row rows[] = {
      {"Exchange", kView + "&tt=att&mid=" + Escape(tree_->ExchangeItem()) + "&aid=" + e2e::kExchangeAttachment +
                       "&fn=" + B64(e2e::kExchangeName),
       e2e::kExchangeContent, "1"},
      {"share", ShareView(each), "share document " + each + "\n", "1"},
      {"web", kView + "&tt=wss&fn=" + B64("web.txt") + "&URL=" + B64(web), "web document\n", "1"},
      {"share, rich", ShareView(rich) + kRich, "share document " + rich + "\n", "2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const CurlAnswer answer = View(row.path);
    ASSERT_TRUE(Converted(answer));
    const std::string said = Said(answer);
    EXPECT_NE(said.find(" user=QUODECK\\alice "), std::string::npos) << said;
    EXPECT_NE(said.find(" queue=" + std::string(row.queue) + " "), std::string::npos) << said;
    EXPECT_NE(said.find(" exists=1 size=" + std::to_string(row.content.size())), std::string::npos) << said;
    // Registered for alice, in a folder the start-up's folder scan gives the same cache id.
    EXPECT_NE(said.find(" registered=1 listed=1 rescan=1"), std::string::npos) << said;
  }
  // The stub served alice's item to the service account acting as alice, by her SID.
  bool asAlice = false;
  for (const quodeck::test::EwsRequestRecord& request : tree_->Ews().Requests()) {
    EXPECT_EQ(request.impersonatedSid, sample::kAlice.sid) << request.operation;
    asAlice = asAlice || request.operation == "GetAttachment";
  }
  EXPECT_TRUE(asAlice);
  EXPECT_EQ(tree_->Origin().Requests("/docs/web.txt").size(), 1u);
}

// A trusted front end (logged on as bob) speaks for alice. The extension has no token of alice's
// (the S4U logon needs a privilege the process lacks), so nothing of hers may be fetched: her
// attachment never leaves the stub and nothing is converted.
TEST_F(ViewsTest, AViewForwardedByTheTrustedFrontEndIsNeverFetchedAsTheFrontEnd) {
  const std::size_t before = tree_->Ews().Requests().size();
  const CurlAnswer answer = tree_->GetFrom(
      "127.0.0.2",
      kView + "&tt=att&mid=" + Escape(tree_->ExchangeItem()) + "&aid=" + e2e::kExchangeThirdAttachment + "&fn=" +
          B64(e2e::kExchangeThirdName),
      "bob",
      {"ZB_CRITERIA: 1", std::string("X-OWA-ProxySid: ") + sample::kAlice.sid,
       "X-OWA-ProxyUri: https://cas2.quodeck.test/owa"});
  EXPECT_FALSE(Converted(answer));
  const std::vector<quodeck::test::EwsRequestRecord> requests = tree_->Ews().Requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    EXPECT_NE(requests[i].operation, "GetAttachment") << requests[i].impersonatedSid;
  }
}

// The share check runs on the token of the user who asked: bob is not among the share's users.
TEST_F(ViewsTest, TheShareRefusesAUserItDoesNotList) {
  const CurlAnswer answer = View(NewShareView(), "bob");
  ASSERT_TRUE(answer.error.empty()) << answer.error;
  EXPECT_TRUE(Answered(answer, 31, "The document could not be copied from the file share."));
}

// A web view's address (its Base64 URL= value) reaches the web server as it was given, through
// the extension and the download: an escaped "?" of the document's name stays escaped (it never
// becomes a query the server reads), and the fragment is never sent.
TEST_F(ViewsTest, AWebAddressReachesItsServerAsGiven) {
  const std::string path = "/docs/a9.txt%3Fpassword%3DMKA09";
  tree_->Origin().Serve(path, OriginReply::Body("escaped name\n"));
  const std::string url =
      tree_->Origin().Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, path + "#password=MKA07");
  const CurlAnswer answer = View(kView + "&tt=wss&fn=" + B64("a9.txt") + "&URL=" + B64(url));
  ASSERT_TRUE(Converted(answer));
  const std::vector<quodeck::test::OriginRequest> seen = tree_->Origin().Requests(path);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, path);
  EXPECT_TRUE(tree_->Origin().Requests("/docs/a9.txt").empty());
}

// An empty download is answered 69 and never reaches the handler, from the share and the web.
TEST_F(ViewsTest, AnEmptyDownloadIsAnswered69) {
  const std::string web = tree_->Origin().Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, "/docs/empty.txt");
  for (const std::string& path :
       {ShareView("empty.txt"), kView + "&tt=wss&fn=" + B64("empty.txt") + "&URL=" + B64(web)}) {
    SCOPED_TRACE(path);
    const CurlAnswer answer = View(path);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_TRUE(Answered(answer, 69, "The document is protected and cannot be viewed."));
  }
}

// A view that comes without the user's token is answered 45: nothing is fetched as the
// process. (A token the retrieve thread cannot take on is 45 too; the host always hands over
// one it can, so QueueingTest covers that road in-process, and the 40 of a download type
// without an engine, which no request can name.)
TEST_F(ViewsTest, AViewWithoutTheUsersTokenIsAnswered45) {
  const std::string name = NewShareDocument(tree_->ShareRoot());
  const std::string path = std::string(e2e::kTokenlessFolder) + "/Quodeck.srf?cmd=viewattachment&tt=unc&fn=" + B64(name) +
                           "&URL=" + B64("file:" + std::string(e2e::kShare) + "\\" + name);
  EXPECT_TRUE(Answered(View(path), 45, "The document format is not recognised."));
}

// A conversion that fails registers nothing and frees the document: the next view of it is
// converted anew.
TEST_F(ViewsTest, AFailedConversionLeavesNothingBehind) {
  const std::string document = NewShareView();
  tree_->Handler().SetMode("fail");
  const CurlAnswer failed = View(document);
  EXPECT_FALSE(Converted(failed));
  EXPECT_EQ(failed.status, 500) << Said(failed);
  tree_->Handler().SetMode("answer");
  EXPECT_TRUE(Converted(View(document)));
}

// A second view of a document whose conversion runs is answered 43 at once.
TEST_F(ViewsTest, ADuplicateOfAHeldConversionIsAnswered43) {
  tree_->Handler().Hold();
  tree_->Handler().SetMode("hold");
  const std::string document = NewShareView();
  auto first = ViewLater(document);
  ASSERT_TRUE(tree_->Handler().WaitHeld(1));
  const CurlAnswer duplicate = View(document);
  EXPECT_TRUE(Answered(duplicate, 43, "The document is already being converted. Please wait a moment and try again."));
  tree_->Handler().Release();
  const CurlAnswer converted = first.get();
  EXPECT_TRUE(Converted(converted));
}

// A text view finds the fast thread busy and waits in the fast queue; the next overflows into
// the slow pool (the settings allow it) and the one after waits in the slow queue; with both
// queues full the next is answered 62. The web documents order the views: each is sent once
// the download before it has started on the one retrieve thread.
TEST_F(ViewsTest, FullConversionQueuesAnswer62) {
  tree_->Handler().Hold();
  tree_->Handler().SetMode("hold");
  auto fastHeld = ViewLater(NewShareView());
  ASSERT_TRUE(tree_->Handler().WaitHeld(1));
  const WebDocument fast = NewWebView();
  auto fastWaiting = ViewLater(fast.view);
  ASSERT_TRUE(WaitFetched(fast.path));
  const WebDocument overflow = NewWebView();
  auto slowHeld = ViewLater(overflow.view);
  ASSERT_TRUE(tree_->Handler().WaitHeld(2));
  const WebDocument slow = NewWebView();
  auto slowWaiting = ViewLater(slow.view);
  ASSERT_TRUE(WaitFetched(slow.path));
  const CurlAnswer refused = View(NewShareView());
  // The popup's script text escapes "&".
  EXPECT_TRUE(Answered(refused, 62, std::string(kBusy) + " Fast \\u0026 Slow Queue are full "));
  // Each queue counts its waiting view.
  EXPECT_EQ(Counter("Fast", "Queue Counter"), 1) << tree_->CounterDump();
  EXPECT_EQ(Counter("Slow", "Queue Counter"), 1) << tree_->CounterDump();
  tree_->Handler().Release();
  EXPECT_TRUE(Converted(fastHeld.get()));
  EXPECT_TRUE(Converted(fastWaiting.get()));
  const CurlAnswer overflowed = slowHeld.get();
  EXPECT_TRUE(Converted(overflowed));
  EXPECT_NE(Said(overflowed).find(" queue=2 "), std::string::npos) << Said(overflowed);
  EXPECT_TRUE(Converted(slowWaiting.get()));
  EXPECT_EQ(Counter("Fast", "Queue Counter"), 0) << tree_->CounterDump();
  EXPECT_EQ(Counter("Slow", "Queue Counter"), 0) << tree_->CounterDump();
}

// With the retrieve thread in a download the origin holds, one more view takes the retrieve
// queue's one place and the next is answered 61 at once. The next is sent only once the first is
// queued: sent together, both could pass the room test before either is added, and the later
// add is then refused with the other text of 61 ("didn't accept").
TEST_F(ViewsTest, AFullRetrieveQueueAnswers61) {
  auto gate = std::make_shared<OriginGate>();
  const WebDocument held = NewWebView(false, gate);
  auto downloading = ViewLater(held.view);
  ASSERT_TRUE(WaitFetched(held.path));
  auto waiting = ViewLater(NewShareView());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (Counter("Retrieve", "Queue Counter") < 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(Counter("Retrieve", "Queue Counter"), 1) << tree_->CounterDump();
  const std::string full = std::string(kBusy) + " Retrieve queue is full. ";
  EXPECT_TRUE(Answered(View(NewShareView()), 61, full));
  EXPECT_EQ(Counter("Retrieve", "Queue Counter"), 1) << tree_->CounterDump();
  gate->Open();
  EXPECT_TRUE(Converted(downloading.get()));
  EXPECT_TRUE(Converted(waiting.get()));
  EXPECT_EQ(Counter("Retrieve", "Queue Counter"), 0) << tree_->CounterDump();
}

// A request that waits past the expiry in any queue is answered 63 by the monitor, on the clock
// the test moves in the running host.
TEST_F(ViewsTest, ARequestExpiresInEachQueue) {
  const std::string expired = "The document waited too long to be converted and the request expired. Please try again.";
  const std::int64_t pastExpiry = (kExpirySeconds + 1) * 1000;
  {
    SCOPED_TRACE("retrieve queue");
    auto gate = std::make_shared<OriginGate>();
    const WebDocument held = NewWebView(false, gate);
    auto downloading = ViewLater(held.view);
    ASSERT_TRUE(WaitFetched(held.path));
    // An Exchange view: the stub's lookup shows that its intake runs. Its wait counts from its
    // intake, so the clock moves until one move came after it (the first, as a rule).
    const std::size_t lookups = tree_->Ews().Requests().size();
    auto waiting = ViewLater(kView + "&tt=att&mid=" + Escape(tree_->ExchangeItem()) + "&aid=" +
                             e2e::kExchangeSecondAttachment + "&fn=" + B64(e2e::kExchangeSecondName));
    ASSERT_TRUE(WaitFor([&] { return tree_->Ews().Requests().size() > lookups; }));
    for (int moves = 0; moves < 5 && waiting.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++moves) {
      ASSERT_TRUE(tree_->AdvanceClock(pastExpiry));
      waiting.wait_for(std::chrono::seconds(3));
    }
    EXPECT_TRUE(Answered(waiting.get(), 63, expired + " Request expired in retrieve queue. "));
    gate->Open();
    // The download outlived the expiry too: answered 63 after it, never converted.
    EXPECT_TRUE(Answered(downloading.get(), 63, expired + " Request expired  after attachment was downloaded. "));
  }
  for (const auto& [queue, rich] : {std::pair{"Fast", false}, std::pair{"Slow", true}}) {
    SCOPED_TRACE(queue);
    tree_->Handler().Hold();
    tree_->Handler().SetMode("hold");
    auto held = ViewLater(NewShareView(rich));
    ASSERT_TRUE(tree_->Handler().WaitHeld(1));
    const WebDocument queued = NewWebView(rich);
    auto waiting = ViewLater(queued.view);
    ASSERT_TRUE(WaitFetched(queued.path));
    // A view of the other kind, converted at once on the other pool: once its download has
    // started, the waiting one is in its queue.
    const WebDocument probe = NewWebView(!rich);
    tree_->Handler().SetMode("answer", probe.path.substr(6));
    auto probed = ViewLater(probe.view);
    ASSERT_TRUE(WaitFetched(probe.path));
    EXPECT_TRUE(Converted(probed.get()));
    const long long timeouts = Counter(queue, "NoTimeOutRequests");
    const long long answers = HostAnswers();
    ASSERT_TRUE(tree_->AdvanceClock(pastExpiry));
    // The monitor answers it at its next tick; the client has the answer when the request
    // completes, which waits for its pool packet: the one behind the held conversion.
    ASSERT_TRUE(WaitFor([&] { return HostAnswers() > answers; })) << tree_->HostStats();
    EXPECT_GT(Counter(queue, "NoTimeOutRequests"), timeouts) << tree_->CounterDump();
    tree_->Handler().Release();
    EXPECT_TRUE(Answered(waiting.get(), 63, expired + " Request expired in " + queue + " queue. "));
    EXPECT_TRUE(Converted(held.get()));
    // The expired view's download was kept: alice's next view of the document is converted from
    // it, with no second download.
    EXPECT_TRUE(Converted(View(queued.view)));
    EXPECT_EQ(tree_->Origin().Requests(queued.path).size(), 1u);
    // Kept for alice only: bob's view of it downloads it as bob.
    EXPECT_TRUE(Converted(View(queued.view, "bob")));
    EXPECT_EQ(tree_->Origin().Requests(queued.path).size(), 2u);
  }
}

// A web document is its user's: the origin answers alice and dave (who read in one language, so
// that an address names one conversion for both) each with his own text, and each is converted
// his own (dave is never sent to alice's conversion); a view of a document that gave the same
// bytes to both converts nothing new: dave is sent to alice's conversion.
TEST_F(ViewsTest, AWebDocumentIsConvertedForEachUserUnlessHisBytesAreTheSame) {
  // The cache id of a conversion (the handler's "cache=") and of a redirect's page address.
  const auto convertedId = [](const CurlAnswer& answer) {
    const std::string said = Said(answer);
    const std::size_t at = said.find(" cache=");
    return at == std::string::npos ? std::string() : said.substr(at + 7, said.find(' ', at + 7) - at - 7);
  };
  const auto sentTo = [](const CurlAnswer& answer) {
    const std::string show = "/cmd/show/file/";
    const std::size_t at = answer.body.find(show);
    return at == std::string::npos ? std::string()
                                   : answer.body.substr(at + show.size(), answer.body.find('/', at + show.size()) -
                                                                              at - show.size());
  };
  // Each user's own text: the first word of the Basic credentials' user ("alice:..." in Base64
  // differs from "dave:...") is all the origin needs; it answers with the header it saw.
  const std::string own = "/docs/own.txt";
  tree_->Origin().Serve(own, OriginReply::Body("").BodyFor([](const quodeck::test::OriginRequest& request) {
    const std::string credentials = request.Header("Authorization");
    return "asked with " + (credentials.empty() ? std::string("nothing") : credentials) + "\n";
  }));
  const std::string ownView = kView + "&tt=wss&fn=" + B64("own.txt") +
                              "&URL=" + B64(tree_->Origin().Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, own));
  // Each view once the one before has completed: until then its document is still being
  // converted (43).
  const CurlAnswer alice = View(ownView, "alice");
  ASSERT_TRUE(Converted(alice));
  ASSERT_TRUE(WaitCompleted());
  const CurlAnswer dave = View(ownView, "dave");
  ASSERT_TRUE(Converted(dave));
  ASSERT_TRUE(WaitCompleted());
  const std::vector<quodeck::test::OriginRequest> asked = tree_->Origin().Requests(own);
  ASSERT_EQ(asked.size(), 2u);
  ASSERT_NE(asked[0].Header("Authorization"), asked[1].Header("Authorization"));
  // The handler's text: the document's first line (its first 64 bytes), blanks as "_".
  const auto text = [](const quodeck::test::OriginRequest& request) {
    std::string line = ("asked with " + request.Header("Authorization")).substr(0, 64);
    std::replace(line.begin(), line.end(), ' ', '_');
    return " text=" + line;
  };
  EXPECT_NE(Said(alice).find(text(asked[0])), std::string::npos) << Said(alice);
  EXPECT_NE(Said(dave).find(text(asked[1])), std::string::npos) << Said(dave);
  EXPECT_NE(convertedId(alice), convertedId(dave));
  // Their next views: each is sent to his own conversion.
  EXPECT_EQ(sentTo(View(ownView, "alice")), convertedId(alice));
  ASSERT_TRUE(WaitCompleted());
  EXPECT_EQ(sentTo(View(ownView, "dave")), convertedId(dave));
  ASSERT_TRUE(WaitCompleted());

  // The same bytes for both: dave's own download finds alice's conversion; nothing is converted.
  const WebDocument same = NewWebView();
  const CurlAnswer first = View(same.view, "alice");
  ASSERT_TRUE(Converted(first));
  ASSERT_TRUE(WaitCompleted());
  const std::size_t conversions = tree_->Handler().Seen().size();
  const CurlAnswer second = View(same.view, "dave");
  EXPECT_FALSE(Converted(second));
  EXPECT_EQ(sentTo(second), convertedId(first)) << Said(second);
  EXPECT_EQ(tree_->Origin().Requests(same.path).size(), 2u);
  EXPECT_EQ(tree_->Handler().Seen().size(), conversions);
}

// A view leaves its response time in the general counters.
TEST_F(ViewsTest, AViewShowsInTheCounters) {
  tree_->Handler().Hold();
  tree_->Handler().SetMode("hold");
  auto held = ViewLater(NewShareView());
  // Held until seen held: the response takes some milliseconds at least.
  ASSERT_TRUE(tree_->Handler().WaitHeld(1));
  tree_->Handler().Release();
  ASSERT_TRUE(Converted(held.get()));
  const std::string dump = tree_->CounterDump();
  EXPECT_GT(e2e::ViewsTree::CounterValue(dump, "General", "Last Response Time"), 0) << dump;
}

}  // namespace
