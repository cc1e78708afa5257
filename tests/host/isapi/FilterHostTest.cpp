// isapi-host with the test filters over loopback: the order the filters run in as the client
// sees it, their per-connection context across kept requests, a rewritten url, a removed header
// (a client's "ZB-CRITERIA:" included), and raw blocks replaced, withheld and held back; with a
// hook in filter A, the URL and query it reads at PREPROC_HEADERS and an answer it writes itself.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/isapi/FilterChain.h"
#include "platform/win32/Module.h"
#include "tests/support/testfilter/TestFilter.h"
#include "tests/host/HostFixture.h"
#include "tests/host/HttpProbe.h"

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
      // A client's "ZB-CRITERIA:" is the ZB_CRITERIA the filter removes, not a way around it.
      {{"ZB-CRITERIA: 7", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "HTTP_ZB_CRITERIA", "HTTP_ZB_CRITERIA unknown"},
      {{"ZB_CRITERIA: 7", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "HTTP_ZB_CRITERIA", "HTTP_ZB_CRITERIA unknown"},
      {{"ZB-CRITERIA: 7", "X-Test-Filter: A.remove=ZB_CRITERIA"}, "ALL_RAW", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.headers.front());
    CurlAnswer answer = Get(kScript + "?do=var&name=" + c.variable, c.headers);
    ASSERT_EQ(answer.status, 200) << answer.error;
    if (c.variable == "ALL_RAW") {
      EXPECT_EQ(answer.body.find("CRITERIA: 7"), std::string::npos) << answer.body;
      EXPECT_NE(answer.body.find("X-Test-Filter"), std::string::npos) << answer.body;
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

// What filter A read at PREPROC_HEADERS, and the whole answer it writes itself for a request
// of "/filter-answer".
std::string g_preprocUrl;
std::string g_preprocQuery;
constexpr char kFilterAnswer[] = "HTTP/1.1 200 OK\r\nContent-Length: 15\r\n\r\nfilter's answer";

std::string PreprocVariable(HTTP_FILTER_CONTEXT* pfc, const char* name) {
  char buffer[256] = {};
  DWORD size = sizeof buffer;
  if (!pfc->GetServerVariable(pfc, const_cast<char*>(name), buffer, &size)) return "(unknown)";
  return buffer;
}

DWORD ReadAtPreproc(const char*, HTTP_FILTER_CONTEXT* pfc, DWORD type, void*) {
  if (type != SF_NOTIFY_PREPROC_HEADERS) return 0;
  g_preprocUrl = PreprocVariable(pfc, "URL");
  g_preprocQuery = PreprocVariable(pfc, "QUERY_STRING");
  if (g_preprocUrl != "/filter-answer") return 0;
  DWORD length = sizeof kFilterAnswer - 1;
  pfc->WriteClient(pfc, const_cast<char*>(kFilterAnswer), &length, 0);
  return SF_STATUS_REQ_FINISHED_KEEP_CONN;
}

class FilterHostHookTest : public FilterHostTest {
 protected:
  void SetUp() override {
    FilterHostTest::SetUp();
    module_ = LoadLibraryA(QD_TEST_FILTER_A);
    ASSERT_NE(module_, nullptr);
    setHooks_ = reinterpret_cast<quodeck::test::SetTestFilterHooksFunction>(
        GetProcAddress(module_, quodeck::test::kSetTestFilterHooksSymbol));
    ASSERT_NE(setHooks_, nullptr);
    quodeck::test::TestFilterHooks hooks;
    hooks.inspect = &ReadAtPreproc;
    setHooks_(&hooks);
  }
  void TearDown() override {
    fixture_.Stop();
    if (setHooks_ != nullptr) setHooks_(nullptr);
    if (module_ != nullptr) FreeLibrary(module_);
  }

  HMODULE module_ = nullptr;
  quodeck::test::SetTestFilterHooksFunction setHooks_ = nullptr;
};

TEST_F(FilterHostHookTest, AFilterReadsTheUrlAndQueryAtPreprocHeaders) {
  Start();
  CurlAnswer answer = Get("/page.html?a=1&b=%41", {});
  EXPECT_EQ(answer.status, 200) << answer.error;
  EXPECT_EQ(g_preprocUrl, "/page.html");
  EXPECT_EQ(g_preprocQuery, "a=1&b=%41");
}

TEST_F(FilterHostHookTest, AFiltersOwnAnswerIsTheWholeAnswerAndTheConnectionServesOn) {
  Start();
  RawConnection connection(fixture_.Port());
  ASSERT_TRUE(connection.Send("GET /filter-answer HTTP/1.1\r\nHost: x\r\n\r\n"));
  std::string body;
  EXPECT_EQ(connection.ReadStatus(&body), 200);
  EXPECT_EQ(body, "filter's answer");
  ASSERT_TRUE(connection.Send("GET /page.html HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_EQ(connection.ReadStatus(&body), 200);
  EXPECT_EQ(body, "the secret page");
}

}  // namespace
