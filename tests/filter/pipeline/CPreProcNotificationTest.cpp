// Pre-processing through the filter's host, over a fake web server (server variables, request
// headers that SetHeader and AddHeader change, the response header a redirect sends) and the
// filter's settings file: which requests get a context and which are left alone, the headers
// the filter changes, the Exchange URLs, the subscription records and worker records, and what
// only a trusted front end may claim. The last tests load real workers from a fixture tree.
#include "filter/pipeline/CPreProcNotification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common/TrustedFrontEnds.h"
#include "filter/pipeline/CCachedScriptManager.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/RequestVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/text/Base64.h"
#include "platform/registry/Store.h"
#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/isapi/VariableCopy.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace fs = std::filesystem;

// ---- The fake web server of one request ----
std::map<std::string, std::string> g_ppServerVariables;
// The request's headers as the filter left them. PpSetHeader and PpAddHeader write here as well as
// to the change list, so a header the filter removed is gone for a later PpGetHeader call in the
// same request. Send replaces the whole map before it dispatches.
std::map<std::string, std::string> g_ppHeaders;  // names with their colon, as the request has them
// Kept in the order of the calls and over all header names, so a test that compares the whole list
// checks the sequence too, for example the client address first and the "url" rewrite second.
// PpChangesOf picks out one name.
std::vector<std::string> g_ppHeaderChanges;      // "set name value" / "set name (null)" / "add name value"
std::vector<std::string> g_ppResponseHeads;      // "status|header text" sent through ServerSupportFunction
// A global outlives the fixture, so TearDown sets it back to TRUE; otherwise a failing case would
// make the redirects of later tests fail as well.
BOOL g_ppSendSucceeds = TRUE;
std::string g_ppWritten;

// Run once, at the request's first read of a server variable: right after pre-processing took
// its settings and before any step reads them.
std::function<void()> g_ppAtFirstRead;

// Every server variable the filter asks for passes here, which makes it the place to slip in an
// event in the middle of pre-processing.
BOOL PpGetServerVariable(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  // The hook is emptied before it runs, not after: a variable read made from inside the hook
  // cannot start it a second time, and a test can see from the empty hook that it did run.
  if (g_ppAtFirstRead) std::exchange(g_ppAtFirstRead, nullptr)();
  return quodeck::test::isapi::CopyVariableOut(g_ppServerVariables, name, buffer, size);
}
BOOL PpGetHeader(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  return quodeck::test::isapi::CopyVariableOut(g_ppHeaders, name, buffer, size);
}
// A null or empty value removes the header, as it does in ISAPI. The change is logged first and
// the two forms differ there: null gives "set name (null)", while an empty string gives "set name
// " with nothing behind the blank.
BOOL PpSetHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  g_ppHeaderChanges.push_back(std::string("set ") + name + " " + (value ? value : "(null)"));
  if (value == nullptr || *value == '\0') {
    g_ppHeaders.erase(name);
  } else {
    g_ppHeaders[name] = value;
  }
  return TRUE;
}
// The map holds one value for a name, so adding to a header that exists replaces its value here; a
// test that needs to know it was added must look at the change list. The value must not be null,
// since it is joined to a string.
BOOL PpAddHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  g_ppHeaderChanges.push_back(std::string("add ") + name + " " + value);
  g_ppHeaders[name] = value;
  return TRUE;
}
// Answers only the request that sends a response header: `data` is the status text and `ul1`
// carries a pointer to the header text. For any other request it returns FALSE and records
// nothing.
BOOL PpServerSupportFunction(HTTP_FILTER_CONTEXT*, DWORD request, void* data, std::uintptr_t ul1, std::uintptr_t) {
  if (request != SF_REQ_SEND_RESPONSE_HEADER) return FALSE;
  g_ppResponseHeads.push_back(std::string(static_cast<const char*>(data)) + "|" + reinterpret_cast<const char*>(ul1));
  // The head was recorded above even though the send fails, so a test can check what the filter
  // tried to send. The error code is set because a caller of a failed server function reads it
  // with GetLastError.
  if (!g_ppSendSucceeds) SetLastError(ERROR_INVALID_PARAMETER);
  return g_ppSendSucceeds;
}
// The blank after each write separates the writers: three workers that write one letter each leave
// "B C A ", with a blank at the end too.
BOOL PpWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_ppWritten.append(static_cast<const char*>(buffer), *bytes);
  g_ppWritten += ' ';
  return TRUE;
}

// ---- Fake workers: who was called at which notification ----
struct PpCall {
  DWORD id;
  DWORD type;
  bool operator==(const PpCall&) const = default;
};
// The three fake workers share one procedure and this one list, so the worker ID inside an entry
// is what tells them apart. The list keeps the order of the calls.
std::vector<PpCall> g_ppCalls;
// Leaves the request as it is: no control status, and "next notification" as the answer, so the
// workers behind this one are called as well. It is also called at the end of a request, which is
// why the notification type is recorded.
DWORD PpWorkerProc(CDLLContext* record) {
  g_ppCalls.push_back({record->m_dwServiceWorkerID, record->m_dwNotificationType});
  record->m_dwStatus = CONTROL_NONE;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

// The three parties of a request: the front end, whose address SetUp registers as trusted, an
// ordinary client that is not registered, and the server's own address. A remote address equal to
// the last one counts as coming from this server.
constexpr const char* kPpFrontEnd = "10.1.1.1";
constexpr const char* kPpClient = "10.0.0.5";
constexpr const char* kPpLocal = "10.0.0.2";

// The value goes into the XML as it is, without escaping, so it must hold no quote, ampersand or
// "<".
std::string PpItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

// Workers 1, 2 and 3 all take webmail URLs ("owa"); worker 2 also the ECP ("ecp"), with a page
// and sub-page, and worker 3 leaves "private" folders out. Nobody takes a URL under "excluded".
// Worker 1 redirects "/owa/old/" to "/owa/new/".
std::string PpSettings(const std::string& items) {
  // The Type numbers are all different, so a match tells which rule it came from: a webmail URL
  // gives 11, 12 and 31 for workers 1, 2 and 3, and an ECP URL gives 22 for worker 2. Tests
  // compare these numbers, so a new rule needs a number of its own.
  return "<SETTINGS><TERVALISSETTINGS>" + items +
         "</TERVALISSETTINGS>"
         "<EXCLUSIONS><EXCLUDE FOLDER=\"excluded\" FOLDERONLY=\"1\" Type=\"9\" PAGE=\"\" SUBPAGE=\"\" "
         "CONTENTTYPES=\"\"/></EXCLUSIONS><SERVICEWORKERS>"
         "<SERVICEWORKER ID=\"1\" DESCR=\"one\">" +
         PpItem(2, "1") +
         "<SUBSCRIBTIONS><SUBSCRIBE FOLDER=\"owa\" FOLDERONLY=\"1\" Type=\"11\" PAGE=\"\" SUBPAGE=\"\" "
         "CONTENTTYPES=\"\"/></SUBSCRIBTIONS>"
         "<REDIRECTIONS><REDIRECT FROM=\"/owa/old/\" TO=\"/owa/new/\"/></REDIRECTIONS></SERVICEWORKER>"
         "<SERVICEWORKER ID=\"2\" DESCR=\"two\"><SUBSCRIBTIONS>"
         "<SUBSCRIBE FOLDER=\"owa\" FOLDERONLY=\"1\" Type=\"12\" PAGE=\"Read\" SUBPAGE=\"Body\" "
         "CONTENTTYPES=\"text/html;image/png\"><SEACHINFO Type=\"13\" PARAM=\"never\"/></SUBSCRIBE>"
         "<SUBSCRIBE FOLDER=\"ecp\" FOLDERONLY=\"1\" Type=\"22\" PAGE=\"\" SUBPAGE=\"\" CONTENTTYPES=\"\"/>"
         "</SUBSCRIBTIONS></SERVICEWORKER>"
         "<SERVICEWORKER ID=\"3\" DESCR=\"three\"><SUBSCRIBTIONS>"
         "<SUBSCRIBE FOLDER=\"owa\" FOLDERONLY=\"1\" Type=\"31\" PAGE=\"\" SUBPAGE=\"\" CONTENTTYPES=\"\"/>"
         "<EXCLUDE FOLDER=\"private\" FOLDERONLY=\"1\" Type=\"39\" PAGE=\"\" SUBPAGE=\"\" CONTENTTYPES=\"\"/>"
         "</SUBSCRIBTIONS></SERVICEWORKER></SERVICEWORKERS></SETTINGS>";
}

// The changes made to header `name` (with its colon).
std::vector<std::string> PpChangesOf(const std::string& name) {
  // An entry reads "set name value", so the name is searched with a blank on both sides. That
  // keeps "url" from matching inside a longer name or a path, and it still finds an entry whose
  // value is empty, because the blank behind the name is there. The order of the calls is kept.
  std::vector<std::string> changes;
  for (const std::string& change : g_ppHeaderChanges) {
    if (change.find(" " + name + " ") != std::string::npos) changes.push_back(change);
  }
  return changes;
}

// What one request of a table sends.
struct PpRequest {
  // Left at its defaults, a request is a webmail URL from an untrusted client to an address that
  // is not loopback, so it gets a context and reaches all three workers. A case changes just the
  // field it is about.
  std::string url = "/owa/";
  std::string remote = kPpClient;
  std::string local = kPpLocal;
  std::map<std::string, std::string> variables;  // more server variables, or replacements
  std::map<std::string, std::string> headers;    // request headers, names with their colon
};

// Runs requests through a host with three fake workers, against a registry and settings files in a
// temporary folder. Load publishes a settings file, Send pre-processes one request and leaves its
// context on the connection for the test to look at, and the next Send or TearDown ends it. The
// settings object is shared by the whole process, so what SetUp changes in it TearDown must put
// back.
class PreProcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_->m_EventLog.Register("Zorbane Tervalis");
    // The registry folder is set before the trusted front end is written, so that the value lands
    // in the temporary folder and the filter reads it from there.
    platform::registry::SetRegistryFolder(dir_.path() / "registry");
    ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                            kTrustedFrontEndsValue, kPpFrontEnd, REG_SZ),
              0u);
    dir_.Write("Tervalis/Settings/ZBCriteria.xml",
               R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
    // These two names are not part of the settings file, so Load does not reset them; they are
    // saved here for TearDown because later tests use the same settings object.
    savedComputer_ = settings_->m_strComputerName;
    savedPool_ = settings_->m_strAppPoolName;
    settings_->m_strComputerName = "mailhost";
    settings_->m_strAppPoolName = "MSExchangeOWAAppPool";
    settings_->m_bAllWorkersSkipProxy = false;
    // A fixed hash makes the decorated names predictable: with "COOHB" the page prefix is
    // "COOHBzb_", and the rewriting tests spell it out in their URLs.
    GetCachedScriptManager()->Decorator().SetHash("COOHB");
    Load(PpItem(85, "1") + PpItem(77, "BadBot"));
    // The workers differ only in their ID and in the last argument, which is true for worker 3
    // alone. It is the one left out when a request is proxied, so the proxied cases expect workers
    // 1 and 2.
    for (DWORD id : {1u, 2u, 3u}) {
      quodeck::test::filter::AddFakeWorker(host_, id, "pp" + std::to_string(id),
                                           SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_END_OF_REQUEST, &PpWorkerProc,
                                           id == 3);
    }
    host_.m_bActive = true;
  }
  void TearDown() override {
    // The request ends while the host still has its workers and notification objects; after Clear
    // the end-of-request notification would reach none of them and the context would stay on the
    // connection.
    EndRequest();
    host_.Clear();
    settings_->m_strComputerName = savedComputer_;
    settings_->m_strAppPoolName = savedPool_;
    settings_->m_strSettingsFolder.clear();
    settings_->m_bAllWorkersSkipProxy = true;
    g_ppSendSucceeds = TRUE;
    platform::registry::SetRegistryFolder({});
  }

  // The settings file with `items` in TERVALISSETTINGS; the host's notification objects anew.
  void Load(const std::string& items) {
    dir_.Write("Tervalis/Settings/TervalisSettings.xml", PpSettings(items));
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
    // Clear empties the host, the fake workers included, and LoadServiceWorkers cannot bring them
    // back because they are not in the settings file. They are therefore copied out first and put
    // back once the notification objects exist.
    auto workers = host_.m_vecServiceWorkers;
    host_.Clear();
    LoadServiceWorkers(&host_);  // no worker has a path: only the notification objects
    host_.m_vecServiceWorkers = workers;
    host_.m_bActive = true;
    // The flag must fit the fake workers, which LoadServiceWorkers never saw. Workers 1 and 2 do
    // take proxied requests, so it has to be false or the cases with a proxy SID would have nobody
    // to call.
    settings_->m_bAllWorkersSkipProxy = false;
  }

  // Pre-processing of `request`; the answer the web server gets.
  DWORD Send(const PpRequest& request) {
    // Must come first. It keeps the previous context from being met as a stale one, and the
    // workers' end-of-request calls it causes land in g_ppCalls before that list is cleared below.
    EndRequest();
    g_ppServerVariables = {{"URL", request.url},
                           {"HTTP_URL", request.url},
                           {"REMOTE_ADDR", request.remote},
                           {"LOCAL_ADDR", request.local},
                           {"SERVER_PORT", "80"},
                           {"HTTP_HOST", "mail.quodeck.test"},
                           {"HTTP_USER_AGENT", "Mozilla/5.0 (X11) Firefox/115.0"},
                           {"HTTP_ACCEPT_ENCODING", "gzip, deflate"},
                           {"ALL_RAW", "Host: mail.quodeck.test\r\nAuthorization: Basic c2VjcmV0\r\n"
                                       "Cookie: sessionid=secret\r\n"}};
    // Assigned over the defaults, so a case can replace a variable as well as add one. Nothing is
    // derived from anything else: a case with a query has to give both QUERY_STRING and HTTP_URL,
    // and a header that should also show up as an HTTP_ variable must be given twice.
    for (const auto& [name, value] : request.variables) g_ppServerVariables[name] = value;
    g_ppHeaders = request.headers;
    g_ppHeaderChanges.clear();
    g_ppResponseHeads.clear();
    g_ppCalls.clear();
    g_ppWritten.clear();
    pfc_.cbSize = sizeof(pfc_);
    pfc_.GetServerVariable = &PpGetServerVariable;
    pfc_.ServerSupportFunction = &PpServerSupportFunction;
    pfc_.WriteClient = &PpWriteClient;
    headers_ = HTTP_FILTER_PREPROC_HEADERS{};
    headers_.GetHeader = &PpGetHeader;
    headers_.SetHeader = &PpSetHeader;
    headers_.AddHeader = &PpAddHeader;
    return host_.Dispatch(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &headers_);
  }
  // Does nothing when the filter left the request alone. The pointer is cleared afterwards in
  // either case, so a second call, such as the one in TearDown, finds no request to end.
  void EndRequest() {
    if (pfc_.pFilterContext != nullptr) host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr);
    pfc_.pFilterContext = nullptr;
  }

  // Null when the filter left the request alone, so a test must check it before it uses Variable
  // or RecordIds, which go through it without asking.
  CFilterContext* Context() { return static_cast<CFilterContext*>(pfc_.pFilterContext); }
  // A collected variable of the request; "(none)" when missing.
  std::string Variable(const char* name) {
    // A missing variable and an empty one are told apart: the first gives "(none)", the second an
    // empty string.
    const SwText* value = Context()->m_HeadersAndVariables->FindVariable(name);
    return value ? std::string(value->View()) : "(none)";
  }
  // End-of-request calls are in the same list and are skipped here, so the result is the order of
  // the calls at pre-processing alone.
  std::vector<DWORD> CalledIds() const {
    std::vector<DWORD> ids;
    for (const PpCall& call : g_ppCalls) {
      if (call.type == SF_NOTIFY_PREPROC_HEADERS) ids.push_back(call.id);
    }
    return ids;
  }
  // The workers that have a record in the context, in record order. Compared with CalledIds it
  // shows that the workers called were the ones with records, in the same order.
  std::vector<DWORD> RecordIds() {
    std::vector<DWORD> ids;
    for (const auto& record : Context()->m_DLLContexts) ids.push_back(record->m_dwServiceWorkerID);
    return ids;
  }

  quodeck::test::TempDir dir_{"preproc"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  HTTP_FILTER_PREPROC_HEADERS headers_{};
  std::string savedComputer_, savedPool_;
};

// Two conditions must hold together for a request to be left alone: the header has the value 1,
// and the remote address is a loopback address or equals LOCAL_ADDR. The first case fails the
// second condition and the last case fails the first, so both are processed by all three workers.
TEST_F(PreProcTest, TheProductsOwnRequestsAreLeftAloneOnlyWhenTheyComeFromThisServer) {
  struct Case {
    const char* what;
    std::string remote, local, zbhttp;
    bool processed;
  };
  const Case cases[] = {
      {"ZBHTTP 1 from a client is processed", kPpClient, kPpLocal, "1", true},
      {"ZBHTTP 1 from the IPv4 loopback", "127.0.0.1", kPpLocal, "1", false},
      {"ZBHTTP 1 from the IPv6 loopback", "::1", kPpLocal, "1", false},
      {"ZBHTTP 1 from the server's own address", kPpLocal, kPpLocal, "1", false},
      {"ZBHTTP 2 from the server is processed", "127.0.0.1", kPpLocal, "2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PpRequest request;
    request.remote = c.remote;
    request.local = c.local;
    request.headers = {{"ZBHTTP:", c.zbhttp}};
    quodeck::test::LogCapture log;
    EXPECT_EQ(Send(request), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(Context() != nullptr, c.processed);
    // The two log lines belong to the value 1, one for a flag that is obeyed and one for a flag
    // that is ignored because of where it came from. For the value 2 no log line is expected
    // either way.
    if (c.zbhttp == "1") {
      EXPECT_TRUE(log.Contains(c.processed ? "CheckZBRequest ignored a ZB_HTTP_FLAG from " + c.remote
                                           : "CheckZBRequest found a ZB_HTTP_FLAG, the request will be ignored"))
          << log.Text();
    }
    EXPECT_EQ(CalledIds(), c.processed ? std::vector<DWORD>({1, 2, 3}) : std::vector<DWORD>());
    // The client address header is set for requests left alone too.
    EXPECT_EQ(PpChangesOf("X-Remote-Client-IP:"), std::vector<std::string>{"set X-Remote-Client-IP: " + c.remote});
  }
}

TEST_F(PreProcTest, ALoopbackRequestIsRedirectedToTheComputerNameAndNothingFollows) {
  struct Case {
    const char* what;
    std::string local;
    std::map<std::string, std::string> variables;
    std::string items = PpItem(85, "1") + PpItem(77, "BadBot");
    bool sendSucceeds = true;
    std::string head;  // "" no redirect: the request is left alone
  };
  const Case cases[] = {
      {"IPv4 loopback", "127.0.0.1", {}, PpItem(77, "BadBot"), true,
       "302 Object Moved|Location: http://mailhost/owa/x.aspx?a=1\r\n"},
      {"IPv6 loopback over https", "::1", {{"HTTPS", "ON"}}, PpItem(77, "BadBot"), true,
       "302 Object Moved|Location: https://mailhost/owa/x.aspx?a=1\r\n"},
      {"behind a front end that took https", "127.0.0.1", {{"HTTP_Front-End-HTTPS", "on"}}, PpItem(77, "BadBot"),
       true, "302 Object Moved|Location: https://mailhost/owa/x.aspx?a=1\r\n"},
      {"the redirect cannot be sent", "::1", {}, PpItem(77, "BadBot"), false,
       "302 Object Moved|Location: http://mailhost/owa/x.aspx?a=1\r\n"},
      {"item 78 leaves loopback alone", "127.0.0.1", {}, PpItem(78, "1"), true, ""},
      {"an ignored user agent", "::1", {{"HTTP_USER_AGENT", "BadBot/1.0"}}, PpItem(77, "BadBot"), true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.items);
    g_ppSendSucceeds = c.sendSucceeds ? TRUE : FALSE;
    PpRequest request;
    request.url = "/owa/x.aspx";
    request.local = c.local;
    request.variables = c.variables;
    // Set after the case's own variables so that it holds for all cases. URL has no query and
    // HTTP_URL has one, so the "?a=1" in the expected heads shows that the redirect is built from
    // HTTP_URL.
    request.variables["HTTP_URL"] = "/owa/x.aspx?a=1";
    platform::eventlog::ScopedRecordingSink events;
    const DWORD answer = Send(request);
    // The answer depends on whether a redirect was due, not on whether it was sent: the case with
    // the failing send still ends the request with FINISHED_KEEP_CONN, and differs from the others
    // only by the event checked below.
    EXPECT_EQ(answer, c.head.empty() ? SF_STATUS_REQ_NEXT_NOTIFICATION : SF_STATUS_REQ_FINISHED_KEEP_CONN);
    EXPECT_EQ(g_ppResponseHeads, c.head.empty() ? std::vector<std::string>() : std::vector<std::string>{c.head});
    // Nothing after the redirect: no context, no worker, no further header change.
    EXPECT_EQ(Context(), nullptr);
    EXPECT_TRUE(g_ppCalls.empty());
    EXPECT_EQ(g_ppHeaderChanges, std::vector<std::string>{"set X-Remote-Client-IP: " + std::string(kPpClient)});
    // Looks at the last event alone, and at the start of its first string. The test for an empty
    // list comes first because back() needs at least one record.
    const bool failedEvent = !events->Records().empty() &&
                             events->Records().back().strings[0].find("Tervalis detected a localhost loopback, "
                                                                      "redirection failed") == 0;
    EXPECT_EQ(failedEvent, !c.sendSucceeds);
  }
}

// Whether a worker takes the URL is settled early when nothing is traced, and a request none
// takes is left before the rest of its variables are read: it still gets, traced or not, what
// every request gets (the client's address, the loopback answer, the rewritten URL), in that
// order; one a worker takes still has every variable read.
TEST_F(PreProcTest, ARequestNoWorkerTakesGetsWhatEveryRequestGetsTracedOrNot) {
  struct Case {
    const char* what;
    std::string url;
    std::string local;
    DWORD answer;
    std::vector<std::string> changes;  // every header change; not checked for a URL workers take
    std::vector<std::string> heads;
    bool taken = false;
  };
  // Item 78 is given as "0" here, which does not switch the loopback answer off; the third case
  // still expects its redirect.
  Load(PpItem(85, "1") + PpItem(77, "BadBot") + PpItem(78, "0"));
  const std::string address = "set X-Remote-Client-IP: " + std::string(kPpClient);
  // The excluded script shows that the rewrite does not depend on a worker: the hash is dropped
  // from "/owa/excluded/COOHBzb_x.js", giving "/owa/excluded/zb_x.js", although no worker sees the
  // request. The list of changes also fixes the order, client address before URL.
  const Case cases[] = {
      {"a URL nobody takes", "/public/x.aspx", kPpLocal, SF_STATUS_REQ_NEXT_NOTIFICATION, {address}, {}},
      {"an excluded decorated script name", "/owa/excluded/COOHBzb_x.js", kPpLocal, SF_STATUS_REQ_NEXT_NOTIFICATION,
       {address, "set url /owa/excluded/zb_x.js"}, {}},
      {"a loopback request for a URL nobody takes", "/public/x.aspx", "127.0.0.1", SF_STATUS_REQ_FINISHED_KEEP_CONN,
       {address}, {"302 Object Moved|Location: http://mailhost/public/x.aspx\r\n"}},
      {"a URL workers take", "/owa/x.aspx", kPpLocal, SF_STATUS_REQ_NEXT_NOTIFICATION, {}, {}, true},
  };
  for (const bool traced : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (traced ? ", traced" : ", not traced"));
      // The capture is what turns tracing on for a run, so it is created only for the traced round
      // and stays empty in the other. It lives inside the loop, so each case starts with a new
      // log.
      std::optional<quodeck::test::LogCapture> log;
      if (traced) log.emplace();
      PpRequest request;
      request.url = c.url;
      request.local = c.local;
      EXPECT_EQ(Send(request), c.answer);
      EXPECT_EQ(g_ppResponseHeads, c.heads);
      if (!c.taken) {
        EXPECT_EQ(Context(), nullptr);
        EXPECT_TRUE(g_ppCalls.empty());
        EXPECT_EQ(g_ppHeaderChanges, c.changes);
        continue;
      }
      ASSERT_NE(Context(), nullptr);
      EXPECT_EQ(CalledIds(), std::vector<DWORD>({1, 2, 3}));
      EXPECT_EQ(Variable("HTTP_HOST"), "mail.quodeck.test");
      EXPECT_EQ(Variable("SERVER_PORT"), "80");
      // The collected variable keeps what the client sent, although the Accept-Encoding header
      // itself is removed from the request, as the last check of this loop shows.
      EXPECT_EQ(Variable("HTTP_ACCEPT_ENCODING"), "gzip, deflate");
      EXPECT_EQ(Variable("ALL_RAW").rfind("Host: mail.quodeck.test\r\n", 0), 0u);
      EXPECT_EQ(PpChangesOf("X-Remote-Client-IP:"), std::vector<std::string>{address});
      EXPECT_EQ(PpChangesOf("Accept-Encoding:"), std::vector<std::string>{"set Accept-Encoding: (null)"});
    }
  }
}

// The own server is LOCAL_ADDR with SERVER_PORT, under the scheme that HTTPS gives. The public
// server is the Host header without a :80 or :443, under https if either this server or a front
// end took https. So host port 8080 with Front-End-HTTPS "On" gives an own URL with http and port
// 80, and a public one with https and port 8080.
TEST_F(PreProcTest, TheExchangeURLsOfARequest) {
  struct Case {
    const char* what;
    std::string url;
    std::map<std::string, std::string> variables;
    std::string pool = "MSExchangeOWAAppPool";
    // Expected: virtual directory, own server, public server, own base, public base.
    std::vector<std::string> urls;
  };
  // The virtual directory ends before the second slash, or before a backslash if there is no
  // second slash. In the ECP pool the next segment joins it when it holds an "@", has at least 3
  // characters and is followed by another slash. The last five cases each break one of these
  // conditions except the first, so "b@" with its 2 characters leaves "/ecp".
  const Case cases[] = {
      {"host with :80", "/owa/x.aspx", {{"HTTP_HOST", "mail.test:80"}}, "MSExchangeOWAAppPool",
       {"/owa", "http://10.0.0.2:80", "http://mail.test", "/owa/", "/owa/"}},
      {"host with :443 over https", "/owa/x.aspx", {{"HTTP_HOST", "mail.test:443"}, {"HTTPS", "on"}, {"SERVER_PORT", "443"}},
       "MSExchangeOWAAppPool", {"/owa", "https://10.0.0.2:443", "https://mail.test", "/owa/", "/owa/"}},
      {"host with :8080 keeps it; a front end took https", "/owa/x.aspx",
       {{"HTTP_HOST", "mail.test:8080"}, {"HTTP_Front-End-HTTPS", "On"}}, "MSExchangeOWAAppPool",
       {"/owa", "http://10.0.0.2:80", "https://mail.test:8080", "/owa/", "/owa/"}},
      {"an IPv6 local address in brackets", "/owa/", {{"LOCAL_ADDR", "fe80::2"}}, "MSExchangeOWAAppPool",
       {"/owa", "http://[fe80::2]:80", "http://mail.quodeck.test", "/owa/", "/owa/"}},
      {"no second slash: the URL itself", "/owa", {}, "MSExchangeOWAAppPool",
       {"/owa", "http://10.0.0.2:80", "http://mail.quodeck.test", "/owa/", "/owa/"}},
      {"a backslash when there is no second slash", "/owa\\x", {}, "MSExchangeOWAAppPool",
       {"/owa", "http://10.0.0.2:80", "http://mail.quodeck.test", "/owa/", "/owa/"}},
      {"the ECP names the mailbox", "/ecp/bob@x.test/mail.aspx", {}, "MSExchangeECPAppPool",
       {"/ecp/bob@x.test", "http://10.0.0.2:80", "http://mail.quodeck.test", "/ecp/bob@x.test/",
        "/ecp/bob@x.test/"}},
      {"a segment shorter than 3 characters", "/ecp/b@/mail.aspx", {}, "MSExchangeECPAppPool",
       {"/ecp", "http://10.0.0.2:80", "http://mail.quodeck.test", "/ecp/", "/ecp/"}},
      {"a segment without @", "/ecp/bob/mail.aspx", {}, "MSExchangeECPAppPool",
       {"/ecp", "http://10.0.0.2:80", "http://mail.quodeck.test", "/ecp/", "/ecp/"}},
      {"the last segment names no mailbox", "/ecp/bob@x.test", {}, "MSExchangeECPAppPool",
       {"/ecp", "http://10.0.0.2:80", "http://mail.quodeck.test", "/ecp/", "/ecp/"}},
      {"not in the ECP pool", "/ecp/bob@x.test/mail.aspx", {}, "MSExchangeOWAAppPool",
       {"/ecp", "http://10.0.0.2:80", "http://mail.quodeck.test", "/ecp/", "/ecp/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The pool name is a field of the settings object and not an item of the file, so a case can
    // change it without a new Load.
    settings_->m_strAppPoolName = c.pool;
    PpRequest request;
    request.url = c.url;
    request.variables = c.variables;
    Send(request);
    ASSERT_NE(Context(), nullptr);
    const CExchangeURLs& urls = *Context()->m_ExchangeURLs.Get();
    EXPECT_EQ((std::vector<std::string>{std::string(urls.m_strVirtualDirectory.View()),
                                        std::string(urls.m_strOwnServer.View()),
                                        std::string(urls.m_strPublicServer.View()),
                                        std::string(urls.m_strOwnBase.View()), std::string(urls.m_strPublicBase.View())}),
              c.urls);
    // The script URLs hang off the server, not off the base: the virtual directory does not appear
    // in them, even when it names a mailbox.
    EXPECT_EQ(urls.m_strOwnScripts.View(), c.urls[1] + "/Scripts/");
    EXPECT_EQ(urls.m_strPublicScripts.View(), c.urls[2] + "/Scripts/");
    // True for the one case whose directory names a mailbox. The derived user must then be visible
    // in two places, in the header passed on with the request and in the collected variables; in
    // the other cases in neither.
    const bool mailbox = c.urls[0] == "/ecp/bob@x.test";
    EXPECT_EQ(PpChangesOf("X-OWA-EXPLICITLOGONUSER:"),
              mailbox ? std::vector<std::string>{"add X-OWA-EXPLICITLOGONUSER: bob@x.test"} : std::vector<std::string>());
    EXPECT_EQ(Variable("HTTP_X_OWA_EXPLICITLOGONUSER"), mailbox ? "bob@x.test" : "(none)");
  }
}

// The URL and the header name different users, so the directory shows which one was believed. The
// client's header is dropped; the user in the URL then counts in the ECP pool only. The front
// end's header wins over the URL. In the second case the order matters: removing after adding
// would take away the filter's own header.
TEST_F(PreProcTest, AnExplicitLogonUserCountsOnlyFromATrustedFrontEnd) {
  struct Case {
    const char* what;
    std::string remote;
    std::string pool;
    std::string directory;  // expected
    std::vector<std::string> changes;  // of "X-OWA-EXPLICITLOGONUSER:"
  };
  const Case cases[] = {
      {"a client's header is removed and ignored", kPpClient, "MSExchangeOWAAppPool", "/owa",
       {"set X-OWA-EXPLICITLOGONUSER: (null)"}},
      {"in the ECP pool the filter derives its own", kPpClient, "MSExchangeECPAppPool", "/owa/eve@x.test",
       {"set X-OWA-EXPLICITLOGONUSER: (null)", "add X-OWA-EXPLICITLOGONUSER: eve@x.test"}},
      {"a front end's header stays", kPpFrontEnd, "MSExchangeOWAAppPool", "/owa/mallory@x.test", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->m_strAppPoolName = c.pool;
    PpRequest request;
    request.url = "/owa/eve@x.test/x.aspx";
    request.remote = c.remote;
    // A real server derives the HTTP_ variable from the header. The fake keeps two separate maps,
    // so the user is given in both.
    request.variables = {{"HTTP_X_OWA_EXPLICITLOGONUSER", "mallory@x.test"}};
    request.headers = {{"X-OWA-EXPLICITLOGONUSER:", "mallory@x.test"}};
    Send(request);
    ASSERT_NE(Context(), nullptr);
    EXPECT_EQ(Context()->m_ExchangeURLs->m_strVirtualDirectory.View(), c.directory);
    EXPECT_EQ(PpChangesOf("X-OWA-EXPLICITLOGONUSER:"), c.changes);
  }
}

TEST_F(PreProcTest, WhatOnlyATrustedFrontEndMayClaim) {
  struct Case {
    const char* what;
    std::string remote;
    std::map<std::string, std::string> headers;
    std::map<std::string, std::string> variables;
    bool context;               // the request got a context
    bool proxied = false;
    std::vector<DWORD> records = {1, 2, 3};
    std::string clientIp;       // the "X-Remote-Client-IP:" change; "" none
    std::string criterion = "(none)";  // "ZB_CRITERIA" as collected
    bool criterionRemoved = false;
  };
  // A criterion has three outcomes. From a client it is removed and collected as missing. From a
  // front end without a proxy SID the request passes without a context and the header is
  // untouched. With a proxy SID the request is marked as proxied, the criterion is collected, and
  // worker 3 is left out. The client address is the remote address unless a front end sent one
  // itself or forwarded one.
  const Case cases[] = {
      {"a client's criterion is removed", kPpClient, {{"ZB_CRITERIA:", "99"}}, {}, true, false, {1, 2, 3},
       "set X-Remote-Client-IP: 10.0.0.5", "(none)", true},
      {"a front end's criterion without proxy SID passes untouched", kPpFrontEnd, {{"ZB_CRITERIA:", "7"}}, {}, false,
       false, {}, "set X-Remote-Client-IP: 10.1.1.1", "", false},
      {"a front end's criterion with a proxy SID: proxied", kPpFrontEnd,
       {{"ZB_CRITERIA:", "7"}, {"X-OWA-ProxySid:", "S-1-5-21-1-2-3-1001"}}, {}, true, true, {1, 2},
       "set X-Remote-Client-IP: 10.1.1.1", "7", false},
      {"a client's proxy SID counts for nothing", kPpClient, {{"X-OWA-ProxySid:", "S-1-5-21-1-2-3-1001"}}, {}, true,
       false, {1, 2, 3}, "set X-Remote-Client-IP: 10.0.0.5"},
      {"the OwaProxy user agent of a front end passes untouched", kPpFrontEnd, {}, {{"HTTP_USER_AGENT", "owaproxy"}},
       false, false, {}, "set X-Remote-Client-IP: 10.1.1.1"},
      {"the OwaProxy user agent of a client counts for nothing", kPpClient, {}, {{"HTTP_USER_AGENT", "OwaProxy"}},
       true, false, {1, 2, 3}, "set X-Remote-Client-IP: 10.0.0.5"},
      {"a client's own client address is replaced", kPpClient, {}, {{"HTTP_X_Remote_Client_IP", "1.2.3.4"}}, true,
       false, {1, 2, 3}, "set X-Remote-Client-IP: 10.0.0.5"},
      {"a front end's client address stays", kPpFrontEnd, {}, {{"HTTP_X_Remote_Client_IP", "10.9.9.9"}}, true, false,
       {1, 2, 3}, ""},
      {"a front end's forwarded address is taken", kPpFrontEnd, {}, {{"HTTP_X_Forwarded_For", "10.9.9.5"}}, true,
       false, {1, 2, 3}, "set X-Remote-Client-IP: 10.9.9.5"},
      {"a client's forwarded address is not", kPpClient, {}, {{"HTTP_X_Forwarded_For", "10.9.9.5"}}, true, false,
       {1, 2, 3}, "set X-Remote-Client-IP: 10.0.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PpRequest request;
    request.remote = c.remote;
    request.headers = c.headers;
    request.variables = c.variables;
    EXPECT_EQ(Send(request), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(PpChangesOf("X-Remote-Client-IP:"),
              c.clientIp.empty() ? std::vector<std::string>() : std::vector<std::string>{c.clientIp});
    EXPECT_EQ(PpChangesOf("ZB_CRITERIA:"),
              c.criterionRemoved ? std::vector<std::string>{"set ZB_CRITERIA: (null)"} : std::vector<std::string>());
    // The remaining checks read the context, so these cases end here, and their expected criterion
    // and records are not compared with a context.
    if (!c.context) {
      EXPECT_EQ(Context(), nullptr);
      EXPECT_TRUE(g_ppCalls.empty());
      // What the front end sent reaches the extension as it came.
      if (c.headers.count("ZB_CRITERIA:")) {
        EXPECT_EQ(g_ppHeaders["ZB_CRITERIA:"], c.headers.at("ZB_CRITERIA:"));
      }
      continue;
    }
    ASSERT_NE(Context(), nullptr);
    EXPECT_EQ(Context()->m_bProxied, c.proxied);
    EXPECT_EQ(RecordIds(), c.records);
    EXPECT_EQ(CalledIds(), c.records);
    EXPECT_EQ(Variable("ZB_CRITERIA"), c.criterion);
  }
}

// A request has a context exactly when at least one worker takes its URL. A worker's own exclusion
// removes that worker alone: "/owa/private/x.aspx" leaves workers 1 and 2, while the filter-wide
// "excluded" folder leaves nobody.
TEST_F(PreProcTest, ExcludedURLsGetNoRecordsAndMatchedOnesKeepTheirRecords) {
  struct Case {
    const char* what;
    std::string url;
    std::vector<DWORD> records;  // empty: no context
    std::vector<std::int32_t> types;
    // True as soon as a matched rule has a page or sub-page. Worker 2's webmail rule has "Read"
    // and "Body", so the webmail URLs give true; its ECP rule has neither, so the ECP URL gives
    // false.
    bool pageConditions = false;
  };
  const Case cases[] = {
      {"every worker takes webmail", "/owa/x.aspx", {1, 2, 3}, {11, 12, 31}, true},
      {"a worker's own exclusion", "/owa/private/x.aspx", {1, 2}, {11, 12}, true},
      {"only worker 2 takes the ECP", "/ecp/x.aspx", {2}, {22}, false},
      {"excluded for every worker", "/owa/excluded/x.aspx", {}, {}},
      {"nobody takes it", "/public/x.aspx", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    PpRequest request;
    request.url = c.url;
    quodeck::test::LogCapture log;
    EXPECT_EQ(Send(request), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(CalledIds(), c.records);
    if (c.records.empty()) {
      EXPECT_EQ(Context(), nullptr);
      continue;
    }
    ASSERT_NE(Context(), nullptr);
    CFilterContext& context = *Context();
    EXPECT_EQ(RecordIds(), c.records);
    std::vector<DWORD> kept;
    std::vector<std::int32_t> types;
    for (const CSubscriptionMatch& match : context.m_SubscriptionMatches) {
      EXPECT_TRUE(match.m_bMatched);
      kept.push_back(match.m_dwSWID);
      types.push_back(match.m_nType);
      // This rule is the one with page values and a list of content types, so it shows that a
      // match carries them along: "text/html;image/png" is split at the semicolon into two
      // entries.
      if (match.m_dwSWID == 2 && match.m_nType == 12) {
        EXPECT_EQ(match.m_strPAGE.View(), "Read");
        EXPECT_EQ(match.m_strSUBPAGE.View(), "Body");
        ASSERT_EQ(match.m_CONTENTTYPES.Size(), 2u);
        EXPECT_EQ(match.m_CONTENTTYPES[1].View(), "image/png");
      }
    }
    EXPECT_EQ(kept, c.records);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(context.m_bPageConditions, c.pageConditions);
    // Every record of the request shares one callback table, the variables and the URLs.
    const CFilterCallbackPrototypes* table = context.m_DLLContexts[0]->m_Callbacks.Get();
    ASSERT_NE(table, nullptr);
    // One share for each record and none besides: with three records the count is 3. The test
    // holds the table as a plain pointer, since a handle of its own would add one to the count.
    EXPECT_EQ(context.m_DLLContexts[0]->m_Callbacks.UseCount(), static_cast<std::int32_t>(c.records.size()));
    EXPECT_NE(table->WorkerTrace, nullptr);
    EXPECT_NE(table->WorkerWriteClient, nullptr);
    EXPECT_EQ(table->WorkerGetProperty, nullptr);
    // Records and matches have the same order, so index i picks the expected Type too. A record
    // must be found again under its worker ID as the very same object, not as a copy, because a
    // worker's changes to its record would otherwise be lost.
    for (std::size_t i = 0; i < context.m_DLLContexts.Size(); ++i) {
      const CDLLContext& record = *context.m_DLLContexts[i].Get();
      EXPECT_EQ(record.m_Callbacks.Get(), table);
      EXPECT_EQ(record.m_HeadersAndVariables.Get(), context.m_HeadersAndVariables.Get());
      EXPECT_EQ(record.m_ExchangeURLs.Get(), context.m_ExchangeURLs.Get());
      EXPECT_EQ(record.m_pFilterContext, &context);
      EXPECT_EQ(record.m_nRuleType, c.types[i]);
      EXPECT_EQ(record.m_nCriteriaID, -1);
      EXPECT_EQ(context.FindDLLContext(record.m_dwServiceWorkerID).Get(), &record);
    }
    // No worker has the ID 77: the lookup answers with an empty handle.
    EXPECT_FALSE(context.FindDLLContext(77));
    EXPECT_TRUE(log.Contains("CPreProcNotification::PreProcessNotification set a FilterContext 0x"));
  }
}

TEST_F(PreProcTest, AcceptEncodingIsRemovedOnlyWhenItem86IsOneOrAbsent) {
  struct Case {
    const char* what;
    std::string items;
    bool removed;
  };
  // The value "2" is there to show that any non-zero number will not do: of the values tried, "1"
  // alone acts like a missing item.
  const Case cases[] = {
      {"absent", "", true},
      {"1", PpItem(86, "1"), true},
      {"0", PpItem(86, "0"), false},
      {"2", PpItem(86, "2"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.items);
    Send(PpRequest{});
    ASSERT_NE(Context(), nullptr);
    EXPECT_EQ(PpChangesOf("Accept-Encoding:"),
              c.removed ? std::vector<std::string>{"set Accept-Encoding: (null)"} : std::vector<std::string>());
  }
}

TEST_F(PreProcTest, DecoratedScriptNamesAndFoldersAndConfiguredPathsAreRewritten) {
  struct Case {
    std::string url;
    std::string rewritten;  // "" none
  };
  // A hash of five characters in front of "zb_" is dropped from a file name. A folder "COOHBzb_"
  // loses its slash as well, so "/owa/COOHBzb_/x.js" becomes "/owa/zb_x.js", but under "zbscripts"
  // the whole folder goes. Upper and lower case count, as "coohbZB_" shows, and a result that
  // would climb out with ".." is not used. "/owa/old/" is worker 1's redirection.
  const Case cases[] = {
      {"/owa/COOHBzb_x.js", "/owa/zb_x.js"},
      {"/owa/scripts/AAAAAzb_x.js", "/owa/scripts/zb_x.js"},  // an earlier hash by its shape
      {"/owa/COOHBzb_x.js/", "/owa/zb_x.js/"},
      {"/owa/zbscripts/COOHBzb_/x.js", "/owa/zbscripts/x.js"},
      {"/owa/COOHBzb_/x.js", "/owa/zb_x.js"},
      {"/ECP/COOHBzb_/x.js", "/ECP/zb_x.js"},
      {"/owa/old/page.aspx", "/owa/new/page.aspx"},
      {"/owa/coohbZB_x.js", ""},
      {"/owa/zbscripts/.COOHBzb_/.COOHBzb_//x.js", ""},  // would become "/owa/zbscripts/../x.js"
      {"/owa/x.js", ""},
      {"/public/COOHBzb_x.js", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    PpRequest request;
    request.url = c.url;
    Send(request);
    // "url" has no colon because it is not a header: ISAPI uses this name to read and set the
    // address of the request.
    EXPECT_EQ(PpChangesOf("url"), c.rewritten.empty() ? std::vector<std::string>()
                                                     : std::vector<std::string>{"set url " + c.rewritten});
  }
  // The prefix the pages are given, on every request that gets a context.
  Send(PpRequest{});
  EXPECT_EQ(PpChangesOf("ZB_CsmPrefix:"), std::vector<std::string>{"add ZB_CsmPrefix: COOHBzb_"});
}

// A reload published while a request is being pre-processed changes nothing for that request:
// every step reads the settings and run-time facts the request started with, so it goes as the
// settings in force at its start say (and the next request as the reloaded ones say).
TEST_F(PreProcTest, ARequestGoesByTheSettingsItStartedWithThroughAReloadPublishedMeanwhile) {
  const std::string items = PpItem(85, "1") + PpItem(77, "BadBot");
  // Replaces all occurrences, which matters for the webmail subscriptions because three workers
  // have one. The search goes on behind the inserted text, so a replacement that contained the
  // searched text would not be replaced again without end.
  const auto replaced = [](std::string text, const std::string& from, const std::string& to) {
    for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
    return text;
  };
  struct Case {
    const char* what;
    std::string reloaded;  // the settings file the reload publishes
    bool allSkipProxiedAfter = false;
    PpRequest request;
    std::vector<DWORD> called;  // as the settings at the start say
    std::string rewritten;      // the "url" rewrite; "" none
    std::size_t redirects = 0;  // loopback answers sent
  };
  const Case cases[] = {
      {"a user agent the reload ignores", PpSettings(items + PpItem(77, "Firefox")), false, PpRequest{}, {1, 2, 3}},
      {"a filter-wide exclusion the reload adds", replaced(PpSettings(items), "\"excluded\"", "\"owa\""), false,
       PpRequest{}, {1, 2, 3}},
      {"subscriptions the reload drops", replaced(PpSettings(items), "SUBSCRIBE FOLDER=\"owa\"", "SUBSCRIBE FOLDER=\"gone\""),
       false, PpRequest{}, {1, 2, 3}},
      {"a path redirection the reload changes", replaced(PpSettings(items), "/owa/new/", "/owa/newer/"), false,
       PpRequest{.url = "/owa/old/page.aspx"}, {1, 2, 3}, "/owa/new/page.aspx"},
      {"loopback requests the reload leaves alone", PpSettings(items + PpItem(78, "1")), false,
       PpRequest{.local = "127.0.0.1"}, {}, "", 1},
      {"every worker skipping proxied requests after the workers' reload", PpSettings(items), true,
       PpRequest{.remote = kPpFrontEnd, .headers = {{"X-OWA-ProxySid:", "S-1-5-21-1-2-3-1001"}}}, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The case before this one published other settings, so the starting settings are loaded again
    // before the hook is set.
    Load(items);
    // Runs inside Send, at the filter's first variable read, so the locals it refers to are still
    // alive. From there on the new file and the new flag are in force for whoever asks the
    // settings object anew; the expected results show that the running request does not.
    g_ppAtFirstRead = [&] {
      dir_.Write("Tervalis/Settings/TervalisSettings.xml", c.reloaded);
      ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
      settings_->m_bAllWorkersSkipProxy = c.allSkipProxiedAfter;
    };
    Send(c.request);
    // The hook empties itself when it runs. If the filter read no server variable, it would still
    // be set, and the case would pass without a reload having taken place.
    EXPECT_FALSE(g_ppAtFirstRead) << "the reload was not published";
    EXPECT_EQ(Context() != nullptr, !c.called.empty());
    EXPECT_EQ(CalledIds(), c.called);
    EXPECT_EQ(PpChangesOf("url"),
              c.rewritten.empty() ? std::vector<std::string>() : std::vector<std::string>{"set url " + c.rewritten});
    EXPECT_EQ(g_ppResponseHeads.size(), c.redirects);
  }
  // The request after it goes by the reloaded settings.
  Load(items);
  g_ppAtFirstRead = [&] {
    dir_.Write("Tervalis/Settings/TervalisSettings.xml", PpSettings(items + PpItem(77, "Firefox")));
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
  };
  // The default user agent contains "Firefox", which the reload adds to the ignored ones. This
  // request publishes the reload but still reaches all three workers; the next one is ignored. The
  // second item 77 does not replace the first, it adds to it.
  Send(PpRequest{});
  EXPECT_EQ(CalledIds(), (std::vector<DWORD>{1, 2, 3}));
  Send(PpRequest{});
  EXPECT_EQ(Context(), nullptr);
  EXPECT_TRUE(CalledIds().empty());
}

// The query is unescaped before it is split. "a=1%262&B=x%3Dy&empty=" becomes
// "a=1&2&B=x=y&empty=", which splits at "&" into four parameters: "a" with 1, "2" without a value,
// "B" with "x=y", and "empty". Parameter names are found whatever their case, unlike the names of
// variables.
TEST_F(PreProcTest, AnEscapedAmpersandSplitsAQueryValue) {
  PpRequest request;
  request.variables = {{"QUERY_STRING", "a=1%262&B=x%3Dy&empty="}};
  Send(request);
  ASSERT_NE(Context(), nullptr);
  const CHeadersAndIISVariables& variables = *Context()->m_HeadersAndVariables.Get();
  EXPECT_EQ(variables.m_QueryParameters.Size(), 4u);
  ASSERT_NE(variables.FindQueryParameter("A"), nullptr);
  EXPECT_EQ(variables.FindQueryParameter("A")->View(), "1");
  ASSERT_NE(variables.FindQueryParameter("2"), nullptr);
  EXPECT_EQ(variables.FindQueryParameter("b")->View(), "x=y");  // split at the first "=" only
  EXPECT_NE(variables.FindQueryParameter("empty"), nullptr);
}

// A context still on the connection when a new request starts belongs to a request that never got
// its end. Pre-processing must release all it holds, here a share of the variables and a user
// token.
TEST_F(PreProcTest, AContextLeftOnTheConnectionIsCleaned) {
  CFilterContext* stale = &quodeck::test::filter::StartRequest(pfc_);
  // The test keeps a share of its own, so the variables outlive the stale context and the count
  // can be read afterwards: 2 while both hold them, 1 once the context has let go.
  SwHandle<CHeadersAndIISVariables> variables(new CHeadersAndIISVariables());
  stale->m_HeadersAndVariables = variables;
  platform::security::TokenInfo info;
  info.user = "alice";
  info.domain = quodeck::test::sample::kDomain;
  // Counted before the token is made, so closing the token brings the count back to this number.
  // If the token stayed open it would be one higher.
  const std::size_t handles = platform::win32::OpenHandleCount();
  stale->m_hDuplicatedUserToken = platform::security::CreateToken(info);
  quodeck::test::LogCapture log;
  // The next request on the connection (Send would end the stale one first): one no worker
  // takes, so it gets no context of its own either.
  headers_.GetHeader = &PpGetHeader;
  headers_.SetHeader = &PpSetHeader;
  headers_.AddHeader = &PpAddHeader;
  pfc_.GetServerVariable = &PpGetServerVariable;
  g_ppServerVariables = {{"URL", "/public/"}, {"REMOTE_ADDR", kPpClient}, {"LOCAL_ADDR", kPpLocal}};
  g_ppHeaders.clear();
  EXPECT_EQ(host_.Dispatch(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &headers_), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(pfc_.pFilterContext, nullptr);
  EXPECT_EQ(variables.UseCount(), 1);  // the stale context let go of its share
  EXPECT_EQ(platform::win32::OpenHandleCount(), handles) << "the stale context's token was not closed";
  EXPECT_TRUE(log.Contains("CPreProcNotification::CleanContext valid Context pointer found <0x"));
}

// How many of the events written hold `text`.
std::size_t PpEventsHolding(platform::eventlog::RecordingSink& sink, const std::string& text) {
  // An event counts once, however many of its strings hold the text, so the result can be compared
  // with the number of events expected.
  std::size_t count = 0;
  for (const platform::eventlog::EventRecord& record : sink.Records()) {
    for (const std::string& part : record.strings) {
      if (part.find(text) != std::string::npos) {
        ++count;
        break;
      }
    }
  }
  return count;
}

// Whatever a request carries, its secrets never reach the filter's log or its events: the
// query's secret values (szSdfhbsd above all, and the webmail's UrlCanary) wherever the query
// or the address is traced, and every credential header of ALL_RAW whatever follows its scheme
// word, the anti-forgery header X-OWA-Canary and the cookie that carries the token too.
TEST_F(PreProcTest, TheRequestIsTracedWithItsSecretsMasked) {
  struct Case {
    const char* what;
    std::string url;
    std::string local;
    std::map<std::string, std::string> variables;
    std::string items;
    std::string traced;  // a line of the log, secrets masked
    std::string hidden = "QDSECRET";  // never in the log (a Base64 value that decodes to a secret)
  };
  // The secrets share one word, so a single search finds any leak, and their numbers differ, so
  // the printed log tells which one got out. The masked form keeps the parameter names and the
  // harmless value, which shows that masking is done value by value.
  const std::string query = "fn=a.doc&szSdfhbsd=QDSECRET1&UrlCanary=QDSECRET6";
  const std::string masked = "fn=a.doc&szSdfhbsd=*****&UrlCanary=*****";
  const std::string items = PpItem(85, "1") + PpItem(77, "BadBot");
  // A web view's document address, Base64 in the query as the view carries it.
  const std::string address = platform::text::EncodeBase64("http://w/d.txt?password=QDSECRET9&UrlCanary=QDSECRET9");
  // The first three cases carry the same query through three different traces: of a URL workers
  // take, of an excluded one and of a redirect. The others aim at the ways a value can be missed:
  // a tab behind the scheme word, no scheme word, lower-case names, an encoded address, and a
  // header that goes on in a folded line.
  const Case cases[] = {
      {"the query of a URL workers take", "/owa/x.aspx", kPpLocal,
       {{"QUERY_STRING", query}, {"HTTP_URL", "/owa/x.aspx?" + query}}, items, "QS " + masked + ","},
      {"the query of an excluded URL", "/owa/excluded/x.aspx", kPpLocal,
       {{"QUERY_STRING", query}, {"HTTP_URL", "/owa/excluded/x.aspx?" + query}}, items, "QS: <" + masked + ">"},
      {"the address of a loopback redirect", "/owa/x.aspx", "127.0.0.1",
       {{"QUERY_STRING", query}, {"HTTP_URL", "/owa/x.aspx?" + query}}, PpItem(77, "BadBot") + PpItem(78, "0"),
       "Sent redirection to <Location: http://mailhost/owa/x.aspx?" + masked + ">"},
      {"credential headers of ALL_RAW", "/owa/x.aspx", kPpLocal,
       {{"ALL_RAW",
         "Host: h\r\nAuthorization: Basic\tQDSECRET2\r\nProxy-Authorization: Basic QDSECRET3\r\n"
         "authorization: QDSECRET4\r\nCookie: s=QDSECRET5; X-OWA-CANARY=QDSECRET8\r\nReferer: https://h/owa/?" +
             query + "\r\nX-OWA-Canary: QDSECRET7\r\n"}},
       items,
       "PreProc ALL_RAW Host: h\r\nAuthorization: *****\r\nProxy-Authorization: *****\r\nauthorization: *****\r\n"
       "Cookie: *****\r\nReferer: https://h/owa/?" + masked + "\r\nX-OWA-Canary: *****\r\n"},
      {"a Base64 document address in the query", "/owa/x.aspx", kPpLocal,
       {{"QUERY_STRING", "cmd=view&URL=" + address}, {"HTTP_URL", "/owa/x.aspx?cmd=view&URL=" + address}}, items,
       "QS cmd=view&URL=*****,", address},
      {"a line folded under Referer", "/owa/x.aspx", kPpLocal,
       {{"ALL_RAW", "Host: h\r\nReferer: https://h/owa/?a=1\r\n &UrlCanary=QDSECRET10\r\nAccept: */*\r\n"}}, items,
       "PreProc ALL_RAW Host: h\r\nReferer: https://h/owa/?a=1\r\n &UrlCanary=*****\r\nAccept: */*\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load(c.items);
    PpRequest request;
    request.url = c.url;
    request.local = c.local;
    request.variables = c.variables;
    // The log and the event sink must exist before Send, since they catch only what is written
    // while they live. Both end with the case, so one case's lines cannot satisfy the next one's
    // check.
    quodeck::test::LogCapture log;
    platform::eventlog::ScopedRecordingSink events;
    Send(request);
    EXPECT_TRUE(log.Contains(c.traced)) << log.Text();
    EXPECT_FALSE(log.Contains("QDSECRET")) << log.Text();
    EXPECT_FALSE(log.Contains(c.hidden)) << log.Text();
    EXPECT_EQ(PpEventsHolding(*events, "QDSECRET"), 0u);
    EXPECT_EQ(PpEventsHolding(*events, c.hidden), 0u);
  }
  // A trace with the request's details, as failures write it to the log and as an event.
  Load(items);
  PpRequest request;
  request.variables = cases[0].variables;
  Send(request);
  ASSERT_NE(Context(), nullptr);
  // Opened after Send, so it holds the lines of TraceRequest alone; the query masked during
  // pre-processing cannot make this check pass.
  quodeck::test::LogCapture log;
  platform::eventlog::ScopedRecordingSink events;
  TraceRequest(true, true, Context(), "a failure");
  EXPECT_TRUE(log.Contains("a failure URL: /owa/ QueryString: " + masked + " User: ")) << log.Text();
  EXPECT_FALSE(log.Contains("QDSECRET")) << log.Text();
  // Exactly one event, with the same masked text as the log line.
  EXPECT_EQ(PpEventsHolding(*events, "a failure URL: /owa/ QueryString: " + masked), 1u);
  EXPECT_EQ(PpEventsHolding(*events, "QDSECRET"), 0u);
}

// A name is tried as given and then with a colon behind it, so "Cookie" finds "Cookie:". A name
// that already ends in a colon gets no second try. When nothing is found the output keeps its old
// value. An empty name throws from the method, while the free function LookupVariable answers
// false.
TEST(PreProcRecords, LookupFindsAVariableOrTheHeaderOfThatName) {
  CHeadersAndIISVariables variables;
  tervalis::SetVariable(variables, "URL", "/owa/");
  tervalis::SetVariable(variables, "Cookie:", "a=b");
  std::string value = "untouched";
  EXPECT_TRUE(variables.Lookup("URL", value));
  EXPECT_EQ(value, "/owa/");
  EXPECT_TRUE(variables.Lookup("Cookie", value));
  EXPECT_EQ(value, "a=b");
  value = "untouched";
  EXPECT_FALSE(variables.Lookup("url", value));  // names compare byte by byte
  EXPECT_FALSE(variables.Lookup("URL:", value));  // a header name is not looked up again
  EXPECT_EQ(value, "untouched");
  EXPECT_THROW(variables.Lookup("", value), std::out_of_range);
  std::string lookedUp;
  EXPECT_FALSE(tervalis::LookupVariable(&variables, "", lookedUp));
}

// ---- Real workers loaded from a fixture tree ----

class PreProcWorkersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_->m_EventLog.Register("Zorbane Tervalis");
    savedPool_ = settings_->m_strAppPoolName;
    settings_->m_strAppPoolName = "OwaPool";
    platform::registry::SetRegistryFolder(dir_.path() / "registry");
  }
  void TearDown() override {
    // As in the other fixture, the request has to end before Clear takes the workers away. A test
    // that ended its request itself left a null pointer, and nothing is sent here.
    if (pfc_.pFilterContext != nullptr) host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr);
    host_.Clear();
    settings_->m_strAppPoolName = savedPool_;
    settings_->m_strSettingsFolder.clear();
    settings_->m_bAllWorkersSkipProxy = true;
    platform::registry::SetRegistryFolder({});
  }
  // SERVICEWORKER `id` at `path` with order `order` taking webmail URLs.
  static std::string Worker(int id, const std::string& path, int order, const std::string& name) {
    // Item 1 holds the path of the library, item 3 the order and item 4 the name. A smaller order
    // is called earlier, and negative numbers are allowed: orders 5, -1 and 3 for A, B and C give
    // the sequence B, C, A.
    return "<SERVICEWORKER ID=\"" + std::to_string(id) + "\" DESCR=\"" + name + "\">" + PpItem(1, path) +
           PpItem(2, "1") + PpItem(3, std::to_string(order)) + PpItem(4, name) + PpItem(7, "0") +
           "<SUBSCRIBTIONS><SUBSCRIBE FOLDER=\"owa\" FOLDERONLY=\"1\" Type=\"1\" PAGE=\"\" SUBPAGE=\"\" "
           "CONTENTTYPES=\"\"/></SUBSCRIBTIONS></SERVICEWORKER>";
  }
  // The steps build on one another: the files are written, the settings loaded from them, the
  // libraries loaded as those settings say, and the workers initialised last. It needs the worker
  // libraries in place already, so a test copies them before it calls this.
  void Start(const std::string& workers, const std::string& criteria) {
    dir_.Write("Tervalis/Settings/ZBCriteria.xml", criteria);
    dir_.Write("Tervalis/Settings/TervalisSettings.xml",
               "<SETTINGS><TERVALISSETTINGS></TERVALISSETTINGS><SERVICEWORKERS>" + workers +
                   "</SERVICEWORKERS></SETTINGS>");
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
    ASSERT_TRUE(LoadServiceWorkers(&host_));
    HTTP_FILTER_VERSION version{};
    ASSERT_TRUE(host_.InitializeServiceWorkers(&version));
  }
  // Unlike Send of the other fixture, this does not end the previous request. A test that calls it
  // twice must send the end-of-request notification in between, or the second request would meet a
  // stale context.
  DWORD PreProcess(const std::string& url) {
    g_ppServerVariables = {{"URL", url},
                           {"HTTP_URL", url},
                           {"REMOTE_ADDR", kPpClient},
                           {"LOCAL_ADDR", kPpLocal},
                           {"SERVER_PORT", "80"},
                           {"HTTP_HOST", "mail.quodeck.test"},
                           {"HTTP_USER_AGENT", "Mozilla/5.0 (X11) Firefox/115.0"},
                           {"LOGON_USER", "QUODECK\\alice"},
                           {"ALL_RAW", "Host: mail.quodeck.test\r\n"}};
    g_ppHeaders.clear();
    g_ppHeaderChanges.clear();
    g_ppWritten.clear();
    pfc_.GetServerVariable = &PpGetServerVariable;
    pfc_.WriteClient = &PpWriteClient;
    pfc_.ServerSupportFunction = &PpServerSupportFunction;
    headers_.GetHeader = &PpGetHeader;
    headers_.SetHeader = &PpSetHeader;
    headers_.AddHeader = &PpAddHeader;
    return host_.Dispatch(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &headers_);
  }

  quodeck::test::TempDir dir_{"preprocworkers"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  HTTP_FILTER_PREPROC_HEADERS headers_{};
  std::string savedPool_;
};

TEST_F(PreProcWorkersTest, ASubscribedURLReachesTheTestWorkersInTheirOrder) {
  fs::create_directories(dir_.path() / "Workers");
  for (const char* name : {"A", "B", "C"}) {
    // Each worker has a library file of its own, copied into the temporary tree so that the path
    // in the settings can be given relative to it.
    const std::string file = std::string("QdTestWorker") + name + ".so";
    fs::copy_file(fs::path(QD_TEST_WORKER_DIR) / file, dir_.path() / "Workers" / file);
  }
  Start(Worker(1, "Workers/QdTestWorkerA.so", 5, "A") + Worker(2, "Workers/QdTestWorkerB.so", -1, "B") +
            Worker(3, "Workers/QdTestWorkerC.so", 3, "C"),
        R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
  EXPECT_EQ(PreProcess("/owa/x.aspx"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  // Each worker writes its letter through the callback of its record, and the fake server adds the
  // blanks. The text therefore shows both that all three were reached and that they ran by order
  // and not by ID.
  EXPECT_EQ(g_ppWritten, "B C A ");
  ASSERT_NE(pfc_.pFilterContext, nullptr);
  host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr);
  EXPECT_EQ(pfc_.pFilterContext, nullptr);
  // A URL no worker takes reaches none.
  EXPECT_EQ(PreProcess("/public/x.aspx"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_ppWritten, "");
  EXPECT_EQ(pfc_.pFilterContext, nullptr);
}

// The token belongs to the test. The fake server lends out the handle itself, not a duplicate, and
// the test closes it after the request has ended.
HANDLE g_ppUserToken = nullptr;
BOOL PpGetUserToken(HTTP_FILTER_CONTEXT*, HANDLE* token) {
  *token = g_ppUserToken;
  return g_ppUserToken != nullptr;
}

TEST_F(PreProcWorkersTest, ASubscribedURLReachesTheWorkersAtPreProcessingAndAtAuthentication) {
  // The example worker takes authentication complete too (the test workers ask only for the
  // authentication notification, which the filter never passes on) and traces every call.
  for (const char* copy : {"SampleA", "SampleB"}) {
    // One library is copied to two folders, so that each copy is loaded as a worker of its own and
    // finds its own settings beside it. The name in that .conf file starts the worker's trace
    // lines and tells the two apart.
    fs::create_directories(dir_.path() / "Workers" / copy);
    fs::copy_file(QD_SAMPLE_WORKER_LIBRARY, dir_.path() / "Workers" / copy / "SampleWorker.so");
    dir_.Write(std::string("Workers/") + copy + "/SampleWorker.so.conf", std::string("name = ") + copy + "\n");
  }
  // Every request to the mail host gets criterion 13.
  Start(Worker(1, "Workers/SampleB/SampleWorker.so", 7, "SampleB") +
            Worker(2, "Workers/SampleA/SampleWorker.so", -2, "SampleA"),
        "<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID=\"13\" VALUE=\"mail host\">"
        "<CRITERION ID=\"14\" DESCR=\"d\" VALUE=\"mail.quodeck.test\"/></CRITERIA></SETTINGS>");
  namespace sample = quodeck::test::sample;
  platform::security::TokenInfo info;
  info.user = sample::kAlice.sam;
  info.domain = sample::kDomain;
  ASSERT_TRUE(platform::security::Sid::Parse(sample::kAlice.sid, info.userSid));
  g_ppUserToken = platform::security::CreateToken(info);

  quodeck::test::LogCapture log;
  EXPECT_EQ(PreProcess("/owa/x.aspx"), SF_STATUS_REQ_NEXT_NOTIFICATION);
  // The authentication notification brings its own table of functions, so the header functions
  // have to be set again, and GetUserToken is what it has in addition.
  HTTP_FILTER_AUTH_COMPLETE_INFO auth{};
  auth.GetHeader = &PpGetHeader;
  auth.SetHeader = &PpSetHeader;
  auth.AddHeader = &PpAddHeader;
  auth.GetUserToken = &PpGetUserToken;
  EXPECT_EQ(host_.Dispatch(&pfc_, SF_NOTIFY_AUTH_COMPLETE, &auth), SF_STATUS_REQ_NEXT_NOTIFICATION);
  std::vector<std::string> traces;
  // The filter writes to the same log. A line counts as a worker's when it starts with the
  // configured name and reports a notification; other lines are passed over.
  for (const std::string& line : log.Lines()) {
    if (line.rfind("Sample", 0) == 0 && line.find(": notification ") != std::string::npos) traces.push_back(line);
  }
  // 16384 is the pre-processing notification and 67108864 authentication complete. Worker 2 comes
  // first in both because its order is -2 and worker 1's is 7, although worker 1 stands first in
  // the settings.
  EXPECT_EQ(traces, (std::vector<std::string>{"SampleA: notification 16384 worker 2",
                                              "SampleB: notification 16384 worker 1",
                                              "SampleA: notification 67108864 worker 2",
                                              "SampleB: notification 67108864 worker 1"}))
      << log.Text();
  // The criterion compares with "mail.quodeck.test", which is the HTTP_HOST of the request, so its
  // group 13 applies and is passed on in the header, once over both notifications.
  EXPECT_EQ(PpChangesOf("ZB_CRITERIA:"), std::vector<std::string>{"set ZB_CRITERIA: 13"});
  // The request ends before the lent token is closed, so no context is left that could still refer
  // to it. TearDown then finds the connection without a context.
  host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr);
  CloseHandle(g_ppUserToken);
  g_ppUserToken = nullptr;
}

}  // namespace
