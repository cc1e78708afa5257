// isapi-host with a real extension over loopback: the kinds of answer and whether the connection
// is kept, the server variables (hostile headers included), the body, pending requests ended from
// another thread in either order, a client that goes away while its request is pending, the
// user's token, hostile paths, and module loads that must stop the start.
#include "host/isapi/IsapiHost.h"

#include <cstring>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "host/isapi/ExtensionRequest.h"
#include "platform/eventlog/EventLog.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/support/host/HostFixture.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/host/TestLogin.h"

namespace {

using quodeck::test::host::CurlAnswer;
using quodeck::test::host::CurlClient;
using quodeck::test::host::HostFixture;
using quodeck::test::host::RawConnection;
using quodeck::test::host::TestLogin;

const std::string kScript = "/X-Quodeck/Quodeck.srf";

std::string Elements(const std::string& extension = QD_TEST_EXTENSION) {
  return "<appPool id='TestPool'/>"
         "<extensions><extension folder='/X-Quodeck' path='" + extension + "' root='xroot'/></extensions>"
         "<authentication><path prefix='/X-Quodeck/secure' scheme='basicUsers' usersFile='users' realm='Test'/></authentication>"
         "<rewrites><rule match='/X-Quodeck/cmd/show/file/*' target='/X-Quodeck/Quodeck.srf?do=var&amp;name=QUERY_STRING'/></rewrites>"
         "<limits maxBodyBytes='150000' maxHeaderBytes='8192'/>"
         "<testing clock='manual'/>";
}

class IsapiHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture_.Dir().MakeDir("xroot");
    fixture_.Dir().Write("outside/secret.txt", "secret");
    std::filesystem::create_symlink(fixture_.Dir().path() / "outside", fixture_.Dir().path() / "xroot/out");
    host::isapi::HostModules modules;
    // "Basic good" is TESTDOM\tester, even on a path that asks nobody.
    modules.makeLogin = TestLogin::Maker({.checkWhereAnonymous = true});
    std::string error;
    ASSERT_TRUE(fixture_.Start(Elements(), error, modules)) << error;
  }

  std::uint16_t Port() { return fixture_.Port(); }

  CurlAnswer Get(const std::string& query, const std::vector<std::string>& headers = {}) {
    return client_.GetWith(Port(), kScript + "?" + query, headers);
  }

  void ExpectServingOn() {
    CurlClient fresh;
    CurlAnswer answer = fresh.Get(Port(), kScript + "?do=rawlen");
    EXPECT_EQ(answer.status, 200) << answer.error;
    EXPECT_EQ(answer.body, "raw body");
  }

  HostFixture fixture_;
  CurlClient client_;
};

TEST_F(IsapiHostTest, EachKindOfAnswerIsFramedAndKeepsTheConnectionOnlyWithALength) {
  struct Case {
    const char* query;
    long status;
    const char* body;
    bool kept;
  };
  const Case cases[] = {
      {"do=rawlen", 200, "raw body", true},
      {"do=raw", 200, "raw body", false},  // no Content-Length: the end of the body is the close
      {"do=header", 201, "hello world", true},
      {"do=nothing", 200, "", true},
      {"do=nothing&status=202", 202, "", true},
      {"do=error", 500, "", false},
  };
  for (const Case& c : cases) {
    CurlClient client;
    CurlAnswer answer = client.Get(Port(), kScript + "?" + c.query);
    EXPECT_EQ(answer.status, c.status) << c.query << " " << answer.error;
    if (c.status != 500) {
      EXPECT_EQ(answer.body, c.body) << c.query;
    }
    if (std::string(c.query) == "do=raw") {
      EXPECT_NE(answer.headers.find("X-Raw: yes"), std::string::npos) << answer.headers;
    }
    CurlAnswer next = client.Get(Port(), kScript + "?do=rawlen");
    EXPECT_EQ(next.status, 200) << c.query;
    EXPECT_EQ(next.newConnections, c.kept ? 0 : 1) << c.query;
  }
}

// An extension that writes a second answer behind its first (or a body behind a head that has
// none, or more than its length) over a real connection: the client receives one answer, only
// the bytes its head frames, and then the connection closes. The host logs it once.
TEST_F(IsapiHostTest, NoBytePastWhatTheHeadFramesReachesTheClient) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSMUGGLE";
  struct Case {
    const char* what;
    std::vector<std::string> parts;  // the extension's WriteClient calls
    std::string body;                // the body bytes the client gets
  };
  const Case cases[] = {
      {"204 then a second answer", {"HTTP/1.1 204 No Content\r\n\r\n", smuggled}, ""},
      {"204 with chunks", {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n"}, ""},
      {"304 with a body", {"HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\nhello", smuggled}, ""},
      {"100 then a final answer", {"HTTP/1.1 100 Continue\r\n\r\n", smuggled}, ""},
      {"a body past its length", {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhel", "lo" + smuggled}, "hello"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string text;
    for (const std::string& part : c.parts) text += (text.empty() ? "" : "\n--block--\n") + part;
    const std::string file = fixture_.Dir().Write("blocks-" + std::to_string(++n), text);
    platform::eventlog::ScopedRecordingSink events;
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send("GET " + kScript + "?do=blocks&file=" + file + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    std::string wire;
    EXPECT_TRUE(raw.ClosedByServer(&wire));
    const std::size_t headEnd = wire.find("\r\n\r\n");
    ASSERT_NE(headEnd, std::string::npos) << wire;
    EXPECT_EQ(wire.substr(headEnd + 4), c.body) << wire;
    EXPECT_EQ(wire.find("HTTP/1.1 ", 1), std::string::npos) << wire;
    int logged = 0;
    for (const auto& record : events->Records()) logged += record.source == "isapi-host" && record.eventId == 2 ? 1 : 0;
    EXPECT_EQ(logged, 1);
  }
  ExpectServingOn();
}

TEST_F(IsapiHostTest, ServerVariablesComeFromTheHostAndHeadersNeverStandForThem) {
  const std::string longValue(300, 'v');
  const std::vector<std::string> hostile = {"LOGON_USER: QUODECK\\admin", "REMOTE_ADDR: 10.9.9.9", "AUTH_USER: admin",
                                            "ZB-CRITERIA: 7", "X-Long: " + longValue, "User-Agent: tester/1.0",
                                            "X-OWA-ProxySid: S-1-5-21-1"};
  const std::string root = (fixture_.Dir().path() / "xroot").string();
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"LOGON_USER", "LOGON_USER=|needed=1"},
      {"AUTH_USER", "AUTH_USER=|needed=1"},
      {"REMOTE_ADDR", "REMOTE_ADDR=127.0.0.1|needed=10"},
      {"ZB_CRITERIA", "ZB_CRITERIA unknown"},
      {"HTTP_X_LONG", "HTTP_X_LONG=" + longValue + "|needed=301"},
      {"HTTP_USER_AGENT", "HTTP_USER_AGENT=tester/1.0|needed=11"},
      {"X-OWA-ProxySid", "X-OWA-ProxySid=S-1-5-21-1|needed=11"},
      {"SERVER_SOFTWARE", "SERVER_SOFTWARE=isapi-host/7.0|needed=15"},
      {"URL", "URL=" + kScript + "|needed=" + std::to_string(kScript.size() + 1)},
      {"PATH_TRANSLATED", "PATH_TRANSLATED=" + root + "/Quodeck.srf|needed=" + std::to_string(root.size() + 13)},
      {"APP_POOL_ID", "APP_POOL_ID=TestPool|needed=9"},
      {"REQUEST_METHOD", "REQUEST_METHOD=GET|needed=4"},
      {"QUERY_STRING", "QUERY_STRING=do=var&name=QUERY_STRING|needed=25"},
      {"NO_SUCH_THING", "NO_SUCH_THING unknown"},
  };
  for (const Case& c : cases) {
    CurlAnswer answer = Get("do=var&name=" + c.name, hostile);
    EXPECT_EQ(answer.status, 200) << c.name << answer.error;
    EXPECT_EQ(answer.body, c.expected) << c.name;
  }
  // The header spelt with "_" is the one "ZB_CRITERIA" names; ALL_RAW holds what was sent.
  EXPECT_EQ(Get("do=var&name=ZB_CRITERIA", {"ZB_CRITERIA: 5"}).body, "ZB_CRITERIA=5|needed=2");
  CurlAnswer raw = Get("do=var&name=ALL_RAW", hostile);
  EXPECT_NE(raw.body.find("ZB-CRITERIA: 7\r\n"), std::string::npos) << raw.body;
  EXPECT_EQ(raw.body.find("ZB_CRITERIA"), std::string::npos) << raw.body;
}

TEST_F(IsapiHostTest, TheLoggedOnUserIsTheLoginsAndTheCallRunsAsHim) {
  CurlAnswer user = client_.GetWith(Port(), "/X-Quodeck/secure/Quodeck.srf?do=var&name=LOGON_USER",
                                    {"Authorization: Basic good", "LOGON_USER: QUODECK\\admin"});
  EXPECT_EQ(user.body, "LOGON_USER=TESTDOM\\tester|needed=15");
  CurlAnswer token = client_.GetWith(Port(), "/X-Quodeck/secure/Quodeck.srf?do=token", {"Authorization: Basic good"});
  EXPECT_EQ(token.body, "token=TESTDOM\\tester thread=TESTDOM\\tester");
  EXPECT_EQ(Get("do=token").body, "token=NT AUTHORITY\\IUSR thread=NT AUTHORITY\\IUSR");

  CurlAnswer refused = client_.GetWith(Port(), "/X-Quodeck/secure/Quodeck.srf?do=token", {"Authorization: Basic bad"});
  EXPECT_EQ(refused.status, 401);
  EXPECT_NE(refused.headers.find("WWW-Authenticate: Basic realm=\"Test\""), std::string::npos) << refused.headers;
  EXPECT_EQ(client_.Get(Port(), "/X-Quodeck/secure/Quodeck.srf?do=token").status, 401);
}

TEST_F(IsapiHostTest, TheBodyIsPreReadThenReadOnAndAChunkedOneHasNoTotal) {
  std::string body;
  unsigned long long sum = 0;
  for (int i = 0; i < 100000; ++i) {
    body += static_cast<char>('a' + i % 26);
    sum += static_cast<unsigned char>(body.back());
  }
  std::string tail = " read=100000 sum=" + std::to_string(sum);
  EXPECT_EQ(client_.Post(Port(), kScript + "?do=read", body).body, "total=100000 available=49152" + tail);
  EXPECT_EQ(client_.Post(Port(), kScript + "?do=read", body, true).body, "total=4294967295 available=49152" + tail);
  EXPECT_EQ(client_.Post(Port(), kScript + "?do=read", "small").body, "total=5 available=5 read=5 sum=" +
                                                                          std::to_string(115 + 109 + 97 + 108 + 108));
}

TEST_F(IsapiHostTest, APendingRequestEndsOnceWhicheverComesFirstAndASecondDoneIsIgnored) {
  for (const char* query : {"do=pending&order=before", "do=pending&order=after", "do=doubledone&order=after",
                            "do=doubledone&order=before"}) {
    CurlAnswer answer = Get(query);
    EXPECT_EQ(answer.status, 200) << query << answer.error;
    EXPECT_EQ(answer.body.rfind("pending ", 0), 0u) << query << answer.body;
    // The answer said its length: the connection serves the next request, and its answer is
    // whole (a second end of the pending request would have put an answer of its own first).
    CurlAnswer next = Get("do=rawlen");
    EXPECT_EQ(next.newConnections, 0) << query;
    EXPECT_EQ(next.status, 200) << query;
    EXPECT_EQ(next.body, "raw body") << query;
  }
  ExpectServingOn();
}

TEST_F(IsapiHostTest, AClientGoneWhilePendingMakesWritesFailAndTheHostServesOn) {
  {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Connected());
    ASSERT_TRUE(raw.Send("GET " + kScript + "?do=hold HTTP/1.1\r\nHost: x\r\n\r\n"));
    bool held = false;
    for (int i = 0; i < 500 && !held; ++i) {
      held = Get("do=isheld").body == "held=1";
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(held);
  }  // the client goes
  EXPECT_EQ(Get("do=release").body, "write=0");
  ExpectServingOn();
}

TEST_F(IsapiHostTest, StopClosesARequestTheExtensionNeverEnds) {
  RawConnection raw(Port());
  ASSERT_TRUE(raw.Send("GET " + kScript + "?do=abandon HTTP/1.1\r\nHost: x\r\n\r\n"));
  bool pending = false;
  for (int i = 0; i < 500 && !pending; ++i) {
    pending = host::isapi::ExtensionRequest::Outstanding(&fixture_.Host()) == 1;
    if (!pending) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(pending);
  fixture_.Stop();
  EXPECT_EQ(host::isapi::ExtensionRequest::Outstanding(&fixture_.Host()), 0u);
  EXPECT_EQ(raw.ReadStatus(), 500);  // nothing was written: the host's failure, then the close
  EXPECT_TRUE(raw.ClosedByServer());
}

TEST_F(IsapiHostTest, HostilePathsAndRequestsGetA4xxAndTheHostServesOn) {
  struct Case {
    std::string path;
    long status;
  };
  const Case cases[] = {
      {"/X-Quodeck/%2e%2e/www/x", 400},
      {"/X-Quodeck/a%2fb/Quodeck.srf", 400},
      {"/X-Quodeck/Quodeck%00.srf", 400},
      {"/X-Quodeck/out/secret.txt", 404},  // a link out of the folder's root
      {"/X-Quodeck/../../etc/passwd", 400},
  };
  for (const Case& c : cases) {
    CurlClient client;
    EXPECT_EQ(client.Get(Port(), c.path).status, c.status) << c.path;
  }
  {
    RawConnection raw(Port());
    ASSERT_TRUE(raw.Send("GET " + kScript + "?do=rawlen HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(9000, 'b') + "\r\n\r\n"));
    EXPECT_EQ(raw.ReadStatus(), 431);
  }
  CurlClient client;
  EXPECT_EQ(client.Post(Port(), kScript + "?do=read", std::string(200000, 'x')).status, 413);
  ExpectServingOn();
}

TEST_F(IsapiHostTest, RewritesMapAFixedPathWithTheirQueryBeforeTheOne) {
  CurlAnswer answer = client_.Get(Port(), "/X-Quodeck/cmd/show/file/a.txt?x=1");
  EXPECT_EQ(answer.body, "QUERY_STRING=do=var&name=QUERY_STRING&x=1|needed=29");
}

TEST_F(IsapiHostTest, TheTestingStatsCountAnswersAndCompletions) {
  Get("do=rawlen");
  CurlAnswer stats = client_.Get(Port(), "/__isapi-host/stats");
  EXPECT_EQ(stats.status, 200);
  EXPECT_NE(stats.body.find("answers="), std::string::npos);
  EXPECT_NE(stats.body.find("completions="), std::string::npos);
  EXPECT_EQ(client_.Get(Port(), "/__isapi-host/clock?advance=x").status, 400);
}

// A module that ends a request twice is seen in the stats, so a test can hold every request
// to one answer and one completion.
TEST_F(IsapiHostTest, TheStatsShowARequestCompletedTwice) {
  // The count is the process's: other requests of this process may have raised it before.
  const auto repeated = [&] {
    const std::string body = client_.Get(Port(), "/__isapi-host/stats").body;
    const std::size_t at = body.find("repeatedCompletions=");
    return at == std::string::npos ? -1L : std::stol(body.substr(at + std::strlen("repeatedCompletions=")));
  };
  const long before = repeated();
  ASSERT_GE(before, 0);
  ASSERT_EQ(Get("do=pending&order=before").status, 200);
  EXPECT_EQ(repeated(), before);
  ASSERT_EQ(Get("do=doubledone&order=before").status, 200);
  EXPECT_EQ(repeated(), before + 1);
}

// The test clock moves what modules loaded RTLD_LOCAL measure: a cache entry expires and an idle
// library is unloaded inside the running host, each when its own time has passed, without a sleep
// of that length. The sweeps run on the framework's worker thread, so the test waits for them.
TEST_F(IsapiHostTest, TheTestClockExpiresEntriesAndUnloadsIdleLibrariesInTheRunningHost) {
  const std::string probe = "do=cacheprobe&lib=" + std::string(QD_TEST_LOADABLE) + "&step=";
  ASSERT_EQ(Get(probe + "start").body, "started");
  EXPECT_EQ(Get(probe + "state").body, "loaded=1 entry=1 destroyed=0");

  auto advance = [&](int ms) {
    ASSERT_EQ(client_.Get(Port(), "/__isapi-host/clock?advance=" + std::to_string(ms)).status, 200);
  };
  auto awaitState = [&](const std::string& wanted) {
    std::string state;
    for (int i = 0; i < 400 && state != wanted; ++i) {
      state = Get(probe + "state").body;
      if (state != wanted) std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    EXPECT_EQ(state, wanted);
  };

  advance(60 * 1000 + 1);  // past the entry's minute, well before the library's ten minutes
  awaitState("loaded=1 entry=0 destroyed=1");
  advance(9 * 60 * 1000);  // past ten idle minutes
  awaitState("loaded=0 entry=0 destroyed=1");
}

TEST(IsapiHostStartTest, AnExtensionThatDoesNotLoadStopsTheStart) {
  struct Case {
    std::string library;
    std::string says;
  };
  const Case cases[] = {
      {QD_TEST_EXTENSION_REFUSING, "GetExtensionVersion refused the load"},
      {QD_TEST_EXTENSION_PARTIAL, "does not export TerminateExtension"},
      {"/nonexistent/ext.so", "cannot be loaded"},
  };
  for (const Case& c : cases) {
    HostFixture fixture;
    std::string error;
    EXPECT_FALSE(fixture.Start(Elements(c.library), error)) << c.library;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

// A login that gives no token: the extension runs as the host, so a token a module left on the
// thread would show in the next call on that thread.
TEST(IsapiHostStartTest, AfterAModuleCallTheThreadIsTheHostsOwnAgain) {
  HostFixture fixture;
  host::isapi::HostModules modules;
  modules.makeLogin = [](std::shared_ptr<const host::config::HostConfig>, std::string&) {
    struct NoToken final : host::auth::BasicLogin {
      host::auth::LoginResult Authenticate(const host::config::AuthRule*, const std::string*) override {
        host::auth::LoginResult result;
        result.kind = host::auth::LoginResult::Kind::Anonymous;
        return result;
      }
    };
    return std::unique_ptr<host::auth::BasicLogin>(new NoToken());
  };
  std::string error;
  ASSERT_TRUE(fixture.Start("<extensions><extension folder='/x' path='" QD_TEST_EXTENSION "'/></extensions>"
                            "<limits workerThreads='1'/>",
                            error, modules))
      << error;
  CurlClient client;
  EXPECT_EQ(client.Get(fixture.Port(), "/x/a.srf?do=leak").body, "leaked");
  EXPECT_EQ(client.Get(fixture.Port(), "/x/a.srf?do=token").body, "token=(none) thread=(none)");
}

// The product's fixed paths: a rule hands the raw wildcard and query to the extension as they
// came (the extension decodes and judges them), while a path no rule takes is judged by the
// host. A static folder inside the extension's serves its own files, confined to its root.
TEST(IsapiHostRoutingTest, RulesPassRawTextToTheExtensionAndStaticFoldersStayInsideTheirRoot) {
  HostFixture fixture;
  fixture.Dir().Write("xroot/vdir/images/zb_qdRich.js", "function ToggleOn() {}\n");
  fixture.Dir().Write("outside/secret.txt", "secret");
  std::filesystem::create_symlink(fixture.Dir().path() / "outside/secret.txt",
                                  fixture.Dir().path() / "xroot/vdir/images/leak.js");
  std::filesystem::create_symlink(fixture.Dir().path() / "outside", fixture.Dir().path() / "xroot/vdir/images/out");
  const std::string script = "/X-Quodeck/Quodeck.srf?do=var&amp;name=QUERY_STRING";
  std::string error;
  ASSERT_TRUE(fixture.Start("<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION "' root='xroot'/></extensions>"
                            "<staticFolders><folder url='/X-Quodeck/images' path='xroot/vdir/images'/></staticFolders>"
                            "<rewrites><rule match='/X-Quodeck/cmd/show/file/*' target='" + script + "&amp;cp2lta3={path}'/>"
                            "<rule match='/X-Quodeck/zbmo/close.html' target='" + script + "&amp;path={query}'/></rewrites>",
                            error))
      << error;
  struct Case {
    const char* path;
    long status;
    const char* body;  // the start of the body; nullptr: not checked
  };
  const Case cases[] = {
      {"/X-Quodeck/cmd/show/file/ab12/out/Page_2.htm?T354r324e23=2",
       200, "QUERY_STRING=do=var&name=QUERY_STRING&cp2lta3=ab12/out/Page_2.htm&T354r324e23=2|"},
      {"/X-Quodeck/cmd/show/file/ab12/a%20b/%2e%2e/%252e%252e/%00.gif?x=%41",
       200, "QUERY_STRING=do=var&name=QUERY_STRING&cp2lta3=ab12/a%20b/%2e%2e/%252e%252e/%00.gif&x=%41|"},
      {"/X-Quodeck/cmd/show/file/../../../etc/passwd",
       200, "QUERY_STRING=do=var&name=QUERY_STRING&cp2lta3=../../../etc/passwd|"},
      {"/X-Quodeck/zbmo/close.html?ab12%2Fx", 200, "QUERY_STRING=do=var&name=QUERY_STRING&path=ab12%2Fx|"},
      {"/X-Quodeck/other/%2e%2e/x", 400, nullptr},  // no rule: the host judges the path
      {"/X-Quodeck/images/zb_qdRich.js", 200, "function ToggleOn() {}\n"},
      {"/X-Quodeck/images/missing.js", 404, nullptr},
      {"/X-Quodeck/images/leak.js", 404, nullptr},
      {"/X-Quodeck/images/out/secret.txt", 404, nullptr},
      {"/X-Quodeck/images/%2e%2e/Quodeck.srf", 400, nullptr},
      {"/X-Quodeck/images/../../outside/secret.txt", 400, nullptr},
      {"/X-Quodeck/images/a%2f..%2f..%2fsecret.txt", 400, nullptr},
  };
  for (const Case& c : cases) {
    CurlClient client;
    const CurlAnswer answer = client.Get(fixture.Port(), c.path);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.error;
    if (c.body != nullptr) {
      EXPECT_TRUE(answer.body.starts_with(c.body)) << c.path << " gave " << answer.body;
    }
    EXPECT_EQ(answer.body.find("secret"), std::string::npos) << c.path;
  }
  CurlClient client;
  const CurlAnswer js = client.Get(fixture.Port(), "/X-Quodeck/images/zb_qdRich.js");
  EXPECT_NE(js.headers.find("Content-Type: application/javascript"), std::string::npos) << js.headers;
}

// A path is routed, logged in and shown to the extension by its one normal form, on the quick
// road (no filter) too: another spelling of a guarded path asks for its login, is served as
// the plain spelling is, and the extension reads the normal form as its URL; a plain path
// reaches it exactly as sent. A path with an encoded slash has no normal form: 400.
TEST(IsapiHostRoutingTest, EverySpellingOfAPathIsLoggedInAndRoutedByItsNormalForm) {
  HostFixture fixture;
  fixture.Dir().MakeDir("xroot");
  fixture.Dir().Write("www/owa/index.html", "the webmail page");
  host::isapi::HostModules modules;
  modules.makeLogin = TestLogin::Maker();
  std::string error;
  ASSERT_TRUE(fixture.Start("<extensions><extension folder='/X-Quodeck' path='" QD_TEST_EXTENSION "' root='xroot'/></extensions>"
                            "<authentication><path prefix='/X-Quodeck/secure' scheme='basicUsers' usersFile='users' realm='Test'/>"
                            "<path prefix='/owa' scheme='basicUsers' usersFile='users' realm='Test'/></authentication>",
                            error, modules))
      << error;
  struct Case {
    std::string path;
    long anonymous;     // the status without a login
    long status;        // with one
    std::string body;   // with one: the start of the body
    std::string location;
  };
  const std::string secure = "/X-Quodeck/secure/Quodeck.srf?do=var&name=";
  const Case cases[] = {
      {"/owa/", 401, 200, "the webmail page", ""},
      {"//owa/", 401, 200, "the webmail page", ""},
      {"/owa//", 401, 200, "the webmail page", ""},
      {"/./owa/.", 401, 200, "the webmail page", ""},
      {"///owa", 401, 301, "", "/owa/"},
      {"//owa?a=1", 401, 301, "", "/owa/?a=1"},
      {"/%2fowa/", 400, 400, "", ""},
      {secure + "URL", 401, 200, "URL=/X-Quodeck/secure/Quodeck.srf|", ""},
      {secure + "HTTP_URL", 401, 200, "HTTP_URL=" + secure + "HTTP_URL|", ""},
      {"//X-Quodeck/secure/Quodeck.srf?do=var&name=URL", 401, 200, "URL=/X-Quodeck/secure/Quodeck.srf|", ""},
      {"/X-Quodeck//secure/./Quodeck.srf?do=var&name=PATH_INFO", 401, 200, "PATH_INFO=/X-Quodeck/secure/Quodeck.srf|", ""},
      {"/X-Quodeck/.//secure/Quodeck.srf?do=var&name=HTTP_URL", 401, 200, "HTTP_URL=" + secure + "HTTP_URL|", ""},
      {"/X-Quodeck/%2fsecure/Quodeck.srf?do=var&name=URL", 400, 400, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    CurlClient client;
    EXPECT_EQ(client.Get(fixture.Port(), c.path).status, c.anonymous);
    const CurlAnswer answer = client.GetWith(fixture.Port(), c.path, {"Authorization: Basic good"});
    EXPECT_EQ(answer.status, c.status) << answer.error;
    EXPECT_TRUE(answer.body.starts_with(c.body)) << answer.body;
    const std::size_t location = answer.headers.find("\r\nLocation: ");
    const std::string sent = location == std::string::npos
                                 ? std::string()
                                 : answer.headers.substr(location + 12, answer.headers.find("\r\n", location + 2) - location - 12);
    EXPECT_EQ(sent, c.location) << answer.headers;
  }
}

TEST(IsapiHostStartTest, AStaticFolderThatIsNoFolderStopsTheStart) {
  HostFixture fixture;
  std::string error;
  EXPECT_FALSE(fixture.Start("<staticFolders><folder url='/i' path='missing'/></staticFolders>", error));
  EXPECT_NE(error.find("static folder /i"), std::string::npos) << error;
}

TEST(IsapiHostStartTest, WithoutTheTestingSettingItsPathsAreOrdinaryOnes) {
  HostFixture fixture;
  std::string error;
  ASSERT_TRUE(fixture.Start("", error)) << error;
  CurlClient client;
  EXPECT_EQ(client.Get(fixture.Port(), "/__isapi-host/stats").status, 404);
}

}  // namespace

// Every answer names its type for good: "X-Content-Type-Options: nosniff", once, whoever made
// it (a static page on the quick road or a worker's, the extension's answers in each form, the
// host's own error pages and 401s, the server's refusals, the testing paths).
TEST_F(IsapiHostTest, EveryAnswerForbidsTypeSniffing) {
  fixture_.Dir().Write("www/page.html", "<p>page</p>");
  HostFixture plain;  // no testing setting: static answers are made on the I/O thread
  plain.Dir().Write("www/page.html", "<p>page</p>");
  std::string error;
  ASSERT_TRUE(plain.Start("", error)) << error;
  struct Case {
    std::uint16_t port;
    std::string path;
    std::vector<std::string> headers;
    long status;
  };
  const Case cases[] = {
      {plain.Port(), "/page.html", {}, 200},
      {plain.Port(), "/missing.html", {}, 404},
      {plain.Port(), "/%zz", {}, 400},
      {Port(), "/page.html", {}, 200},
      {Port(), kScript + "?do=rawlen", {}, 200},
      {Port(), kScript + "?do=raw", {}, 200},
      {Port(), kScript + "?do=header", {}, 201},
      {Port(), kScript + "?do=nothing&status=202", {}, 202},
      {Port(), kScript + "?do=error", {}, 500},
      {Port(), "/X-Quodeck/secure/Quodeck.srf?do=token", {}, 401},
      {Port(), "/X-Quodeck/secure/Quodeck.srf?do=token", {"Authorization: Basic bad"}, 401},
      {Port(), "/X-Quodeck/other/%2e%2e/x", {}, 400},
      {Port(), "/missing.html", {}, 404},
      {Port(), kScript, {"X-Big: " + std::string(9000, 'b')}, 431},
      {Port(), "/__isapi-host/stats", {}, 200},
  };
  for (const Case& c : cases) {
    CurlClient client;
    const CurlAnswer answer = client.GetWith(c.port, c.path, c.headers);
    EXPECT_EQ(answer.status, c.status) << c.path << " " << answer.error;
    std::size_t count = 0;
    for (std::size_t at = answer.headers.find("X-Content-Type-Options: nosniff\r\n"); at != std::string::npos;
         at = answer.headers.find("X-Content-Type-Options: nosniff\r\n", at + 1)) {
      ++count;
    }
    EXPECT_EQ(count, 1u) << c.path << "\n" << answer.headers;
  }
}
