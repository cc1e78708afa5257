// The print command: what the engine is given and what comes back, the refusals, the
// deciphered work copy (made, handed to the engine, written back enciphered and always removed)
// and prints of one folder taking turns.
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "abi/EngineOptions.h"
#include "abi/IConversionEngine.h"
#include "handler/FolderLock.h"
#include "platform/eventlog/EventLog.h"
#include "tests/handler/ViewTestBed.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::test::view {
namespace {

namespace fs = std::filesystem;
using namespace engine_option;

// The folder after show/file is the cache id: the tests expect CACHE-77 to reach the engine as an
// option of its own.
constexpr const char* kPrintQuery = "cmd=print&url=/X-View/cmd/show/file/CACHE-77/Doc/Doc.htm&z=1";

// Binary mode matters for the enciphered pages, where a changed line end would alter the data.
void WriteBytes(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// The names directly in `folder`.
std::vector<std::string> Names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  // Directory order is unspecified, so the names are sorted to compare with a fixed list.
  // Subfolders are listed too, which is how a leftover work copy would show.
  std::sort(names.begin(), names.end());
  return names;
}

// Fixture for the print tests. MakePrintFolder prepares the pages, NewPrint a handler that points
// at them, and OptionValue reads back what the scripted engine was told.
class HandlerPrintTest : public ViewTestBed {
 protected:
  // <temp>/4711/Doc with Doc.htm and Doc_2.htm, enciphered when `enciphered`; its path.
  std::string MakePrintFolder(bool enciphered) {
    // The converted page is made empty, mainly to get its folder; the two writes below supply the
    // contents.
    const std::string page = MakeConvertedPage("Doc", "");
    const fs::path folder = fs::path(page).parent_path();
    WriteBytes(folder / "Doc.htm", enciphered ? Enciphered(kPageOne) : kPageOne);
    WriteBytes(folder / "Doc_2.htm", enciphered ? Enciphered(kPageTwo) : kPageTwo);
    return folder.string();
  }

  // Without a record the handler uses the fixture's request_. Tests that keep several handlers
  // alive pass a record for each, because a second NewPrint would otherwise overwrite the print
  // path of the first.
  HandlerPtr NewPrint(std::int32_t set, std::int32_t engine, const std::string& folder, RequestInfo* record = nullptr) {
    HandlerPtr handler = NewHandler(kCommandPrint, set, engine, record);
    RequestInfo& request = record != nullptr ? *record : request_;
    // At most size minus one characters are copied, and for a path of that length no terminator is
    // written. The last byte of the field must therefore be zero already; a longer path is cut.
    std::strncpy(request.szPrintPath, folder.c_str(), sizeof request.szPrintPath - 1);
    handler->m_RequestParams.m_strQueryString = kPrintQuery;
    handler->m_RequestParams.m_strURL = "/X-View/zbmo/print.html";
    handler->m_RequestParams.m_strUserAgent = "Mozilla/5.0 (X11)";
    return handler;
  }

  // The text of option `id` as the engine got it; "(none)" when it was not sent.
  std::string OptionValue(LONG id) const {
    // The first matching call wins, and calls of earlier prints count as well. This suits tests
    // with a single print; a test that prints repeatedly has to look at its own part of the calls.
    for (const EngineCall& call : CallsOf(engine_.Calls(), "SetOption")) {
      if (call.id == id) return call.value;
    }
    return "(none)";
  }

  static constexpr const char* kPageOne = "<html><body>page one</body></html>";
  static constexpr const char* kPageTwo = "<html><body>page two</body></html>";
};

TEST_F(HandlerPrintTest, ThePrintReturnsTheEnginesPagesAndRunsAsTheProcess) {
  const std::string folder = MakePrintFolder(false);
  EngineScript script;
  script.printBody = "<p>printed \xc3\xa9</p>";
  script.printHead = "<style>p { margin: 0 }</style>";
  engine_.SetScript(script);
  HandlerPtr handler = NewPrint(kSetPlain, 0, folder);
  handler->m_strDocPassword = "pw";
  {
    // The user's identity lasts for this block. PrintAttach has to drop it while printing and
    // restore it before it returns.
    AsAlice alice;
    EXPECT_EQ(handler->PrintAttach(), 0);
    EXPECT_EQ(ThreadUser(), "QUODECK\\Alice");  // the user's token is back
  }
  EXPECT_EQ(handler->m_BodyBuffer, script.printBody);
  EXPECT_EQ(handler->m_HeaderBuffer, script.printHead);

  const std::vector<EngineCall> calls = engine_.Calls();
  // The list pins the order of the options as well as their presence, so a new option or a changed
  // order has to be entered here.
  EXPECT_EQ(OptionIds(calls), (std::vector<LONG>{kPrintFolder, kUserAgent, kQueryString, kMessageIdHash, kCacheId,
                                                 kOutputFolder, kLanguage, kPassword, kProductUrl, kSettingsSetId}));
  EXPECT_EQ(OptionValue(kPrintFolder), folder);  // encryption off: the folder itself
  EXPECT_EQ(OptionValue(kUserAgent), "Mozilla/5.0 (X11)");
  EXPECT_EQ(OptionValue(kQueryString), kPrintQuery);
  EXPECT_EQ(OptionValue(kMessageIdHash), "4711");
  EXPECT_EQ(OptionValue(kCacheId), "CACHE-77");
  EXPECT_EQ(OptionValue(kOutputFolder), TempFolder());
  EXPECT_EQ(OptionValue(kLanguage), "en");
  EXPECT_EQ(OptionValue(kPassword), "pw");
  EXPECT_EQ(OptionValue(kProductUrl), "http://viewer.quodeck.test/X-View");
  EXPECT_EQ(OptionValue(kSettingsSetId), "1");
  const std::vector<EngineCall> prints = CallsOf(calls, "Print");
  ASSERT_EQ(prints.size(), 1u);
  EXPECT_EQ(prints[0].user, "");  // printing runs as the process account
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"Doc.htm", "Doc_2.htm"}));  // no copy made
}

TEST_F(HandlerPrintTest, OnlyEnginesZeroAndTwoPrintAFolder) {
  struct Case {
    std::int32_t engine;
    bool withFolder;
    std::int32_t result;
    bool engineCreated;
    const char* printFolderOption;  // "(none)" or "folder"
  };
  // Engine 6 prints with or without a folder and is never told about one. Engines 0 and 2 need the
  // folder: without it the print fails before an engine is created.
  const Case cases[] = {
      {6, false, 0, true, "(none)"},
      {6, true, 0, true, "(none)"},
      {0, false, E_FAIL, false, "(none)"},
      {2, false, E_FAIL, false, "(none)"},
      {2, true, 0, true, "folder"},
  };
  for (const Case& c : cases) {
    engine_.SetScript(EngineScript{});
    const std::string folder = MakePrintFolder(false);
    // The engine's record grows over all cases, so the count is taken first and just the calls
    // after it belong to this case.
    const std::size_t before = engine_.Calls().size();
    HandlerPtr handler = NewPrint(kSetPlain, c.engine, c.withFolder ? folder : std::string());
    EXPECT_EQ(handler->PrintAttach(), c.result) << c.engine << " " << c.withFolder;
    const std::vector<EngineCall> all = engine_.Calls();
    const std::vector<EngineCall> calls(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(!CallsOf(calls, "Create").empty(), c.engineCreated) << c.engine << " " << c.withFolder;
    std::string sent = "(none)";
    for (const EngineCall& call : CallsOf(calls, "SetOption")) {
      // A match is shortened to the word in the table; any other value is kept as it is, so that a
      // failure shows what was sent.
      if (call.id == kPrintFolder) sent = call.value == folder ? "folder" : call.value;
    }
    EXPECT_EQ(sent, c.printFolderOption) << c.engine << " " << c.withFolder;
  }
}

TEST_F(HandlerPrintTest, AReservedNameInTheRequestedPathIsRefusedWithAnEvent) {
  struct Case {
    const char* query;
    std::int32_t result;
  };
  // Names are matched by whole path parts, in either case and with an extension: lpt2.txt is
  // refused, but COMMON passes although it starts with COM. Parent steps get the same refusal,
  // result 32.
  const Case cases[] = {
      {"cmd=print&url=/X-View/cmd/show/file/a/COM1/page.htm&z=1", 32},
      {"cmd=print&url=/X-View/cmd/show/file/a/lpt2.txt/page.htm", 32},
      {"cmd=print&url=/X-View/cmd/show/file/a/AUX/page.htm", 32},
      {"cmd=print&url=/X-View/cmd/show/file/a/../../page.htm", 32},
      {"cmd=print&url=/X-View/cmd/show/file/CACHE-77/COMMON/page.htm", 0},
      {kPrintQuery, 0},
  };
  platform::eventlog::ScopedRecordingSink events;
  const std::string folder = MakePrintFolder(false);
  for (const Case& c : cases) {
    const std::size_t before = engine_.Calls().size();
    // Each case counts its own events: one for a refusal, none otherwise.
    events->Clear();
    HandlerPtr handler = NewPrint(kSetPlain, 0, folder);
    handler->m_RequestParams.m_strQueryString = c.query;
    EXPECT_EQ(handler->PrintAttach(), c.result) << c.query;
    const bool refused = c.result == 32;
    // A refusal comes before any contact with the engine, so the number of calls must not move.
    EXPECT_EQ(engine_.Calls().size() == before, refused) << c.query;
    const std::vector<platform::eventlog::EventRecord> written = events->Records();
    ASSERT_EQ(written.size(), refused ? 1u : 0u) << c.query;
    if (refused) {
      EXPECT_EQ(written[0].type, EVENTLOG_ERROR_TYPE);
      // The event carries the URL of the request, set in NewPrint, and not the url parameter that
      // caused the refusal.
      EXPECT_EQ(written[0].strings, (std::vector<std::string>{"Print found an uncanonical format URL /X-View/zbmo/print.html"}));
    }
  }
}

TEST_F(HandlerPrintTest, EngineFailuresGiveTheirProductNumberOrHresult) {
  struct Case {
    const char* what;
    EngineScript::Mode mode;
    HRESULT printResult;
    const char* password;
    std::int32_t result;
  };
  // A missing and a wrong password both give 100, which leads to the prompt. A product number
  // packed into an HRESULT comes back bare, 57 for EngineErrorHresult(57), while a plain failure
  // such as E_ACCESSDENIED is passed on unchanged.
  const Case cases[] = {
      {"printed", EngineScript::Mode::kAnswer, S_OK, "", 0},
      {"needs the password", EngineScript::Mode::kProtected, S_OK, "", 100},
      {"wrong password", EngineScript::Mode::kProtected, S_OK, "nope", 100},
      {"right password", EngineScript::Mode::kProtected, S_OK, "open sesame", 0},
      {"product number", EngineScript::Mode::kAnswer, EngineErrorHresult(57), "", 57},
      {"plain failure", EngineScript::Mode::kAnswer, E_ACCESSDENIED, "", E_ACCESSDENIED},
  };
  const std::string folder = MakePrintFolder(false);
  for (const Case& c : cases) {
    EngineScript script;
    script.mode = c.mode;
    script.password = "open sesame";
    script.printResult = c.printResult;
    engine_.SetScript(script);
    HandlerPtr handler = NewPrint(kSetPlain, 0, folder);
    handler->m_strDocPassword = c.password;
    EXPECT_EQ(handler->PrintAttach(), c.result) << c.what;
    // The body is filled exactly when the print succeeded, so a failed print leaves no partial
    // page to send.
    EXPECT_EQ(handler->m_BodyBuffer.empty(), c.result != 0) << c.what;
  }
}

TEST_F(HandlerPrintTest, WithEncryptionTheEnginePrintsAPlainCopyThatGoesBackEnciphered) {
  const std::string folder = MakePrintFolder(true);
  EngineScript script;
  script.hold = true;
  engine_.SetScript(script);
  // The engine stops in the middle of the print until Release, which gives the test time to look
  // at the work copy.
  engine_.Hold();
  HandlerPtr handler = NewPrint(kSetEnciphered, 0, folder);
  std::int32_t result = -1;
  // PrintAttach does not return while the engine is held, so it needs a thread of its own.
  std::thread printing([&] { result = handler->PrintAttach(); });
  ASSERT_TRUE(engine_.WaitHeld(1));
  // While the engine works: its folder is a plain copy inside the print folder, and it
  // rewrites a page there.
  const std::string copy = OptionValue(kPrintFolder);
  EXPECT_EQ(fs::path(copy).parent_path(), fs::path(folder));
  // Searching backwards from position 0 can match at the start only, so this tests for the prefix
  // Sub_.
  EXPECT_EQ(fs::path(copy).filename().string().rfind("Sub_", 0), 0u) << copy;
  EXPECT_EQ(ReadFileText(fs::path(copy) / "Doc.htm"), kPageOne);
  EXPECT_EQ(ReadFileText(fs::path(copy) / "Doc_2.htm"), kPageTwo);
  // The changed text exists in the copy alone. Finding it enciphered in the print folder
  // afterwards proves that the pages were written back from the copy.
  WriteBytes(fs::path(copy) / "Doc_2.htm", "<html><body>page two, rewritten</body></html>");
  engine_.Release();
  // The join must come before result is read: it is written by the other thread.
  printing.join();

  EXPECT_EQ(result, 0);
  EXPECT_EQ(handler->m_BodyBuffer, script.printBody);
  EXPECT_EQ(Names(folder), (std::vector<std::string>{"Doc.htm", "Doc_2.htm"}));  // the copy is gone
  EXPECT_EQ(ReadFileText(fs::path(folder) / "Doc.htm"), Enciphered(kPageOne));
  EXPECT_EQ(ReadFileText(fs::path(folder) / "Doc_2.htm"), Enciphered("<html><body>page two, rewritten</body></html>"));
}

TEST_F(HandlerPrintTest, NoWorkCopySurvivesAFailingPrint) {
  enum class Fault { kNoEngine, kPrintFails, kPasswordNeeded, kCopyBackFails, kEncryptionMissingSet };
  struct Case {
    const char* what;
    Fault fault;
    std::int32_t set;
    bool failed;
  };
  const Case cases[] = {
      {"print fails", Fault::kPrintFails, kSetEnciphered, true},
      {"password needed", Fault::kPasswordNeeded, kSetEnciphered, true},
      {"copy back fails", Fault::kCopyBackFails, kSetEnciphered, true},
      {"setting 62 missing: no copy at all", Fault::kEncryptionMissingSet, kSetBare, false},
      {"engine not created", Fault::kNoEngine, kSetEnciphered, true},
  };
  for (const Case& c : cases) {
    // Each case starts from a fresh folder. The copy back case leaves a directory called Doc.htm,
    // which would get in the way of the next page of that name.
    fs::remove_all(fs::path(TempFolder()) / "4711");
    const std::string folder = MakePrintFolder(c.set == kSetEnciphered);
    EngineScript script;
    // Just this case needs the pause, because it changes the print folder while the engine is
    // working.
    script.hold = c.fault == Fault::kCopyBackFails;
    if (c.fault == Fault::kPrintFails) script.printResult = E_FAIL;
    if (c.fault == Fault::kPasswordNeeded) {
      script.mode = EngineScript::Mode::kProtected;
      script.password = "not given";
    }
    engine_.SetScript(script);
    if (c.fault == Fault::kNoEngine) {
      // The class id now points to a library that does not exist, so creating the engine fails.
      // This case stands last in the table because nothing in the loop registers the working
      // engine again.
      ASSERT_EQ(RegisterScriptedEngine(kScriptedEngineClassId, "/nonexistent/engine.so"), 0u);
    }
    engine_.Hold();
    HandlerPtr handler = NewPrint(c.set, 0, folder);
    std::int32_t result = 0;
    std::thread printing([&] { result = handler->PrintAttach(); });
    if (c.fault == Fault::kCopyBackFails) {
      ASSERT_TRUE(engine_.WaitHeld(1)) << c.what;
      // A page of the print folder turns into a folder: the enciphered page cannot go back.
      fs::remove(fs::path(folder) / "Doc.htm");
      fs::create_directory(fs::path(folder) / "Doc.htm");
      engine_.Release();
    }
    printing.join();
    // Released again for the cases that did not do so above, so that no hold is carried into the
    // next round.
    engine_.Release();
    EXPECT_EQ(result != 0, c.failed) << c.what;
    for (const std::string& name : Names(folder)) EXPECT_EQ(name.rfind("Sub_", 0), std::string::npos) << c.what;
    // Doc_2.htm is the page compared because Doc.htm may be a directory by now. It must keep its
    // original form: a failed print may not leave plain text where the page was enciphered.
    const std::string two = ReadFileText(fs::path(folder) / "Doc_2.htm");
    EXPECT_EQ(two, c.set == kSetEnciphered ? Enciphered(kPageTwo) : std::string(kPageTwo)) << c.what;
  }
}

TEST_F(HandlerPrintTest, PrintsOfOneFolderTakeTurnsAndOtherFoldersDoNotWait) {
  const std::string folder = MakePrintFolder(false);
  const std::string other = fs::path(MakeConvertedPage("Other", "<html>other</html>")).parent_path().string();
  EngineScript script;
  script.hold = true;
  engine_.SetScript(script);
  engine_.Hold();
  // Three prints are alive at once and two of them run with paths of their own, so they get
  // separate records.
  RequestInfo secondRecord{};
  RequestInfo thirdRecord{};
  HandlerPtr first = NewPrint(kSetPlain, 0, folder);
  // The trailing slash makes the text differ while the folder stays the same; the lock has to
  // treat both as one.
  HandlerPtr second = NewPrint(kSetPlain, 0, folder + "/", &secondRecord);  // the same folder, spelled otherwise
  HandlerPtr third = NewPrint(kSetPlain, 0, other, &thirdRecord);
  std::int32_t results[3] = {-1, -1, -1};

  std::thread one([&] { results[0] = first->PrintAttach(); });
  ASSERT_TRUE(engine_.WaitHeld(1));
  std::thread two([&] { results[1] = second->PrintAttach(); });
  // The second print of the folder waits for the first, outside the engine.
  while (quodeck::handler::FolderLock::Users(folder) < 2 && !engine_.WaitHeld(2, std::chrono::milliseconds(0))) {
    // The loop ends when the lock counts two users, or when a second print reaches the engine. The
    // latter would mean that the turns are not kept, and then the checks below fail instead of the
    // test waiting for ever.
    std::this_thread::yield();
  }
  EXPECT_EQ(quodeck::handler::FolderLock::Users(folder), 2);
  // A zero timeout only asks for the present state: the first print is still alone in the engine.
  EXPECT_FALSE(engine_.WaitHeld(2, std::chrono::milliseconds(0)));
  // A print of another folder goes straight to its engine meanwhile.
  std::thread three([&] { results[2] = third->PrintAttach(); });
  // The two held prints are the first and the third. The second is still waiting for its folder.
  EXPECT_TRUE(engine_.WaitHeld(2));
  engine_.Release();
  one.join();
  two.join();
  three.join();
  EXPECT_EQ(results[0], 0);
  EXPECT_EQ(results[1], 0);
  EXPECT_EQ(results[2], 0);
  // Once all prints are done nobody may be registered for the folder any more, whichever spelling
  // was used.
  EXPECT_EQ(quodeck::handler::FolderLock::Users(folder), 0);
}

TEST_F(HandlerPrintTest, ThePrintsProductUrlFollowsTheProxyOrTheRequest) {
  struct Case {
    const char* proxy;
    const char* https;
    std::int32_t set;
    const char* url;
  };
  const Case cases[] = {
      {"", "off", kSetPlain, "http://viewer.quodeck.test/X-View"},
      {"", "on", kSetPlain, "HTTPS://viewer.quodeck.test/X-View"},
      {"", "off", kSetBare, "http://viewer.quodeck.test/X-Quodeck"},
      {"https://front.quodeck.test/owa/forward", "off", kSetPlain, "https://front.quodeck.test/X-View"},
      {"https://front.quodeck.test", "off", kSetPlain, "https://front.quodeck.test/X-View"},
      {"front.quodeck.test/owa", "off", kSetPlain, "front.quodeck.test/owa/X-View"},
  };
  for (const Case& c : cases) {
    // No folder is needed, because nothing is printed: the URL is built by a direct call.
    HandlerPtr handler = NewPrint(c.set, 0, "");
    handler->m_RequestParams.m_strProxyUri = c.proxy;
    handler->m_RequestParams.m_strHTTPS = c.https;
    handler->BuildQuodeckPath();
    EXPECT_EQ(handler->m_strQuodeckURL, c.url) << c.proxy << " " << c.https;
  }
}

}  // namespace
}  // namespace quodeck::test::view
