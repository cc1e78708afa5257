// Authentication complete through the filter's host, on a request context built by hand as
// pre-processing leaves it and a fake web server (server variables, request headers, the user's
// token): the criterion header of an editor, the by-passed user, no criterion, the failed
// impersonation, forwarded addresses and the criteria a front end sends, the options save; the
// thread is back to the process identity and the web server's token still open afterwards.
#include "filter/pipeline/CAuthCompleteNotification.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/TrustedFrontEnds.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "platform/registry/Store.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/isapi/VariableCopy.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/slapd/DirectoryTestRoot.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace sample = quodeck::test::sample;

// ---- The fake web server of one request ----
std::map<std::string, std::string> g_authServerVariables;
std::map<std::string, std::string> g_authRequestHeaders;  // names with their colon
std::vector<std::string> g_authSetHeaders;                // "name value"
HANDLE g_authUserToken = nullptr;
int g_authTokenAsks = 0;

// Run once, at the request's first read of a server variable at authentication complete:
// after the request took its settings and before its criterion is chosen.
std::function<void()> g_authAtFirstRead;

BOOL AuthGetServerVariable(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  if (g_authAtFirstRead) std::exchange(g_authAtFirstRead, nullptr)();
  return quodeck::test::isapi::CopyVariableOut(g_authServerVariables, name, buffer, size);
}
BOOL AuthGetHeader(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  return quodeck::test::isapi::CopyVariableOut(g_authRequestHeaders, name, buffer, size);
}
BOOL AuthSetHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  g_authSetHeaders.push_back(std::string(name) + " " + (value ? value : "(null)"));
  return TRUE;
}
BOOL AuthGetUserToken(HTTP_FILTER_CONTEXT*, HANDLE* token) {
  ++g_authTokenAsks;
  *token = g_authUserToken;
  if (g_authUserToken == nullptr) SetLastError(ERROR_NO_TOKEN);
  return g_authUserToken != nullptr;
}

// ---- Fake workers: who was called, at which notification, as whom, with which criterion ----
struct AuthWorkerCall {
  DWORD id;
  DWORD type;
  std::string user;  // the thread's user during the call; "" for the process
  std::int32_t criterion;
  bool operator==(const AuthWorkerCall&) const = default;
};
std::vector<AuthWorkerCall> g_authWorkerCalls;
DWORD AuthWorkerProc(CDLLContext* record) {
  auto token = platform::security::CurrentThreadToken();
  g_authWorkerCalls.push_back({record->m_dwServiceWorkerID, record->m_dwNotificationType,
                               token ? token->Info().user : std::string(), record->m_nCriteriaID});
  record->m_dwStatus = CONTROL_NONE;
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}
bool AuthGetPropertyStub(CDLLContext*, DWORD, bool) { return true; }

constexpr DWORD kAuthWorkerMask = SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_END_OF_REQUEST |
                                  SF_NOTIFY_END_OF_NET_SESSION;
constexpr const char* kFrontEnd = "10.1.1.1";

std::string AuthItem(const char* element, int id, const std::string& value) {
  return std::string("<") + element + " ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

HANDLE AuthMakeToken(const sample::User& user, std::vector<const char*> groupSids) {
  platform::security::TokenInfo info;
  info.user = user.sam;
  info.domain = sample::kDomain;
  EXPECT_TRUE(platform::security::Sid::Parse(user.sid, info.userSid));
  for (const char* text : groupSids) {
    platform::security::Sid sid;
    EXPECT_TRUE(platform::security::Sid::Parse(text, sid));
    info.groups.push_back(sid);
  }
  return platform::security::CreateToken(info);
}

const char* const kEditorsSid = sample::kEditors.sid;

// The criteria file: the general items `general` (bob on the by-pass list by default), then the
// criteria `first`, then in file order: clients of 10.9.9.x, editors, the mail host.
std::string AuthCriteria(const std::string& general = AuthItem("ITEM", 48, sample::kBob.sid),
                         const std::string& first = "") {
  return "<SETTINGS><GENERALSETTINGS>" + general + "</GENERALSETTINGS>" + first +
         "<CRITERIA ID=\"14\" VALUE=\"front-end clients\">" + AuthItem("CRITERION", 1, "10.9.9.1;10.9.9.9") +
         "</CRITERIA><CRITERIA ID=\"12\" VALUE=\"editors\">" + AuthItem("CRITERION", 10, kEditorsSid) +
         AuthItem("CRITERION", 12, "1") + "</CRITERIA><CRITERIA ID=\"13\" VALUE=\"mail host\">" +
         AuthItem("CRITERION", 14, "mail.quodeck.test") + "</CRITERIA></SETTINGS>";
}

class AuthCompleteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    settings_->m_EventLog.Register("Zorbane Tervalis");
    handles_ = platform::win32::OpenHandleCount();
    platform::registry::SetRegistryFolder(dir_.path() / "registry");
    ASSERT_EQ(platform::registry::SetString(platform::registry::Hive::LocalMachine, kTrustedFrontEndsKey,
                                            kTrustedFrontEndsValue, kFrontEnd, REG_SZ),
              0u);
    // Bob is on the by-pass list. In file order: clients of 10.9.9.x, editors, the mail host.
    dir_.Write("Tervalis/Settings/ZBCriteria.xml", AuthCriteria());
    // Item 85: the address a front end forwards counts.
    dir_.Write("Tervalis/Settings/TervalisSettings.xml",
               "<SETTINGS><TERVALISSETTINGS>" + AuthItem("ITEM", 85, "1") + "</TERVALISSETTINGS></SETTINGS>");
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    settings_->m_bAllWorkersSkipProxy = false;
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
    // No worker in the settings: the host gets its six notification objects; the fakes join.
    LoadServiceWorkers(&host_);
    for (DWORD id : {1u, 2u}) {
      quodeck::test::filter::AddFakeWorker(host_, id, "auth" + std::to_string(id), kAuthWorkerMask, &AuthWorkerProc,
                                           false);
    }
    host_.m_bActive = true;
    alice_ = AuthMakeToken(sample::kAlice, {kEditorsSid});
    bob_ = AuthMakeToken(sample::kBob, {});
    carol_ = AuthMakeToken(sample::kWeird, {});
  }
  void TearDown() override {
    g_authAtFirstRead = nullptr;
    platform::security::testing::FailSetThreadToken(0);
    RevertToSelf();
    DropContext();
    host_.Clear();
    for (HANDLE token : {alice_, bob_, carol_}) CloseHandle(token);
    settings_->m_strSettingsFolder.clear();
    settings_->m_bAllWorkersSkipProxy = true;
    platform::registry::SetRegistryFolder({});
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }

  // A request as pre-processing leaves it: its variables, one record per worker sharing one
  // callback table; the web server's answers for `remote` at `host` with `user` as LOGON_USER.
  CFilterContext& NewRequest(const std::string& remote, const std::string& host, const std::string& user) {
    DropContext();
    g_authServerVariables = {{"ALL_RAW", "Host: " + host + "\r\nCookie: secret\r\nX-OWA-Canary: c4n4ry-t0k3n\r\n"},
                             {"REMOTE_ADDR", remote},
                             {"HTTP_HOST", host},
                             {"HTTP_USER_AGENT", "Mozilla/5.0 (X11) Firefox/115.0"},
                             {"LOGON_USER", user},
                             {"AUTH_USER", user}};
    g_authRequestHeaders.clear();
    g_authSetHeaders.clear();
    g_authWorkerCalls.clear();
    g_authTokenAsks = 0;
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.cbSize = sizeof(pfc_);
    pfc_.GetServerVariable = &AuthGetServerVariable;
    CFilterContext* context = &quodeck::test::filter::StartRequest(pfc_);
    SwHandle<CHeadersAndIISVariables> variables(new CHeadersAndIISVariables());
    tervalis::SetVariable(*variables.Get(), "URL", "/owa/");
    tervalis::SetVariable(*variables.Get(), "HTTP_METHOD", "GET");
    tervalis::SetVariable(*variables.Get(), "REMOTE_ADDR", remote);
    tervalis::SetVariable(*variables.Get(), "HTTP_USER_AGENT", "Mozilla/5.0 (X11) Firefox/115.0");
    context->m_HeadersAndVariables = variables;
    SwHandle<CFilterCallbackPrototypes> callbacks(new CFilterCallbackPrototypes());
    quodeck::test::filter::AddWorkerRecords(*context, {1u, 2u}, callbacks, variables);
    auth_ = HTTP_FILTER_AUTH_COMPLETE_INFO{};
    auth_.GetHeader = &AuthGetHeader;
    auth_.SetHeader = &AuthSetHeader;
    auth_.GetUserToken = &AuthGetUserToken;
    return *context;
  }
  // What the next pre-processing does with a context the request left behind.
  void DropContext() {
    quodeck::test::filter::EndRequest(pfc_);
  }
  CFilterContext* Context() { return static_cast<CFilterContext*>(pfc_.pFilterContext); }
  std::vector<std::int32_t> RecordCriteria() {
    std::vector<std::int32_t> ids;
    for (const auto& record : Context()->m_DLLContexts) ids.push_back(record->m_nCriteriaID);
    return ids;
  }
  std::string Variable(const char* name) {
    const SwText* value = Context()->m_HeadersAndVariables->FindVariable(name);
    return value ? std::string(value->View()) : "(none)";
  }
  DWORD Dispatch(DWORD type, void* notification) { return host_.Dispatch(&pfc_, type, notification); }

  quodeck::test::TempDir dir_{"authcomplete"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  HTTP_FILTER_AUTH_COMPLETE_INFO auth_{};
  HTTP_FILTER_SEND_RESPONSE response_{};
  HANDLE alice_ = nullptr, bob_ = nullptr, carol_ = nullptr;
  std::size_t handles_ = 0;
};

TEST_F(AuthCompleteTest, TheCriterionOfTheImpersonatedUserGoesOnTheRequest) {
  struct Case {
    const char* what;
    HANDLE* token;  // what the web server hands over (null: GetUserToken fails)
    std::string logonUser;
    std::string host;
    std::string remote = "10.0.0.5";
    std::string forwardedFor;
    // Expected:
    std::vector<std::string> headers;    // set on the request
    std::int32_t criterion = -1;         // in every worker record
    bool ignored = false;
    std::string callsAs;                 // "": no worker call at authentication
    std::size_t laterCalls = 2;          // worker calls at send response
    std::string userSid = "(none)";      // "ZB_USERSID"
    bool threadRefusesToken = false;     // SetThreadToken fails
  };
  const std::string aliceName = std::string(sample::kDomain) + "\\alice";
  const Case cases[] = {
      {"alice, an editor", &alice_, aliceName, "mail.quodeck.test", "10.0.0.5", "", {"ZB_CRITERIA: 12"}, 12, false,
       "alice", 2, sample::kAlice.sid},
      {"bob is by-passed: no header and no worker", &bob_, "QUODECK\\bob", "mail.quodeck.test", "10.0.0.5", "", {}, -1,
       true, "", 0, sample::kBob.sid},
      {"carol matches nothing", &carol_, "QUODECK\\carol", "elsewhere.test", "10.0.0.5", "", {}, -1, false, "", 2,
       sample::kWeird.sid},
      {"carol on the mail host", &carol_, "QUODECK\\carol", "mail.quodeck.test", "10.0.0.5", "", {"ZB_CRITERIA: 13"},
       13, false, "carol*)(", 2, sample::kWeird.sid},
      // Without impersonation the mail host would match for LOGON_USER: failing closed, nothing.
      // Nor does any worker see the response: none runs at send response without the user's token.
      {"no token from the web server: no criterion", nullptr, aliceName, "mail.quodeck.test", "10.0.0.5", "", {}, -1,
       false, "", 0, "(none)"},
      {"the thread cannot take the token: no criterion, the token stays open", &alice_, aliceName,
       "mail.quodeck.test", "10.0.0.5", "", {}, -1, false, "", 2, "(none)", true},
      {"a forwarded address from a client does not count", &carol_, "QUODECK\\carol", "elsewhere.test", "10.0.0.5",
       "10.9.9.5", {}, -1, false, "", 2, sample::kWeird.sid},
      {"a forwarded address from the front end counts", &carol_, "QUODECK\\carol", "elsewhere.test", kFrontEnd,
       "10.9.9.5", {"ZB_CRITERIA: 14"}, 14, false, "carol*)(", 2, sample::kWeird.sid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quodeck::test::LogCapture log;
    NewRequest(c.remote, c.host, c.logonUser);
    if (!c.forwardedFor.empty()) g_authServerVariables["HTTP_X_Forwarded_For"] = c.forwardedFor;
    HANDLE given = c.token != nullptr ? *c.token : nullptr;
    g_authUserToken = given;
    if (c.threadRefusesToken) platform::security::testing::FailSetThreadToken(ERROR_ACCESS_DENIED);

    EXPECT_EQ(Dispatch(SF_NOTIFY_AUTH_COMPLETE, &auth_), SF_STATUS_REQ_NEXT_NOTIFICATION);
    platform::security::testing::FailSetThreadToken(0);
    EXPECT_EQ(g_authSetHeaders, c.headers) << log.Text();
    EXPECT_EQ(RecordCriteria(), (std::vector<std::int32_t>{c.criterion, c.criterion}));
    EXPECT_EQ(Context()->m_bIgnore, c.ignored);
    std::vector<AuthWorkerCall> calls;
    if (!c.callsAs.empty()) {
      calls = {{1, SF_NOTIFY_AUTH_COMPLETE, c.callsAs, c.criterion}, {2, SF_NOTIFY_AUTH_COMPLETE, c.callsAs, c.criterion}};
    }
    EXPECT_EQ(g_authWorkerCalls, calls);
    EXPECT_EQ(Variable("ZB_USERSID"), c.userSid);
    // The thread is the process again; the web server's token is still open; the context
    // holds a duplicate of its own for the response steps.
    EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
    EXPECT_EQ(Context()->m_hUserToken, nullptr);
    if (given != nullptr) {
      EXPECT_NE(platform::security::TokenFromHandle(given), nullptr);
      EXPECT_NE(Context()->m_hDuplicatedUserToken, nullptr);
    }
    EXPECT_FALSE(log.Contains("Cookie: secret"));
    EXPECT_TRUE(log.Contains("X-OWA-Canary: *****")) << log.Text();
    EXPECT_FALSE(log.Contains("c4n4ry-t0k3n"));

    g_authWorkerCalls.clear();
    Dispatch(SF_NOTIFY_SEND_RESPONSE, &response_);
    EXPECT_EQ(g_authWorkerCalls.size(), c.laterCalls);
    // End of request lets go of the state and closes the duplicate.
    Dispatch(SF_NOTIFY_END_OF_REQUEST, nullptr);
    EXPECT_EQ(pfc_.pFilterContext, nullptr);
  }
  g_authUserToken = nullptr;
}

// A reload of the criteria file published while a request is at authentication complete
// changes nothing for that request: its user, by-pass check, criterion and directory lookup all
// go by the criteria it started with (and the next request's by the reloaded ones).
TEST_F(AuthCompleteTest, ARequestGetsItsCriterionFromTheSettingsItStartedWithThroughAReloadPublishedMeanwhile) {
  const std::string aliceName = std::string(sample::kDomain) + "\\alice";
  const std::string bobName = std::string(sample::kDomain) + "\\bob";
  struct Case {
    const char* what;
    std::string reloaded;  // the criteria file the reload publishes
    HANDLE* token;
    std::string logonUser;
    std::string mailbox;  // "HTTP_X_OWA_EXPLICITLOGONUSER"; "" none
    // As the criteria at the start say, then as the reloaded ones say for the next request:
    std::vector<std::string> headers, nextHeaders;
    bool ignored = false, nextIgnored = false;
    std::string traced, nextTraced;  // a trace line of the mailbox's lookup; "" none looked for
  };
  const Case cases[] = {
      {"a criterion for everybody the reload puts first",
       AuthCriteria(AuthItem("ITEM", 48, sample::kBob.sid), "<CRITERIA ID=\"99\" VALUE=\"everybody\"/>"), &alice_,
       aliceName, "", {"ZB_CRITERIA: 12"}, {"ZB_CRITERIA: 99"}, false, false, "", ""},
      {"alice on the by-pass list after the reload", AuthCriteria(AuthItem("ITEM", 48, sample::kAlice.sid)), &alice_,
       aliceName, "", {"ZB_CRITERIA: 12"}, {}, false, true, "", ""},
      {"bob off the by-pass list after the reload", AuthCriteria(""), &bob_, bobName, "", {}, {"ZB_CRITERIA: 13"},
       true, false, "", ""},
      {"the lookup mode the reload sets", AuthCriteria(AuthItem("ITEM", 48, sample::kBob.sid) + AuthItem("ITEM", 84, "5")),
       &alice_, aliceName, "nobody@quodeck.test", {"ZB_CRITERIA: 12"}, {"ZB_CRITERIA: 12"}, false, false,
       "ConfigType: 0", "ConfigType: 5"},
  };
  // One request of the case: its header, whether it was left alone, whether the trace holds
  // `traced`; `reload` runs between its start and its criterion.
  const auto run = [&](const Case& c, std::function<void()> reload, const std::vector<std::string>& headers,
                       bool ignored, const std::string& traced) {
    quodeck::test::LogCapture log;
    CFilterContext& context = NewRequest("10.0.0.5", "mail.quodeck.test", c.logonUser);
    if (!c.mailbox.empty())
      tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "HTTP_X_OWA_EXPLICITLOGONUSER", c.mailbox);
    g_authUserToken = *c.token;
    g_authAtFirstRead = std::move(reload);
    EXPECT_EQ(Dispatch(SF_NOTIFY_AUTH_COMPLETE, &auth_), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_FALSE(g_authAtFirstRead) << "the reload was not published";
    EXPECT_EQ(g_authSetHeaders, headers) << log.Text();
    EXPECT_EQ(Context()->m_bIgnore, ignored);
    if (!traced.empty()) {
      EXPECT_TRUE(log.Contains(traced)) << log.Text();
    }
    Dispatch(SF_NOTIFY_END_OF_REQUEST, nullptr);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    dir_.Write("Tervalis/Settings/ZBCriteria.xml", AuthCriteria());
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
    run(
        c,
        [&] {
          dir_.Write("Tervalis/Settings/ZBCriteria.xml", c.reloaded);
          ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
        },
        c.headers, c.ignored, c.traced);
    // The request after it goes by the reloaded criteria.
    run(c, [] {}, c.nextHeaders, c.nextIgnored, c.nextTraced);
  }
  g_authUserToken = nullptr;
}

// When the thread's token names no user, the web server's variables do: LOGON_USER, then
// AUTH_USER, then REMOTE_USER, the first that is not empty. A request header of one of those
// names never stands in for it. Only a failed last read gives no criterion.
TEST_F(AuthCompleteTest, WithoutAThreadUserTheServerVariablesNameTheUser) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> users;  // LOGON_USER, AUTH_USER, REMOTE_USER; absent: unknown
    bool result;
    std::string userName;  // "ZB_USERNAME"; "(none)": not set
    std::vector<std::string> headers;
  };
  const Case cases[] = {
      {"LOGON_USER first", {{"LOGON_USER", "QUODECK\\carol"}, {"AUTH_USER", "QUODECK\\alice"}}, true,
       "QUODECK\\carol", {"ZB_CRITERIA: 13"}},
      {"an empty LOGON_USER: AUTH_USER", {{"LOGON_USER", ""}, {"AUTH_USER", "QUODECK\\carol"}}, true,
       "QUODECK\\carol", {"ZB_CRITERIA: 13"}},
      {"an unknown LOGON_USER and AUTH_USER: REMOTE_USER", {{"REMOTE_USER", "QUODECK\\carol"}}, true,
       "QUODECK\\carol", {"ZB_CRITERIA: 13"}},
      {"all three empty: no name, the host still decides",
       {{"LOGON_USER", ""}, {"AUTH_USER", ""}, {"REMOTE_USER", ""}}, true, "(none)", {"ZB_CRITERIA: 13"}},
      {"REMOTE_USER unknown after empty ones: no criterion", {{"LOGON_USER", ""}, {"AUTH_USER", ""}}, false,
       "(none)", {}},
  };
  auto* auth = dynamic_cast<CAuthCompleteNotification*>(host_.NotificationFor(SF_NOTIFY_AUTH_COMPLETE));
  ASSERT_NE(auth, nullptr);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quodeck::test::LogCapture log;
    NewRequest("10.0.0.5", "mail.quodeck.test", "");
    for (const char* name : {"LOGON_USER", "AUTH_USER", "REMOTE_USER"}) {
      g_authServerVariables.erase(name);
      g_authRequestHeaders[std::string(name) + ":"] = "QUODECK\\bob";
    }
    for (const auto& [name, value] : c.users) g_authServerVariables[name] = value;
    ASSERT_EQ(platform::security::CurrentThreadToken(), nullptr);  // no thread user

    EXPECT_EQ(auth->DetectCriteria(Context(), &pfc_, &auth_), c.result) << log.Text();
    EXPECT_EQ(Variable("ZB_USERNAME"), c.userName);
    EXPECT_EQ(g_authSetHeaders, c.headers) << log.Text();
    EXPECT_EQ(log.Contains("DetectCriteria couldn't get a non empty LOGON_USER/AUTH_USER/REMOTE_USER"),
              c.userName == "(none)");
    EXPECT_FALSE(log.Contains("bob"));
  }
}

TEST_F(AuthCompleteTest, AFrontEndsCriterionCountsOnlyWithItsProxySid) {
  struct Case {
    const char* what;
    std::string remote;
    std::string criterion;  // "ZB_CRITERIA" as collected at pre-processing
    std::string proxySid;   // "X-OWA-ProxySid"; "" none
    std::int32_t expected;  // in the records; -1: none, and no worker call
  };
  const Case cases[] = {
      {"the front end with a proxy SID", kFrontEnd, "7", sample::kAlice.sid, 7},
      {"leading digits", kFrontEnd, "8abc", sample::kAlice.sid, 8},
      {"a client is no front end", "10.0.0.5", "99", sample::kAlice.sid, -1},
      {"the front end without a proxy SID", kFrontEnd, "99", "", -1},
      {"a proxy SID that is no SID", kFrontEnd, "99", "not-a-sid", -1},
      {"an empty criterion", kFrontEnd, "", sample::kAlice.sid, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFilterContext& context = NewRequest(c.remote, "mail.quodeck.test", "QUODECK\\alice");
    context.m_bProxied = true;
    tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "ZB_CRITERIA", c.criterion);
    if (!c.proxySid.empty()) tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "X-OWA-ProxySid", c.proxySid);
    g_authUserToken = alice_;

    EXPECT_EQ(Dispatch(SF_NOTIFY_AUTH_COMPLETE, &auth_), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(RecordCriteria(), (std::vector<std::int32_t>{c.expected, c.expected}));
    // The front end's header stays as it came: nothing is set, nobody impersonated.
    EXPECT_TRUE(g_authSetHeaders.empty());
    EXPECT_EQ(g_authTokenAsks, 0);
    if (c.expected >= 0) {
      EXPECT_EQ(g_authWorkerCalls.size(), 2u);
      for (const auto& call : g_authWorkerCalls) EXPECT_EQ(call.user, "");
      EXPECT_EQ(Variable("ZB_USERSID"), c.proxySid);
      EXPECT_EQ(std::string(Context()->m_strUserSID.View()), c.proxySid);
    } else {
      EXPECT_TRUE(g_authWorkerCalls.empty());
      EXPECT_EQ(Variable("ZB_USERSID"), "(none)");
    }
  }
  g_authUserToken = nullptr;
}

TEST_F(AuthCompleteTest, AnOptionsSaveDropsTheUsersDirectoryEntryTwice) {
  struct Case {
    const char* what;
    std::string method, url;
    std::vector<std::pair<std::string, std::string>> query;
    std::size_t drops;
  };
  const Case cases[] = {
      {"ae=Options", "POST", "/owa/", {{"ae", "options"}}, 2},
      {"not a POST", "GET", "/owa/", {{"ae", "Options"}}, 0},
      {"ns=Options on ev.owa saving", "post", "/owa/ev.owa", {{"ns", "Options"}, {"ev", "SaveOptions"}}, 2},
      {"ns=Options elsewhere", "POST", "/owa/", {{"ns", "Options"}, {"ev", "SaveOptions"}}, 0},
      {"ns=Options not saving", "POST", "/owa/ev.owa", {{"ns", "Options"}, {"ev", "Load"}}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFilterContext& context = NewRequest("10.0.0.5", "mail.quodeck.test", "QUODECK\\alice");
    context.m_strUserName.Assign("QUODECK\\alice");
    tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "HTTP_METHOD", c.method);
    tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "URL", c.url);
    for (const auto& [name, value] : c.query) tervalis::SetQueryParameter(*context.m_HeadersAndVariables.Get(), name, value);
    g_authUserToken = alice_;
    quodeck::test::LogCapture log;
    Dispatch(SF_NOTIFY_AUTH_COMPLETE, &auth_);
    std::size_t drops = 0;
    for (const std::string& line : log.Lines()) {
      if (line == "[CAuthCompleteNotification::HandleUserOptionsChange] invalidate user cache") ++drops;
    }
    EXPECT_EQ(drops, c.drops) << log.Text();
  }
  g_authUserToken = nullptr;
}

TEST_F(AuthCompleteTest, TheWorkersGetTheFiltersCallbacksAtAuthentication) {
  tervalis::AuthCompleteCallbacks callbacks;
  callbacks.getProperty = &AuthGetPropertyStub;
  CAuthCompleteNotification notification(&host_, callbacks);
  CFilterContext& context = NewRequest("10.0.0.5", "mail.quodeck.test", "QUODECK\\alice");
  g_authUserToken = alice_;
  EXPECT_EQ(notification.Notify(&pfc_, &auth_), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(context.m_DLLContexts[0]->m_Callbacks->WorkerGetProperty, &AuthGetPropertyStub);
  EXPECT_EQ(context.m_DLLContexts[0]->m_Callbacks->WorkerSetProperty, nullptr);
  EXPECT_EQ(notification.VariableNames().size(), 11u);
  g_authUserToken = nullptr;
}

// Writes each event's first text to stderr, where the parent of a death test reads it.
class AuthStderrSink : public platform::eventlog::EventSink {
 public:
  DWORD Write(const platform::eventlog::EventRecord& record) override {
    if (!record.strings.empty()) std::fprintf(stderr, "event: %s\n", record.strings[0].c_str());
    return 0;
  }
};

TEST_F(AuthCompleteTest, AThreadThatCannotBeRevertedEndsTheProcessWithAnEvent) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        platform::eventlog::InstallSink(std::make_shared<AuthStderrSink>());
        NewRequest("10.0.0.5", "mail.quodeck.test", "QUODECK\\alice");
        g_authUserToken = alice_;
        platform::security::testing::FailRevertToSelf(ERROR_ACCESS_DENIED);
        Dispatch(SF_NOTIFY_AUTH_COMPLETE, &auth_);
        std::fputs("continued as the user\n", stderr);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "event: Tervalis could not revert the thread from the user's identity");
}

}  // namespace

namespace {

// The mailbox an explicit logon names (the filter derives "HTTP_X_OWA_EXPLICITLOGONUSER" at
// pre-processing) decides the user the criteria are evaluated for, looked up in the sample
// directory by its SMTP address.
class AuthExplicitLogonTest : public quodeck::test::DirectoryTestRoot {};

TEST_F(AuthExplicitLogonTest, TheMailboxOfAnExplicitLogonNamesTheUser) {
  struct Case {
    const char* what;
    std::string mailbox;
    std::string user;  // "ZB_USERNAME"
  };
  const Case cases[] = {
      {"bob's mailbox", sample::kBob.smtp, "bob"},
      {"no such mailbox: the impersonated user", "nobody@quodeck.test", "QUODECK\\alice"},
      {"no explicit logon: the impersonated user", "", "QUODECK\\alice"},
  };
  CServiceWorkerHost host;
  CAuthCompleteNotification notification(&host);
  HANDLE alice = AuthMakeToken(sample::kAlice, {});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HTTP_FILTER_CONTEXT pfc{};
    CFilterContext& context = quodeck::test::filter::StartRequest(pfc);
    context.m_HeadersAndVariables = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
    CHeadersAndIISVariables& variables = *context.m_HeadersAndVariables.Get();
    tervalis::SetVariable(variables, "REMOTE_ADDR", "10.0.0.5");
    tervalis::SetVariable(variables, "HTTP_USER_AGENT", "curl/8.0");
    if (!c.mailbox.empty()) tervalis::SetVariable(variables, "HTTP_X_OWA_EXPLICITLOGONUSER", c.mailbox);
    ASSERT_TRUE(SetThreadToken(nullptr, alice));
    notification.DetectCriteria(&context, nullptr, nullptr);
    RevertToSelf();
    const SwText* user = variables.FindVariable("ZB_USERNAME");
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->View(), c.user);
    EXPECT_EQ(context.m_strUserName.View(), c.user);
    quodeck::test::filter::EndRequest(pfc);
  }
  CloseHandle(alice);
}

}  // namespace
