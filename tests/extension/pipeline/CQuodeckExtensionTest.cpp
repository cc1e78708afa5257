/*
 * Drives the extension through its ISAPI entry points inside the test process, with fake control
 * blocks and server contexts standing in for the web server. A fixture writes a settings tree,
 * builds the extension on first use and records event log entries, so a test can change settings
 * before it calls Start and then send requests, query services or stop. Requests take their query
 * string from the test and leave their answer in the fake control block, where status, headers and
 * body are checked. General settings, the log callback and the install root belong to the process,
 * so they are put back after use. The last tests cover the URL hash limit, the folder cache across
 * a restart and the guard on which folders may be emptied.
 */
#include "extension/pipeline/CQuodeckExtension.h"

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/IAnswerFirst.h"
#include "abi/ICacheComponent.h"
#include "abi/IFileCache.h"
#include "abi/IQDCounter.h"
#include "abi/PeerInfo.h"
#include "abi/ISecurityCache.h"
#include "abi/QuodeckContext.h"
#include "common/EventWriter.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "extension/commands/ExtensionEvents.h"
#include "extension/pipeline/LoadSharedCache.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/config/PlatformConfig.h"
#include "platform/eventlog/EventLog.h"
#include "platform/framework/PerfMon.h"
#include "platform/framework/RequestHeap.h"
#include "platform/framework/ServerContext.h"
#include "platform/registry/ClassRegistry.h"
#include "common/FileSystem.h"
#include "platform/win32/Process.h"
#include "tests/support/swsettings/SingletonTree.h"
#include "tests/support/servercontext/FakeServerContext.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"

namespace {

using quodeck::extension::CIsapiExtension;
using quodeck::extension::CQuodeckExtension;
using quodeck::extension::RequestData;
using quodeck::test::FakeControlBlock;
using StartStep = CIsapiExtension::StartStep;

// The counters of this test process: tests run in parallel processes, each publishes its own.
std::string CounterAppName() { return "Quodeck_Performance_test_" + std::to_string(GetCurrentProcessId()); }

// An empty text matches on the event id alone. Otherwise one of the record's strings must equal
// the text in full, so a message that merely contains it does not count.
bool HasEvent(const platform::eventlog::RecordingSink& sink, DWORD id, const std::string& text = std::string()) {
  for (const auto& record : sink.Records()) {
    if (record.eventId != id) continue;
    if (text.empty()) return true;
    for (const std::string& s : record.strings) {
      if (s == text) return true;
    }
  }
  return false;
}

// Shared set-up for the extension tests. The extension is built lazily, which leaves a test room
// to rewrite or remove the settings file before Start reads it.
class CQuodeckExtensionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    WriteSettings(quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
  }
  // The extension goes first, while the settings and log hooks it may use still exist. The rest is
  // process-wide state that would otherwise leak into the next test of the same process.
  void TearDown() override {
    extension_.reset();
    ReleaseGeneralSettings();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }
  void WriteSettings(const std::string& text) { quodeck::test::WriteSingletonTree(tree_, text); }
  // Builds the extension on first use and returns the same object until extension_ is reset. The
  // next call after a reset gives a fresh one that publishes under the same counter name.
  CQuodeckExtension& Extension() {
    if (!extension_) extension_.emplace(CounterAppName());
    return *extension_;
  }
  BOOL Start() { return Extension().GetExtensionVersion(&version_); }
  // One request with query `query` through the extension; the answers it got.
  DWORD Request(FakeControlBlock& fake, std::string& query) {
    // The control block borrows the string's buffer, so the caller's query must outlive the call.
    // It is taken by non-const reference because lpszQueryString is a writable char pointer.
    fake.ecb.lpszQueryString = query.data();
    return Extension().HttpExtensionProc(&fake.ecb);
  }

  quodeck::test::InstallTree tree_;
  platform::eventlog::ScopedRecordingSink events_;
  // Optional so that a test can destroy and rebuild the extension midway. Declared after the tree
  // and the event sink, it is also destroyed before them.
  std::optional<CQuodeckExtension> extension_;
  HSE_VERSION_INFO version_{};
};

TEST_F(CQuodeckExtensionTest, StartsWithTheSettingsDefaultsAndAnswersAnyCommandWithoutAStateWithError50) {
  ASSERT_EQ(Start(), TRUE);
  EXPECT_TRUE(Extension().IsInitialized());
  EXPECT_EQ(Extension().GetCriticalIsapiError(), 0u);
  // The major version sits in the high word and the minor in the low word: 0x00070005 is 7.5.
  EXPECT_EQ(version_.dwExtensionVersion, 0x00070005u);
  EXPECT_STREQ(version_.lpszExtensionDesc, "Quodeck extension by Zorbane Incorporated");
  EXPECT_TRUE(HasEvent(*events_, quodeck::extension::kEventStarted));
  // Nothing in the fixture sets them: the defaults.
  EXPECT_EQ(Extension().GetNumPoolThreads(), 3);
  EXPECT_EQ(Extension().GetNumSlowPoolThreads(), 3);
  EXPECT_EQ(Extension().GetNumRetrievePoolThreads(), 0);
  const auto& queues = Extension().Queues();
  EXPECT_EQ(queues.retrieveQueueMax, 40);
  EXPECT_EQ(queues.fastQueueMax, 30);
  EXPECT_EQ(queues.slowQueueMax, 10);
  EXPECT_EQ(queues.expirySeconds, 20);
  EXPECT_TRUE(queues.monitorRetrieveQueue);
  EXPECT_TRUE(queues.monitorConversionQueues);
  EXPECT_FALSE(Extension().ResponseCounter());

  // A show without its file is a bad request of a command that has a state.
  for (const auto& [query, answer] : {std::pair{"cmd=show&fn=a", "(32 - 0x0)"}, std::pair{"CMD=NoSuchCommand", "(50 - 0x0)"},
                                      std::pair{"cmd=nothing", "(50 - 0x0)"}, std::pair{"", "(50 - 0x0)"}}) {
    SCOPED_TRACE(query);
    // A new control block per query, so the single header checked below belongs to this request
    // and not to an earlier one.
    FakeControlBlock fake;
    fake.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
    fake.variables["LOGON_USER"] = "QUODECK\\alice";
    std::string text = query;
    // A refused command still returns success to the web server: the request was answered, and the
    // error is carried by the page text.
    EXPECT_EQ(Request(fake, text), HSE_STATUS_SUCCESS);
    ASSERT_EQ(fake.headers.size(), 1u);
    EXPECT_NE(fake.headers[0].text.find(answer), std::string::npos);
    EXPECT_TRUE(fake.done.empty());  // answered on this thread: no DONE_WITH_SESSION
  }
  // Case does not matter for "getfile", and a name must match as a whole: "view" is only the start
  // of "ViewAttachment" and gives 0, the value for no command.
  EXPECT_EQ(Extension().GetCommand("getfile"), 7);
  EXPECT_EQ(Extension().GetCommand("ViewAttachment"), 1);
  EXPECT_EQ(Extension().GetCommand("view"), 0);
}

TEST_F(CQuodeckExtensionTest, TheIntakeSetsTheCommandAndLanguageAndTracesNoSecret) {
  ASSERT_EQ(Start(), TRUE);
  quodeck::test::FakeServerContext context;
  context.variables["ALL_RAW"] = "Host: mail\r\nCookie: sessionid=C00K1E\r\nAuthorization: Basic QVVUSA==\r\n"
                                 "X-OWA-Canary: C4N4RYH34D3R\r\n";
  context.variables["HTTP_USER_AGENT"] = "Mozilla/5.0";
  FakeControlBlock fake;
  std::string query = "cmd=GetFile&szSdfhbsd=S3SS10N&UrlCanary=C4N4RYQU3RY";
  fake.ecb.lpszQueryString = query.data();
  RequestInfo request{};
  request.base.cbSize = sizeof request;
  request.base.pServerContext = &context;
  request.base.pECB = &fake.ecb;
  // Planted so that the empty szCacheID expected below proves the intake clears the field rather
  // than finding it empty.
  std::strcpy(request.szCacheID, "stale");
  int queueType = 1;
  quodeck::extension::RequestDataPtr job;
  bool hit = false;
  // Created after Start, so the capture holds what the intake traces and not the start-up lines.
  quodeck::test::LogCapture capture;
  // FALSE comes together with an answer already written to the control block, as the header check
  // below shows, so there is nothing left to queue.
  EXPECT_EQ(Extension().PreProcessRequest(&request, queueType, job, hit), FALSE);
  EXPECT_EQ(request.nCommand, kCommandGetFile);
  EXPECT_STREQ(request.szLanguage, "en");
  EXPECT_EQ(request.wLangID, 4105);
  EXPECT_STREQ(request.szCacheID, "");
  EXPECT_EQ(request.pSettings, GetGeneralSettings());
  ASSERT_EQ(fake.headers.size(), 1u);
  // GetFile without its file name: a bad request.
  EXPECT_NE(fake.headers[0].text.find("(32 - 0x0)"), std::string::npos);
  // The raw headers are read once for the whole intake, trace included.
  EXPECT_EQ(context.variableReads["ALL_RAW"], 1);
  // Harmless headers must stay readable: masking the whole block would hide the secrets too, but
  // would make the trace useless.
  EXPECT_TRUE(capture.Contains("PreprocessRequest ALL_RAW Host: mail"));
  EXPECT_TRUE(capture.Contains("X-OWA-Canary: *****")) << capture.Text();
  EXPECT_TRUE(capture.Contains("&UrlCanary=*****")) << capture.Text();
  // "C4N4RY" is the common start of the header canary and the query canary, so one search covers
  // both. The other three are the cookie, the authorization value and the session id from the
  // query.
  for (const char* secret : {"C00K1E", "QVVUSA", "S3SS10N", "C4N4RY"}) EXPECT_FALSE(capture.Contains(secret)) << secret;
}

TEST_F(CQuodeckExtensionTest, SettingsOfThePoolsQueuesMonitorAndPageNumbersAreRead) {
  std::string text = quodeck::test::SettingsTree::FixtureText("SWSettings.xml");
  // 19 is the length of the indented opening tag without its newline, so the items land right
  // behind the tag, inside the element. The fixture must hold that line with exactly this
  // indentation. The numeric values differ from one another (5, 7, 8, 9, 45), so two settings read
  // into each other's place would show up below.
  text.replace(text.find("  <GENERALSETTINGS>\n") + 19, 0,
               "    <ITEM ID=\"20\" DESCR=\"d\" VALUE=\"5\"/>\n    <ITEM ID=\"53\" DESCR=\"d\" VALUE=\"7\"/>\n"
               "    <ITEM ID=\"54\" DESCR=\"d\" VALUE=\"8\"/>\n    <ITEM ID=\"55\" DESCR=\"d\" VALUE=\"9\"/>\n"
               "    <ITEM ID=\"56\" DESCR=\"d\" VALUE=\"45\"/>\n    <ITEM ID=\"57\" DESCR=\"d\" VALUE=\"0\"/>\n"
               "    <ITEM ID=\"58\" DESCR=\"d\" VALUE=\"0\"/>\n    <ITEM ID=\"59\" DESCR=\"d\" VALUE=\"1\"/>\n");
  // Replaces the file SetUp wrote. It has to happen before Start, which is where the settings are
  // loaded.
  WriteSettings(text);
  ASSERT_EQ(Start(), TRUE);
  EXPECT_EQ(Extension().GetNumRetrievePoolThreads(), 5);
  const auto& queues = Extension().Queues();
  EXPECT_EQ(queues.retrieveQueueMax, 7);
  EXPECT_EQ(queues.slowQueueMax, 8);
  EXPECT_EQ(queues.fastQueueMax, 9);
  EXPECT_EQ(queues.expirySeconds, 45);
  // The queues take their maxima: the retrieve queue's eighth request finds no room.
  for (int i = 0; i < 8; ++i) {
    const std::string key = "r" + std::to_string(i);
    CSmartPtrCOM<RequestData> entry(new RequestData);
    // With a maximum of 7, r0 to r6 are accepted and r7 is refused. The keys differ, so the
    // refusal comes from the limit and not from a duplicate.
    EXPECT_EQ(Extension().RetrieveQueue().Add(key.c_str(), entry, true), i < 7) << i;
  }
  EXPECT_FALSE(queues.monitorRetrieveQueue);
  EXPECT_FALSE(queues.monitorConversionQueues);
  EXPECT_TRUE(Extension().ResponseCounter());
}

TEST_F(CQuodeckExtensionTest, ASecondStartRepeatsNothingAndASecondStopDoesNothing) {
  ASSERT_EQ(Start(), TRUE);
  CQDGeneralSettings* settings = GetGeneralSettings();
  const std::size_t eventsAfterStart = events_->Records().size();
  EXPECT_EQ(Start(), TRUE);
  EXPECT_EQ(events_->Records().size(), eventsAfterStart);  // no settings Init, no started event
  EXPECT_EQ(GetGeneralSettings(), settings);

  EXPECT_EQ(Extension().TerminateExtension(), TRUE);
  EXPECT_FALSE(Extension().IsInitialized());
  EXPECT_TRUE(HasEvent(*events_, quodeck::extension::kEventStopped));
  // Drops the stop event of the first call, so that any record found afterwards must come from the
  // second.
  events_->Clear();
  EXPECT_EQ(Extension().TerminateExtension(), TRUE);
  EXPECT_TRUE(events_->Records().empty());
}

TEST_F(CQuodeckExtensionTest, ASettingsFailureRefusesTheLoadWithTheEventAndStartsNothing) {
  // SetUp has already written the file. Taking it away before Start makes the settings load itself
  // fail.
  std::filesystem::remove(tree_.QuodeckSettings() / "SWSettings.xml");
  // Unlike a failed framework step, which still returns TRUE and answers with an error page,
  // missing settings make the load itself fail.
  EXPECT_EQ(Start(), FALSE);
  EXPECT_TRUE(HasEvent(*events_, quodeck::extension::kEventMessage,
                       "Quodeck failed to load. Application won't be available"));
  EXPECT_FALSE(HasEvent(*events_, quodeck::extension::kEventStarted));
  EXPECT_FALSE(Extension().IsInitialized());
  // Stopping after a refused load is allowed and reports success.
  EXPECT_EQ(Extension().TerminateExtension(), TRUE);
}

// Fails the start steps one at a time and checks that the extension still loads, logs the reason
// and answers requests with a 500 page carrying the same message.
TEST_F(CQuodeckExtensionTest, EachFailedFrameworkStepGivesTheCriticalErrorPageOnEveryRequest) {
  struct Case {
    StartStep step;
    DWORD code;
    const char* text;
  };
  const Case cases[] = {
      {StartStep::kRequestHeap, 24604, "Request heap creation failed"},
      {StartStep::kWorkerThread, 24605, "Worker Thread initialization failed"},
      {StartStep::kCriticalSection, 24606, "Critical section initialization failed"},
      {StartStep::kPools, 24607, "Thread pool initialization failed"},
      {StartStep::kDllCache, 24608, "DLL cache initialization failed"},
      {StartStep::kPageCache, 24609, "Page cache initialization failed"},
      {StartStep::kStencilCache, 24610, "Stencil cache initialization failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The failure is set on a new object for every case and before Start, so neither an earlier
    // start nor an earlier error can influence the result.
    extension_.reset();
    events_->Clear();
    Extension().FailStartStepForTesting(c.step);
    // TRUE keeps the extension loaded, which is what lets it deliver the error page. IsInitialized
    // stays FALSE, and the critical error code tells the two states apart.
    ASSERT_EQ(Start(), TRUE);
    EXPECT_EQ(Extension().GetCriticalIsapiError(), c.code);
    const std::string message = std::string("A critical error has occurred initializing the ISAPI extension: ") + c.text;
    EXPECT_TRUE(HasEvent(*events_, quodeck::extension::kEventMessage, message));
    EXPECT_FALSE(Extension().IsInitialized());
    // Two rounds show that the error persists and is not used up by the first request.
    for (int i = 0; i < 2; ++i) {
      FakeControlBlock fake;
      std::string query = "cmd=show";
      EXPECT_EQ(Request(fake, query), HSE_STATUS_SUCCESS);
      ASSERT_EQ(fake.headers.size(), 1u);
      EXPECT_EQ(fake.headers[0].status, "500 Internal Server Error");
      EXPECT_NE(fake.written.find(message), std::string::npos);
    }
    events_->Clear();
    EXPECT_EQ(Extension().TerminateExtension(), TRUE);
    EXPECT_TRUE(events_->Records().empty());  // nothing left to stop
  }
}

TEST_F(CQuodeckExtensionTest, AnExhaustedRequestHeapRefusesTheRequestBeforeTheIntake) {
  ASSERT_EQ(Start(), TRUE);
  // The hook returns true for any size, which makes every allocation from the request heap fail
  // from here on.
  Extension().RequestHeap().SetFailureHook([](std::size_t) { return true; });
  FakeControlBlock fake;
  std::string query = "cmd=show";
  // With no memory for the request there is no page either: the error status is the whole answer,
  // and no header is sent.
  EXPECT_EQ(Request(fake, query), HSE_STATUS_ERROR);
  EXPECT_TRUE(fake.headers.empty());
  // Taken off again so that the shutdown in TearDown runs without the forced failure.
  Extension().RequestHeap().SetFailureHook(nullptr);
}

TEST_F(CQuodeckExtensionTest, ServicesByIdTheCounterTheFolderCacheAndTheSecurityCache) {
  ASSERT_EQ(Start(), TRUE);
  void* object = nullptr;
  ASSERT_EQ(Extension().QueryService(IFileCache::IID, IFileCache::IID, &object), S_OK);
  // The out pointer is a void*, so it has to be compared with the address of that very interface.
  // The cast matters because a base class can lie at a different address than the whole object.
  EXPECT_EQ(object, static_cast<IFileCache*>(&Extension().FolderCache()));
  ASSERT_EQ(Extension().QueryService(IQDCounter::IID, IQDCounter::IID, &object), S_OK);
  EXPECT_EQ(object, static_cast<IQDCounter*>(&Extension().Counter()));
  // A handler reports a conversion time through it; the general block shows it.
  EXPECT_EQ(static_cast<IQDCounter*>(object)->UpdateConversionTime(100), S_OK);
  object = nullptr;
  ASSERT_EQ(Extension().QueryService(ISecurityCache::IID, ISecurityCache::IID, &object), S_OK);
  EXPECT_EQ(object, static_cast<ISecurityCache*>(&Extension().SecurityCache()));
  // Asked for an interface the security cache has not: nothing.
  object = &object;
  EXPECT_EQ(Extension().QueryService(ISecurityCache::IID, IQDCounter::IID, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  // An id the extension does not serve gives the same result as a known service asked for the
  // wrong interface: E_NOINTERFACE and a null pointer.
  for (const platform::com::Guid& id : {IHttpServerContext::IID}) {
    object = &object;
    EXPECT_EQ(Extension().QueryService(id, id, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
  }
  platform::framework::PerfMonReader reader;
  // Opens the counters by the name the fixture gave the extension, so the values are read as
  // published and not from the object.
  ASSERT_EQ(reader.Open(CounterAppName()), ERROR_SUCCESS);
  std::string dump;
  ASSERT_EQ(reader.Collect(dump), ERROR_SUCCESS);
  EXPECT_NE(dump.find("instance 0 General\ncounter Last Conversion Time = 100\n"), std::string::npos) << dump;
  EXPECT_NE(dump.find("instance 1 Fast\n"), std::string::npos) << dump;
}

// The dispatch flushes a handler's answer before it lets the handler go, and says so: a
// handler may leave work to its release then.
TEST_F(CQuodeckExtensionTest, PromisesTheAnswerGoesOutBeforeTheHandlerIsReleased) {
  ASSERT_EQ(Start(), TRUE);
  void* object = nullptr;
  ASSERT_EQ(Extension().QueryService(IAnswerFirst::IID, IAnswerFirst::IID, &object), S_OK);
  EXPECT_NE(object, nullptr);
  // Non-null filler again, to see that the failed query clears the pointer.
  object = &object;
  EXPECT_EQ(Extension().QueryService(IAnswerFirst::IID, IQDCounter::IID, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
}

TEST_F(CQuodeckExtensionTest, TheQueuesCountIntoTheirPublishedBlocksAndShutDownEmptiesThemAndTheSecurityCache) {
  ASSERT_EQ(Start(), TRUE);
  CSmartPtrCOM<RequestData> entry(new RequestData);
  ASSERT_TRUE(Extension().FastQueue().Add("{F00D}", entry, true));
  // The same three values are checked again after the stop, so a miss there can only mean that the
  // entry has gone.
  ASSERT_EQ(Extension().SecurityCache().Add("1234", "CORP\\alice", "doc1"), S_OK);
  platform::framework::PerfMonReader reader;
  ASSERT_EQ(reader.Open(CounterAppName()), ERROR_SUCCESS);
  std::string dump;
  ASSERT_EQ(reader.Collect(dump), ERROR_SUCCESS);
  EXPECT_NE(dump.find("instance 1 Fast\ncounter Queue Counter = 1\n"), std::string::npos) << dump;
  reader.Close();

  ASSERT_EQ(Extension().TerminateExtension(), TRUE);
  // The extension object outlives its stop, so its queues and caches can still be asked and must
  // report themselves empty.
  EXPECT_EQ(Extension().FastQueue().Size(), 0u);
  EXPECT_TRUE(Extension().FastQueue().HasRoom());
  LONG error = 0;
  // S_FALSE passes a SUCCEEDED test, so a caller must compare with S_OK. The error says unknown
  // user, which means the user's entry itself was dropped and not just the document.
  EXPECT_EQ(Extension().SecurityCache().Check("1234", "CORP\\alice", "doc1", &error), S_FALSE);
  EXPECT_EQ(error, SECURITY_CACHE_UNKNOWN_USER);
}

// The limit applies to URL length plus hash length, without the six characters of "&hash=". So
// 2000 + 77 = 2077 passes and the finished URL has 2083 characters, while 2000 + 78 = 2078 is
// refused.
TEST(AppendUserHashTest, TheUrlCarriesTheHashOnlyWhileBothStayBelow2078) {
  struct Case {
    std::size_t urlLength;
    std::size_t hashLength;
    bool appended;
  };
  const Case cases[] = {
      {2000, 77, true},    // 2077
      {2000, 78, false},   // 2078
      {10, 2067, true},
      {3000, 1, false},    // a URL already past the limit: no unsigned wrap lets it through
      {0, 2078, false},
  };
  for (const Case& c : cases) {
    std::string url(c.urlLength, 'u');
    const std::string hash(c.hashLength, 'h');
    EXPECT_EQ(quodeck::extension::AppendUserHash(url, hash), c.appended) << c.urlLength << "+" << c.hashLength;
    // A refusal must leave the URL exactly as it was, with no half-added parameter.
    EXPECT_EQ(url, c.appended ? std::string(c.urlLength, 'u') + "&hash=" + hash : std::string(c.urlLength, 'u'));
  }
}

TEST_F(CQuodeckExtensionTest, TheCacheServerContextIsTheRequestsOwnWithTheUsersHashInThePageUrl) {
  FakeControlBlock fake;
  // Declared before the context that is created from it, so the heap is still there when the
  // context is released.
  platform::framework::CRequestHeap heap;
  auto* context = platform::framework::CServerContext::Create(heap, &fake.ecb);
  ASSERT_NE(context, nullptr);
  RequestInfo request{};
  request.base.pServerContext = context;
  // This reference keeps the user context alive for the whole test, since the request below stores
  // a raw pointer.
  QuodeckContextRef user = QuodeckContext::Create();
  user->userHash = "u123";
  request.base.pUserData = user.Get();
  std::string url = "/owa/page.srf?a=1";
  IHttpServerContext* out = nullptr;
  // Works without Start. The hash is appended with "&" to a URL that already has a query, and the
  // caller's string is changed in place.
  ASSERT_EQ(Extension().GetCacheServerContext(&request, url, &out), TRUE);
  EXPECT_EQ(out, context);
  EXPECT_EQ(url, "/owa/page.srf?a=1&hash=u123");
  // Starts as FALSE so that the TRUE expected below must come from the call. The return value is a
  // separate result: nothing was transmitted, yet allowed is set.
  BOOL allowed = FALSE;
  EXPECT_EQ(Extension().TransmitFromCache(&request, &allowed), FALSE);
  EXPECT_EQ(allowed, TRUE);
  // The pointer handed out carries its own reference, so it is released in addition to the one
  // from Create, although both name the same object.
  out->Release();
  context->Release();
  request.base.pServerContext = nullptr;
  // Here out still holds the old pointer, so the null checked next shows that the failing call
  // resets it.
  EXPECT_EQ(Extension().GetCacheServerContext(&request, url, &out), FALSE);
  EXPECT_EQ(out, nullptr);
}

// The folder cache across a stop and a start: the stop writes "CacheTable.txt", removes the
// loose files and keeps the folders; the next start reads the table back and deletes it, and
// removes what no conversion will come back for: a folder the table does not name (a conversion
// the stop interrupted) and the engines' work folders.
TEST_F(CQuodeckExtensionTest, AStopWritesTheCacheTableAndTheNextStartReadsItBack) {
  ASSERT_EQ(Start(), TRUE);
  // The temp folder is known only after Start has loaded the settings.
  const std::string temp = GetGeneralSettings()->m_strTempFolder;
  ASSERT_FALSE(temp.empty());
  const std::string folder = temp + "/111/500_2_4_1033_I41";
  quodeck::test::TempDir scratch("lifecycle");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(scratch.Write("page.htm", "<html/>"), folder + "/500_2_4_1033_I41.htm");
  std::filesystem::copy_file(scratch.Write("loose", ""), temp + "/loose.download");

  PeerInfo record;
  record.secureId = "4242";
  record.messageIdHash = "111";
  record.folderPath = folder;
  GetSystemTimeAsFileTime(record.created);
  record.lastAccess = record.created;
  // FILETIME counts in units of 100 nanoseconds, so 600000000 is one minute and the entry lives
  // for ten. It must not have expired by the time of the second start.
  const FILETIME expiry = UInt64ToFileTime(FileTimeToUInt64(record.created) + 600000000ull * 10);
  ASSERT_EQ(Extension().FolderCache().AddFile("4242", folder.c_str(), &expiry, &record, nullptr), S_OK);
  EXPECT_EQ(Extension().TerminateExtension(), TRUE);
  EXPECT_TRUE(std::filesystem::exists(temp + "/CacheTable.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(temp + "/loose.download"));

  // Made after the stop, so the table on disk cannot name it. It shares the parent folder 111 with
  // the cached one, which shows that clean-up decides for each conversion folder and not for the
  // parent.
  const std::string interrupted = temp + "/111/501_2_4_1033_I42";
  std::filesystem::create_directories(interrupted);
  std::filesystem::copy_file(scratch.Write(".qd-unfinished", ""), interrupted + "/.qd-unfinished");
  const std::filesystem::path work = platform::config::InstallRoot() / "var/engines/work";
  // Checked before anything is created: with an empty root the work path would be relative and end
  // up under the current directory.
  ASSERT_FALSE(platform::config::InstallRoot().empty());
  std::filesystem::create_directories(work / "0");
  std::filesystem::copy_file(scratch.Write("letter.docx", "a user's document"), work / "0" / "letter.docx");

  // Destroying the object drops everything held in memory, so the lookup of 4242 below can only
  // succeed through the table file.
  extension_.reset();
  ASSERT_EQ(Start(), TRUE);
  EXPECT_FALSE(std::filesystem::exists(temp + "/CacheTable.txt"));
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_FALSE(std::filesystem::exists(interrupted));
  // The work folder itself stays and its contents go, here folder 0 with the document in it.
  EXPECT_TRUE(std::filesystem::exists(work));
  EXPECT_FALSE(std::filesystem::exists(work / "0"));
  HCACHEITEM item = nullptr;
  ASSERT_EQ(Extension().FolderCache().LookupFile("4242", &item), S_OK);
  LPSTR name = nullptr;
  ASSERT_EQ(Extension().FolderCache().GetFile(item, &name, nullptr), S_OK);
  // Compared before the item is released, because the name is obtained through the item and may
  // not outlive it.
  EXPECT_EQ(std::string(name), folder);
  Extension().FolderCache().ReleaseFile(item);
}

// A temp folder the extension empties is never the install tree or one of its parents.
TEST(SharedCacheTempFolder, TheInstallTreeAndItsParentsAreNeverDisposable) {
  quodeck::test::TempDir root("installroot");
  // The install root is process-wide, so it is saved here and restored at the end. The checks in
  // between use EXPECT and not ASSERT, so a failed one does not skip the restore.
  const std::filesystem::path previous = platform::config::InstallRoot();
  platform::config::SetInstallRoot(root.path());
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder("/"));
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder(""));
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder(root.str()));
  // A parent is refused because emptying it would take the install tree along. A folder below the
  // root, as in the next check, is accepted.
  EXPECT_FALSE(quodeck::extension::IsDisposableTempFolder(root.path().parent_path().string()));
  EXPECT_TRUE(quodeck::extension::IsDisposableTempFolder(root / "Quodeck/Temp"));
  platform::config::SetInstallRoot(previous);
}

}  // namespace
