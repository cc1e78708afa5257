// isapi-host with the test filters over loopback: the order the filters run in as the client
// sees it, their per-connection context across kept requests, a rewritten url (at pre-processing
// and at authentication, with the login its new path asks for), a removed header (a client's
// "ZB-CRITERIA:" included), raw blocks replaced, withheld and held back, the server variables a
// filter reads while the filters change the request, the user's token, and a filter's own
// answer on a kept connection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "host/auth/BasicLogin.h"
#include "host/isapi/FilterChain.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Module.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/host/TestLogin.h"
#include "tests/support/testfilter/TestFilter.h"

namespace {

using quodeck::test::host::CurlAnswer;
using quodeck::test::host::CurlClient;
using quodeck::test::host::RawConnection;
using quodeck::test::host::HostFixture;

const std::string kScript = "/X-Quodeck/Quodeck.srf";

// The value of response header `name` in a raw header block; empty when absent.
std::string HeaderValue(const CurlAnswer& answer, const std::string& name) {
  const std::string key = "\r\n" + name + ": ";
  const std::size_t at = answer.headers.find(key);
  if (at == std::string::npos) return {};
  const std::size_t start = at + key.size();
  return answer.headers.substr(start, answer.headers.find("\r\n", start) - start);
}

class FilterHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.Dir().Write("www/page.html", "the secret page");
    fixture_.Dir().MakeDir("xroot");
  }

  // Starts the host with filters A and B, in this load order, and the test extension.
  void Start() {
    host::isapi::HostModules modules = HostFixture::AnonymousModules();
    modules.loadFilters = host::isapi::LoadFilterChain;
    const std::string elements = std::string("<filters><filter path='") + QD_TEST_FILTER_A + "'/><filter path='" +
                                 QD_TEST_FILTER_B + "'/></filters>"
                                 "<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION
                                 "' root='xroot'/></extensions>";
    std::string error;
    ASSERT_TRUE(fixture_.Start(elements, error, modules)) << error;
  }

  CurlAnswer Get(const std::string& path, const std::vector<std::string>& headers) {
    return client_.GetWith(fixture_.Port(), path, headers);
  }

  HostFixture fixture_;
  CurlClient client_;
};

TEST_F(FilterHostTest, TheClientSeesTheFiltersInPriorityOrderAndTheHeadersTheyAdded) {
  // B asks for a high priority: it runs before A, which was loaded first.
  const std::string flags = std::to_string(SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE |
                                           SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST |
                                           SF_NOTIFY_END_OF_NET_SESSION | SF_NOTIFY_ORDER_HIGH);
  setenv("QD_TEST_FILTER_B_FLAGS", flags.c_str(), 1);
  Start();
  unsetenv("QD_TEST_FILTER_B_FLAGS");
  CurlAnswer answer = Get("/page.html", {"X-Test-Filter: *.trace;A.respheader=X-Added:by A"});
  ASSERT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(HeaderValue(answer, "X-Filter-Trace"),
            "B:PREPROC_HEADERS,AUTH_COMPLETE,SEND_RESPONSE A:PREPROC_HEADERS,AUTH_COMPLETE,SEND_RESPONSE");
  EXPECT_EQ(HeaderValue(answer, "X-Added"), "by A");
  EXPECT_EQ(answer.body, "the secret page");
}

TEST_F(FilterHostTest, AKeptConnectionKeepsEachFiltersContext) {
  Start();
  CurlAnswer first = Get("/page.html", {"X-Test-Filter: A.count"});
  CurlAnswer second = Get("/page.html", {"X-Test-Filter: A.count"});
  ASSERT_EQ(second.status, 200) << second.error;
  EXPECT_EQ(HeaderValue(first, "X-Filter-A-Requests"), "1");
  EXPECT_EQ(HeaderValue(second, "X-Filter-A-Requests"), "2");
  EXPECT_EQ(second.newConnections, 0);
  CurlClient other;
  CurlAnswer fresh = other.GetWith(fixture_.Port(), "/page.html", {"X-Test-Filter: A.count"});
  EXPECT_EQ(HeaderValue(fresh, "X-Filter-A-Requests"), "1");
}

TEST_F(FilterHostTest, ARewrittenUrlIsWhatTheHostServes) {
  Start();
  CurlAnswer page = Get("/missing.html", {"X-Test-Filter: A.url=/page.html"});
  EXPECT_EQ(page.status, 200) << page.error;
  EXPECT_EQ(page.body, "the secret page");
  CurlAnswer script = Get("/missing.html", {"X-Test-Filter: A.url=" + kScript + "?do=var&name=URL"});
  EXPECT_EQ(script.status, 200) << script.error;
  EXPECT_EQ(script.body.substr(0, script.body.find('|')), "URL=" + kScript);
}

TEST_F(FilterHostTest, AHeaderAFilterRemovedReachesNoExtension) {
  Start();
  struct Case {
    std::vector<std::string> headers;
    std::string variable;
    std::string answer;
  };
  const Case cases[] = {
      {{"X-Drop: 1"}, "HTTP_X_DROP", "HTTP_X_DROP=1|needed=2"},
      {{"X-Drop: 1", "X-Test-Filter: A.remove=X-Drop"}, "HTTP_X_DROP", "HTTP_X_DROP unknown"},
      {{"ZB_CRITERIA: 7", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "HTTP_ZB_CRITERIA", "HTTP_ZB_CRITERIA unknown"},
      {{"ZB_CRITERIA: 7", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "ZB_CRITERIA", "ZB_CRITERIA unknown"},
      // A client's "ZB-CRITERIA:" is a header of another name: a filter that removes
      // ZB_CRITERIA leaves it, and the extension never reads it as ZB_CRITERIA.
      {{"ZB-CRITERIA: 7", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "ZB_CRITERIA", "ZB_CRITERIA unknown"},
      {{"ZB_CRITERIA: 7", "X-Test-Filter: A.remove=ZB-CRITERIA"}, "ZB_CRITERIA", "ZB_CRITERIA=7|needed=2"},
      {{"ZB_CRITERIA: 7", "ZB-CRITERIA: 8", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "ALL_RAW", "ZB-CRITERIA: 8\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front());
    CurlAnswer answer = Get(kScript + "?do=var&name=" + c.variable, c.headers);
    ASSERT_EQ(answer.status, 200) << answer.error;
    if (c.variable == "ALL_RAW") {
      EXPECT_EQ(answer.body.find("CRITERIA: 7"), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("X-Test-Filter"), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find(c.answer), std::string::npos) << answer.body;
    } else {
      EXPECT_EQ(answer.body, c.answer);
    }
  }
}

TEST_F(FilterHostTest, RawBlocksGoOutAsTheFiltersLeftThem) {
  Start();
  struct Case {
    std::string path;
    std::string steering;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"/page.html", "A.rawreplace=secret>public", 200, "the public page"},
      // B replaces what A replaced.
      {"/page.html", "A.rawreplace=secret>public;B.rawreplace=public>hidden", 200, "the hidden page"},
      // The extension's answer has no length: the host closes after it, and the withheld body
      // never arrives.
      {kScript + "?do=raw", "A.rawwithhold=raw body", 200, ""},
      // Head and "hello" held back, sent with " world" as one block.
      {kScript + "?do=header", "A.rawhold=world", 201, "hello world"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steering);
    CurlClient client;
    CurlAnswer answer = client.GetWith(fixture_.Port(), c.path, {"X-Test-Filter: " + c.steering});
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_EQ(answer.body, c.body);
  }
}

// The extension's head promises 8 bytes that a filter withholds: the host closes the connection
// after the answer, so the client is not left waiting for bytes that never come, and the next
// request gets a new connection.
TEST_F(FilterHostTest, AnAnswerWhoseBytesAFilterChangedIsNotKeptAlive) {
  Start();
  RawConnection connection(fixture_.Port());
  ASSERT_TRUE(connection.Connected());
  ASSERT_TRUE(connection.Send("GET " + kScript + "?do=rawlen HTTP/1.1\r\nHost: x\r\n"
                              "X-Test-Filter: A.rawwithhold=raw body\r\n\r\n"));
  EXPECT_TRUE(connection.ClosedByServer());
  // Untouched answers keep the connection.
  CurlClient client;
  EXPECT_EQ(client.Get(fixture_.Port(), kScript + "?do=rawlen").body, "raw body");
  EXPECT_EQ(client.Get(fixture_.Port(), kScript + "?do=rawlen").newConnections, 0);
}

TEST_F(FilterHostTest, AFilterThatFailsOrAnswersEndsOnlyItsRequest) {
  Start();
  struct Case {
    std::string steering;
    long status;
    std::string body;
  };
  const Case cases[] = {
      {"A.throw=PREPROC_HEADERS", 500, ""},
      {"A.error=AUTH_COMPLETE", 500, ""},
      {"A.finishedkeep=PREPROC_HEADERS", 403, "forbidden"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steering);
    CurlClient client;
    CurlAnswer answer = client.GetWith(fixture_.Port(), "/page.html", {"X-Test-Filter: " + c.steering});
    EXPECT_EQ(answer.status, c.status) << answer.error;
    if (!c.body.empty()) {
      EXPECT_EQ(answer.body, c.body);
    }
    // The host serves on.
    CurlAnswer next = client.GetWith(fixture_.Port(), "/page.html", {});
    EXPECT_EQ(next.status, 200) << next.error;
  }
}

// ---- what a filter gets from the host while it runs ---------------------------------------

// What the test filters report (their hook), and what filter B read with GetServerVariable.
std::mutex g_hostJournalMutex;
std::vector<std::string> g_hostJournal;
std::map<std::string, std::string> g_variablesRead;  // "<NOTIFICATION> <name>" -> value or "error=<n>"

void HostJournalLine(const char* line) {
  std::lock_guard lock(g_hostJournalMutex);
  g_hostJournal.emplace_back(line);
}

// The names a filter reads at pre-processing and authentication.
const char* const kFilterVariables[] = {
    "HTTP_URL", "URL", "QUERY_STRING", "REMOTE_ADDR", "LOCAL_ADDR", "HTTP_USER_AGENT", "HTTPS", "HTTP_HOST",
    "HTTP_X_Remote_Client_IP", "HTTP_X_Forwarded_For", "HTTP_METHOD", "HTTP_VERSION", "HTTP_ACCEPT-LANGUAGE",
    "HTTP_Front-End-HTTPS", "HTTP_X_OWA_EXPLICITLOGONUSER", "ALL_RAW", "ALL_HTTP", "REMOTE_HOST", "SERVER_PORT",
    "SERVER_PORT_SECURE", "HTTP_Authorization", "HTTP_COOKIE", "HTTP_ACCEPT_ENCODING", "HTTP_REFERER", "HTTP_VIA",
    "LOGON_USER", "AUTH_USER", "REMOTE_USER", "AUTH_TYPE", "HTTP_X_ZBTz",
    // headers, not variables: the filter reads them with GetHeader
    "ZBHTTP", "ZB_CRITERIA", "X-OWA-ProxySid", "X-ZBRequest"};

DWORD ReadVariables(const char*, HTTP_FILTER_CONTEXT* pfc, DWORD type, void*) {
  if (type != SF_NOTIFY_PREPROC_HEADERS && type != SF_NOTIFY_AUTH_COMPLETE) return 0;
  for (const char* name : kFilterVariables) {
    std::string text = name;
    DWORD size = 0;
    std::string value;
    SetLastError(0);
    if (!pfc->GetServerVariable(pfc, text.data(), nullptr, &size) && GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
      std::vector<char> buffer(size);
      if (pfc->GetServerVariable(pfc, text.data(), buffer.data(), &size)) {
        value.assign(buffer.data());
      } else {
        value = "error=" + std::to_string(GetLastError());
      }
    } else {
      value = "error=" + std::to_string(GetLastError());
    }
    std::lock_guard lock(g_hostJournalMutex);
    g_variablesRead[std::string(SfNotificationName(type)) + " " + name] = value;
  }
  return 0;
}

class FilterRequestHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::lock_guard lock(g_hostJournalMutex);
      g_hostJournal.clear();
      g_variablesRead.clear();
    }
    for (const char* path : {QD_TEST_FILTER_A, QD_TEST_FILTER_B}) {
      HMODULE module = LoadLibraryA(path);
      ASSERT_NE(module, nullptr) << path;
      modules_.push_back(module);
      auto set = reinterpret_cast<quodeck::test::SetTestFilterHooksFunction>(
          GetProcAddress(module, quodeck::test::kSetTestFilterHooksSymbol));
      ASSERT_NE(set, nullptr);
      setHooks_.push_back(set);
      quodeck::test::TestFilterHooks hooks;
      hooks.record = HostJournalLine;
      if (path == std::string(QD_TEST_FILTER_B)) hooks.inspect = ReadVariables;
      set(&hooks);
    }
    fixture_.Dir().Write("www/page.html", "the plain page");
    fixture_.Dir().Write("www/secure/page.html", "the guarded page");
    fixture_.Dir().Write("files/file.txt", "a static file");
    fixture_.Dir().MakeDir("xroot");
    host::isapi::HostModules modules;
    modules.loadFilters = host::isapi::LoadFilterChain;
    modules.makeLogin = quodeck::test::host::TestLogin::Maker();
    const std::string elements =
        std::string("<filters><filter path='") + QD_TEST_FILTER_A + "'/><filter path='" + QD_TEST_FILTER_B +
        "'/></filters>"
        "<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION "' root='xroot'/></extensions>"
        "<authentication><path prefix='/X-Quodeck' scheme='basicDirectory' realm='Mail'/>"
        "<path prefix='/secure' scheme='basicDirectory' realm='Guarded'/></authentication>"
        "<staticFolders><folder url='/files' path='files'/></staticFolders>"
        "<rewrites><rule match='/short/*' target='/X-Quodeck/Quodeck.srf?do=var&amp;name=QUERY_STRING&amp;p={path}'/>"
        "</rewrites>";
    std::string error;
    ASSERT_TRUE(fixture_.Start(elements, error, modules)) << error;
  }
  void TearDown() override {
    fixture_.Stop();
    for (auto set : setHooks_) set(nullptr);
    for (HMODULE module : modules_) FreeLibrary(module);
  }

  std::vector<std::string> Journal(const std::string& notification) {
    std::lock_guard lock(g_hostJournalMutex);
    std::vector<std::string> lines;
    for (const std::string& line : g_hostJournal) {
      if (line.compare(2, notification.size() + 1, notification + " ") == 0) lines.push_back(line);
    }
    return lines;
  }

  HostFixture fixture_;
  std::vector<HMODULE> modules_;
  std::vector<quodeck::test::SetTestFilterHooksFunction> setHooks_;
};

TEST_F(FilterRequestHostTest, EveryVariableAFilterReadsFollowsTheRequestAsTheFiltersLeftIt) {
  RawConnection connection(fixture_.Port());
  ASSERT_TRUE(connection.Connected());
  // A adds X-ZBTz and removes Via at pre-processing and moves the request at authentication;
  // B (called after A) reads every variable at both.
  ASSERT_TRUE(connection.Send(
      "GET /X-Quodeck/Quodeck.srf?a=1&b=2 HTTP/1.1\r\nHost: web.example\r\nUser-Agent: agent/1\r\n"
      "X-Remote-Client-IP: 1.2.3.4\r\nX-Forwarded-For: 5.6.7.8\r\nAccept-Language: he\r\nFront-End-HTTPS: on\r\n"
      "X-OWA-EXPLICITLOGONUSER: box@x.example\r\nAuthorization: Basic good\r\nCookie: c=1\r\n"
      "Accept-Encoding: gzip\r\nReferer: http://r.example/\r\nVia: 1.1 proxy\r\n"
      "LOGON_USER: EVIL\\x\r\nREMOTE_ADDR: 6.6.6.6\r\nURL: /evil\r\nAUTH_TYPE: evil\r\nHTTPS: on\r\n"
      "ZBHTTP: 1\r\nZB_CRITERIA: 9\r\nX-OWA-ProxySid: S-1-5-21-1-2-3-500\r\nX-ZBRequest: 1\r\n"
      "X-Test-Filter: A.add=X-ZBTz:120;A.remove=Via;A.authurl=/X-Quodeck/Quodeck.srf?do=var&name=ZB_CRITERIA\r\n\r\n"));
  std::string body;
  ASSERT_EQ(connection.ReadStatus(&body), 200);
  // The extension still reads a header of exactly the name it asks for.
  EXPECT_EQ(body, "ZB_CRITERIA=9|needed=2");

  const std::string port = std::to_string(fixture_.Port());
  const std::string invalid = "error=" + std::to_string(ERROR_INVALID_INDEX);
  struct Case {
    const char* name;
    std::string preproc;
    std::string auth;
  };
  const Case cases[] = {
      {"HTTP_URL", "/X-Quodeck/Quodeck.srf?a=1&b=2", "/X-Quodeck/Quodeck.srf?do=var&name=ZB_CRITERIA"},
      {"URL", "/X-Quodeck/Quodeck.srf", "/X-Quodeck/Quodeck.srf"},
      {"QUERY_STRING", "a=1&b=2", "do=var&name=ZB_CRITERIA"},
      {"REMOTE_ADDR", "127.0.0.1", "127.0.0.1"},
      {"LOCAL_ADDR", "127.0.0.1", "127.0.0.1"},
      {"HTTP_USER_AGENT", "agent/1", "agent/1"},
      {"HTTPS", "off", "off"},
      {"HTTP_HOST", "web.example", "web.example"},
      {"HTTP_X_Remote_Client_IP", "1.2.3.4", "1.2.3.4"},
      {"HTTP_X_Forwarded_For", "5.6.7.8", "5.6.7.8"},
      {"HTTP_METHOD", "GET", "GET"},
      {"HTTP_VERSION", "HTTP/1.1", "HTTP/1.1"},
      {"HTTP_ACCEPT-LANGUAGE", "he", "he"},
      {"HTTP_Front-End-HTTPS", "on", "on"},
      {"HTTP_X_OWA_EXPLICITLOGONUSER", "box@x.example", "box@x.example"},
      {"REMOTE_HOST", "127.0.0.1", "127.0.0.1"},
      {"SERVER_PORT", port, port},
      {"SERVER_PORT_SECURE", "0", "0"},
      {"HTTP_Authorization", "Basic good", "Basic good"},
      {"HTTP_COOKIE", "c=1", "c=1"},
      {"HTTP_ACCEPT_ENCODING", "gzip", "gzip"},
      {"HTTP_REFERER", "http://r.example/", "http://r.example/"},
      {"HTTP_VIA", invalid, invalid},  // A removed it before B read it
      {"HTTP_X_ZBTz", "120", "120"},   // A added it before B read it
      // The user is known only after the login; a client's header never stands for him.
      {"LOGON_USER", "", "TESTDOM\\tester"},
      {"AUTH_USER", "", "TESTDOM\\tester"},
      {"REMOTE_USER", "", "TESTDOM\\tester"},
      {"AUTH_TYPE", "", "Basic"},
      {"ZBHTTP", invalid, invalid},
      {"ZB_CRITERIA", invalid, invalid},
      {"X-OWA-ProxySid", invalid, invalid},
      {"X-ZBRequest", invalid, invalid},
  };
  std::map<std::string, std::string> read;
  {
    std::lock_guard lock(g_hostJournalMutex);
    read = g_variablesRead;
  }
  for (const Case& c : cases) {
    EXPECT_EQ(read["PREPROC_HEADERS " + std::string(c.name)], c.preproc) << c.name << " at PREPROC_HEADERS";
    EXPECT_EQ(read["AUTH_COMPLETE " + std::string(c.name)], c.auth) << c.name << " at AUTH_COMPLETE";
  }
  for (const char* notification : {"PREPROC_HEADERS ", "AUTH_COMPLETE "}) {
    const std::string allRaw = read[notification + std::string("ALL_RAW")];
    EXPECT_TRUE(allRaw.starts_with("Host: web.example\r\nUser-Agent: agent/1\r\n")) << allRaw;
    EXPECT_NE(allRaw.find("\r\nX-ZBTz: 120\r\n"), std::string::npos) << allRaw;
    EXPECT_NE(allRaw.find("\r\nZB_CRITERIA: 9\r\n"), std::string::npos) << allRaw;
    EXPECT_EQ(allRaw.find("Via:"), std::string::npos) << allRaw;
    const std::string allHttp = read[notification + std::string("ALL_HTTP")];
    EXPECT_NE(allHttp.find("HTTP_X_ZBTZ:120\n"), std::string::npos) << allHttp;
    EXPECT_EQ(allHttp.find("HTTP_VIA"), std::string::npos) << allHttp;
  }
}

TEST_F(FilterRequestHostTest, AUrlAFilterSetsAtAuthenticationIsWhatServesTheRequest) {
  struct Case {
    std::string path;
    std::string steering;
    std::vector<std::string> headers;
    long status;
    std::string body;   // the start of the body
    std::string realm;  // of a 401
  };
  const std::string script = "/X-Quodeck/Quodeck.srf";
  const Case cases[] = {
      // The extension, with the new path and query.
      {"/page.html", "A.authurl=" + script + "?do=var&name=URL", {"Authorization: Basic good"}, 200, "URL=" + script + "|"},
      {"/page.html", "A.authurl=" + script + "?do=var&name=QUERY_STRING", {"Authorization: Basic good"}, 200,
       "QUERY_STRING=do=var&name=QUERY_STRING|"},
      // A static folder, and a path the host's own rewrite rules map.
      {"/page.html", "A.authurl=/files/file.txt", {}, 200, "a static file"},
      {"/page.html", "A.authurl=/short/x7?q=1", {"Authorization: Basic good"}, 200,
       "QUERY_STRING=do=var&name=QUERY_STRING&p=x7&q=1|"},
      // The request was let in for its first path, which asks nobody: the new path asks for a
      // login, and gets it checked.
      {"/page.html", "A.authurl=/secure/page.html", {}, 401, "", "Guarded"},
      {"/page.html", "A.authurl=/secure/page.html", {"Authorization: Basic bad"}, 401, "", "Guarded"},
      {"/page.html", "A.authurl=/secure/page.html", {"Authorization: Basic good"}, 200, "the guarded page"},
      {"/page.html", "A.authurl=" + script + "?do=token", {}, 401, "", "Mail"},
      // From a guarded path to an open one the login stands.
      {"/secure/page.html", "A.authurl=/page.html", {"Authorization: Basic good"}, 200, "the plain page"},
      {"/page.html", "A.authurl=/a%2f..%2fb", {}, 400, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steering + " " + (c.headers.empty() ? "" : c.headers.front()));
    std::vector<std::string> headers = c.headers;
    headers.push_back("X-Test-Filter: " + c.steering);
    CurlClient client;
    CurlAnswer answer = client.GetWith(fixture_.Port(), c.path, headers);
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
    if (c.status == 401) {
      EXPECT_NE(answer.headers.find("WWW-Authenticate: Basic realm=\"" + c.realm + "\""), std::string::npos)
          << answer.headers;
    }
  }
}

TEST_F(FilterRequestHostTest, AFilterThatClosesTheUserTokenBreaksNoRequest) {
  const std::string token = "/X-Quodeck/Quodeck.srf?do=token";
  CurlClient client;
  for (const char* steering : {"A.closetoken", "", "A.closetoken;B.closetoken", ""}) {
    SCOPED_TRACE(steering);
    CurlAnswer answer = client.GetWith(fixture_.Port(), token, {"Authorization: Basic good", std::string("X-Test-Filter: ") + steering});
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "token=TESTDOM\\tester thread=TESTDOM\\tester");
  }
  // Each filter saw a token at each request.
  for (const std::string& line : Journal("AUTH_COMPLETE")) EXPECT_TRUE(line.ends_with("token=yes")) << line;
}

TEST_F(FilterRequestHostTest, AFiltersOwnAnswerEndsTheRequestAndTheConnectionServesOn) {
  {
    RawConnection connection(fixture_.Port());
    ASSERT_TRUE(connection.Connected());
    ASSERT_TRUE(connection.Send("GET /page.html HTTP/1.1\r\nHost: x\r\nX-Test-Filter: A.redirect=/owa/\r\n\r\n"));
    std::string head;
    std::string body;
    EXPECT_EQ(connection.ReadStatus(&body, &head), 302);
    EXPECT_TRUE(head.starts_with("HTTP/1.1 302 Object Moved\r\n")) << head;
    EXPECT_NE(head.find("\r\nLocation: /owa/\r\n"), std::string::npos) << head;
    EXPECT_NE(head.find("\r\nContent-Length: 0\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("Connection: close"), std::string::npos) << head;
    EXPECT_EQ(body, "");
    // The same connection: the next request is served, and nothing else came for the first.
    ASSERT_TRUE(connection.Send("GET /page.html HTTP/1.1\r\nHost: x\r\nX-Test-Filter: A.finishedkeep=PREPROC_HEADERS\r\n\r\n"));
    EXPECT_EQ(connection.ReadStatus(&body), 403);
    EXPECT_EQ(body, "forbidden");
    ASSERT_TRUE(connection.Send("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_EQ(connection.ReadStatus(&body), 200);
    EXPECT_EQ(body, "the plain page");
    ASSERT_TRUE(connection.Send("GET /page.html HTTP/1.1\r\nHost: x\r\nX-Test-Filter: A.rawanswer=all mine\r\n\r\n"));
    std::string rest;
    EXPECT_EQ(connection.ReadStatus(&body), 200);
    EXPECT_EQ(body, "all mine");
    // The host cannot tell where a filter's raw answer ends: it closes after it, adding nothing.
    EXPECT_TRUE(connection.ClosedByServer(&rest));
    EXPECT_EQ(rest, "");
  }
  fixture_.Stop();
  // Every request ended, the ones A finished too (B, which A's answers kept from pre-processing,
  // counted only the third), and the connection's session once; each filter's context lived
  // through the connection.
  EXPECT_EQ(Journal("END_OF_REQUEST"),
            (std::vector<std::string>{"A END_OF_REQUEST requests=1", "B END_OF_REQUEST requests=0",
                                      "A END_OF_REQUEST requests=2", "B END_OF_REQUEST requests=0",
                                      "A END_OF_REQUEST requests=3", "B END_OF_REQUEST requests=1",
                                      "A END_OF_REQUEST requests=4", "B END_OF_REQUEST requests=1"}));
  EXPECT_EQ(Journal("END_OF_NET_SESSION"),
            (std::vector<std::string>{"A END_OF_NET_SESSION requests=4", "B END_OF_NET_SESSION requests=1"}));
}

// A head with a folded line is answered 400 by the host before any module sees it, on every
// road: a static page and a static folder, a rewrite rule's path, the extension with and without
// a body, a login-protected path (its Authorization folded too), and a kept connection's second
// request; the connection closes after the answer. No filter is notified of it, so neither the
// extension nor a log of a module reads a header the fold joined.
TEST_F(FilterRequestHostTest, AFoldedHeadReachesNoFilterAndNoExtensionOnAnyRoad) {
  const std::string fold = "X-Note: one\r\n two\r\n";
  const std::string login = "Authorization: Basic good\r\n";
  const std::string script = "/X-Quodeck/Quodeck.srf?do=var&name=HTTP_X_NOTE";
  struct Case {
    const char* road;
    std::string request;
  };
  const Case cases[] = {
      {"a static page", "GET /page.html HTTP/1.1\r\nHost: x\r\n" + fold + "\r\n"},
      {"a static folder", "GET /files/file.txt HTTP/1.1\r\nHost: x\r\n" + fold + "\r\n"},
      {"a rewrite rule's path", "GET /short/x7 HTTP/1.1\r\nHost: x\r\n" + login + fold + "\r\n"},
      {"the extension", "GET " + script + " HTTP/1.1\r\nHost: x\r\n" + login + fold + "\r\n"},
      {"the extension with a body",
       "POST " + script + " HTTP/1.1\r\nHost: x\r\n" + login + "Content-Length: 4\r\n" + fold + "\r\nbody"},
      {"the extension, an address moved by a fold",
       "GET /X-Quodeck/Quodeck.srf?do=var&name=HTTP_REFERER HTTP/1.1\r\nHost: x\r\n" + login +
           "Referer: http://x/owa/?cmd=viewattachment&\r\n URL=aHR0cDovL3gvP3Bhc3N3b3JkPU1LQTE2\r\n\r\n"},
      {"a login-protected page", "GET /secure/page.html HTTP/1.1\r\nHost: x\r\n" + login + fold + "\r\n"},
      {"a folded login", "GET /secure/page.html HTTP/1.1\r\nHost: x\r\nAuthorization: Basic\r\n good\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.road);
    RawConnection connection(fixture_.Port());
    ASSERT_TRUE(connection.Connected());
    connection.Send(c.request);  // the host may close before the last byte
    EXPECT_EQ(connection.ReadStatus(), 400);
    EXPECT_TRUE(connection.ClosedByServer());
  }
  {
    RawConnection kept(fixture_.Port());
    ASSERT_TRUE(kept.Send("GET " + script + " HTTP/1.1\r\nHost: x\r\n" + login + "X-Note: one two\r\n\r\n"));
    std::string body;
    EXPECT_EQ(kept.ReadStatus(&body), 200);
    EXPECT_EQ(body.substr(0, body.find('|')), "HTTP_X_NOTE=one two");
    kept.Send("GET " + script + " HTTP/1.1\r\nHost: x\r\n" + login + fold + "\r\n");
    EXPECT_EQ(kept.ReadStatus(), 400);
    EXPECT_TRUE(kept.ClosedByServer());
  }
  fixture_.Stop();
  // The filters saw the kept connection's first request alone (A and B each once).
  EXPECT_EQ(Journal("PREPROC_HEADERS").size(), 2u);
  for (const std::string& line : Journal("PREPROC_HEADERS")) {
    EXPECT_NE(line.find("url=/X-Quodeck/Quodeck.srf"), std::string::npos) << line;
  }
  EXPECT_EQ(Journal("AUTH_COMPLETE").size(), 2u);
  EXPECT_EQ(Journal("END_OF_REQUEST").size(), 2u);
}

}  // namespace
