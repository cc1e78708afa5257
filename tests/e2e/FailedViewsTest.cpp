// What a failed view's page says, end to end: the built extension, handler library and the real
// general and PDF engines (ViewsTreeOptions::realEngines) over isapi-host, with the scripted engine
// as engine 3 (".qdp"). A view that capacity failed (no room in the helpers' memory, a helper that
// could not start, died or hung, the host's stop) is answered with its cause's words, never with
// the fallback page that calls the document damaged, and nothing of it is kept: a second view
// converts the document anew. A document the engine could not convert gets the fallback page,
// which links to its text view where that can help; the link works for the user who asked and
// carries nothing of the view's own address.
//
// A helper is killed or stopped mid-view once it holds the view's document open, a document of
// nested tables on which it works for a couple of seconds. The engines' time limit is
// kTimeLimitSeconds for the whole suite.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/IConversionEngine.h"
#include "components/engines/general/GeneralConversion.h"
#include "platform/registry/Registry.h"
#include "tests/e2e/HandlerE2E.h"
#include "tests/components/engines/general/ZipBuilder.h"
#include "tests/e2e/HelperProcesses.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using quodeck::test::EngineScript;
using quodeck::test::ReadFileText;
using quodeck::test::host::CurlAnswer;

constexpr std::chrono::seconds kViewBound{240};
constexpr DWORD kTimeLimitSeconds = 15;
// The depth of the slow document's tables: a couple of seconds of an office helper's work, well
// within the time limit.
constexpr int kSlowDepth = 150;

// The words of the answers (the string table's English texts).
constexpr const char* kBusyWords = "try again in a few moments";
constexpr const char* kNoMemoryWords = "The server has no memory to spare for this conversion now; try again later.";
// The fallback page's message of a document the engine could not convert (177), of a damaged
// one (180), and the line that leads to the text view (178).
constexpr const char* kMayBeDamaged = "it may be damaged";
constexpr const char* kAppearsDamaged = "it appears damaged, or is not the kind of file its name says";
constexpr const char* kOpenWithItsProgram = "Open it with the program it was made with";
constexpr const char* kTextViewLine = "Its text alone may still be shown; open the text view:";

// The path of `url` below the host ("http://127.0.0.1:<port>/X-Quodeck/..." -> "/X-Quodeck/...").
std::string PathOf(const std::string& url) {
  const std::size_t scheme = url.find("://");
  const std::size_t path = scheme == std::string::npos ? std::string::npos : url.find('/', scheme + 3);
  return path == std::string::npos ? url : url.substr(path);
}

std::string Unescaped(std::string text) {
  for (const auto& [entity, character] : {std::pair{"&amp;", "&"}, std::pair{"&quot;", "\""}, std::pair{"&lt;", "<"},
                                          std::pair{"&gt;", ">"}}) {
    for (std::size_t at = text.find(entity); at != std::string::npos; at = text.find(entity, at + 1)) {
      text.replace(at, std::string(entity).size(), character);
    }
  }
  return text;
}

// An OpenDocument text of `depth` tables nested in one another: a small file on which the office
// helper works for a while (seconds at a depth of some hundreds), keeping the document open.
std::string NestedTables(int depth) {
  std::string body;
  for (int i = 0; i < depth; ++i) body += "<table:table><table:table-column/><table:table-row><table:table-cell>";
  body += "<text:p>deep</text:p>";
  for (int i = 0; i < depth; ++i) body += "</table:table-cell></table:table-row></table:table>";
  const std::string content =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document-content"
      " xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\""
      " xmlns:table=\"urn:oasis:names:tc:opendocument:xmlns:table:1.0\""
      " xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" office:version=\"1.2\">"
      "<office:body><office:text>" + body + "</office:text></office:body></office:document-content>";
  const std::string manifest =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><manifest:manifest"
      " xmlns:manifest=\"urn:oasis:names:tc:opendocument:xmlns:manifest:1.0\" manifest:version=\"1.2\">"
      "<manifest:file-entry manifest:full-path=\"/\" manifest:media-type=\"application/vnd.oasis.opendocument.text\"/>"
      "<manifest:file-entry manifest:full-path=\"content.xml\" manifest:media-type=\"text/xml\"/></manifest:manifest>";
  return quodeck::test::BuildZip({{"mimetype", "application/vnd.oasis.opendocument.text"},
                                  {"META-INF/manifest.xml", manifest, true},
                                  {"content.xml", content, true}});
}

class FailedViewsTest : public e2e::ProductTreeTest {
 protected:
  static void SetUpTestSuite() {
    e2e::ViewsTreeOptions options;
    options.realEngines = true;
    options.sampleShare = true;
    options.linkUnmarked = true;  // a link followed in the browser carries no criterion
    options.requestTimeout = kViewBound;
    StartSuite(options);
    if (error_.empty() && SetEngineValue(quodeck::general::kTimeLimitValue, kTimeLimitSeconds) != ERROR_SUCCESS) {
      error_ = "the engines' time limit cannot be set";
    }
  }
  static void TearDownTestSuite() { StopSuite(); }
  void TearDown() override {
    // Whatever a test left stopped goes on again (the next test's views need their helpers).
    e2e::SignalEach(OfficeHelpers(), SIGCONT);
    if (!stopped_) ProductTreeTest::TearDown();
  }

  // A REG_DWORD of the general engine's class-id entry (HelperMemoryShare, ConversionTimeLimit);
  // none: the value goes.
  static LONG SetEngineValue(const char* name, std::optional<DWORD> value) {
    HKEY key = nullptr;
    const std::string path = std::string("CLSID\\") + e2e::kGeneralEngineClassId;
    LONG result = RegCreateKeyExA(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr);
    if (result != ERROR_SUCCESS) return result;
    if (value) {
      result = RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&*value), sizeof(DWORD));
    } else {
      RegDeleteValueA(key, name);
    }
    RegCloseKey(key);
    return result;
  }

  static std::vector<e2e::ProcessEntry> OfficeHelpers() {
    return e2e::HelpersBelow(::getpid(), {e2e::kOfficeHelperName});
  }

  // A copy of the sample letter on the share under a name of its own (so no view of it was
  // converted before); its name.
  static std::string NewLetter(const std::string& stem) {
    const std::string name = NewDocument(stem, "docx", "");
    fs::copy_file(tree_->SampleShareRoot() / "letter.docx", tree_->ShareRoot() / name,
                  fs::copy_options::overwrite_existing);
    return name;
  }

  static CurlAnswer View(const std::string& name, bool rich = false, const std::string& user = "alice",
                         const std::string& more = {}) {
    return tree_->Get(e2e::ShareViewPath(name) + (rich ? "&1tig62=2" : "") + more, user, e2e::CriterionAnd({}));
  }
  static std::future<CurlAnswer> ViewLater(const std::string& name) {
    return std::async(std::launch::async, [name] { return View(name); });
  }

  // The view was answered with the error page of `number` carrying `words`: not the fallback
  // page, no converted page to go to.
  static void ExpectCauseAnswered(const CurlAnswer& answer, const std::string& number, const std::string& words) {
    EXPECT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.status, 200);
    EXPECT_NE(answer.body.find(words), std::string::npos) << answer.body;
    EXPECT_NE(answer.body.find("(" + number + "- 0x"), std::string::npos) << answer.body;
    for (const char* fallback : {kMayBeDamaged, kAppearsDamaged, kTextViewLine}) {
      EXPECT_EQ(answer.body.find(fallback), std::string::npos) << fallback << ": " << answer.body;
    }
    EXPECT_FALSE(e2e::ShowAddressIn(answer.body).valid) << answer.body;
  }

  // A second view of `name` converts it anew (the handler's wait page, not the extension's
  // redirect to pages kept before), and its page is there.
  static void ExpectConvertedAnew(const std::string& name) {
    const CurlAnswer again = View(name);
    EXPECT_NE(again.body.find("sendData"), std::string::npos) << "not converted anew: " << again.body.substr(0, 2000);
    const e2e::ShowAddress show = e2e::ShowAddressIn(again.body);
    ASSERT_TRUE(show.valid) << again.body.substr(0, 2000);
    EXPECT_FALSE(e2e::PageFile(*tree_, show).empty()) << show.url;
  }

  // A document of nested tables, on which the office helper works for a couple of seconds
  // (NestedTables); its name.
  static std::string NewSlowDocument(const std::string& stem) {
    return NewDocument(stem, "odt", NestedTables(kSlowDepth));
  }

  // Views `name` (a slow document) and runs `whileConverting` with the pid of the office helper
  // that converts it, once that helper holds the view's document open (the engine's copy in its
  // work folder): the conversion is then under way in that helper. The answer once it comes.
  static CurlAnswer ViewWhileItConverts(const std::string& name, const std::function<void(pid_t)>& whileConverting) {
    std::future<CurlAnswer> answer = ViewLater(name);
    const fs::path work = tree_->Tree().Var() / "engines" / "work";
    pid_t converting = 0;
    const auto bound = std::chrono::steady_clock::now() + kViewBound;
    while (converting == 0 && std::chrono::steady_clock::now() < bound &&
           answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
      for (const e2e::ProcessEntry& helper : OfficeHelpers()) {
        if (e2e::HoldsFileBelow(helper.pid, work)) converting = helper.pid;
      }
    }
    EXPECT_NE(converting, 0) << "no helper was seen converting the document";
    if (converting != 0) whileConverting(converting);
    return answer.get();
  }

  static bool stopped_;
};

bool FailedViewsTest::stopped_ = false;

// No room in the helpers' memory (a budget smaller than one helper's cap): 49 with the
// engine's own words.
TEST_F(FailedViewsTest, NoRoomInTheHelpersMemoryIsAnsweredWithItsWords) {
  const std::string name = NewLetter("noroom");
  ASSERT_EQ(SetEngineValue(quodeck::general::kMemoryShareValue, 1), ERROR_SUCCESS);
  const CurlAnswer answer = View(name);
  ASSERT_EQ(SetEngineValue(quodeck::general::kMemoryShareValue, std::nullopt), ERROR_SUCCESS);
  ExpectCauseAnswered(answer, "49", kNoMemoryWords);
  ExpectConvertedAnew(name);
}

// A helper that cannot start (its profile cannot be prepared: where each profile's temporary
// folder goes stands a file) answers busy.
TEST_F(FailedViewsTest, AHelperThatCannotStartIsAnsweredBusy) {
  const std::string name = NewLetter("nostart");
  const fs::path profiles = tree_->Tree().Var() / "engines" / "office";
  std::vector<fs::path> blocked;
  for (int slot = 0; slot < 64; ++slot) {
    const fs::path tmp = profiles / std::to_string(slot) / "tmp";
    std::error_code ec;
    fs::remove_all(tmp, ec);
    fs::create_directories(tmp.parent_path(), ec);
    std::ofstream(tmp) << "no folder";
    blocked.push_back(tmp);
  }
  // The running helpers go: the view must start one.
  const std::vector<e2e::ProcessEntry> running = OfficeHelpers();
  e2e::SignalEach(running, SIGKILL);
  const CurlAnswer answer = View(name);
  for (const fs::path& tmp : blocked) fs::remove(tmp);
  ExpectCauseAnswered(answer, "62", kBusyWords);
  ExpectConvertedAnew(name);
}

// A helper killed while it converts the view's document answers busy.
TEST_F(FailedViewsTest, AHelperKilledMidViewIsAnsweredBusy) {
  const std::string name = NewSlowDocument("killed");
  const CurlAnswer answer = ViewWhileItConverts(name, [](pid_t helper) { ::kill(helper, SIGKILL); });
  ExpectCauseAnswered(answer, "62", kBusyWords);
  ExpectConvertedAnew(name);
}

// A helper stopped while it converts the view's document (SIGSTOP: as one that hung, or that a
// full machine gave no processor) reaches the time limit having used next to none of it in
// processor time: not the document's result, answered busy, and the next view converts it.
TEST_F(FailedViewsTest, AHelperStoppedMidViewIsAnsweredBusyAtTheTimeLimit) {
  const std::string name = NewSlowDocument("stopped");
  const CurlAnswer answer = ViewWhileItConverts(name, [](pid_t helper) { ::kill(helper, SIGSTOP); });
  ExpectCauseAnswered(answer, "62", kBusyWords);
  ExpectConvertedAnew(name);
}

// A rich view the engine cannot convert (the scripted engine fails rich views of this document,
// its text view works) gets the fallback page, whose text view address is a link. Following it
// as alice gives the text view; bob, whom the conversion does not list, gets nothing of it. The
// view's own address carried a secret: the page, kept and served to whoever may see the
// document, holds none of it.
TEST_F(FailedViewsTest, TheFallbackPageLinksToTheTextViewForTheUserWhoAsked) {
  const std::string name = NewDocument("richfails", e2e::kScriptedExtension, "scripted document\n");
  EngineScript script;
  script.mode = EngineScript::Mode::kFail;
  script.failure = EngineErrorHresult(49);
  script.failRichOnly = true;
  script.description = "The slides could not be drawn.";
  script.page = "<html><head><title>text</title></head><body><p>the text view of it</p></body></html>";
  engine_->SetScript(script, name);
  const std::string secret = "S3CRET-of-the-address";
  const CurlAnswer rich = View(name, true, "alice", "&sessionkey=" + secret);
  const e2e::ShowAddress show = e2e::ShowAddressIn(rich.body);
  ASSERT_TRUE(show.valid) << rich.body.substr(0, 2000);
  const fs::path page = e2e::PageFile(*tree_, show);
  ASSERT_FALSE(page.empty()) << show.url;
  const std::string fallback = ReadFileText(page);
  EXPECT_NE(fallback.find(kMayBeDamaged), std::string::npos) << fallback;
  EXPECT_NE(fallback.find(kTextViewLine), std::string::npos) << fallback;
  EXPECT_EQ(fallback.find(secret), std::string::npos) << fallback;
  EXPECT_EQ(fallback.find("URL="), std::string::npos) << "the document's address: " << fallback;
  std::smatch link;
  ASSERT_TRUE(std::regex_search(fallback, link, std::regex("<a href=\"([^\"]+)\">"))) << fallback;
  const std::string address = Unescaped(link[1]);
  EXPECT_NE(fallback.find(">" + std::string(link[1]) + "</a>"), std::string::npos) << "the address is the link's text";

  const CurlAnswer text = tree_->Get(PathOf(address), "alice");
  const e2e::ShowAddress textShow = e2e::ShowAddressIn(text.body);
  ASSERT_TRUE(textShow.valid) << text.body.substr(0, 2000);
  EXPECT_NE(ReadFileText(e2e::PageFile(*tree_, textShow)).find("the text view of it"), std::string::npos);
  const std::vector<quodeck::test::EngineCall> converts = CallsFor(name, "Convert");
  EXPECT_EQ(converts.size(), 2u) << "the rich view, then the text view";

  const CurlAnswer bob = tree_->Get(PathOf(address), "bob");
  EXPECT_FALSE(e2e::ShowAddressIn(bob.body).valid) << bob.body.substr(0, 2000);
  EXPECT_EQ(CallsFor(name, "Convert").size(), 2u) << "converted for bob";
}

// A damaged or misnamed .docx gets the fallback page that says to open it with its own program,
// and no text view, which would meet the same failure.
TEST_F(FailedViewsTest, ADamagedDocumentsPageSaysToOpenItWithItsProgram) {
  const std::string letter = ReadFileText(tree_->SampleShareRoot() / "letter.docx");
  const std::string cut = NewDocument("cut", "docx", letter.substr(0, letter.size() / 2));
  const std::string misnamed = NewDocument("misnamed", "docx", "plain text, not a package\n");
  for (const std::string& name : {cut, misnamed}) {
    SCOPED_TRACE(name);
    const CurlAnswer rich = View(name, true);
    const e2e::ShowAddress show = e2e::ShowAddressIn(rich.body);
    ASSERT_TRUE(show.valid) << rich.body.substr(0, 2000);
    const std::string fallback = ReadFileText(e2e::PageFile(*tree_, show));
    EXPECT_NE(fallback.find(kAppearsDamaged), std::string::npos) << fallback;
    EXPECT_NE(fallback.find(kOpenWithItsProgram), std::string::npos) << fallback;
    EXPECT_EQ(fallback.find(kTextViewLine), std::string::npos) << fallback;
    EXPECT_EQ(fallback.find("<a "), std::string::npos) << fallback;
  }
}

// The host's stop ends the conversion still running (its helper stopped with the document) once
// its grace runs out: the view is answered busy, and nothing of it is kept (no folder, no
// line of the cache table the stop writes), so the next start converts it anew. Runs last: it
// stops the suite's host.
TEST_F(FailedViewsTest, TheHostsStopIsAnsweredBusyAndKeepsNothing) {
  const std::string name = NewSlowDocument("hoststop");
  const std::string stem = fs::path(name).stem().string();
  const CurlAnswer answer = ViewWhileItConverts(name, [](pid_t helper) {
    ::kill(helper, SIGSTOP);
    stopped_ = true;
    tree_->Stop();
  });
  ExpectCauseAnswered(answer, "62", kBusyWords);
  const fs::path temp = tree_->Tree().Var() / "Temp";
  std::error_code ec;
  for (auto entry = fs::recursive_directory_iterator(temp, ec); !ec && entry != fs::recursive_directory_iterator();
       entry.increment(ec)) {
    EXPECT_EQ(entry->path().filename().string().find(stem), std::string::npos) << entry->path();
  }
  ASSERT_TRUE(fs::is_regular_file(temp / "CacheTable.txt")) << "the stop writes the cache table";
  EXPECT_EQ(ReadFileText(temp / "CacheTable.txt").find(stem), std::string::npos);
}

}  // namespace
