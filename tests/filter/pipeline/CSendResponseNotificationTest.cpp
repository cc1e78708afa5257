// Send response through the filter's host, on a request context built by hand as
// authentication complete leaves it (variables, worker records, subscription records, the
// duplicated user token) and a fake web server's response headers that GetHeader reads and
// SetHeader and AddHeader change: which responses are kept for the workers and which are left
// alone (length over item 21, a type no worker wants, zero length without a type, chunked and
// 302 responses), a 401 ending the request's state at once, the response headers read into the
// variables, the configured headers of item 83, the proxy cookie, and the workers running only
// under the user's token.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "common/Log.h"
#include "common/LogRedact.h"
#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/CSendResponseNotification.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/isapi/VariableCopy.h"
#include "tests/support/logging/LogCapture.h"

namespace {

// ---- The fake web server's response ----
std::map<std::string, std::string> g_srResponse;  // header names with their colon
std::vector<std::string> g_srChanges;             // "add name value" / "set name value"

BOOL SrGetHeader(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  return quodeck::test::isapi::CopyVariableOut(g_srResponse, name, buffer, size);
}
BOOL SrSetHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  g_srChanges.push_back(std::string("set ") + name + " " + value);
  g_srResponse[name] = value;
  return TRUE;
}
BOOL SrAddHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  g_srChanges.push_back(std::string("add ") + name + " " + value);
  g_srResponse[name] = value;
  return TRUE;
}

// ---- Fake workers: who was called, at which notification, as whom, with what ----
struct SrCall {
  DWORD id;
  DWORD type;
  std::string user;  // the thread's user during the call; "" for the process
  bool operator==(const SrCall&) const = default;
};
std::vector<SrCall> g_srCalls;
std::vector<bool> g_srSawOutbound;  // per send-response call: the request's outbound context
std::vector<bool> g_srSawWriteClient;
CFilterContext* g_srContext = nullptr;

DWORD SrWorkerProc(CDLLContext* record) {
  auto token = platform::security::CurrentThreadToken();
  g_srCalls.push_back({record->m_dwServiceWorkerID, record->m_dwNotificationType, token ? token->Info().user : ""});
  if (record->m_dwNotificationType == SF_NOTIFY_SEND_RESPONSE) {
    g_srSawOutbound.push_back(g_srContext != nullptr && record->m_OutboundContext &&
                              record->m_OutboundContext.Get() == g_srContext->m_OutboundContext.Get());
    g_srSawWriteClient.push_back(record->m_Callbacks && record->m_Callbacks->WorkerWriteClient != nullptr);
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

constexpr DWORD kSrWorkerMask = SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST;
const SrCall kSrAlice1{1, SF_NOTIFY_SEND_RESPONSE, "alice"};
const SrCall kSrAlice2{2, SF_NOTIFY_SEND_RESPONSE, "alice"};

std::string SrItem(int id, const std::string& value) {
  return "<ITEM ID=\"" + std::to_string(id) + "\" DESCR=\"d\" VALUE=\"" + value + "\"/>";
}

class SendResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handles_ = platform::win32::OpenHandleCount();
    dir_.Write("Tervalis/Settings/ZBCriteria.xml",
               R"(<SETTINGS><GENERALSETTINGS></GENERALSETTINGS><CRITERIA ID="1" VALUE="c"/></SETTINGS>)");
    Load("1000", "");
    settings_->m_bAllWorkersSkipProxy = false;
    LoadServiceWorkers(&host_);  // no worker in the settings: the six notification objects
    for (DWORD id : {1u, 2u}) {
      quodeck::test::filter::AddFakeWorker(host_, id, "sr" + std::to_string(id), kSrWorkerMask, &SrWorkerProc, false);
    }
    host_.m_bActive = true;
    platform::security::TokenInfo info;
    info.user = "alice";
    info.domain = "QUODECK";
    alice_ = platform::security::CreateToken(info);
  }
  void TearDown() override {
    platform::security::testing::FailSetThreadToken(0);
    DropContext();
    host_.Clear();
    CloseHandle(alice_);
    settings_->m_strSettingsFolder.clear();
    settings_->m_bAllWorkersSkipProxy = true;
    g_srContext = nullptr;
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }

  // The settings file with item 21 (`largest`, "" none) and item 83 (`mode`, "" none); item
  // 82 configures two headers and an entry without a name.
  void Load(const std::string& largest, const std::string& mode) {
    std::string items = SrItem(82, "X-Frame-Options: SAMEORIGIN;X-Quodeck: on;nameless");
    if (!largest.empty()) items += SrItem(21, largest);
    if (!mode.empty()) items += SrItem(83, mode);
    dir_.Write("Tervalis/Settings/TervalisSettings.xml",
               "<SETTINGS><TERVALISSETTINGS>" + items + "</TERVALISSETTINGS></SETTINGS>");
    settings_->m_strSettingsFolder = (dir_.path() / "Tervalis" / "Settings").string() + "/";
    ASSERT_TRUE(SUCCEEDED(settings_->m_Handle.LoadSettings(settings_->m_strSettingsFolder)));
  }

  // A request as authentication complete leaves it: records and subscription records of
  // workers 1 and 2 (worker n's CONTENTTYPES list from `types[n-1]`, "-" for none, entries
  // split at ";"), a duplicate of alice's token when `withToken`; the response `status` with
  // `headers`.
  CFilterContext& NewRequest(DWORD status, std::map<std::string, std::string> headers,
                             std::vector<std::string> types = {"-", "-"}, bool withToken = true) {
    DropContext();
    g_srResponse = std::move(headers);
    g_srChanges.clear();
    g_srCalls.clear();
    g_srSawOutbound.clear();
    g_srSawWriteClient.clear();
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.cbSize = sizeof(pfc_);
    CFilterContext* context = &quodeck::test::filter::StartRequest(pfc_);
    g_srContext = context;
    SwHandle<CHeadersAndIISVariables> variables(new CHeadersAndIISVariables());
    tervalis::SetVariable(*variables.Get(), "URL", "/owa/");
    tervalis::SetVariable(*variables.Get(), "QUERY_STRING", "ae=Item&szSdfhbsd=SECRETKEY");
    context->m_HeadersAndVariables = variables;
    SwHandle<CFilterCallbackPrototypes> callbacks = CCalbacksSW::CreateCallbackTable();
    quodeck::test::filter::AddWorkerRecords(*context, {1u, 2u}, callbacks, variables);
    for (DWORD id : {1u, 2u}) {
      CSubscriptionMatch* match = tervalis::SwListAppend(context->m_SubscriptionMatches);
      match->m_dwSWID = id;
      match->m_bMatched = true;
      const std::string& list = types[id - 1];
      if (list != "-") {
        std::size_t start = 0;
        while (true) {
          const std::size_t end = list.find(';', start);
          tervalis::SwListAppend(match->m_CONTENTTYPES)->Assign(list.substr(start, end - start));
          if (end == std::string::npos) break;
          start = end + 1;
        }
      }
    }
    if (withToken) {
      EXPECT_TRUE(DuplicateToken(alice_, SecurityImpersonation, &context->m_hDuplicatedUserToken));
    }
    response_ = HTTP_FILTER_SEND_RESPONSE{};
    response_.GetHeader = &SrGetHeader;
    response_.SetHeader = &SrSetHeader;
    response_.AddHeader = &SrAddHeader;
    response_.HttpStatus = status;
    return *context;
  }
  void SetCookie(const std::string& cookie) {
    tervalis::SetVariable(*Context()->m_HeadersAndVariables.Get(), "HTTP_COOKIE", cookie);
  }
  // What end of request does with the context: the duplicate closed, the context deleted.
  void DropContext() { quodeck::test::filter::EndRequest(pfc_); }
  CFilterContext* Context() { return static_cast<CFilterContext*>(pfc_.pFilterContext); }
  std::vector<DWORD> Statuses() {
    std::vector<DWORD> statuses;
    for (const auto& record : Context()->m_DLLContexts) statuses.push_back(record->m_dwStatus);
    return statuses;
  }
  std::string Variable(const std::string& name) {
    const SwText* value = Context()->m_HeadersAndVariables->FindVariable(name);
    return value ? std::string(value->View()) : "(none)";
  }
  DWORD SendResponse() { return host_.Dispatch(&pfc_, SF_NOTIFY_SEND_RESPONSE, &response_); }

  quodeck::test::TempDir dir_{"sendresponse"};
  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  HTTP_FILTER_SEND_RESPONSE response_{};
  HANDLE alice_ = nullptr;
  std::size_t handles_ = 0;
};

TEST_F(SendResponseTest, AResponseIsKeptForTheWorkersOrLeftAlone) {
  struct Case {
    const char* what;
    DWORD status;
    std::map<std::string, std::string> headers;
    std::vector<std::string> types = {"-", "-"};  // the workers' CONTENTTYPES lists
    // Expected:
    bool kept = true;                      // not ignored; the workers at status 0 called
    std::vector<DWORD> statuses = {0, 0};  // of the worker records afterwards
    DWORD chunked = 0;
    DWORD zeroLength = 0;
    DWORD expectedLength = 0;
  };
  const std::string html = "text/html; charset=utf-8";
  const Case cases[] = {
      {"a page within item 21", 200, {{"Content-Length:", "500"}, {"Content-Type:", html}}, {"-", "-"}, true,
       {0, 0}, 0, 0, 500},
      {"a page of exactly item 21", 200, {{"Content-Length:", "1000"}, {"Content-Type:", html}}, {"-", "-"}, true,
       {0, 0}, 0, 0, 1000},
      {"a page one byte over item 21", 200, {{"Content-Length:", "1001"}, {"Content-Type:", html}}, {"-", "-"}, false,
       {0, 0}, 0, 0, 1001},
      {"a length past any number saturates and is over", 200,
       {{"Content-Length:", "99999999999999999999"}, {"Content-Type:", html}}, {"-", "-"}, false, {0, 0}, 0, 0,
       0x7FFFFFFF},
      {"zero length without a type", 200, {{"Content-Length:", "0"}}, {"-", "-"}, false, {0, 0}, 0, 1, 0},
      {"a length that is no number reads as zero", 200, {{"Content-Length:", "abc"}}, {"-", "-"}, false, {0, 0}, 0, 1,
       0},
      {"zero length with a textual type is examined as any other", 200,
       {{"Content-Length:", "0"}, {"Content-Type:", "text/plain"}}, {"-", "-"}, true, {0, 0}, 0, 1, 0},
      {"no length and no type", 200, {}, {"-", "-"}, true, {0, 0}, 0, 0, 0},
      {"a type no worker lists", 200, {{"Content-Length:", "10"}, {"Content-Type:", "application/json"}},
       {"text/html", "text/html;image/png"}, false, {1, 1}, 0, 0, 10},
      {"one worker lists the type", 200, {{"Content-Length:", "10"}, {"Content-Type:", "IMAGE/PNG"}},
       {"text/html", "text/html;image/png"}, true, {1, 0}, 0, 0, 10},
      {"an empty entry takes any type", 200, {{"Content-Length:", "10"}, {"Content-Type:", "application/json"}},
       {"text/html;", "text/html"}, true, {0, 1}, 0, 0, 10},
      {"a worker without a list keeps an unlisted type wanted", 200,
       {{"Content-Length:", "10"}, {"Content-Type:", "application/json"}}, {"text/html", "-"}, true, {1, 0}, 0, 0, 10},
      {"Chunked (capital C) is chunked: no length check", 200,
       {{"Transfer-Encoding:", "Chunked"}, {"Content-Length:", "5000"}, {"Content-Type:", "application/json"}},
       {"text/html", "text/html"}, true, {0, 0}, 1, 0, 0},
      {"chunked with another coding is not chunked", 200,
       {{"Transfer-Encoding:", "chunked, gzip"}, {"Content-Length:", "5000"}, {"Content-Type:", html}}, {"-", "-"},
       false, {0, 0}, 0, 0, 5000},
      {"a 302 skips the length check", 302, {{"Content-Length:", "5000"}, {"Location:", "/owa/"}}, {"-", "-"}, true,
       {0, 0}, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quodeck::test::LogCapture log;
    CFilterContext& context = NewRequest(c.status, c.headers, c.types);

    EXPECT_EQ(SendResponse(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(context.m_bIgnore, !c.kept);
    // A kept response reaches, as alice, each worker still in the request.
    std::vector<SrCall> calls;
    for (DWORD id : {1u, 2u}) {
      if (c.kept && c.statuses[id - 1] == CONTROL_NONE) calls.push_back({id, SF_NOTIFY_SEND_RESPONSE, "alice"});
    }
    EXPECT_EQ(g_srCalls, calls) << log.Text();
    EXPECT_EQ(Statuses(), c.statuses);
    ASSERT_TRUE(context.m_OutboundContext);
    const COutboundContext& outbound = *context.m_OutboundContext.Get();
    EXPECT_EQ(outbound.m_dwHttpStatus, c.status);
    EXPECT_EQ(outbound.m_dwChunked, c.chunked);
    EXPECT_EQ(outbound.m_dwZeroLength, c.zeroLength);
    EXPECT_EQ(outbound.m_dwExpectedContentLength, c.expectedLength);
    EXPECT_EQ(outbound.m_pszBigBuffer, nullptr);
    // The workers share the request's outbound context and may write to the client.
    EXPECT_EQ(g_srSawOutbound, std::vector<bool>(g_srCalls.size(), true));
    EXPECT_EQ(g_srSawWriteClient, std::vector<bool>(g_srCalls.size(), true));
    // The session password key of the query string stays out of the trace.
    EXPECT_FALSE(log.Contains("SECRETKEY"));
  }
}

// Every answer passes here: its address and query are masked for the trace only while the log is
// on, and a log that is off costs no masking at all.
TEST_F(SendResponseTest, TheAddressIsMaskedOnlyForALogThatIsOn) {
  const std::map<std::string, std::string> headers = {{"Content-Length:", "10"}, {"Content-Type:", "application/json"}};
  ASSERT_FALSE(LogPrintOn());
  NewRequest(200, headers, {"text/html", "text/html"});
  std::uint64_t before = RedactSecretBytesLookedAt();
  SendResponse();
  EXPECT_EQ(RedactSecretBytesLookedAt(), before);

  quodeck::test::LogCapture log;
  NewRequest(200, headers, {"text/html", "text/html"});
  before = RedactSecretBytesLookedAt();
  SendResponse();
  EXPECT_GT(RedactSecretBytesLookedAt(), before);
  EXPECT_FALSE(log.Contains("SECRETKEY")) << log.Text();
}

TEST_F(SendResponseTest, WithoutItem21TheLimitIsOneMebibyte) {
  Load("", "");
  for (const auto& [length, kept] : {std::pair{"1048576", true}, std::pair{"1048577", false}}) {
    SCOPED_TRACE(length);
    CFilterContext& context = NewRequest(200, {{"Content-Length:", length}, {"Content-Type:", "text/html"}});
    SendResponse();
    EXPECT_EQ(context.m_bIgnore, !kept);
    EXPECT_EQ(g_srCalls.size(), kept ? 2u : 0u);
  }
}

TEST_F(SendResponseTest, A401EndsTheRequestAtOnce) {
  quodeck::test::LogCapture log;
  NewRequest(401, {{"WWW-Authenticate:", "Basic realm=\"owa\""}, {"Content-Type:", "text/html"}});
  const HANDLE duplicate = Context()->m_hDuplicatedUserToken;

  EXPECT_EQ(SendResponse(), SF_STATUS_REQ_NEXT_NOTIFICATION);
  // No worker sees the response; every worker hears of the request's end; its state is gone.
  EXPECT_EQ(g_srCalls, (std::vector<SrCall>{{1, SF_NOTIFY_END_OF_REQUEST, ""}, {2, SF_NOTIFY_END_OF_REQUEST, ""}}));
  EXPECT_EQ(pfc_.pFilterContext, nullptr);
  EXPECT_EQ(platform::security::TokenFromHandle(duplicate), nullptr) << "the duplicated token is closed";
  EXPECT_TRUE(g_srChanges.empty()) << "the response goes out unchanged";
  EXPECT_TRUE(log.Contains("CSendResponseNotification::CheckStatus Ignore 401 Responses. Do nothing. And clean"));
  g_srContext = nullptr;

  // The web server's own end of request then finds nothing left to do.
  g_srCalls.clear();
  EXPECT_EQ(host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_TRUE(g_srCalls.empty());
}

TEST_F(SendResponseTest, TheResponseHeadersAreReadIntoTheVariables) {
  const std::map<std::string, std::string> headers = {
      {"Transfer-Encoding:", "chunked"}, {"Location:", "/owa/?ae=Folder"}, {"WWW-Authenticate:", "Negotiate"},
      {"Content-Language:", "en-CA"},    {"Content-Length:", "12"},           {"Content-Type:", "text/html"},
      {"Set-Cookie:", "a=b; path=/"},    {"X-ZBTz:", "-300"},                 {"Content-Encoding:", "identity"},
      {"X-Other:", "not collected"}};
  NewRequest(200, headers);
  SendResponse();
  for (const auto& [name, value] : headers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(Variable(name), name == "X-Other:" ? "(none)" : value);
  }
  // A header the response lacks is not stored.
  NewRequest(200, {{"Content-Type:", "text/html"}});
  SendResponse();
  EXPECT_EQ(Variable("Content-Type:"), "text/html");
  EXPECT_EQ(Variable("Location:"), "(none)");
  EXPECT_EQ(Variable("Transfer-Encoding:"), "(none)");
}

TEST_F(SendResponseTest, TheConfiguredHeadersFollowItem83) {
  struct Case {
    const char* what;
    std::string mode;  // item 83; "" missing
    std::string frameOptions;  // the response's own "X-Frame-Options:"; "" none
    std::vector<std::string> changes;
  };
  const std::string longValue(300, 'v');
  const Case cases[] = {
      {"no mode", "", "DENY", {}},
      {"mode 0", "0", "DENY", {}},
      {"mode 3", "3", "DENY", {}},
      {"mode 1 keeps the response's own value", "1", "DENY", {"add X-Quodeck: on"}},
      {"mode 1 adds what is missing", "1", "", {"add X-Frame-Options: SAMEORIGIN", "add X-Quodeck: on"}},
      {"mode 2 replaces the response's own value", "2", "DENY", {"set X-Frame-Options: SAMEORIGIN", "add X-Quodeck: on"}},
      {"mode 2 adds what is missing", "2", "", {"add X-Frame-Options: SAMEORIGIN", "add X-Quodeck: on"}},
      {"a value of 256 bytes or more reads as missing", "2", longValue,
       {"add X-Frame-Options: SAMEORIGIN", "add X-Quodeck: on"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Load("1000", c.mode);
    std::map<std::string, std::string> headers = {{"Content-Type:", "text/html"}, {"Content-Length:", "10"}};
    if (!c.frameOptions.empty()) headers["X-Frame-Options:"] = c.frameOptions;
    NewRequest(200, headers);
    SendResponse();
    EXPECT_EQ(g_srChanges, c.changes);
  }
}

TEST_F(SendResponseTest, TheProxyCookieIsAddedOnceForAProxiedResponse) {
  struct Case {
    const char* what;
    std::string cookie;        // the request's "HTTP_COOKIE"; "-" none
    std::string proxyVersion;  // the response's "X-OWA-ProxyVersion:"; "-" none
    bool ignored = false;      // the request no longer proceeds
    bool noContext = false;    // the filter made no context for the request
    bool added = true;
  };
  const Case cases[] = {
      {"a proxied response", "-", "", false, false, true},
      {"cookies without the marker", "a=2; session=SECRETCOOKIE", "", false, false, true},
      {"b=1 without its semicolon is no marker", "a=2; b=1", "", false, false, true},
      {"the marker is there", "a=2; b=1; c=3", "", false, false, false},
      {"the marker in another case", "B=1;c=3", "", false, false, false},
      {"no proxy version", "-", "-", false, false, false},
      {"a proxy version with a value", "-", "15.1", false, false, false},
      {"an ignored request gets it too", "-", "", true, false, true},
      {"a request without a context gets it too", "-", "", false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    quodeck::test::LogCapture log;
    std::map<std::string, std::string> headers = {{"Content-Type:", "text/html"}, {"Content-Length:", "10"}};
    if (c.proxyVersion != "-") headers["X-OWA-ProxyVersion:"] = c.proxyVersion;
    CFilterContext& context = NewRequest(200, headers);
    if (c.cookie != "-") SetCookie(c.cookie);
    if (c.ignored) tervalis::FilterRequest::Of(&context)->LeaveAlone("the test");
    if (c.noContext) DropContext();

    SendResponse();
    EXPECT_EQ(g_srChanges, c.added ? std::vector<std::string>{"add Set-Cookie: b=1; path=/"} : std::vector<std::string>{});
    EXPECT_EQ(log.Contains("AddHeader SUCCESSFULLY Set-Cookie b=1; path=/"), c.added);
    EXPECT_FALSE(log.Contains("SECRETCOOKIE"));
  }
}

TEST_F(SendResponseTest, WorkersRunOnlyUnderTheUsersToken) {
  struct Case {
    const char* what;
    bool withToken;
    DWORD setThreadTokenFails;  // 0: it works
    bool called;
  };
  const Case cases[] = {
      {"the duplicated token", true, 0, true},
      {"no token", false, 0, false},
      {"a token the thread cannot take", true, ERROR_ACCESS_DENIED, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFilterContext& context = NewRequest(200, {{"Content-Type:", "text/html"}}, {"-", "-"}, c.withToken);
    const HANDLE duplicate = context.m_hDuplicatedUserToken;
    platform::security::testing::FailSetThreadToken(c.setThreadTokenFails);

    EXPECT_EQ(SendResponse(), SF_STATUS_REQ_NEXT_NOTIFICATION);
    platform::security::testing::FailSetThreadToken(0);
    EXPECT_EQ(g_srCalls, c.called ? (std::vector<SrCall>{kSrAlice1, kSrAlice2}) : std::vector<SrCall>{});
    // Without the user no worker may see the response later either.
    EXPECT_EQ(context.m_bIgnore, !c.called);
    // The thread is the process again; the token stays open for the raw-data step.
    EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
    EXPECT_EQ(context.m_hDuplicatedUserToken, duplicate);
    if (duplicate != nullptr) {
      EXPECT_NE(platform::security::TokenFromHandle(duplicate), nullptr);
    }
  }
}

TEST_F(SendResponseTest, AThreadThatCannotBeRevertedEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        NewRequest(200, {{"Content-Type:", "text/html"}});
        platform::security::testing::FailRevertToSelf(ERROR_ACCESS_DENIED);
        SendResponse();
        std::fputs("continued as the user\n", stderr);
        std::exit(0);
      },
      ::testing::KilledBySignal(SIGABRT), "");
}

TEST_F(SendResponseTest, EachResponseGetsANewOutboundContext) {
  CFilterContext& context = NewRequest(200, {{"Content-Type:", "text/html"}});
  SwHandle<COutboundContext> earlier = tervalis::NewOutboundContext();
  context.m_OutboundContext = earlier;
  SendResponse();
  ASSERT_TRUE(context.m_OutboundContext);
  EXPECT_NE(context.m_OutboundContext.Get(), earlier.Get());
  EXPECT_EQ(earlier.UseCount(), 1) << "the request let go of the earlier one";
  EXPECT_NE(dynamic_cast<CSendResponseNotification*>(host_.NotificationFor(SF_NOTIFY_SEND_RESPONSE)), nullptr);
}

}  // namespace
