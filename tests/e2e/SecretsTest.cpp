// No secret of a view's address reaches a log line or an event, whichever way the view ends,
// end to end over isapi-host on the product tree of ViewsTree.h (the built extension and handler
// library, the scripted engine converting ".qdp"). Each view carries secrets of its own in its
// address: the document address's query (password=, sessionid=, szSdfhbsd=), its user part
// (user:password@) for a web document, a ";sessionid=" in a share document's name, and the
// request's UrlCanary= and szSdfhbsd= beside it. Views end each way: a converted page, busy (43
// for a duplicate, 62 for full queues), expired (63), an error (a failing download, a missing
// share file, a failing document) and canceled; each way for a web view and a share view.
//
// What is searched: every line of the tree's log (the shared-memory log the extension and the
// handler write together, level 1) and every event any module wrote (the platform's recording
// sink, installed for the whole suite: the host runs in this process), each for every secret,
// plainly and in every form a reader could decode (SecretSearch.h: percent-decoding, Base64 in
// either alphabet, three layers).
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/LogSinks.h"
#include "host/auth/BasicCredentials.h"
#include "platform/eventlog/EventLog.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LogFileIo.h"
#include "tests/e2e/HandlerE2E.h"
#include "tests/support/logging/SecretSearch.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using quodeck::test::EngineScript;
using quodeck::test::HttpOrigin;
using quodeck::test::OriginGate;
using quodeck::test::OriginReply;
using quodeck::test::SecretsIn;
using quodeck::test::host::CurlAnswer;

constexpr int kExpirySeconds = 20;  // setting 56 of the tree
const std::string kView = std::string(e2e::kFolder) + "/Quodeck.srf?cmd=viewattachment";
const std::string kCancel = std::string(e2e::kFolder) + "/Quodeck.srf?cmd=cancelattachment";

std::string B64(const std::string& text) { return e2e::Base64QueryValue(text); }

// What an answer says, short: the text of the product's page, else its start.
std::string Said(const CurlAnswer& answer) {
  if (!answer.error.empty()) return "transfer failed: " + answer.error;
  const std::size_t text = answer.body.find("<P><b>");
  if (text != std::string::npos) return answer.body.substr(text + 6, answer.body.find("</b>", text) - text - 6);
  return std::to_string(answer.status) + " " + answer.body.substr(0, 400);
}

// The shared-memory log of this process's tree: a name of its own, so that test processes
// running side by side never share one.
std::string LogName() { return "secrets-" + std::to_string(::getpid()) + ".log"; }

// One view with its own secrets. `query` is what follows kView (or kCancel).
struct SecretView {
  std::vector<std::string> secrets;
  std::string query;
  std::string document;  // the file name (share) or origin path (web)
};

// How WebView serves and writes its document.
struct Web {
  std::shared_ptr<OriginGate> gate = nullptr;  // holds the download until opened
  int status = 200;
  bool userPart = false;
  // How the view carries the address in URL=: Base64 as the viewer's script writes it, or
  // spellings it does not write, which a reader of the log could decode all the same (whatever
  // the extension makes of them).
  enum class Spelling { kStandard, kUrlSafe, kThreeLayers } spelling = Spelling::kStandard;
};

// Base64 in the URL-safe alphabet, without padding.
std::string UrlSafeBase64(const std::string& text) {
  std::string value = ::host::auth::EncodeBase64(text);
  for (char& c : value) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!value.empty() && value.back() == '=') value.pop_back();
  return value;
}

class SecretsTest : public e2e::ProductTreeTest {
 protected:
  static void SetUpTestSuite() {
    events_ = new platform::eventlog::ScopedRecordingSink;
    e2e::ViewsTreeOptions options;
    // The log on (level 1) in the shared-memory log of 64 MiB (no wrap) under
    // <root>/var/ZorbaneLogs.
    options.generalItems =
        e2e::OnePlacePerQueueItems(kExpirySeconds) +
        "<ITEM ID=\"14\" DESCR=\"log level\" VALUE=\"1\"/><ITEM ID=\"12\" DESCR=\"log target\" VALUE=\"1\"/>"
        "<ITEM ID=\"13\" DESCR=\"log size\" VALUE=\"65536\"/><ITEM ID=\"23\" DESCR=\"log name\" VALUE=\"" + LogName() +
        "\"/>";
    StartSuiteWithLog(options);
  }
  static void TearDownTestSuite() {
    StopSuite();
    delete events_;
    events_ = nullptr;
    ::shm_unlink(platform::win32::SharedMemory::ObjectName(SharedLogName(logPath_)).c_str());
  }

  // StartSuite with the log folder (setting 39) in the tree's own var folder.
  static void StartSuiteWithLog(e2e::ViewsTreeOptions options);

  // ---- Views ----
  // A web document at the origin, held at `gate` when one is given (or answered `status`),
  // with secrets in its address's query and in the request beside it; with `userPart`, in the
  // address's user part too (which the view refuses: error 71).
  static SecretView WebView(const std::string& end, const Web& how = {}) {
    const int n = ++count_;
    SecretView view;
    const std::string tag = end + std::to_string(n);
    const std::string password = "WebPw" + tag + "x7", session = "WebSid" + tag + "r4", key = "WebKey" + tag + "m2",
                      canary = "WebCan" + tag + "j9", userPassword = "WebUserPw" + tag + "d3";
    view.secrets = {password, session, key, canary};
    if (how.userPart) view.secrets.push_back(userPassword);
    const std::string name = "web" + tag + "." + e2e::kScriptedExtension;
    view.document = "/docs/" + name;
    OriginReply reply = how.status == 200 ? OriginReply::Body("web document " + name + "\n")
                                          : OriginReply::Status(how.status, "not here\n");
    if (how.gate) reply.HeldBy(how.gate);
    tree_->Origin().Serve(view.document, reply);
    std::string url = tree_->Origin().Url(HttpOrigin::Scheme::kHttp, HttpOrigin::Host::kFirst, view.document) + "?";
    // The URL-safe spelling differs from the standard one only where that has "+" or "/": a
    // first value of "~" and ">" makes one before the secrets, so that a reader of the standard
    // alphabet alone reads none of them.
    for (std::string pad = "~~~>>>"; how.spelling == Web::Spelling::kUrlSafe; pad += "~") {
      if (::host::auth::EncodeBase64(url + "pad=" + pad + "&").find_first_of("+/") != std::string::npos) {
        url += "pad=" + pad + "&";
        break;
      }
    }
    // The address ends with the document's name: the extension takes its type from there.
    url += "password=" + password + "&sessionid=" + session + "&szSdfhbsd=" + key + "&name=" + name;
    // The user part: "http://" then "webuser:<password>@".
    if (how.userPart) url.insert(7, "webuser" + tag + ":" + userPassword + "@");
    const std::string carried = how.spelling == Web::Spelling::kUrlSafe ? UrlSafeBase64(url)
                                : how.spelling == Web::Spelling::kThreeLayers
                                    ? B64(::host::auth::EncodeBase64(::host::auth::EncodeBase64(url)))
                                    : B64(url);
    view.query = "&tt=wss&fn=" + B64(name) + "&URL=" + carried + "&UrlCanary=" + canary + "&szSdfhbsd=" + key;
    return view;
  }
  // A share document (written unless `missing`) whose name holds a session pair, with secrets
  // in the request beside it.
  static SecretView ShareView(const std::string& end, bool missing = false) {
    const int n = ++count_;
    SecretView view;
    const std::string tag = end + std::to_string(n);
    const std::string session = "ShareSid" + tag + "q5", key = "ShareKey" + tag + "w8", canary = "ShareCan" + tag + "p6";
    view.secrets = {session, key, canary};
    view.document = "share" + tag + ";sessionid=" + session + "." + e2e::kScriptedExtension;
    if (!missing) std::ofstream(tree_->ShareRoot() / view.document, std::ios::binary) << "share document " << tag << "\n";
    view.query = "&tt=unc&fn=" + B64(view.document) + "&URL=" + B64("file:" + std::string(e2e::kShare) + "\\" + view.document) +
                 "&UrlCanary=" + canary + "&szSdfhbsd=" + key;
    return view;
  }
  static CurlAnswer View(const SecretView& view) { return tree_->Get(kView + view.query, "alice", e2e::CriterionAnd({})); }
  static std::future<CurlAnswer> ViewLater(const SecretView& view) {
    return std::async(std::launch::async, [view] { return View(view); });
  }
  static CurlAnswer Cancel(const SecretView& view) {
    return tree_->Get(kCancel + view.query, "alice", e2e::CriterionAnd({}));
  }

  // Every conversion from now on waits in the engine until Release.
  static void HoldConversions() {
    EngineScript held;
    held.hold = true;
    engine_->SetScript(held);
    engine_->Hold();
  }

  // ---- Waiting on the tree's own signals (a generous deadline only as a safety net) ----
  template <class Ready>
  static bool WaitFor(Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!ready()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(4));
    }
    return true;
  }
  static long long Counter(const std::string& instance, const std::string& counter) {
    return e2e::ViewsTree::CounterValue(tree_->CounterDump(), instance, counter);
  }
  static bool WaitQueued(const std::string& instance, long long count) {
    return WaitFor([&] { return Counter(instance, "Queue Counter") == count; });
  }
  static bool WaitFetched(const std::string& path) {
    return WaitFor([&] { return !tree_->Origin().Requests(path).empty(); });
  }
  static long long HostAnswers() { return tree_->HostAnswers(); }
  // Every request answered so far has completed (the extension writes its last lines before
  // it tells the host so).
  static bool WaitCompleted() {
    return WaitFor([] { return tree_->AnswersCompleted(); });
  }

  // ---- What was written ----
  // The lines of the tree's shared-memory log so far.
  static std::vector<std::string> LogLines() {
    bool created = false;
    DWORD error = 0;
    std::unique_ptr<platform::win32::SharedMemory> region =
        platform::win32::SharedMemory::OpenOrCreate(SharedLogName(logPath_), 0, created, error);
    if (!region) return {};
    const char* view = region->Map(region->RegionSize());
    SharedLogHeader header;
    if (view == nullptr || !SharedLogHeader::Parse(view, header) || !header.FitsMapping(region->RegionSize())) return {};
    const std::string text(view + 100, static_cast<std::size_t>(header.highWater) - 100);
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t next = text.find("\r\n", at);
      if (next == std::string::npos) next = text.size();
      if (next > at) lines.push_back(text.substr(at, next - at));
      at = next + 2;
    }
    return lines;
  }
  // Every log line and event text that holds one of `secrets` in a form a reader could decode,
  // with the secrets it holds.
  static std::vector<std::string> Leaks(const std::vector<std::string>& secrets) {
    std::vector<std::string> leaks;
    auto judge = [&](const std::string& where, const std::string& text) {
      const std::vector<std::string> found = SecretsIn(text, secrets);
      if (found.empty()) return;
      std::string named;
      for (const std::string& secret : found) named += " " + secret;
      leaks.push_back(where + " holds" + named + ": " + text.substr(0, 800));
    };
    for (const std::string& line : LogLines()) judge("log line", line);
    for (const platform::eventlog::EventRecord& record : (*events_)->Records()) {
      for (const std::string& text : record.strings) judge("event " + std::to_string(record.eventId), text);
    }
    return leaks;
  }
  // After the views of a test: everything was answered and completed, the log was written (and
  // shows that it was searched), and no line or event holds a secret of `views`.
  static void ExpectNoSecretWritten(const std::vector<SecretView>& views) {
    ASSERT_TRUE(WaitCompleted()) << tree_->HostStats();
    std::vector<std::string> secrets;
    for (const SecretView& view : views) secrets.insert(secrets.end(), view.secrets.begin(), view.secrets.end());
    const std::vector<std::string> lines = LogLines();
    ASSERT_FALSE(lines.empty()) << "nothing was logged at " << logPath_;
    for (const std::string& leak : Leaks(secrets)) ADD_FAILURE() << leak;
  }

  static platform::eventlog::ScopedRecordingSink* events_;
  static std::string logPath_;
  static int count_;
};

platform::eventlog::ScopedRecordingSink* SecretsTest::events_ = nullptr;
std::string SecretsTest::logPath_;
int SecretsTest::count_ = 0;

void SecretsTest::StartSuiteWithLog(e2e::ViewsTreeOptions options) {
  // The tree's install root exists before it starts: its var folder holds the log.
  tree_ = new e2e::ViewsTree;
  const fs::path folder = tree_->Tree().Var();
  std::error_code ec;
  fs::create_directories(folder / "ZorbaneLogs", ec);
  options.generalItems += "<ITEM ID=\"39\" DESCR=\"log folder\" VALUE=\"" + folder.string() + "\"/>";
  logPath_ = (folder / "ZorbaneLogs" / LogName()).string();
  if (!e2e::StartProductTree(*tree_, options)) {
    error_ = tree_->Error();
    return;
  }
  engine_ = new quodeck::test::ScriptedEngine;
}

// The search sees what the tree writes: a view's masked address is in the log, the extension's
// start-up event was captured, and a secret written plainly would be found.
TEST_F(SecretsTest, TheSearchSeesTheLogAndTheEvents) {
  const SecretView view = ShareView("seen");
  ASSERT_TRUE(e2e::ShowAddressIn(View(view).body).valid);
  ASSERT_TRUE(WaitCompleted());
  bool masked = false;
  for (const std::string& line : LogLines()) masked = masked || line.find("URL=*****") != std::string::npos;
  EXPECT_TRUE(masked) << "no masked view address in the log";
  EXPECT_FALSE((*events_)->Records().empty());
  EXPECT_FALSE(SecretsIn("a line with " + view.secrets[0], view.secrets).empty());
  ExpectNoSecretWritten({view});
}

TEST_F(SecretsTest, AConvertedPage) {
  const SecretView web = WebView("page");
  const SecretView share = ShareView("page");
  for (const SecretView* view : {&web, &share}) {
    const CurlAnswer answer = View(*view);
    EXPECT_TRUE(e2e::ShowAddressIn(answer.body).valid) << view->document << ": " << Said(answer);
  }
  ExpectNoSecretWritten({web, share});
}

// A duplicate of a view whose conversion runs (web) or waits in a queue (share) is answered 43.
TEST_F(SecretsTest, BusyWithTheSameDocument) {
  HoldConversions();
  const SecretView web = WebView("dup");
  auto converting = ViewLater(web);
  ASSERT_TRUE(engine_->WaitHeld(1));
  const SecretView share = ShareView("dup");
  auto waiting = ViewLater(share);
  ASSERT_TRUE(WaitQueued("Fast", 1)) << tree_->CounterDump();
  for (const SecretView* view : {&web, &share}) {
    const CurlAnswer duplicate = View(*view);
    EXPECT_NE(duplicate.body.find("The document is already being converted."), std::string::npos) << Said(duplicate);
  }
  engine_->Release();
  EXPECT_TRUE(e2e::ShowAddressIn(converting.get().body).valid);
  EXPECT_TRUE(e2e::ShowAddressIn(waiting.get().body).valid);
  ExpectNoSecretWritten({web, share});
}

// With both pools converting and both queues full, a web and a share view are answered busy
// (62): the refusal's event names the view's address. Then the two waiting views expire (63).
TEST_F(SecretsTest, BusyWithFullQueuesAndExpired) {
  HoldConversions();
  const SecretView fastHeld = ShareView("held");
  auto fastConverting = ViewLater(fastHeld);
  ASSERT_TRUE(engine_->WaitHeld(1));
  const SecretView fastQueued = WebView("expired");
  auto fastWaiting = ViewLater(fastQueued);
  ASSERT_TRUE(WaitQueued("Fast", 1)) << tree_->CounterDump();
  const SecretView slowHeld = WebView("held");  // overflows into the slow pool
  auto slowConverting = ViewLater(slowHeld);
  ASSERT_TRUE(engine_->WaitHeld(2));
  const SecretView slowQueued = ShareView("expired");
  auto slowWaiting = ViewLater(slowQueued);
  ASSERT_TRUE(WaitQueued("Slow", 1)) << tree_->CounterDump();

  const SecretView webBusy = WebView("busy");
  const SecretView shareBusy = ShareView("busy");
  const std::size_t eventsBefore = (*events_)->Records().size();
  for (const SecretView* view : {&webBusy, &shareBusy}) {
    const CurlAnswer refused = View(*view);
    EXPECT_NE(refused.body.find("The server is busy"), std::string::npos) << Said(refused);
  }
  // The refusals wrote their events ("... Queue ... full " and the view's address), the quoted
  // text kept, the address masked.
  std::size_t full = 0;
  const std::vector<platform::eventlog::EventRecord> records = (*events_)->Records();
  for (std::size_t i = eventsBefore; i < records.size(); ++i) {
    for (const std::string& text : records[i].strings) {
      if (text.find("Queue") == std::string::npos || text.find("full ") == std::string::npos) continue;
      ++full;
      EXPECT_NE(text.find("URL=*****"), std::string::npos) << text;
    }
  }
  EXPECT_EQ(full, 2u);

  // Both waiting views expire on the moved clock: the monitor answers them.
  const long long answers = HostAnswers();
  ASSERT_TRUE(tree_->AdvanceClock((kExpirySeconds + 1) * 1000));
  ASSERT_TRUE(WaitFor([&] { return HostAnswers() >= answers + 2; })) << tree_->HostStats();
  engine_->Release();
  for (auto* waiting : {&fastWaiting, &slowWaiting}) {
    const CurlAnswer expired = waiting->get();
    EXPECT_NE(expired.body.find("The document waited too long to be converted"), std::string::npos) << Said(expired);
  }
  EXPECT_TRUE(e2e::ShowAddressIn(fastConverting.get().body).valid);
  EXPECT_TRUE(e2e::ShowAddressIn(slowConverting.get().body).valid);
  ExpectNoSecretWritten({fastHeld, fastQueued, slowHeld, slowQueued, webBusy, shareBusy});
}

// A download that fails (the origin answers 404), a web address with a password in its user
// part (refused), a share file that is missing, a document the engine fails to convert (web and
// share); and web addresses carried in spellings the viewer's script does not write (URL-safe
// Base64, three Base64 layers).
TEST_F(SecretsTest, AnError) {
  const SecretView missingWeb = WebView("missing", {.status = 404});
  const SecretView userPartWeb = WebView("userpart", {.userPart = true});
  const SecretView urlSafeWeb = WebView("urlsafe", {.spelling = Web::Spelling::kUrlSafe});
  const SecretView layeredWeb = WebView("layers", {.spelling = Web::Spelling::kThreeLayers});
  const SecretView missingShare = ShareView("missing", true);
  const SecretView failingWeb = WebView("failing");
  const SecretView failingShare = ShareView("failing");
  // A failure no other engine is tried for: the engine's class is missing (error 52).
  EngineScript fail;
  fail.mode = EngineScript::Mode::kFail;
  fail.failure = REGDB_E_CLASSNOTREG;
  engine_->SetScript(fail, failingWeb.document.substr(6));
  engine_->SetScript(fail, failingShare.document);
  for (const SecretView* view : {&missingWeb, &userPartWeb, &missingShare, &failingWeb, &failingShare}) {
    const CurlAnswer answer = View(*view);
    EXPECT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_FALSE(e2e::ShowAddressIn(answer.body).valid) << view->document << ": " << Said(answer);
  }
  // Whatever the extension makes of these spellings, it answers.
  for (const SecretView* view : {&urlSafeWeb, &layeredWeb}) EXPECT_TRUE(View(*view).error.empty()) << view->document;
  ExpectNoSecretWritten({missingWeb, userPartWeb, urlSafeWeb, layeredWeb, missingShare, failingWeb, failingShare});
}

// A web view canceled while its download is held, and a share view canceled while it waits in
// the retrieve queue behind it.
TEST_F(SecretsTest, Canceled) {
  auto gate = std::make_shared<OriginGate>();
  const SecretView web = WebView("cancel", {.gate = gate});
  auto downloading = ViewLater(web);
  ASSERT_TRUE(WaitFetched(web.document));
  const SecretView share = ShareView("cancel");
  auto waiting = ViewLater(share);
  ASSERT_TRUE(WaitQueued("Retrieve", 1)) << tree_->CounterDump();
  for (const SecretView* view : {&web, &share}) {
    const CurlAnswer canceled = Cancel(*view);
    EXPECT_NE(canceled.body.find("window.close();"), std::string::npos) << canceled.body.substr(0, 600);
  }
  gate->Open();
  EXPECT_FALSE(e2e::ShowAddressIn(downloading.get().body).valid);
  EXPECT_FALSE(e2e::ShowAddressIn(waiting.get().body).valid);
  ExpectNoSecretWritten({web, share});
}

}  // namespace
