// The default tree as a user meets it, in a real browser: a copy of the install tree the build
// lays out, served by the built isapi-host as the run command serves it (its filter, the example
// worker, the tree's own directory, the real engines), and Debian's chromium, headless, driven
// over its DevTools pipe (DevTools.h) the way a user drives it: the user logs in on the stand-in
// webmail page (/owa/) when the browser asks, clicks each of the share's three documents among
// its attachments (the tree's copy adds an office fixture with a table), and in the
// viewer's window that opens sees the menu beside the document's first page, goes to the next
// page and back to the first (the menu's Index), zooms, folds and opens the menu, prints (the
// print command's page of all the document's pages appears) and closes (the window closes).
//
// Every wait polls the DOM, or waits for the browser's event, with a bound; none sleeps a fixed
// time. A failure keeps screenshots of the windows as they were (PNG files in the test's
// artefact folder, named in the failure message): QD_TEST_ARTIFACTS, else
// <build>/Testing/Temporary/viewer-window.
//
// A second suite (ViewerWindowFirstViewTest) starts a tree of its own: its first view, of the
// letter, comes within a bound after the click; zoom widens the PDF manual's page picture by the
// zoom's factor, and chromium's print to PDF of its printable pages has as many sheets as the
// manual has pages (QD_KEEP_PDF=<file> keeps that PDF).
//
// Skipped only where there is no chromium (scripts/install-deps.sh installs it where it can).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/TextHelpers.h"
#include "tests/e2e/Chromium.h"
#include "tests/e2e/DefaultTree.h"
#include "tests/e2e/DevTools.h"
#include "tests/e2e/HelperProcesses.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/officefixtures/OfficeFixtures.h"
#include "tests/support/process/ChildProcess.h"
#include "tests/support/process/LoopbackPort.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using e2e::Json;
using e2e::JsonString;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr const char* kUser = "quodeck";
constexpr const char* kPassword = "Viewer-Window-Pa55";
// A first conversion waits for the office helper's start: LibreOffice's first start is slow.
constexpr seconds kFirstPageBound{180};
constexpr seconds kStepBound{60};

// One attachment of the webmail page: the words of its first page, and of a later page that
// the printable pages hold too.
struct Attachment {
  const char* name;
  const char* firstPage;
  const char* laterPage;
};
constexpr Attachment kAttachments[] = {
    {"letter.docx", "marigold lantern", "juniper compass"},
    {"figures.xlsx", "quartz ledger", "tamarind column"},
    {"manual.pdf", "heron meadow", "ember quarry"},
};
// The office fixture with a table, which the tree's copy adds to its share and to the webmail
// page as a further attachment.
constexpr const char* kTableDocument = "cv.docx";
constexpr std::size_t kLinks = std::size(kAttachments) + 1;

// Puts the table document into the copy's sample share and links it on its webmail page; "" or
// what went wrong.
std::string AddTableDocument(const fs::path& root) {
  std::error_code ec;
  fs::copy_file(quodeck::test::OfficeFixture(kTableDocument), root / "samples" / kTableDocument,
                fs::copy_options::overwrite_existing, ec);
  if (ec) return std::string("cannot copy ") + kTableDocument + " into the share: " + ec.message();
  const fs::path page = root / "www" / "owa" / "index.html";
  std::string html = quodeck::test::ReadFileText(page);
  const std::string link = std::string("<li><a class=\"attachment\" href=\"file://quodeck/samples/") + kTableDocument +
                           "\" data-share-path=\"\\\\quodeck\\samples\\" + kTableDocument + "\">" + kTableDocument +
                           "</a> (a CV with a table)</li>\n</ul>";
  if (e2e::ReplaceEvery(html, "</ul>", link) != 1) return "the tree's webmail page has no list of attachments:\n" + html;
  std::ofstream(page, std::ios::binary | std::ios::trunc) << html;
  return {};
}

fs::path ArtefactFolder() {
  if (const char* folder = std::getenv("QD_TEST_ARTIFACTS"); folder != nullptr && *folder != '\0') return folder;
  return fs::path(QD_BINARY_DIR) / "Testing" / "Temporary" / "viewer-window";
}

// The document's own content in the viewer's window (the page's text without the menu), its
// words one blank apart (a PDF page's words stand each in a box of its own).
constexpr const char* kDocumentText = "document.getElementById('zbqdDocument').innerText.replace(/\\s+/g, ' ')";
// The menu page beside it, once its links are there.
constexpr const char* kMenu = "document.getElementById('zbqdMenu').contentDocument";

class ViewerWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!e2e::HaveChromium()) return;  // the test skips
    dir_ = new quodeck::test::TempDir("viewerwindow");
    const int directoryPort = quodeck::test::FreeLoopbackPort();
    if (directoryPort == 0) {
      error_ = "no free port for the tree's directory";
      return;
    }
    error_ = e2e::CopyDefaultTree(*dir_, "", directoryPort, kUser, kPassword);
    if (!error_.empty()) return;
    error_ = AddTableDocument(dir_->path());
    if (!error_.empty()) return;
    directoryPid_ = e2e::StartDefaultDirectory(dir_->path(), error_);
    if (directoryPid_ == 0) return;
    // The host as the run command starts it.
    host_ = new quodeck::test::ChildProcess;
    quodeck::test::ChildOptions options;
    options.argv = {std::string(QD_BINARY_DIR) + "/host/isapi-host", "--config", (dir_->path() / "isapi-host.xml").string()};
    options.logFile = dir_->path() / "var" / "host.log";
    if (!host_->Start(options, error_)) return;
    const std::string listening = "isapi-host: listening on 127.0.0.2:";
    if (!host_->WaitForLine(listening, seconds(60), error_)) {
      error_ += quodeck::test::ReadFileText(options.logFile);
      return;
    }
    const std::string log = quodeck::test::ReadFileText(options.logFile);
    port_ = std::atoi(log.c_str() + log.find(listening) + listening.size());
    if (port_ <= 0) error_ = "the host names no port: " + log;
  }

  static void TearDownTestSuite() {
    if (host_ != nullptr) host_->Stop(seconds(30));
    delete host_;
    host_ = nullptr;
    e2e::StopDefaultDirectory(directoryPid_);
    directoryPid_ = 0;
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    if (!e2e::HaveChromium()) {
      GTEST_SKIP() << e2e::kChromium << " is not installed: scripts/install-deps.sh installs Debian's chromium, "
                   << "which could not be installed on this machine";
    }
    ASSERT_TRUE(error_.empty()) << error_;
    std::string error;
    ASSERT_TRUE(browser_.Start(error)) << error;
    // The browser's login prompt: the user answers it with the tree's user; every other
    // request the browser holds for this goes on.
    browser_.OnEvent([this](const Json& message) {
      const std::string& method = message["method"].Text();
      const std::string& session = message["sessionId"].Text();
      const std::string& request = message["params"]["requestId"].Text();
      if (method == "Fetch.requestPaused") {
        browser_.Send("Fetch.continueRequest", "{\"requestId\":" + JsonString(request) + "}", session);
      } else if (method == "Fetch.authRequired") {
        ++logins_;
        browser_.Send("Fetch.continueWithAuth",
                      "{\"requestId\":" + JsonString(request) +
                          ",\"authChallengeResponse\":{\"response\":\"ProvideCredentials\",\"username\":" +
                          JsonString(kUser) + ",\"password\":" + JsonString(kPassword) + "}}",
                      session);
      }
    });
    browser_.Call("Target.setDiscoverTargets", "{\"discover\":true}");
  }

  void TearDown() override {
    if (HasFailure()) KeepScreenshots();
    browser_.Stop();
  }

  std::string Address(const std::string& path) const { return "http://127.0.0.2:" + std::to_string(port_) + path; }

  // Attaches to the target `targetId`; its session id.
  std::string Attach(const std::string& targetId) {
    const Json attached =
        browser_.Call("Target.attachToTarget", "{\"targetId\":" + JsonString(targetId) + ",\"flatten\":true}");
    const std::string session = attached["sessionId"].Text();
    if (!session.empty()) sessions_.push_back({targetId, session});
    return session;
  }

  // The value of `expression` (a string, or "" for anything else) in the page of `session`.
  // Without `required`, no answer within 10 s gives "" (the page was between two documents).
  std::string Evaluate(const std::string& session, const std::string& expression, bool required = true) {
    const Json result =
        browser_.Call("Runtime.evaluate", "{\"expression\":" + JsonString(expression) + ",\"returnByValue\":true}",
                      session, required ? seconds(30) : seconds(10), required);
    return result["result"]["value"].Text();
  }

  // Polls `expression` in the page of `session` until it gives a non-empty string; that string,
  // or "" with a failure of the test (`what` says what was awaited) after `bound`.
  std::string WaitFor(const std::string& session, const std::string& what, const std::string& expression,
                      seconds bound = kStepBound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    const std::string guarded = "(function(){try{return String(" + expression + "||'');}catch(e){return '';}})()";
    for (;;) {
      const std::string value = Evaluate(session, guarded, false);
      if (!value.empty()) return value;
      if (std::chrono::steady_clock::now() >= deadline) {
        ADD_FAILURE() << "the page did not show " << what << " within " << bound.count() << " s; it is at "
                      << Evaluate(session, "location.href") << " and says: "
                      << Evaluate(session, "document.body ? document.body.innerText.substring(0, 2000) : ''");
        return {};
      }
      std::this_thread::sleep_for(milliseconds(100));
    }
  }

  // Clicks, as a user's mouse does, the middle of the element `element` (an expression; the
  // element may stand in a frame of the page) in the page of `session`.
  void Click(const std::string& session, const std::string& element) {
    const std::string where = Evaluate(
        session, "(function(){var el=" + element +
                     ";if(!el)return '';el.scrollIntoView({block:'center'});var r=el.getBoundingClientRect();"
                     "var x=r.left+r.width/2,y=r.top+r.height/2,w=el.ownerDocument.defaultView;"
                     "while(w.frameElement){var f=w.frameElement.getBoundingClientRect();x+=f.left+w.frameElement.clientLeft;"
                     "y+=f.top+w.frameElement.clientTop;w=w.parent;}return Math.round(x)+','+Math.round(y);})()");
    ASSERT_FALSE(where.empty()) << "no element to click: " << element;
    const std::string x = where.substr(0, where.find(','));
    const std::string y = where.substr(where.find(',') + 1);
    for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
      browser_.Call("Input.dispatchMouseEvent",
                    std::string("{\"type\":\"") + type + "\",\"x\":" + x + ",\"y\":" + y +
                        ",\"button\":\"left\",\"buttons\":" + (std::string(type) == "mousePressed" ? "1" : "0") +
                        ",\"clickCount\":1}",
                    session);
    }
  }

  // A screenshot of every window still open, into the artefact folder.
  void KeepScreenshots() {
    std::error_code ec;
    fs::create_directories(ArtefactFolder(), ec);
    const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    int index = 0;
    for (const auto& [target, session] : sessions_) {
      const Json shot = browser_.Call("Page.captureScreenshot", "{\"format\":\"png\"}", session, seconds(10));
      std::string png;
      if (shot["data"].Text().empty() || !DecodeBase64(shot["data"].Text(), png)) continue;
      const fs::path file = ArtefactFolder() / (test + "-" + std::to_string(++index) + ".png");
      std::ofstream(file, std::ios::binary) << png;
      ADD_FAILURE() << "screenshot of " << Evaluate(session, "location.href") << ": " << file.string();
    }
  }

  // The webmail page's viewer link of the attachment `name` (a script expression).
  static std::string ViewerLink(const std::string& name) {
    return "Array.prototype.find.call(document.querySelectorAll('a[data-viewer-link]'),"
           "function(a){return a.textContent==" + JsonString(name) + ";})";
  }

  // The webmail page, logged in, with its viewer links; its session ("" with a failure).
  std::string OpenWebmail(std::string& webmailTarget) {
    const Json created = browser_.Call("Target.createTarget", "{\"url\":\"about:blank\"}");
    webmailTarget = created["targetId"].Text();
    if (webmailTarget.empty()) return {};
    const std::string webmail = Attach(webmailTarget);
    if (webmail.empty()) return {};
    browser_.Call("Fetch.enable", "{\"handleAuthRequests\":true}", webmail);
    browser_.Call("Page.navigate", "{\"url\":" + JsonString(Address("/owa/")) + "}", webmail);
    if (WaitFor(webmail, "the attachments as viewer links",
                "document.querySelectorAll('a[data-viewer-link]').length == " + std::to_string(kLinks) +
                    " && 'yes'") != "yes") {
      return {};
    }
    return webmail;
  }

  // Clicks the attachment `name` and attaches to the viewer's window it opens: its session
  // ("" with a failure) and its target id.
  std::string OpenViewer(const std::string& webmail, const std::string& webmailTarget, const char* name,
                         std::string& viewerTarget) {
    Click(webmail, ViewerLink(name));
    if (HasFatalFailure()) return {};
    const auto opened = browser_.WaitForEvent(
        "Target.targetCreated",
        [&](const Json& event) {
          const Json& info = event["params"]["targetInfo"];
          return info["type"].Text() == "page" && info["openerId"].Text() == webmailTarget;
        },
        kStepBound);
    if (!opened) return {};
    viewerTarget = (*opened)["params"]["targetInfo"]["targetId"].Text();
    return Attach(viewerTarget);
  }

  // Closes the viewer's window through its menu.
  void CloseViewer(const std::string& viewer, const std::string& viewerTarget) {
    ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('lnkClose')"));
    EXPECT_TRUE(browser_.WaitForEvent(
        "Target.targetDestroyed",
        [&](const Json& event) { return event["params"]["targetId"].Text() == viewerTarget; }, kStepBound));
    std::erase_if(sessions_, [&](const auto& entry) { return entry.first == viewerTarget; });
  }

  static quodeck::test::TempDir* dir_;
  static quodeck::test::ChildProcess* host_;
  static int directoryPid_;
  static int port_;
  static std::string error_;
  e2e::DevToolsBrowser browser_;
  std::vector<std::pair<std::string, std::string>> sessions_;  // target id, session id
  int logins_ = 0;
};

quodeck::test::TempDir* ViewerWindowTest::dir_ = nullptr;
quodeck::test::ChildProcess* ViewerWindowTest::host_ = nullptr;
int ViewerWindowTest::directoryPid_ = 0;
int ViewerWindowTest::port_ = 0;
std::string ViewerWindowTest::error_;


TEST_F(ViewerWindowTest, AUserOpensEachAttachmentInTheViewersWindowPagesPrintsAndClosesIt) {
  // The login, then the worker's script has made the three attachment links viewer links.
  std::string webmailTarget;
  const std::string webmail = OpenWebmail(webmailTarget);
  ASSERT_FALSE(webmail.empty());
  EXPECT_GE(logins_, 1);

  for (const Attachment& attachment : kAttachments) {
    SCOPED_TRACE(attachment.name);
    EXPECT_NE(Evaluate(webmail, ViewerLink(attachment.name) + ".href").find("1tig62=2"), std::string::npos);
    // The click opens the viewer's window.
    std::string viewerTarget;
    const std::string viewer = OpenViewer(webmail, webmailTarget, attachment.name, viewerTarget);
    ASSERT_FALSE(viewer.empty());

    // The menu beside the first page: its links as the default settings give them (no track
    // changes, no rotate, no comments and sticky notes), the first page's words.
    const std::string firstPage = WaitFor(
        viewer, "the menu beside the first page",
        std::string(kMenu) + ".getElementById('lnkClose') && window.g_nZBQDPage == 1 && " + kDocumentText,
        kFirstPageBound);
    ASSERT_FALSE(firstPage.empty());
    EXPECT_NE(firstPage.find(attachment.firstPage), std::string::npos) << firstPage;
    EXPECT_EQ(Evaluate(viewer, std::string("Array.prototype.map.call(") + kMenu +
                                   ".querySelectorAll('a[id^=lnk]'),function(a){return a.id;}).join(' ')"),
              "lnkIndex lnkProperties lnkZoom lnkPrint lnkClose");
    EXPECT_NE(Evaluate(viewer, "document.getElementById('zbqdMenu').src").find("/zbmo/menu.html?AB3t54Ne=1&"),
              std::string::npos);

    // The next page and back to the first through the menu's Index, where there is a next page.
    const int pages = std::atoi(Evaluate(viewer, "String(window.g_nZBQDPages)").c_str());
    if (pages > 1) {
      ASSERT_NO_FATAL_FAILURE(Click(viewer, "Array.prototype.find.call(document.querySelectorAll('.qd-nav a'),"
                                            "function(a){return a.textContent=='\\u00bb';})"));
      EXPECT_FALSE(WaitFor(viewer, "the second page with its menu",
                           std::string("window.g_nZBQDPage == 2 && ") + kMenu + ".getElementById('lnkIndex') && " +
                               kDocumentText)
                       .empty());
      ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('lnkIndex')"));
      EXPECT_FALSE(WaitFor(viewer, "the first page again",
                           std::string("window.g_nZBQDPage == 1 && ") + kMenu + ".getElementById('lnkIndex') && " +
                               kDocumentText)
                       .empty());
    }

    // Zoom scales the document; the toggle folds the menu to itself and opens it again.
    ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('lnkZoom')"));
    EXPECT_EQ(WaitFor(viewer, "the zoomed document", "document.getElementById('zbqdDocument').style.zoom"), "1.25");
    ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('ZB_Toggle')"));
    EXPECT_FALSE(WaitFor(viewer, "the folded menu",
                         std::string("document.getElementById('zbqdMenu').offsetWidth < 100 && ") + kMenu +
                             ".getElementById('lnkIndex').offsetWidth == 0 && 'folded'")
                     .empty());
    ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('ZB_Toggle')"));
    EXPECT_FALSE(WaitFor(viewer, "the open menu",
                         std::string("document.getElementById('zbqdMenu').offsetWidth > 100 && ") + kMenu +
                             ".getElementById('lnkIndex').offsetWidth > 0 && 'open'")
                     .empty());

    // Print: the print command's page of every page of the document.
    ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('lnkPrint')"));
    const std::string printed =
        WaitFor(viewer, "the printable pages",
                std::string("/[?&]cmd=print&/.test(location.search) && document.readyState == 'complete' && ") +
                    kMenu + ".getElementById('lnkClose') && " + kDocumentText);
    EXPECT_NE(printed.find(attachment.firstPage), std::string::npos) << printed;
    EXPECT_NE(printed.find(attachment.laterPage), std::string::npos) << printed;

    // Close: the close command's answer closes the window.
    ASSERT_NO_FATAL_FAILURE(CloseViewer(viewer, viewerTarget));
  }
}

// The document's own pages in the viewer's window: the letter's page break starts its second
// page, which the « » page links reach and leave; each sheet of the workbook is a page of its
// own holding a table of the sheet's cells, numbers right-aligned; the CV's table is a table of
// the page, its header row and its cells as the document has them, between its text.
TEST_F(ViewerWindowTest, TheLetterHasItsTwoPagesAndTheWorkbookTablesOfItsCells) {
  std::string webmailTarget;
  const std::string webmail = OpenWebmail(webmailTarget);
  ASSERT_FALSE(webmail.empty());

  // Opens an attachment's viewer window at its first page; its session and target.
  const auto open = [&](const char* name, std::string& session, std::string& target) {
    session = OpenViewer(webmail, webmailTarget, name, target);
    ASSERT_FALSE(session.empty());
    ASSERT_FALSE(WaitFor(session, "the first page with its menu",
                         std::string("window.g_nZBQDPage == 1 && ") + kMenu + ".getElementById('lnkClose') && " +
                             kDocumentText,
                         kFirstPageBound)
                     .empty());
  };
  // The page link « or » of the page.
  const auto pageLink = [](const char* arrow) {
    return std::string("Array.prototype.find.call(document.querySelectorAll('.qd-nav a'),function(a){return "
                       "a.textContent=='") + arrow + "';})";
  };
  // Waits for page `page` of the document, with its menu; its text.
  const auto onPage = [&](const std::string& session, int page) {
    return WaitFor(session, "page " + std::to_string(page) + " with its menu",
                   "window.g_nZBQDPage == " + std::to_string(page) + " && " + kMenu +
                       ".getElementById('lnkIndex') && " + kDocumentText);
  };

  {
    SCOPED_TRACE("letter.docx");
    std::string viewer, target;
    ASSERT_NO_FATAL_FAILURE(open("letter.docx", viewer, target));
    EXPECT_EQ(Evaluate(viewer, "String(window.g_nZBQDPages)"), "2");
    std::string text = Evaluate(viewer, kDocumentText);
    EXPECT_NE(text.find("marigold lantern"), std::string::npos) << text;
    EXPECT_EQ(text.find("juniper compass"), std::string::npos) << text;
    EXPECT_EQ(Evaluate(viewer, pageLink("\\u00ab") + " ? 'link' : 'none'"), "none");
    ASSERT_NO_FATAL_FAILURE(Click(viewer, pageLink("\\u00bb")));
    text = onPage(viewer, 2);
    EXPECT_NE(text.find("juniper compass"), std::string::npos) << text;
    EXPECT_EQ(text.find("marigold lantern"), std::string::npos) << text;
    EXPECT_EQ(Evaluate(viewer, pageLink("\\u00bb") + " ? 'link' : 'none'"), "none");
    ASSERT_NO_FATAL_FAILURE(Click(viewer, pageLink("\\u00ab")));
    text = onPage(viewer, 1);
    EXPECT_NE(text.find("marigold lantern"), std::string::npos) << text;
    ASSERT_NO_FATAL_FAILURE(CloseViewer(viewer, target));
  }
  {
    SCOPED_TRACE("figures.xlsx");
    std::string viewer, target;
    ASSERT_NO_FATAL_FAILURE(open("figures.xlsx", viewer, target));
    EXPECT_EQ(Evaluate(viewer, "String(window.g_nZBQDPages)"), "2");
    // The cells of the sheet's table, row by row.
    const std::string cells =
        "Array.prototype.map.call(document.querySelectorAll('#zbqdDocument table tr'),function(r){return "
        "Array.prototype.map.call(r.cells,function(c){return c.textContent;}).join('|');}).join(' / ')";
    EXPECT_EQ(Evaluate(viewer, cells), "quartz ledger|amount / north|1250 / south|980");
    EXPECT_EQ(Evaluate(viewer, "Array.prototype.map.call(document.querySelectorAll('#zbqdDocument td'),function(c){"
                               "return getComputedStyle(c).textAlign;}).join(' ')"),
              "left left left right left right");
    ASSERT_NO_FATAL_FAILURE(Click(viewer, pageLink("\\u00bb")));
    EXPECT_FALSE(onPage(viewer, 2).empty());
    EXPECT_EQ(Evaluate(viewer, cells), "tamarind column|7");
    ASSERT_NO_FATAL_FAILURE(CloseViewer(viewer, target));
  }
  {
    SCOPED_TRACE(kTableDocument);
    std::string viewer, target;
    ASSERT_NO_FATAL_FAILURE(open(kTableDocument, viewer, target));
    EXPECT_EQ(Evaluate(viewer, "String(window.g_nZBQDPages)"), "1");
    // The table among the text, its rows as the document's: the header row of th cells, a
    // cell over both columns, one over two rows, the nested table's text in its cell.
    EXPECT_EQ(Evaluate(viewer, "String(document.querySelectorAll('#zbqdDocument table').length)"), "1");
    EXPECT_EQ(Evaluate(viewer, "String(document.querySelectorAll('#zbqdDocument table tr').length)"), "26");
    const std::string rows =
        "Array.prototype.slice.call(document.querySelectorAll('#zbqdDocument table tr'),0,6).map(function(r){return "
        "Array.prototype.map.call(r.cells,function(c){return c.tagName+(c.colSpan>1?'*'+c.colSpan:'')+"
        "(c.rowSpan>1?'^'+c.rowSpan:'')+':'+c.innerText.replace(/\\s+/g,' ');}).join('|');}).join(' / ')";
    EXPECT_EQ(Evaluate(viewer, rows),
              "TH:Year|TH:Work / TD:2019|TD:Keeper of the cinnamon beacon & its <lamps> / "
              "TD*2:A year of walnut harbour / TD^2:2021|TD:First line Second line / "
              "TD:inner amber | inner olive / TD:2022|TD:list pewter list tin");
    // The text before and after it, and the table drawn with the engine's borders.
    const std::string text = Evaluate(viewer, kDocumentText);
    EXPECT_LT(text.find(quodeck::test::kCvMarkers[0]), text.find("Year Work")) << text;
    EXPECT_GT(text.find(quodeck::test::kCvMarkers[2]), text.find("Teacher of lamp keepers")) << text;
    EXPECT_EQ(Evaluate(viewer, "getComputedStyle(document.querySelector('#zbqdDocument td')).borderTopStyle"), "solid");
    ASSERT_NO_FATAL_FAILURE(CloseViewer(viewer, target));
  }
}


// ---- The first view after start, zoom and print of a page picture ----
//
// A suite of its own, so that it has a freshly started tree of its own: its first view is the
// first the tree's host converts.
class ViewerWindowFirstViewTest : public ViewerWindowTest {
 protected:
  // Opens the printable pages through the menu's Print and waits until they are whole (their
  // pictures loaded) and have asked to be printed. The print dialog they open is the user's
  // "Save as PDF": the page's call is only noted, and the test prints the page itself.
  void PrintPages(const std::string& viewer) {
    browser_.Call("Page.enable", "{}", viewer);
    browser_.Call("Page.addScriptToEvaluateOnNewDocument",
                  "{\"source\":\"window.print=function(){window.qdPrintAsked=true;};\"}", viewer);
    ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('lnkPrint')"));
    ASSERT_FALSE(WaitFor(viewer, "the printable pages, whole, asking to be printed",
                         std::string("window.qdPrintAsked && ") +
                             "/[?&]cmd=print&/.test(location.search) && document.readyState == 'complete' && " +
                             "Array.prototype.every.call(document.images, function(i){return i.complete;}) && " +
                             kMenu + ".getElementById('lnkClose') && " + kDocumentText)
                     .empty());
  }

  // The sheets chromium's print to PDF makes of the page of `session`; -1 when it made no PDF.
  int PrintedSheets(const std::string& session) {
    const Json printed = browser_.Call("Page.printToPDF", "{}", session, seconds(60));
    std::string pdf;
    if (printed["data"].Text().empty() || !DecodeBase64(printed["data"].Text(), pdf)) return -1;
    if (const char* keep = std::getenv("QD_KEEP_PDF")) std::ofstream(keep, std::ios::binary) << pdf;
    // Each sheet is one page object ("/Type /Page"; the page tree is "/Type /Pages").
    int sheets = 0;
    for (std::size_t at = pdf.find("/Type /Page"); at != std::string::npos; at = pdf.find("/Type /Page", at + 1)) {
      if (at + 11 >= pdf.size() || pdf[at + 11] != 's') ++sheets;
    }
    return sheets;
  }
};

// The first office document after the tree's start is shown within a bound a loaded machine
// meets (the office helper started with the tree, not with this view; scripts/bench-views.sh
// times it). Then the PDF manual: zoom widens its page picture by the zoom's factor, and its
// printable pages print as one sheet per page, no blank sheet before, between or after them.
TEST_F(ViewerWindowFirstViewTest, TheFirstViewIsPromptZoomWidensAPagePictureAndPrintGivesOneSheetPerPage) {
  // The office helper starts with the tree, before any view asks for it.
  const auto deadline = std::chrono::steady_clock::now() + kStepBound;
  while (e2e::HelpersBelow(host_->Pid(), {"quodeck-office-helper"}).empty() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(50));
  }
  EXPECT_FALSE(e2e::HelpersBelow(host_->Pid(), {"quodeck-office-helper"}).empty())
      << "no office helper runs under the host before the first view";

  std::string webmailTarget;
  const std::string webmail = OpenWebmail(webmailTarget);
  ASSERT_FALSE(webmail.empty());

  {
    SCOPED_TRACE("letter.docx, the first view");
    std::string viewerTarget;
    const auto clicked = std::chrono::steady_clock::now();
    const std::string viewer = OpenViewer(webmail, webmailTarget, "letter.docx", viewerTarget);
    ASSERT_FALSE(viewer.empty());
    const std::string firstPage = WaitFor(
        viewer, "the letter's first page within 60 s of the click",
        std::string(kMenu) + ".getElementById('lnkClose') && window.g_nZBQDPage == 1 && " + kDocumentText,
        seconds(60));
    ASSERT_FALSE(firstPage.empty());
    EXPECT_NE(firstPage.find("marigold lantern"), std::string::npos) << firstPage;
    std::printf("the first view's first page came %lld ms after the click\n",
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() -
                                                                                clicked).count()));
    // Its printable pages: one sheet per page of the letter.
    const int pages = std::atoi(Evaluate(viewer, "String(window.g_nZBQDPages)").c_str());
    EXPECT_GE(pages, 1);
    ASSERT_NO_FATAL_FAILURE(PrintPages(viewer));
    EXPECT_EQ(PrintedSheets(viewer), pages);
    ASSERT_NO_FATAL_FAILURE(CloseViewer(viewer, viewerTarget));
  }

  SCOPED_TRACE("manual.pdf");
  std::string viewerTarget;
  const std::string viewer = OpenViewer(webmail, webmailTarget, "manual.pdf", viewerTarget);
  ASSERT_FALSE(viewer.empty());
  ASSERT_FALSE(WaitFor(viewer, "the manual's first page with its picture loaded",
                       std::string(kMenu) + ".getElementById('lnkClose') && window.g_nZBQDPage == 1 && "
                                            "document.querySelector('#zbqdDocument img').complete && " +
                           kDocumentText,
                       kFirstPageBound)
                   .empty());
  const std::string pages = Evaluate(viewer, "String(window.g_nZBQDPages)");
  EXPECT_EQ(pages, "3");
  // The page picture's width on the screen, in the window's pixels.
  const std::string pictureWidth = "String(document.querySelector('#zbqdDocument img').getBoundingClientRect().width)";
  const double before = std::atof(Evaluate(viewer, pictureWidth).c_str());
  ASSERT_GT(before, 100) << "the page picture is not shown";
  ASSERT_NO_FATAL_FAILURE(Click(viewer, std::string(kMenu) + ".getElementById('lnkZoom')"));
  ASSERT_EQ(WaitFor(viewer, "the zoomed document", "document.getElementById('zbqdDocument').style.zoom"), "1.25");
  const double zoomed = std::atof(Evaluate(viewer, pictureWidth).c_str());
  EXPECT_NEAR(zoomed / before, 1.25, 0.02) << "the picture is " << before << " px wide at 1 and " << zoomed
                                           << " px at 1.25";

  ASSERT_NO_FATAL_FAILURE(PrintPages(viewer));
  EXPECT_EQ(Evaluate(viewer, "String(document.querySelectorAll('#zbqdDocument img').length)"), "3");
  EXPECT_EQ(PrintedSheets(viewer), 3);
  ASSERT_NO_FATAL_FAILURE(CloseViewer(viewer, viewerTarget));
}

}  // namespace
