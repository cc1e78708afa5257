// The filter end to end: the built Tervalis.so loaded by isapi-host before the extension, with
// the probe workers and the example worker of FilterTree.h, and alice and bob logging in against
// slapd. What the web server is asked for at start, the order the workers run in, what each
// worker status does to the request (what the client sees, who runs later, the bytes of a
// replaced answer), and the criterion header as the extension and the handler get it, from a
// client and from the trusted front end. And the response side: answers the test extension
// writes in chosen blocks, buffered, rewritten by the workers' instructions, replaced or let
// through, each checked byte for byte as the client gets it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "abi/HttpFilter.h"
#include "host/auth/BasicCredentials.h"
#include "tests/e2e/FilterExchange.h"
#include "tests/e2e/FilterTree.h"
#include "tests/e2e/FilterTreeSuite.h"
#include "tests/support/host/HttpProbe.h"
#include "tests/support/slapd/SampleDirectory.h"

namespace {

namespace e2e = quodeck::test::e2e;
namespace sample = quodeck::test::sample;
using e2e::HostHead;
using e2e::PageOf;
using e2e::QueryValue;
using e2e::RawCalls;
using quodeck::test::host::CurlAnswer;

constexpr const char* kFrontEnd = "127.0.0.2";
constexpr const char* kClient = "127.0.0.1";
// A proxy SID a front end sends: nobody's in the directory, so it cannot come from a login.
constexpr const char* kProxySid = "S-1-5-21-1004336348-1177238915-682003330-4242";

// The probe workers' calls as "<phase><worker ID>" words: "pre2 pre3 pre1 auth2 ...", up to send
// response (the calls at send raw data are the response tests' own, below).
std::string CallOrder(const std::vector<std::string>& lines) {
  std::string order;
  for (const std::string& line : lines) {
    const std::size_t blank = line.find(' ');
    const std::size_t second = line.find(' ', blank + 1);
    if (line.compare(blank + 1, 4, "raw ") == 0 || line.compare(blank + 1, 10, "submitted ") == 0) continue;
    if (!order.empty()) order += ' ';
    order += line.substr(blank + 1, second - blank - 1) + line.substr(0, blank);
  }
  return order;
}

// The value of `field` ("criterion", "usersid") in the calls of `phase`, joined by ",".
std::string FieldOf(const std::vector<std::string>& lines, const std::string& phase, const std::string& field) {
  std::string values;
  for (const std::string& line : lines) {
    const std::size_t blank = line.find(' ');
    if (line.compare(blank + 1, phase.size() + 1, phase + " ") != 0) continue;
    const std::size_t at = line.find(" " + field + "=");
    if (at == std::string::npos) continue;
    const std::size_t start = at + field.size() + 2;
    if (!values.empty()) values += ',';
    values += line.substr(start, line.find(' ', start) - start);
  }
  return values;
}

// What the test extension answered for "do=var&name=HTTP_ZB_CRITERIA": the value, or
// "(none)" when the request carries no criterion header.
std::string CriterionSeen(const CurlAnswer& answer) {
  if (!answer.error.empty()) return "transfer failed: " + answer.error;
  const std::string prefix = "HTTP_ZB_CRITERIA=";
  if (answer.body.rfind(prefix, 0) == 0) {
    return answer.body.substr(prefix.size(), answer.body.find('|') - prefix.size());
  }
  if (answer.body == "HTTP_ZB_CRITERIA unknown") return "(none)";
  return "status " + std::to_string(answer.status) + ": " + answer.body;
}

class FilterE2ETest : public e2e::FilterTreeSuite {
 protected:
  static void SetUpTestSuite() { StartTree(); }

  // GET of the test extension echoing the criterion header, with `query` added, as `user` from
  // the local address `from`.
  static CurlAnswer Probe(const std::string& query, const std::string& user = "alice",
                          const std::string& from = kClient, const std::vector<std::string>& headers = {}) {
    const std::string path =
        std::string(e2e::kProbeFolder) + "/echo?do=var&name=HTTP_ZB_CRITERIA" + (query.empty() ? "" : "&" + query);
    return tree_->Views().GetFrom(from, path, user, headers);
  }

  static std::string Exchange(const std::vector<std::string>& parts, const std::string& query,
                              const std::string& requestHeaders = "") {
    return e2e::ExchangeBlocks(*tree_, parts, query, requestHeaders);
  }
};

TEST_F(FilterE2ETest, TheWebServerIsAskedForTheWorkersNotificationsAndBothEndsButNeverAuthentication) {
  ::host::isapi::FilterChain* filters = tree_->Views().Filters();
  ASSERT_NE(filters, nullptr);
  // The probe workers ask for authentication and for neither end; no worker asks for end of net
  // session (the example worker asks for end of request): the filter adds both.
  EXPECT_FALSE(filters->Wants(SF_NOTIFY_AUTHENTICATION, false));
  EXPECT_TRUE(filters->Wants(SF_NOTIFY_END_OF_REQUEST, false));
  EXPECT_TRUE(filters->Wants(SF_NOTIFY_END_OF_NET_SESSION, false));
  EXPECT_TRUE(filters->Wants(SF_NOTIFY_PREPROC_HEADERS, false));
  EXPECT_TRUE(filters->Wants(SF_NOTIFY_AUTH_COMPLETE, false));
}

TEST_F(FilterE2ETest, AWorkerWithoutTerminateFilterOrOfAnotherPoolIsNeverLoaded) {
  const std::vector<std::string>& events = tree_->StartEvents();
  auto has = [&](const std::string& prefix) {
    for (const std::string& text : events) {
      if (text.rfind(prefix, 0) == 0) return true;
    }
    return false;
  };
  std::string all;
  for (const std::string& text : events) all += text + "\n";
  EXPECT_TRUE(has("Service worker NoTerminate  couldn't find exported function  TerminateFilter AppPool: OwaPool"))
      << all;
  for (const char* loaded : {"MinusOne", "Three", "Five", "Example"}) {
    EXPECT_TRUE(has(std::string("Zorbane loaded and initialized SW ") + loaded + ", Version: ")) << loaded << "\n"
                                                                                                 << all;
  }
  EXPECT_FALSE(has("Zorbane loaded and initialized SW OtherPool")) << all;
  EXPECT_FALSE(has("Zorbane loaded and initialized SW NoTerminate")) << all;
  EXPECT_TRUE(has("Tervalis successfully initialized in App Pool OwaPool PID: ")) << all;

  struct Case {
    unsigned id;
    bool loaded;
  };
  for (const Case& c : {Case{e2e::kWorkerFive, true}, Case{e2e::kWorkerMinusOne, true},
                        Case{e2e::kWorkerOtherPool, false}, Case{4, false}}) {
    SCOPED_TRACE(c.id);
    void* handle = ::dlopen(tree_->WorkerLibrary(c.id).c_str(), RTLD_NOW | RTLD_NOLOAD);
    EXPECT_EQ(handle != nullptr, c.loaded);
    if (handle != nullptr) ::dlclose(handle);
  }
}

TEST_F(FilterE2ETest, WorkersRunInTheirOrderAndTheOtherPoolsWorkerNever) {
  const CurlAnswer answer = Probe("");
  EXPECT_EQ(CriterionSeen(answer), "12");
  // Orders -1 (worker 2), 3 (worker 3), 5 (worker 1); worker 5 serves another pool.
  EXPECT_EQ(CallOrder(tree_->WorkerCalls()), "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1");
}

TEST_F(FilterE2ETest, EachStatusOfAWorkerDecidesWhatTheClientGetsAndWhoRunsLater) {
  // Worker 3 (the second called) sets the status; the workers before and after it set none.
  struct Case {
    const char* query;
    int status;         // what the client gets
    const char* body;   // the test extension's answer (its criterion) or the exact body
    const char* calls;  // the probe workers' calls
  };
  const Case cases[] = {
      // At pre-processing.
      {"pre3=0", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1"},
      {"pre3=1", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth1 resp2 resp1"},
      // Redirected: nobody after it, and the request is left alone from here on (no criterion).
      {"pre3=2", 200, "HTTP_ZB_CRITERIA unknown", "pre2 pre3"},
      {"pre3=3", 200, "probe 3 pre\n", "pre2 pre3"},
      {"pre3=4", 200, "", "pre2 pre3"},
      {"pre3=9", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1"},
      {"throw3=pre", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth1 resp2 resp1"},
      // At authentication complete: the criterion header is written before the workers run.
      {"auth3=0", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1"},
      {"auth3=1", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp1"},
      {"auth3=2", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3"},
      {"auth3=3", 200, "probe 3 auth\n", "pre2 pre3 pre1 auth2 auth3"},
      {"auth3=4", 200, "", "pre2 pre3 pre1 auth2 auth3"},
      {"auth3=9", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1"},
      {"throw3=auth", 200, "HTTP_ZB_CRITERIA=12|needed=3", "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    tree_->ClearWorkerCalls();
    const CurlAnswer answer = Probe(c.query);
    ASSERT_TRUE(answer.error.empty()) << answer.error;
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.body);
    EXPECT_EQ(CallOrder(tree_->WorkerCalls()), c.calls);
  }
}

TEST_F(FilterE2ETest, AReplacedAnswerIsAllTheClientGets) {
  struct Case {
    const char* query;
    const char* body;
  };
  for (const Case& c : {Case{"pre1=3", "probe 1 pre\n"}, Case{"auth2=3", "probe 2 auth\n"}}) {
    SCOPED_TRACE(c.query);
    quodeck::test::host::RawConnection connection(tree_->Views().Port(), tree_->Views().ServerAddress());
    ASSERT_TRUE(connection.Connected());
    const std::string credentials =
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0\r\nAuthorization: Basic " +
        ::host::auth::EncodeBase64(std::string("alice:") + e2e::kAlicePassword) + "\r\n";
    const std::string probe = std::string("GET ") + e2e::kProbeFolder + "/echo?do=var&name=HTTP_ZB_CRITERIA";
    ASSERT_TRUE(connection.Send(probe + "&" + c.query + " HTTP/1.1\r\nHost: localhost\r\n" + credentials + "\r\n"));
    std::string body;
    EXPECT_EQ(connection.ReadStatus(&body), 200);
    EXPECT_EQ(body, c.body);
    // Nothing of the host's follows it: the host cannot tell where a filter's own bytes end, so
    // it closes the connection after them.
    EXPECT_TRUE(connection.ClosedByServer());
  }
}

TEST_F(FilterE2ETest, TheExampleWorkerAnswersItsPathItself) {
  const CurlAnswer answer = tree_->Views().Get(e2e::kExampleAnswerPath, "alice");
  ASSERT_TRUE(answer.error.empty()) << answer.error;
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.body, "Sample worker answer\n");
  // It runs last (order 7): the probe workers ran before it, and nobody at authentication.
  EXPECT_EQ(CallOrder(tree_->WorkerCalls()), "pre2 pre3 pre1");
}

TEST_F(FilterE2ETest, TheCriterionReachesTheExtensionAndTheWorkersOnlyAsTheFilterChoseIt) {
  struct Case {
    const char* name;
    const char* user;
    const char* from;
    std::vector<std::string> headers;
    std::string criterion;      // at the extension
    std::string calls;          // the probe workers' calls
    std::string authCriterion;  // what the workers were given at authentication, in call order
    std::string authSid;
  };
  const std::string every = "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1";
  const std::string alice3 = std::string(sample::kAlice.sid) + "," + sample::kAlice.sid + "," + sample::kAlice.sid;
  const std::vector<std::string> withSid = {"ZB_CRITERIA: 99", std::string("X-OWA-ProxySid: ") + kProxySid};
  const std::string forwarded = "X-Forwarded-For: 10.9.9.5";
  const Case cases[] = {
      {"an editor", "alice", kClient, {}, "12", every, "12,12,12", alice3},
      {"a by-passed user", "bob", kClient, {}, "(none)", "pre2 pre3 pre1", "", ""},
      // A client's own criterion header never counts, in any spelling, nor its proxy SID.
      {"a client's criterion", "alice", kClient, {"ZB_CRITERIA: 99"}, "12", every, "12,12,12", alice3},
      {"a client's criterion, dashed", "alice", kClient, {"ZB-CRITERIA: 99"}, "12", every, "12,12,12", alice3},
      {"a by-passed client's criterion", "bob", kClient, {"ZB_CRITERIA: 99"}, "(none)", "pre2 pre3 pre1", "", ""},
      {"a client's criterion and SID", "alice", kClient, withSid, "12", every, "12,12,12", alice3},
      // The front end's criterion with the user's SID: a proxied request, for the worker that
      // takes proxied requests only. Nobody is impersonated for it, so without the user's token
      // no worker sees its response.
      {"the front end's criterion and SID", "alice", kFrontEnd, withSid, "99", "pre1 auth1", "99", kProxySid},
      // Without the SID another server already did the work: the request passes untouched.
      {"the front end's criterion alone", "alice", kFrontEnd, {"ZB_CRITERIA: 99"}, "99", "", "", ""},
      // A forwarded client address counts only from the front end.
      {"a client's forwarded address", "alice", kClient, {forwarded}, "12", every, "12,12,12", alice3},
      {"the front end's forwarded address", "alice", kFrontEnd, {forwarded}, "14", every, "14,14,14", alice3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_->ClearWorkerCalls();
    const CurlAnswer answer = Probe("", c.user, c.from, c.headers);
    EXPECT_EQ(CriterionSeen(answer), c.criterion);
    const std::vector<std::string> calls = tree_->WorkerCalls();
    EXPECT_EQ(CallOrder(calls), c.calls);
    EXPECT_EQ(FieldOf(calls, "auth", "criterion"), c.authCriterion);
    EXPECT_EQ(FieldOf(calls, "auth", "usersid"), c.authSid);
  }
}

TEST_F(FilterE2ETest, TheHandlerReadsTheCriterionTheFilterChose) {
  const std::string name = "criterion.txt";
  { std::ofstream(tree_->Views().ShareRoot() / name) << "a document of the share\n"; }
  const std::string view = std::string(e2e::kFolder) +
                           "/Quodeck.srf?cmd=viewattachment&tt=unc&fn=" + e2e::Base64QueryValue(name) +
                           "&URL=" + e2e::Base64QueryValue("file:" + std::string(e2e::kShare) + "\\" + name);
  const CurlAnswer answer = tree_->Views().Get(view, "alice", {"ZB_CRITERIA: 99"});
  ASSERT_TRUE(answer.error.empty()) << answer.error;
  EXPECT_EQ(answer.status, 200) << answer.body;
  const std::vector<std::string> seen = tree_->Views().Handler().Seen();
  ASSERT_FALSE(seen.empty()) << answer.body;
  const std::string& line = seen.back();
  EXPECT_EQ(line.substr(line.rfind(' ') + 1), "criteria=12") << line;
  EXPECT_EQ(CallOrder(tree_->WorkerCalls()), "pre2 pre3 pre1 auth2 auth3 auth1 resp2 resp3 resp1");
}

// ---- The response side: what the client gets, byte for byte, when the test extension answers
// in chosen blocks and the probe workers buffer, rewrite or replace it. ----

TEST_F(FilterE2ETest, TheClientGetsTheBufferedAnswerRebuiltOrUnchangedByteForByte) {
  const std::string page = PageOf(5000);
  const std::string half1 = page.substr(0, 2500), half2 = page.substr(2500);
  const std::string html = "Content-Type: text/html\r\n";
  const std::string length5000 = html + "Content-Length: 5000\r\n";
  const std::string added = "<script src=\"x.js\"></script>";
  std::string withScript = page;
  withScript.insert(withScript.find("</head>"), added);
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string query;
    std::string expected;
    std::string raw;  // the probe workers' calls at send raw data (RawCalls)
  };
  const Case cases[] = {
      // The head and the first half are withheld; the second completes the answer, which goes out
      // whole with the third block.
      {"Content-Length 5000 in three blocks",
       {"SRH 200 OK\n" + length5000 + "\r\n", half1, half2},
       "",
       HostHead("200 OK", length5000) + page,
       "raw2 raw3 raw1"},
      {"Content-Length 5000 in three blocks, an ADD",
       {"SRH 200 OK\n" + length5000 + "\r\n", half1, half2},
       "add3=s1_" + QueryValue(added),
       HostHead("200 OK", html + "Content-Length: " + std::to_string(withScript.size()) + "\r\n") + withScript,
       "raw2 raw3 submitted3=0 raw1"},
      // Two workers submit the same ADD: it is inserted once.
      {"the same ADD of two workers",
       {"SRH 200 OK\n" + length5000 + "\r\n", half1, half2},
       "add2=s1_" + QueryValue(added) + "&add3=s1_" + QueryValue(added),
       HostHead("200 OK", html + "Content-Length: " + std::to_string(withScript.size()) + "\r\n") + withScript,
       "raw2 submitted2=0 raw3 submitted3=0 raw1"},
      // An ADD in the headers: a header of the worker's own.
      {"an ADD in the headers",
       {"SRH 200 OK\n" + length5000 + "\r\n", half1, half2},
       "add3=b" + std::to_string(HostHead("200 OK", length5000).size() - 2) + "_" + QueryValue("X-Added: 1\r\n"),
       "HTTP/1.1 200 OK\r\n" + length5000 + "Connection: close\r\nServer: " + ::host::isapi::kServerSoftware +
           "\r\nX-Content-Type-Options: nosniff\r\nX-Added: 1\r\n\r\n" + page,
       "raw2 raw3 submitted3=0 raw1"},
      // A worker's own answer at send raw data replaces the whole buffered one.
      {"REPLACE_BUFFER at send raw data",
       {"SRH 200 OK\n" + length5000 + "\r\n", half1, half2},
       "raw3=3",
       "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 12\r\n\r\nprobe 3 raw\n",
       "raw2 raw3"},
      // A chunked answer completed in its second block is un-chunked: Content-Length set, no
      // chunked header, with and without an instruction.
      {"a chunked answer",
       {"SRH 200 OK\n" + html + "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       "",
       HostHead("200 OK", "Content-Length: 11\r\n" + html) + "hello world",
       "raw2 raw3 raw1"},
      {"a chunked answer, an ADD",
       {"SRH 200 OK\n" + html + "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n"},
       "add3=bb_ADDED",
       HostHead("200 OK", "Content-Length: 16\r\n" + html) + "ADDEDhello world",
       "raw2 raw3 submitted3=0 raw1"},
      // A chunk size of five digits is no chunk size the filter reads: the answer so far goes
      // out unchanged, and the later blocks pass.
      {"a five-digit chunk size",
       {"SRH 200 OK\n" + html + "Transfer-Encoding: chunked\r\n\r\n", "10000\r\n" + std::string(65536, 'y') + "\r\n",
        "0\r\n\r\n"},
       "",
       HostHead("200 OK", html + "Transfer-Encoding: chunked\r\n") + "10000\r\n" + std::string(65536, 'y') +
           "\r\n0\r\n\r\n",
       ""},
      // An empty body with a type is the workers' still; without a type it is left alone.
      {"Content-Length 0 with a type",
       {"SRH 200 OK\n" + html + "Content-Length: 0\r\n\r\n"},
       "add3=bb_X",
       HostHead("200 OK", html + "Content-Length: 1\r\n") + "X",
       "raw2 raw3 submitted3=0 raw1"},
      {"Content-Length 0 without a type",
       {"SRH 200 OK\nContent-Length: 0\r\n\r\n"},
       "add3=bb_X",
       HostHead("200 OK", "Content-Length: 0\r\n"),
       ""},
      {"a 401",
       {"SRH 401 Unauthorized\n" + html + "Content-Length: 5\r\n\r\n", "nope!"},
       "",
       HostHead("401 Unauthorized", html + "Content-Length: 5\r\n") + "nope!",
       ""},
      {"status 100", {"SRH 100 Continue\n\r\n"}, "", HostHead("100 Continue", ""), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_->ClearWorkerCalls();
    EXPECT_EQ(Exchange(c.parts, c.query), c.expected);
    EXPECT_EQ(RawCalls(tree_->WorkerCalls()), c.raw);
  }
}

// An answer its backend cut short is never the filter's to rebuild, and never lost: the blocks
// the filter held go out unchanged when the request ends, and the connection closes.
TEST_F(FilterE2ETest, AnAnswerCutShortGoesOutAsTheBackendSentIt) {
  const std::string page = PageOf(5000);
  const std::string html = "Content-Type: text/html\r\n";
  const std::string length5000 = html + "Content-Length: 5000\r\n";
  const std::string chunked = html + "Transfer-Encoding: chunked\r\n";
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string expected;
  };
  const Case cases[] = {
      {"the head alone of a Content-Length answer", {"SRH 200 OK\n" + length5000 + "\r\n"},
       HostHead("200 OK", length5000)},
      {"half the body of a Content-Length answer", {"SRH 200 OK\n" + length5000 + "\r\n", page.substr(0, 2500)},
       HostHead("200 OK", length5000) + page.substr(0, 2500)},
      {"all but one byte of the body", {"SRH 200 OK\n" + length5000 + "\r\n", page.substr(0, 4999)},
       HostHead("200 OK", length5000) + page.substr(0, 4999)},
      {"a chunked head alone", {"SRH 200 OK\n" + chunked + "\r\n"}, HostHead("200 OK", chunked)},
      {"chunks without the last chunk", {"SRH 200 OK\n" + chunked + "\r\n", "5\r\nhello\r\n", "6\r\n world\r\n"},
       HostHead("200 OK", chunked) + "5\r\nhello\r\n6\r\n world\r\n"},
      {"a chunk cut in its data", {"SRH 200 OK\n" + chunked + "\r\n", "a\r\nhello"},
       HostHead("200 OK", chunked) + "a\r\nhello"},
      {"the last chunk without its final line", {"SRH 200 OK\n" + chunked + "\r\n", "5\r\nhello\r\n0\r\n"},
       HostHead("200 OK", chunked) + "5\r\nhello\r\n0\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Exchange reads until the server closes the connection.
    EXPECT_EQ(Exchange(c.parts, ""), c.expected);
  }
}

// A backend that writes a second answer behind its first, a body behind a head that has none,
// or more than its length, through the filter: the client gets one answer, only the bytes its
// head frames, and then the close, whether the filter let the answer through or rebuilt it. A
// head that frames no body is no answer for the filter to buffer or rebuild.
TEST_F(FilterE2ETest, NoBytePastWhatTheHeadFramesReachesTheClient) {
  const std::string smuggled = "HTTP/1.1 200 OK\r\nContent-Length: 7\r\n\r\nSMUGGLE";
  const std::string html = "Content-Type: text/html\r\n";
  const std::string page = PageOf(200);
  const std::string added = "<script src=\"x.js\"></script>";
  std::string withScript = page;
  withScript.insert(withScript.find("</head>"), added);
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    std::string query;
    std::string expected;
  };
  const Case cases[] = {
      {"204 then a second answer", {"HTTP/1.1 204 No Content\r\n\r\n", smuggled}, "", HostHead("204 No Content", "")},
      {"204 with chunks",
       {"HTTP/1.1 204 No Content\r\n" + html + "Transfer-Encoding: chunked\r\n\r\n", "5\r\nhello\r\n0\r\n\r\n", smuggled},
       "", HostHead("204 No Content", html + "Transfer-Encoding: chunked\r\n")},
      {"304 with a body", {"HTTP/1.1 304 Not Modified\r\n" + html + "Content-Length: 5\r\n\r\nhello", smuggled}, "",
       HostHead("304 Not Modified", html + "Content-Length: 5\r\n")},
      {"100 then a final answer", {"HTTP/1.1 100 Continue\r\n\r\n", smuggled}, "", HostHead("100 Continue", "")},
      {"a page past its length",
       {"HTTP/1.1 200 OK\r\n" + html + "Content-Length: 200\r\n\r\n" + page.substr(0, 50), page.substr(50) + smuggled}, "",
       HostHead("200 OK", html + "Content-Length: 200\r\n") + page},
      {"a page past its length, rebuilt with an ADD",
       {"HTTP/1.1 200 OK\r\n" + html + "Content-Length: 200\r\n\r\n" + page.substr(0, 50), page.substr(50) + smuggled},
       "add3=s1_" + QueryValue(added),
       HostHead("200 OK", html + "Content-Length: " + std::to_string(withScript.size()) + "\r\n") + withScript},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange(c.parts, c.query), c.expected);
  }
}

TEST_F(FilterE2ETest, AnInstructionOutsideTheAnswerIsRefusedWithAnEventAndTheAnswerGoesOutAsItCame) {
  const std::string page = PageOf(5000);
  const std::string head = "SRH 200 OK\nContent-Type: text/html\r\nContent-Length: 5000\r\n\r\n";
  const std::string expected = HostHead("200 OK", "Content-Type: text/html\r\nContent-Length: 5000\r\n") + page;
  const std::string outside = "SendRawData BuildBlock got an boundary condition failure for ";
  struct Case {
    const char* name;
    std::string query;
  };
  const Case cases[] = {
      {"an ADD past the end", "add3=out_X"},
      {"a DELETE running past the end", "del3=b" + std::to_string(expected.size() - 2) + "_5"},
      {"a DELETE and a good ADD", "add2=s1_X&del3=b" + std::to_string(expected.size() - 2) + "_5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_->ClearWorkerCalls();
    platform::eventlog::ScopedRecordingSink events;
    EXPECT_EQ(Exchange({head, page.substr(0, 2500), page.substr(2500)}, c.query), expected);
    std::string texts;
    bool found = false;
    for (const auto& record : events->Records()) {
      const std::string text = record.strings.empty() ? std::string() : record.strings[0];
      texts += text + "\n";
      found = found || (record.type == EVENTLOG_ERROR_TYPE && text.rfind(outside, 0) == 0);
    }
    EXPECT_TRUE(found) << texts;
  }
}

TEST_F(FilterE2ETest, AnAnswerWithAnEmptyProxyVersionGetsTheProxyCookieUnlessTheRequestHasIt) {
  const std::string sent = "Content-Type: text/html\r\nX-OWA-ProxyVersion:\r\nContent-Length: 4\r\n";
  // The host writes an empty field with its blank.
  const std::string fields = "Content-Type: text/html\r\nX-OWA-ProxyVersion: \r\nContent-Length: 4\r\n";
  struct Case {
    const char* name;
    std::string requestHeaders;
    std::string expected;
  };
  const std::string cookie = "Set-Cookie: b=1; path=/\r\n";
  const Case cases[] = {
      {"no cookie", "", HostHead("200 OK", fields + cookie) + "page"},
      {"other cookies", "Cookie: a=2; c=3\r\n", HostHead("200 OK", fields + cookie) + "page"},
      {"the cookie", "Cookie: a=2; b=1; c=3\r\n", HostHead("200 OK", fields) + "page"},
      {"the cookie, capitals", "Cookie: B=1; c=3\r\n", HostHead("200 OK", fields) + "page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Exchange({"SRH 200 OK\n" + sent + "\r\n", "page"}, "", c.requestHeaders), c.expected);
  }
  // Without the header, or with a value, no cookie.
  for (const std::string& other : {std::string("X-OWA-ProxyVersion: 8.1\r\n"), std::string()}) {
    SCOPED_TRACE(other);
    const std::string plain = "Content-Type: text/html\r\n" + other + "Content-Length: 4\r\n";
    EXPECT_EQ(Exchange({"SRH 200 OK\n" + plain + "\r\n", "page"}, ""), HostHead("200 OK", plain) + "page");
  }
}

TEST_F(FilterE2ETest, APageWhoseOwaPageCommentNoWorkerWantsPassesUnchanged) {
  struct Case {
    const char* name;
    std::string page;     // the OwaPage comment's name
    std::string subPage;  // the OwaSubPage comment's name
    bool rewritten;
    std::string raw;
  };
  const Case cases[] = {
      {"the subscribed page", e2e::kSubscribedPage, e2e::kSubscribedSubPage, true, "raw2 raw3 submitted3=0 raw1"},
      {"the subscribed page, another case", "wANTED", "sUB", true, "raw2 raw3 submitted3=0 raw1"},
      {"another page", "Other", e2e::kSubscribedSubPage, false, ""},
      {"another sub-page", e2e::kSubscribedPage, "Other", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_->ClearWorkerCalls();
    const std::string page = "<html><head><!-- OwaPage = " + c.page + " --><!-- OwaSubPage = " + c.subPage +
                             " --><title>t</title></head><body>page</body></html>";
    std::string expectedPage = page;
    if (c.rewritten) expectedPage.insert(expectedPage.find("</head>"), "ADDED");
    const std::string type = "Content-Type: text/html\r\n";
    const std::string length = "Content-Length: " + std::to_string(page.size()) + "\r\n";
    const std::string newLength = "Content-Length: " + std::to_string(expectedPage.size()) + "\r\n";
    EXPECT_EQ(Exchange({"SRH 200 OK\n" + type + length + "\r\n", page},
                       std::string(e2e::kPageQueryParameter) + "=1&add3=s1_ADDED"),
              HostHead("200 OK", type + newLength) + expectedPage);
    EXPECT_EQ(RawCalls(tree_->WorkerCalls()), c.raw);
  }
}

TEST_F(FilterE2ETest, A401GoesOutUnchangedAndNoWorkerSeesItsResponse) {
  const std::string fields = "Content-Type: text/html\r\nWWW-Authenticate: Basic realm=\"q\"\r\nContent-Length: 5\r\n";
  EXPECT_EQ(Exchange({"SRH 401 Unauthorized\n" + fields + "\r\n", "nope!"}, "add3=bb_X&raw2=3"),
            HostHead("401 Unauthorized", fields) + "nope!");
  // The workers ran for the request up to its authentication, and never for its response.
  EXPECT_EQ(CallOrder(tree_->WorkerCalls()), "pre2 pre3 pre1 auth2 auth3 auth1");
  EXPECT_EQ(RawCalls(tree_->WorkerCalls()), "");
}

}  // namespace
