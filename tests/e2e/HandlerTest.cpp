// The conversion handler end to end: the built extension and the built handler library
// Quodeck.so over isapi-host on the fixture tree of ViewsTree.h, the text engine converting as
// engines 0 and 6 and the scripted engine as engine 3 (".qdp" documents). Each view is sent as
// a filter that found criterion 1 would send it; the answer is the handler's wait page, which
// leads the browser to the converted page; the page is read from disk (serving it is the show
// command's). The share lets alice and bob read.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/EngineOptions.h"
#include "tests/e2e/HandlerE2E.h"
#include "tests/support/scriptedengine/ScriptedEngine.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace fs = std::filesystem;
using quodeck::test::CallsOf;
using quodeck::test::EngineCall;
using quodeck::test::EngineScript;
using quodeck::test::host::CurlAnswer;

// The cookie of the browser's mail session: the password proof (szSdfhbsd) is bound to it.
const std::string kCookie = "Cookie: sessionid=5f0c2a; cadata=\"e2e-session\"";

// True when `text` holds `what`, ignoring case.
bool ContainsNoCase(const std::string& text, const std::string& what) {
  auto lower = [](std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
  };
  return lower(text).find(lower(what)) != std::string::npos;
}

class HandlerTest : public e2e::ProductTreeTest {
 protected:
  static void SetUpTestSuite() { StartSuite(); }
  static void TearDownTestSuite() { StopSuite(); }

  static CurlAnswer View(const std::string& name, const std::string& user = "alice",
                         const std::vector<std::string>& headers = {}) {
    return e2e::ViewShareDocument(*tree_, name, user, headers);
  }
  static std::vector<EngineCall> Converts(const std::string& name) { return CallsFor(name, "Convert"); }
};

// The three sample documents are converted by the text engine into pages under
// <temp>/<message-id hash>/<folder>/, which the answer leads to, and no page carries anything
// that runs.
TEST_F(HandlerTest, TheSampleDocumentsAreConvertedIntoPagesWithoutScript) {
  struct Row {
    const char* name;
    const char* shows;  // text the converted page holds
  };
  const Row rows[] = {
      {"readme.txt", "Quodeck sample share"},
      {"welcome.html", "Quodeck sample document"},
      {"picture.png", "<img"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const CurlAnswer answer = View(row.name);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    ASSERT_EQ(answer.status, 200) << answer.body;
    const e2e::ShowAddress show = e2e::ShowAddressIn(answer.body);
    ASSERT_TRUE(show.valid) << answer.body;
    EXPECT_EQ(show.server, "http://127.0.0.1:" + std::to_string(tree_->Port()) + e2e::kFolder);
    const fs::path page = e2e::PageFile(*tree_, show);
    ASSERT_FALSE(page.empty()) << show.url;
    const std::string hash = page.parent_path().parent_path().filename().string();
    EXPECT_TRUE(!hash.empty() && std::all_of(hash.begin(), hash.end(), [](unsigned char c) { return std::isdigit(c); }))
        << page;
    // The engine's own viewer head aside, nothing of the page runs.
    std::string error;
    const std::string text = e2e::WithoutViewerHead(quodeck::test::ReadFileText(page), show.server, error);
    EXPECT_TRUE(error.empty()) << error;
    EXPECT_NE(text.find(row.shows), std::string::npos) << text;
    for (const char* active : {"<script", "onload", "javascript:", "alert(", "document.write", "darkblue"}) {
      EXPECT_FALSE(ContainsNoCase(text, active)) << active << " in " << text;
    }
  }
  // The picture's page shows a copy of it from its own folder, never the source.
  const e2e::ShowAddress show = e2e::ShowAddressIn(View("picture.png").body);
  const fs::path page = e2e::PageFile(*tree_, show);
  ASSERT_FALSE(page.empty()) << show.url;
  const std::string text = quodeck::test::ReadFileText(page);
  std::smatch image;
  ASSERT_TRUE(std::regex_search(text, image, std::regex("<img src=\"([^\"]+)\""))) << text;
  const std::string source = image[1];
  const std::string folderAddress = show.server + "/cmd/show/file/" + show.cacheId + "/" + show.folder + "/";
  ASSERT_EQ(source.rfind(folderAddress, 0), 0u) << source;
  const fs::path copy = page.parent_path() / source.substr(folderAddress.size());
  EXPECT_EQ(quodeck::test::ReadFileText(copy), quodeck::test::ReadFileText(tree_->ShareRoot() / "picture.png")) << copy;
}

// The same user's second view is sent to the pages converted before; another user's view of
// the document converts it again, as that user.
TEST_F(HandlerTest, ASecondViewIsRedirectedAndAnotherUsersConverts) {
  const std::string name = NewDocument("shared", e2e::kScriptedExtension, "scripted document\n");
  const CurlAnswer first = View(name);
  const e2e::ShowAddress firstShow = e2e::ShowAddressIn(first.body);
  ASSERT_TRUE(firstShow.valid) << first.body;
  ASSERT_EQ(Converts(name).size(), 1u);
  const EngineCall convert = Converts(name)[0];
  EXPECT_EQ(convert.user, "QUODECK\\alice");
  // The page lies in <temp>/<message-id hash>/<folder>/, the hash the engine was told.
  const fs::path page = e2e::PageFile(*tree_, firstShow);
  EXPECT_EQ(fs::path(convert.output), page);
  bool told = false;
  for (const EngineCall& call : CallsOf(engine_->Calls(), "SetOption")) {
    told = told || (call.instance == convert.instance && call.id == engine_option::kMessageIdHash &&
                    page.parent_path().parent_path() == tree_->Tree().Var() / "Temp" / call.value);
  }
  EXPECT_TRUE(told) << page;

  const CurlAnswer again = View(name);
  const e2e::ShowAddress againShow = e2e::ShowAddressIn(again.body);
  ASSERT_TRUE(againShow.valid) << again.body;
  EXPECT_EQ(againShow.folder, firstShow.folder);
  EXPECT_EQ(againShow.page, firstShow.page);
  EXPECT_EQ(Converts(name).size(), 1u) << "converted again";

  const CurlAnswer bob = View(name, "bob");
  const e2e::ShowAddress bobShow = e2e::ShowAddressIn(bob.body);
  ASSERT_TRUE(bobShow.valid) << bob.body;
  const std::vector<EngineCall> converts = Converts(name);
  ASSERT_EQ(converts.size(), 2u);
  EXPECT_EQ(converts[1].user, "QUODECK\\bob");
  EXPECT_FALSE(e2e::PageFile(*tree_, bobShow).empty()) << bobShow.url;
}

// A document the text engine cannot read (a ".png" that is no picture) gets the fallback
// engine's page, which names the failure.
TEST_F(HandlerTest, AnUnreadableDocumentGetsTheFallbackPage) {
  const std::string name = NewDocument("broken", "png", "this is not a picture\n");
  const CurlAnswer answer = View(name);
  const e2e::ShowAddress show = e2e::ShowAddressIn(answer.body);
  ASSERT_TRUE(show.valid) << answer.body;
  const fs::path page = e2e::PageFile(*tree_, show);
  ASSERT_FALSE(page.empty()) << show.url;
  const std::string text = quodeck::test::ReadFileText(page);
  // The text engine's error 46 (bytes that are no picture), as the fallback message ends.
  EXPECT_NE(text.find("(0x2e)"), std::string::npos) << text;
  EXPECT_EQ(text.find("<img"), std::string::npos) << text;
}

// A document the engine calls protected gets the password prompt; the POST of the password
// converts it with the password. The proofs the handler made are the extension's: the proof in
// the address and the password posted again open the conversion without a new one; a wrong
// password gets the prompt.
// The map of commands lets go of a view when the request is freed, a moment after its answer
// went out; a person never types a password that fast, a test does. Asks again while the
// answer is the "already being converted" page, for at most five seconds.
template <typename Ask>
CurlAnswer AfterTheLastViewSettled(Ask ask) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  CurlAnswer answer = ask();
  while (answer.body.find("already being converted") != std::string::npos &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    answer = ask();
  }
  return answer;
}

TEST_F(HandlerTest, AProtectedDocumentIsConvertedWithThePostedPassword) {
  const std::string name = NewDocument("secret", e2e::kScriptedExtension, "protected document\n");
  EngineScript script;
  script.mode = EngineScript::Mode::kProtected;
  script.password = "Open sesame&1";
  engine_->SetScript(script, name);
  const std::vector<std::string> headers = {kCookie};

  const CurlAnswer prompt = View(name, "alice", headers);
  ASSERT_EQ(prompt.status, 200) << prompt.body;
  EXPECT_NE(prompt.body.find("txtPwd"), std::string::npos) << prompt.body;
  EXPECT_FALSE(e2e::ShowAddressIn(prompt.body).valid) << prompt.body;

  const std::string path = e2e::ShareViewPath(name);
  const CurlAnswer posted = AfterTheLastViewSettled(
      [&] { return tree_->Post(path, "alice", "txtPwd=Open+sesame%261", e2e::CriterionAnd(headers)); });
  const e2e::ShowAddress show = e2e::ShowAddressIn(posted.body);
  ASSERT_TRUE(show.valid) << posted.body;
  EXPECT_FALSE(show.proof.empty()) << show.url;
  EXPECT_FALSE(e2e::PageFile(*tree_, show).empty()) << show.url;
  // The engine had the password exactly as typed (form-decoded).
  bool given = false;
  for (const EngineCall& call : CallsOf(engine_->Calls(), "SetOption")) {
    given = given || (call.id == 203 && call.value == script.password);
  }
  EXPECT_TRUE(given);
  const std::size_t converts = Converts(name).size();

  // The extension's checks of the proofs the handler made.
  const CurlAnswer withProof = AfterTheLastViewSettled(
      [&] { return tree_->Get(path + "&szSdfhbsd=" + show.proof, "alice", e2e::CriterionAnd(headers)); });
  const e2e::ShowAddress proofShow = e2e::ShowAddressIn(withProof.body);
  EXPECT_TRUE(proofShow.valid) << withProof.body;
  EXPECT_EQ(proofShow.folder, show.folder);
  const CurlAnswer postedAgain = AfterTheLastViewSettled(
      [&] { return tree_->Post(path, "alice", "txtPwd=Open+sesame%261", e2e::CriterionAnd(headers)); });
  const e2e::ShowAddress againShow = e2e::ShowAddressIn(postedAgain.body);
  EXPECT_TRUE(againShow.valid) << postedAgain.body;
  EXPECT_EQ(againShow.folder, show.folder);
  EXPECT_EQ(Converts(name).size(), converts) << "converted again";

  const CurlAnswer wrong = AfterTheLastViewSettled(
      [&] { return tree_->Post(path, "alice", "txtPwd=Open+sesame", e2e::CriterionAnd(headers)); });
  EXPECT_NE(wrong.body.find("txtPwd"), std::string::npos) << wrong.body;
  EXPECT_FALSE(e2e::ShowAddressIn(wrong.body).valid) << wrong.body;
}

// Forwarded-address and proxy headers change the pages' address only from the trusted front
// end (127.0.0.2); from anyone else the address is the one a plain view gets. (Front-End-Https
// is not one of them: it only chooses the scheme of the requester's own address, and the
// extension's pages and the handler's both honour it from anyone.)
TEST_F(HandlerTest, UntrustedForwardedAndProxyHeadersChangeNoAddress) {
  const std::vector<std::string> forwarded = {
      "X-OWA-ProxyUri: https://cas2.quodeck.test/owa", "X-Forwarded-For: 10.9.8.7",
      "X-Forwarded-Host: evil.quodeck.test",           "X-Forwarded-Proto: https",
      "X-Remote-Client-IP: 10.9.8.7",                  "x-ServerToServer-OriginalClient: 10.9.8.7"};
  const std::string plain = "http://127.0.0.1:" + std::to_string(tree_->Port()) + e2e::kFolder;
  struct Row {
    const char* what;
    const char* from;
    const char* user;
    std::vector<std::string> headers;
    std::string server;
  };
  const Row rows[] = {
      {"no headers", "127.0.0.1", "alice", {}, plain},
      {"untrusted", "127.0.0.1", "alice", forwarded, plain},
      {"untrusted, bob", "127.0.0.1", "bob", forwarded, plain},
      {"trusted front end", "127.0.0.2", "bob", forwarded, std::string("https://cas2.quodeck.test") + e2e::kFolder},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string name = NewDocument("forwarded", "txt", "forwarded document\n");
    const CurlAnswer answer =
        tree_->GetFrom(row.from, e2e::ShareViewPath(name), row.user, e2e::CriterionAnd(row.headers));
    const e2e::ShowAddress show = e2e::ShowAddressIn(answer.body);
    ASSERT_TRUE(show.valid) << answer.body;
    EXPECT_EQ(show.server, row.server) << show.url;
    EXPECT_FALSE(e2e::PageFile(*tree_, show).empty()) << show.url;
  }
}

// After ten idle minutes on the host's clock the framework unloads the handler library; the
// next view loads it again and converts.
TEST_F(HandlerTest, ConversionsWorkAfterTheHandlerIsUnloadedAndLoadedAgain) {
  ASSERT_TRUE(e2e::ShowAddressIn(View(NewDocument("before", "txt", "before the unload\n")).body).valid);
  const fs::path library = tree_->Tree().QuodeckBin() / "Quodeck.so";
  ASSERT_TRUE(e2e::LibraryMapped(library));
  // The sweep runs on the framework's worker thread after the clock moved: the test polls it.
  bool unloaded = false;
  for (int move = 0; move < 3 && !unloaded; ++move) {
    ASSERT_TRUE(tree_->AdvanceClock(10 * 60 * 1000 + 1000));
    for (int i = 0; i < 400 && !unloaded; ++i) {
      unloaded = !e2e::LibraryMapped(library);
      if (!unloaded) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  }
  ASSERT_TRUE(unloaded) << "the handler library stayed loaded";
  const std::string name = NewDocument("after", "txt", "after the reload\n");
  const e2e::ShowAddress show = e2e::ShowAddressIn(View(name).body);
  ASSERT_TRUE(show.valid);
  EXPECT_TRUE(e2e::LibraryMapped(library));
  const fs::path page = e2e::PageFile(*tree_, show);
  ASSERT_FALSE(page.empty()) << show.url;
  EXPECT_NE(quodeck::test::ReadFileText(page).find("after the reload"), std::string::npos);
}

}  // namespace
