// The view, print and close commands answered whole, as the framework runs the handler: intake,
// the command's branch, then the deployed stencil's tags. A view converts through the scripted
// engine, registers its folder and answers with the wait page; a scan answers with XML alone; a
// failed view shows its error page and leaves no work folder; close takes the secure id back.
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "abi/ConversionMarks.h"
#include "common/TextHelpers.h"
#include "common/TrustedFrontEnds.h"
#include "handler/CViewAttachement.h"
#include "handler/HandlerLog.h"
#include "handler/UnfinishedFolder.h"
#include "abi/IConversionEngine.h"
#include "platform/eventlog/EventLog.h"
#include "platform/process/ProcessState.h"
#include "platform/registry/Store.h"
#include "tests/handler/ViewTestBed.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::test::view {
namespace {

namespace fs = std::filesystem;

constexpr const char* kExplorer = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

void ExpectGolden(const std::string& actual, const std::string& name) {
  const std::string expected = Golden(name);
  if (actual != expected) {
    const fs::path out = fs::path(QD_BINARY_DIR) / "handler-golden";
    fs::create_directories(out);
    std::ofstream(out / name, std::ios::binary) << actual;
  }
  EXPECT_EQ(actual, expected) << name;
}

class HandlerCommandsTest : public ViewTestBed {
 protected:
  // The request as the web server hands it over: `query` (raw) and the usual variables.
  void Serve(const std::string& query, const std::string& agent = kFirefox) {
    server_.query = query;
    server_.variables = {{"HTTP_HOST", "viewer.quodeck.test"},
                         {"HTTPS", "off"},
                         {"URL", "/X-View/Quodeck.dll"},
                         {"QUERY_STRING", query},
                         {"LOGON_USER", "QUODECK\\Alice"},
                         {"AUTH_USER", "QUODECK\\Alice"},
                         {"REMOTE_ADDR", "10.1.2.3"},
                         {"SERVER_NAME", "viewer.quodeck.test"},
                         {"HTTP_USER_AGENT", agent}};
    server_.sent.clear();
  }

  // A downloaded document <tree>/var/Download/<name>, named in the context as its local file.
  std::string Download(QuodeckContext& context, const std::string& name, const std::string& text = "Hello\n") {
    const fs::path file = tree_.Var() / "Download" / name;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
    context.localFilePath = file.string();
    return file.string();
  }

  HTTP_CODE Run(CQuodeckHandler& handler) {
    const std::string stencil = ReadFileText(std::string(QD_SOURCE_DIR) + "/deploy/default/Quodeck/bin/x64/Quodeck.srf");
    return handler.HandleRequest(&request_.base, &provider_, stencil.c_str());
  }

  // Entries below <temp>/4711 (relative, sorted).
  std::vector<std::string> MessageFolder() const {
    std::vector<std::string> names;
    const fs::path root = fs::path(TempFolder()) / "4711";
    if (!fs::exists(root)) return names;
    for (const auto& entry : fs::recursive_directory_iterator(root)) names.push_back(fs::relative(entry.path(), root).string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(HandlerCommandsTest, AViewConvertsRegistersItsFolderAndAnswersWithTheWaitPage) {
  struct Case {
    const char* agent;
    const char* golden;
  };
  const Case cases[] = {{kFirefox, "view-wait-other.txt"}, {kExplorer, "view-wait-explorer.txt"}};
  for (const Case& c : cases) {
    fs::remove_all(fs::path(TempFolder()) / "4711");
    folders_.added.clear();
    security_.listed.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    QuodeckContext& context = AttachContext(kSetPlain, 0);
    const std::string source = Download(context, "Annual report.txt");
    Serve("cmd=viewattachment&m65l64x=1&thm=bl%27ue&bld=%3C%2Fscript%3E", c.agent);
    ASSERT_EQ(Run(*handler), HTTP_SUCCESS) << c.agent;

    EXPECT_EQ(server_.sentStatus, "200 OK") << c.agent;
    ExpectGolden(server_.sent, c.golden);
    EXPECT_EQ(MessageFolder(), (std::vector<std::string>{"Annual_report", "Annual_report/Annual_report.htm"}));
    EXPECT_FALSE(fs::exists(source)) << "the downloaded document goes after its conversion";
    ASSERT_EQ(folders_.added.size(), 1u) << c.agent;
    EXPECT_EQ(folders_.added[0].fileName, TempFolder() + "/4711/Annual_report");
    EXPECT_EQ(folders_.added[0].folder->pagePath, "CACHE-77/Annual_report/Annual_report.htm");
    EXPECT_EQ(security_.listed, (std::set<std::string>{Listing("9001", "quodeck\\alice", "cache-77")}));
    const std::vector<EngineCall> converts = CallsOf(engine_.Calls(), "Convert");
    ASSERT_FALSE(converts.empty());
    EXPECT_EQ(converts.back().output, TempFolder() + "/4711/Annual_report/Annual_report.htm");
  }
}

// The extension's notice of a view answered with the handler's own error page: which requests,
// and how much of the answer had gone out to the server when each came.
class RecordingViewFailing final : public IViewFailing {
 public:
  explicit RecordingViewFailing(const FakeServerContext& server) : server_(server) {}
  HRESULT QueryInterface(const platform::com::Guid&, void** object) override {
    if (object != nullptr) *object = nullptr;
    return E_NOINTERFACE;
  }
  ULONG AddRef() override { return 1; }
  ULONG Release() override { return 1; }
  HRESULT ViewFailing(RequestInfo* request) override {
    requests.push_back(request);
    sentBefore.push_back(server_.sent.size());
    return S_OK;
  }
  std::vector<RequestInfo*> requests;
  std::vector<std::size_t> sentBefore;

 private:
  const FakeServerContext& server_;
};

// Where the dispatch promises that the answer goes out first, the view answers with its folder
// still marked unfinished and finishes it, on the finisher thread, when the handler is let go.
TEST_F(HandlerCommandsTest, AViewUnderTheAnswerFirstPromiseFinishesItsFolderAtTheRelease) {
  AnswerFirstPromise promise;
  provider_.answerFirst = &promise;
  RecordingViewFailing notice(server_);
  provider_.viewFailing = &notice;
  fs::remove_all(fs::path(TempFolder()) / "4711");
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  Download(AttachContext(kSetPlain, 0), "Annual report.txt");
  Serve("cmd=viewattachment");
  ASSERT_EQ(Run(*handler), HTTP_SUCCESS);
  EXPECT_EQ(server_.sentStatus, "200 OK");
  EXPECT_EQ(MessageFolder(), (std::vector<std::string>{"Annual_report", "Annual_report/" + std::string(kUnfinishedMarkName),
                                                       "Annual_report/Annual_report.htm"}));
  ASSERT_EQ(folders_.added.size(), 1u);
  handler.reset();
  quodeck::handler::DrainFolderFinisher();
  EXPECT_EQ(MessageFolder(), (std::vector<std::string>{"Annual_report", "Annual_report/Annual_report.htm"}));
  EXPECT_TRUE(notice.requests.empty()) << "a view that converted is no failure";
  provider_.answerFirst = nullptr;
  provider_.viewFailing = nullptr;
}

TEST_F(HandlerCommandsTest, AnEncipheredViewMarksItsFolderForTheShow) {
  for (const std::int32_t set : {kSetEnciphered, kSetPlain, kSetBare}) {
    fs::remove_all(fs::path(TempFolder()) / "4711");
    HandlerPtr handler = NewHandler(kCommandViewAttachment, set, 0);
    Download(AttachContext(set, 0), "Memo.txt", "memo text\n");
    Serve("cmd=viewattachment");
    ASSERT_EQ(Run(*handler), HTTP_SUCCESS) << set;
    const fs::path folder = fs::path(TempFolder()) / "4711" / "Memo";
    const bool enciphered = set == kSetEnciphered;
    EXPECT_EQ(fs::exists(folder / kEncipheredMarkName), enciphered) << set;
    EXPECT_FALSE(fs::exists(folder / kProtectedMarkName)) << set;
    const std::string page = ReadFileText(folder / "Memo.htm");
    EXPECT_EQ(page == EngineScript{}.page, !enciphered) << set;
  }
}

TEST_F(HandlerCommandsTest, AProtectedDocumentAsksForItsPasswordAndIsMarkedOnceOpened) {
  EngineScript script;
  script.mode = EngineScript::Mode::kProtected;
  script.password = "open sesame";
  engine_.SetScript(script);

  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  Download(AttachContext(kSetPlain, 0), "Locked.txt");
  Serve("cmd=viewattachment");
  ASSERT_EQ(Run(*handler), HTTP_SUCCESS);
  EXPECT_EQ(handler->m_nPageMode, kPagePrompt);
  EXPECT_NE(server_.sent.find("txtPwd"), std::string::npos);
  EXPECT_TRUE(folders_.added.empty());
  EXPECT_TRUE(security_.listed.empty());
  EXPECT_TRUE(MessageFolder().empty()) << "the failed conversion's folder is removed";

  handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  Download(AttachContext(kSetPlain, 0), "Locked.txt");
  std::strcpy(request_.szPassword, "open sesame");
  Serve("cmd=viewattachment");
  ASSERT_EQ(Run(*handler), HTTP_SUCCESS);
  ASSERT_EQ(folders_.added.size(), 1u);
  EXPECT_EQ(folders_.added[0].folder->passwordFlag, 1u);
  EXPECT_TRUE(fs::exists(fs::path(TempFolder()) / "4711" / "Locked" / kProtectedMarkName));
  EXPECT_EQ(security_.listed.size(), 1u);
}

TEST_F(HandlerCommandsTest, AFailedViewShowsItsErrorAndLeavesNoWorkFolder) {
  struct Case {
    const char* what;
    LONG retrievalError;
    bool sourceThere;
    EngineScript::Mode mode;
    const char* query;
    const char* number;  // in the error page's "(<number>"
    bool closeLeft;
  };
  const Case cases[] = {
      {"retrieval failed", 40, true, EngineScript::Mode::kAnswer, "cmd=viewattachment", "(40", false},
      {"download missing", 0, false, EngineScript::Mode::kAnswer, "cmd=viewattachment&23KX7ye4a3=1", "(59", true},
      {"conversion failed", 0, true, EngineScript::Mode::kFail, "cmd=viewattachment", nullptr, false},
  };
  MakeConvertedPage("Earlier", "an earlier conversion of the message");
  RecordingViewFailing notice(server_);
  provider_.viewFailing = &notice;
  for (const Case& c : cases) {
    notice.requests.clear();
    notice.sentBefore.clear();
    EngineScript script;
    script.mode = c.mode;
    engine_.SetScript(script);
    folders_.added.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    QuodeckContext& context = AttachContext(kSetPlain, 0);
    const std::string source = Download(context, "Broken.txt");
    if (!c.sourceThere) fs::remove(source);
    context.retrievalError = c.retrievalError;
    Serve(c.query);
    ASSERT_EQ(Run(*handler), HTTP_SUCCESS) << c.what;
    if (c.number != nullptr) {
      EXPECT_NE(server_.sent.find(c.number), std::string::npos) << c.what << "\n" << server_.sent;
    }
    // The extension heard of the failure before any of the page went out.
    EXPECT_EQ(notice.requests, std::vector<RequestInfo*>{&request_}) << c.what;
    EXPECT_EQ(notice.sentBefore, std::vector<std::size_t>{0}) << c.what;
    EXPECT_EQ(handler->m_bCloseLeft, c.closeLeft) << c.what;
    EXPECT_EQ(MessageFolder(), (std::vector<std::string>{"Earlier", "Earlier/Earlier.htm"})) << c.what;
    EXPECT_TRUE(folders_.added.empty()) << c.what;
    EXPECT_TRUE(security_.listed.empty()) << c.what;
  }
  provider_.viewFailing = nullptr;
}

// Only a result that comes from the document is kept. A failure from outside it (no room in
// memory or on disk, a helper that could not start, died, hung or was ended, the host
// stopping) is answered with its cause's words on that view's error page, never with the
// fallback page (which would call the document damaged): no fallback run, nothing enters the
// caches, so the next view converts again. A failure the document causes every time (past
// the engine's time limit while its helper worked) keeps its fallback page as its result.
TEST_F(HandlerCommandsTest, AFailureFromOutsideTheDocumentAnswersThatViewAloneAndIsNotKept) {
  const std::string noMemory = "The server has no memory to spare for this conversion now; try again later.";
  struct Case {
    const char* what;
    HRESULT failure;
    std::string description;
    bool hostStopping;
    std::vector<std::string> answered;  // each in the answer
    std::size_t converts;               // Convert calls: the engine's, then the fallback's
    bool kept;
  };
  const Case cases[] = {
      {"no memory to spare", PassingEngineErrorHresult(49), noMemory, false,
       {"The document's converter could not finish. " + noMemory + " (49- 0x"}, 1, false},
      {"the helper died", PassingEngineErrorHresult(62), "The document converter stopped during the conversion.", false,
       {"try again in a few moments", "(62- 0x"}, 1, false},
      {"no room on disk", PassingEngineErrorHresult(48), "The converted pages could not be stored.", false,
       {"could not be saved on the server", "(35- 0x"}, 1, false},
      {"the host stopping", PassingEngineErrorHresult(49), noMemory, true, {"try again in a few moments", "(62- 0x"}, 1,
       false},
      {"past the engine's time limit", EngineErrorHresult(49), "The conversion took longer than the time limit allows.",
       false, {"sendData"}, 2, true},
  };
  RecordingViewFailing notice(server_);
  provider_.viewFailing = &notice;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(fs::path(TempFolder()) / "4711");
    notice.requests.clear();
    const std::size_t convertsBefore = CallsOf(engine_.Calls(), "Convert").size();
    EngineScript script;
    script.mode = EngineScript::Mode::kFail;
    script.failure = c.failure;
    script.description = c.description;
    script.fallbackAnswers = true;
    script.page = "<html><head><title>Fallback</title></head><body><p>a simplified view</p></body></html>";
    engine_.SetScript(script);
    folders_.added.clear();
    security_.listed.clear();
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    QuodeckContext& context = AttachContext(kSetPlain, 0);
    const std::string source = Download(context, "Report.txt");
    Serve("cmd=viewattachment&1tig62=2");
    if (c.hostStopping) platform::process::EndConversions();
    const HTTP_CODE code = Run(*handler);
    if (c.hostStopping) platform::process::FinishEndingConversions();
    ASSERT_EQ(code, HTTP_SUCCESS);

    for (const std::string& words : c.answered) EXPECT_NE(server_.sent.find(words), std::string::npos) << server_.sent;
    EXPECT_EQ(server_.sent.find("a simplified view"), std::string::npos) << "never the fallback page";
    EXPECT_EQ(CallsOf(engine_.Calls(), "Convert").size() - convertsBefore, c.converts);
    EXPECT_FALSE(fs::exists(source)) << "the download goes in every case";
    if (c.kept) {
      ASSERT_EQ(folders_.added.size(), 1u);
      EXPECT_EQ(security_.listed.size(), 1u);
      EXPECT_TRUE(notice.requests.empty());
    } else {
      EXPECT_TRUE(folders_.added.empty());
      EXPECT_TRUE(security_.listed.empty());
      EXPECT_TRUE(MessageFolder().empty()) << "its folder goes with the answer";
      EXPECT_EQ(notice.requests, std::vector<RequestInfo*>{&request_}) << "the document is let go before the answer";
    }
  }
  provider_.viewFailing = nullptr;
}

// The error number a passing failure's view is answered with, from its code: no memory (49)
// keeps its own page, output not stored (35, 48) is "could not be saved on the server", every
// other cause is the busy page.
TEST(PassingFailureAnswerTest, EachCauseHasItsPage) {
  const struct {
    HRESULT code;
    std::int32_t answer;
  } cases[] = {
      {49, 49}, {35, 35}, {48, 35}, {62, 62}, {61, 62}, {6, 62}, {8, 62}, {46, 62}, {E_FAIL, 62}, {0, 62},
  };
  for (const auto& c : cases) EXPECT_EQ(quodeck::handler::PassingFailureAnswer(c.code), c.answer) << c.code;
}

TEST_F(HandlerCommandsTest, AScanAnswersWithXmlAloneAndRegistersNothing) {
  const std::string page = MakeConvertedPage("Doc", "<html>converted before</html>");
  std::string address = "http://viewer.quodeck.test/X-View/cmd/show/file/CACHE-77/Doc/Doc.htm";
  Encode64(address);
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 2);
  QuodeckContext& context = AttachContext(kSetPlain, 2);
  Download(context, "Scan.pdf", "%PDF-1.4\n");
  Serve("cmd=viewattachment&357M7812=1&44R56FZ234gQe=1&WR340U1=" + address);
  ASSERT_EQ(Run(*handler), HTTP_SUCCESS);
  EXPECT_EQ(handler->m_nPageMode, kPageXml);
  ExpectGolden(server_.sent, "view-scan.txt");
  EXPECT_TRUE(folders_.added.empty());
  EXPECT_TRUE(security_.listed.empty());
  EXPECT_EQ(ReadFileText(page), "<html>converted before</html>");
}

TEST_F(HandlerCommandsTest, CloseTakesTheSecureIdOffTheUsersList) {
  security_.listed = {Listing("9001", "quodeck\\alice", "cache-77"), Listing("9001", "quodeck\\alice", "cache-78"),
                      Listing("9002", "quodeck\\bob", "cache-77")};
  HandlerPtr handler = NewHandler(kCommandClose, kSetPlain, 0);
  Serve("cmd=close");
  server_.variables["LOGON_USER"] = "QUODECK\\ALICE";
  ASSERT_EQ(Run(*handler), HTTP_SUCCESS);
  EXPECT_EQ(security_.listed, (std::set<std::string>{Listing("9001", "quodeck\\alice", "cache-78"),
                                                     Listing("9002", "quodeck\\bob", "cache-77")}));
  EXPECT_EQ(server_.sent, Golden("close.txt"));
}

TEST_F(HandlerCommandsTest, APrintAnswersWithTheEnginesPage) {
  const std::string folder = fs::path(MakeConvertedPage("Doc", "<html>page</html>")).parent_path().string();
  EngineScript script;
  script.printHead = "<style>p{}</style>";
  script.printBody = "<p>printed page</p>";
  engine_.SetScript(script);
  HandlerPtr handler = NewHandler(kCommandPrint, kSetPlain, 0);
  std::strcpy(request_.szPrintPath, folder.c_str());
  Serve("cmd=print&url=/X-View/cmd/show/file/CACHE-77/Doc/Doc.htm");
  ASSERT_EQ(Run(*handler), HTTP_SUCCESS);
  EXPECT_EQ(server_.sent, "<html>\r\n<head>\r\n<style>p{}</style></head>\r\n<p>printed page</p></html>\n");
}

// The handler traces and reports the request's addresses with the session password key and the
// webmail's anti-forgery token masked: the request's URL (the decoded path, which holds a query
// when the request escaped its "?"), the address inside WR340U1 and the proxy URI of a trusted
// front end. The token also travels in the X-OWA-Canary header and the session id in the
// cookie; no secret reaches the log or an event, whichever command and outcome.
TEST_F(HandlerCommandsTest, NoSecretOfTheRequestReachesTheLogOrAnEvent) {
  const std::string secrets = "szSdfhbsd=SECRET1&UrlCanary=SECRET2";
  const std::string masked = "szSdfhbsd=*****&UrlCanary=*****";
  const std::string url = "/X-View/Quodeck.dll?";
  const std::string proxy = "front.quodeck.test/owa?";  // no scheme: traced as an invalid proxy URI
  const std::string show = "http://viewer.quodeck.test/X-View/cmd/show/file/";
  auto base64 = [](std::string text) {
    Encode64(text);
    return text;
  };
  const std::string folder = fs::path(MakeConvertedPage("Doc", "<html>page</html>")).parent_path().string();
  ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                          kTrustedFrontEndsValue, "10.1.2.3", REG_SZ),
            0u);
  struct Case {
    const char* what;
    LONG command;
    std::int32_t engine;
    std::string query;                 // the secrets follow it
    std::vector<std::string> traced;   // each in the log
    std::string reported;              // in an event, when not empty
    bool messageHash = true;
    bool pagesConverted = false;
  };
  const Case cases[] = {
      {"view without a message-id hash", kCommandViewAttachment, 0, "cmd=viewattachment",
       {"URL " + url + masked + ", Query cmd=viewattachment&" + masked, "for URL " + url + masked + " User: "},
       "for URL " + url + masked + " User: ", false},
      {"view through the front end", kCommandViewAttachment, 0, "cmd=viewattachment",
       {"SetServer invalid proxy URI " + proxy + masked, "SetServer  Quodeck " + proxy + masked,
        "SERVER_PATH " + proxy + masked}},
      {"WR340U1 without a page", kCommandViewAttachment, 2,
       "cmd=viewattachment&44R56FZ234gQe=1&WR340U1=" + base64(show + "CACHE-77/Doc/Doc.htm?" + secrets),
       {"WR340U1: " + show + "CACHE-77/Doc/Doc.htm?" + masked}, "", true, true},
      {"WR340U1 of another folder", kCommandViewAttachment, 2,
       "cmd=viewattachment&T354r324e23=1&44R56FZ234gQe=1&WR340U1=" + base64(show + "OTHER/Doc/Doc.htm?" + secrets),
       {"URL: " + show + "OTHER/Doc/Doc.htm?" + masked}},
      {"print of a reserved name", kCommandPrint, 0, "cmd=print&url=/X-View/cmd/show/file/a/COM1/page.htm",
       {"Print found an uncanonical format URL " + url + masked},
       "Print found an uncanonical format URL " + url + masked},
      {"print through the front end", kCommandPrint, 0, "cmd=print&url=/X-View/cmd/show/file/CACHE-77/Doc/Doc.htm",
       {"BuildQuodeckPath invalid proxy URI " + proxy + masked, "Invalid PROXY_URI " + proxy + masked}},
  };
  EngineScript script;
  script.printBody = "<p>printed <a href='http://other/x'>x</a></p>";
  engine_.SetScript(script);
  // The library's one-time log set-up has run before the capture, which it would otherwise
  // replace.
  if (!quodeck::handler::HandlerLogSetUp()) {
    LogStateGuard keep(false);
    NewHandler(kCommandClose, kSetPlain, 0)->InitLogging();
  }
  platform::eventlog::ScopedRecordingSink events;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    log_.reset();
    log_.emplace();
    log_->CaptureEvents();
    events->Clear();
    HandlerPtr handler = NewHandler(c.command, kSetPlain, c.engine);
    if (c.command == kCommandPrint) {
      std::strcpy(request_.szPrintPath, folder.c_str());
    } else {
      QuodeckContext& context = AttachContext(kSetPlain, c.engine);
      context.pagesConverted = c.pagesConverted;
      Download(context, "Doc.txt");
    }
    if (!c.messageHash) request_.szMsgIDHash[0] = '\0';
    Serve(c.query + "&" + secrets);
    server_.variables["URL"] = url + secrets;
    server_.variables["REMOTE_ADDR"] = "10.1.2.3";
    server_.variables["HTTP_X_OWA_ProxyUri"] = proxy + secrets;
    server_.variables["HTTP_X_OWA_CANARY"] = "SECRET2";
    server_.variables["HTTP_COOKIE"] = "sessionid=SECRET3; UserContext=SECRET2";
    server_.variables["ALL_RAW"] = "X-OWA-Canary: SECRET2\r\nCookie: sessionid=SECRET3; UserContext=SECRET2\r\n";
    ASSERT_EQ(Run(*handler), HTTP_SUCCESS);

    std::string eventText;
    for (const CapturedEvent& event : log_->Events()) eventText += event.text + "\n";
    for (const platform::eventlog::EventRecord& record : events->Records()) {
      for (const std::string& text : record.strings) eventText += text + "\n";
    }
    for (const std::string& traced : c.traced) EXPECT_TRUE(log_->Contains(traced)) << traced << "\n" << log_->Text();
    EXPECT_FALSE(log_->Contains("SECRET")) << log_->Text();
    if (!c.reported.empty()) EXPECT_NE(eventText.find(c.reported), std::string::npos) << eventText;
    EXPECT_EQ(eventText.find("SECRET"), std::string::npos) << eventText;
  }
}

}  // namespace
}  // namespace quodeck::test::view
