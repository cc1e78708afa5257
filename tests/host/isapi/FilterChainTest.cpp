// The host's filter chain with the test filters (tests/support/testfilter) and a fake request
// side: loading, order, the records and callbacks of each notification, statuses, raw blocks,
// per-connection state and the thread's identity after each call.
#include "host/isapi/FilterChain.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/eventlog/EventLog.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "platform/win32/Module.h"
#include "tests/support/testfilter/TestFilter.h"

namespace {

using host::isapi::FilterChain;
using host::isapi::FilterConnection;
using host::isapi::FilterOutcome;
using host::isapi::FilterRequestHost;
using host::isapi::RequestHead;
using host::isapi::ResponseHead;
using quodeck::test::SetTestFilterHooksFunction;
using quodeck::test::TestFilterHooks;

// The notifications that the tests follow. Order bits and port bits are left out so that a case
// can add them; without port bits a filter is called on plain and TLS connections alike.
// SF_NOTIFY_AUTHENTICATION is missing too, and one test relies on nobody asking for it.
constexpr DWORD kAll = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_SEND_RESPONSE |
                       SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;

// One library per letter, with the paths supplied as macros. The letter is also the first
// character of each line that the filter reports.
const std::map<std::string, const char*> kLibraries = {
    {"A", QD_TEST_FILTER_A}, {"B", QD_TEST_FILTER_B}, {"C", QD_TEST_FILTER_C}};

// What the filters report, in the order they report it.
std::mutex g_journalMutex;
// Global because the filters report through a plain function that has no argument for a test
// object. Use it through RecordLine and TakeJournal, which take the lock.
std::vector<std::string> g_journal;

// Copies the text, so the filter's buffer may go away after the call. The lock is needed because
// one test raises notifications from two threads.
void RecordLine(const char* line) {
  std::lock_guard lock(g_journalMutex);
  g_journal.emplace_back(line);
}

// Empties the journal while reading it: a second call returns just what was reported in between. A
// test that needs several views of the same lines has to keep the result in a variable.
std::vector<std::string> TakeJournal() {
  std::lock_guard lock(g_journalMutex);
  return std::exchange(g_journal, {});
}

// The lines of one notification, e.g. "A PREPROC_HEADERS url=/ ..." for "PREPROC_HEADERS".
std::vector<std::string> LinesOf(const std::vector<std::string>& journal, const std::string& notification) {
  std::vector<std::string> out;
  for (const std::string& line : journal) {
    // The comparison starts at index 2, behind the letter and the blank. The blank added to the
    // name makes it match as a whole word, and the size check keeps index 2 inside the line. A
    // line without further text, such as "A TERMINATE", is therefore not found this way.
    if (line.size() > 2 && line.compare(2, notification.size() + 1, notification + " ") == 0) out.push_back(line);
  }
  return out;
}

// The filters that saw a notification, in order: "BCA".
std::string CalledFor(const std::vector<std::string>& journal, const std::string& notification) {
  std::string names;
  // The filter's letter is the first character, so the lines of B, C and A in that order give
  // "BCA".
  for (const std::string& line : LinesOf(journal, notification)) names += line[0];
  return names;
}

// Stands in for the server's side of a request. It answers variables from a map and keeps whatever
// the filters send, so a test can compare it afterwards; nothing goes to a socket.
class FakeHost final : public FilterRequestHost {
 public:
  FakeHost() {
    platform::security::TokenInfo info;
    info.user = "jsmith";
    info.domain = "QUODECK";
    platform::security::Sid::Parse("S-1-5-21-1-2-3-1001", info.userSid);
    // The token gives the filters a user to see, which is why the journal says "token=yes" at
    // AUTH_COMPLETE. This object owns the handle, and UserToken lends out the same one at each
    // call.
    token_ = platform::security::CreateToken(info);
  }
  ~FakeHost() { CloseHandle(token_); }

  bool ServerVariable(const std::string& name, std::string& value) override {
    auto found = variables.find(name);
    // An unknown name leaves the value untouched and returns false, which the filter gets to see
    // as ERROR_INVALID_INDEX.
    if (found == variables.end()) return false;
    value = found->second;
    return true;
  }
  bool WriteDirect(const void* data, std::size_t size) override {
    // Blocks are joined, so an answer written in several pieces compares as one text.
    written.append(static_cast<const char*>(data), size);
    return true;
  }
  bool SendHeadDirect(const std::string& status, const std::string& headerText) override {
    // Status and headers are kept as one string with a line break between them, which lets a test
    // compare a whole head at once.
    heads.push_back(status + "\n" + headerText);
    // Runs while the filter is still inside its callback. That gives a test the chance to raise a
    // second notification in the middle of the first.
    if (onSendHead) onSendHead();
    return true;
  }
  HANDLE UserToken() override { return token_; }

  HANDLE token_ = nullptr;
  std::map<std::string, std::string> variables{{"REMOTE_ADDR", "127.0.0.1"}};
  std::string written;
  std::vector<std::string> heads;
  std::function<void()> onSendHead;
};

// The test filters take their orders from the X-Test-Filter header. Orders are separated by
// semicolons and begin with the letter of the filter they are for. Without orders the header is
// left out, and the filters just report.
RequestHead Request(const std::string& steering = "") {
  RequestHead head{"GET", "/index.html", "HTTP/1.1", {{"Host", "localhost"}}};
  if (!steering.empty()) head.headers.emplace_back("X-Test-Filter", steering);
  return head;
}

class FilterChainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Drops lines that an earlier test left behind, since the journal outlives the fixture.
    TakeJournal();
    for (const auto& [name, path] : kLibraries) {
      // The fixture takes its own reference to each library before any chain exists. The hooks can
      // then be set ahead of the load, and because a module is loaded once per process, the chain
      // later meets the same module with the hooks in place.
      HMODULE module = LoadLibraryA(path);
      ASSERT_NE(module, nullptr) << path;
      modules_.push_back(module);
      hooks_[name] = reinterpret_cast<SetTestFilterHooksFunction>(
          GetProcAddress(module, quodeck::test::kSetTestFilterHooksSymbol));
      ASSERT_NE(hooks_[name], nullptr);
      SetHooks(name, kAll);
    }
  }
  void TearDown() override {
    // The order matters. Terminating the chain calls into the filters, so it comes before the
    // hooks are taken away and long before the libraries are released. Connections are locals of
    // the test body and are gone by now. A chain that the test has already terminated is not
    // harmed by a second call.
    if (chain_) chain_->Terminate();
    chain_.reset();
    for (auto& [name, set] : hooks_) set(nullptr);
    for (HMODULE module : modules_) FreeLibrary(module);
    // Clears the injected failure even if a test stopped half way, so it cannot reach the next
    // one.
    platform::security::testing::FailRevertToSelf(0);
  }

  // Tells one filter what to ask for, whom to call and how to behave at load. The flags are what
  // the filter hands over when it is loaded, so call this before Load.
  void SetHooks(const std::string& name, DWORD flags, decltype(TestFilterHooks::inspect) inspect = nullptr,
                BOOL versionResult = TRUE, bool throwInVersion = false) {
    TestFilterHooks hooks;
    hooks.flags = flags;
    hooks.record = RecordLine;
    hooks.inspect = inspect;
    hooks.versionResult = versionResult;
    hooks.throwInVersion = throwInVersion;
    // The record is a local variable, so its address is good for the length of this call and no
    // longer.
    hooks_[name](&hooks);
  }

  // Loads the named test filters in this order.
  FilterChain& Load(const std::string& names) {
    std::vector<std::filesystem::path> paths;
    // Each character picks a library, so "AB" loads A first and then B. An unknown letter makes
    // at() throw.
    for (char name : names) paths.emplace_back(kLibraries.at(std::string(1, name)));
    std::string error;
    // The new chain is complete before the old one is destroyed by the assignment. A test that
    // loads repeatedly should close its connections and terminate the old chain first.
    chain_ = host::isapi::LoadFilterChain(paths, error);
    EXPECT_TRUE(chain_) << error;
    TakeJournal();  // the VERSION lines
    return *chain_;
  }

  // One whole request over `connection`: every notification, the body block "body".
  void RunRequest(FilterConnection& connection, RequestHead head) {
    // The head is taken by value: what the filters change in it stays inside this request and does
    // not reach the caller.
    EXPECT_EQ(connection.PreprocHeaders(host_, head), FilterOutcome::Continue);
    EXPECT_EQ(connection.AuthComplete(host_, head), FilterOutcome::Continue);
    ResponseHead response;
    EXPECT_EQ(connection.SendResponse(host_, response), FilterOutcome::Continue);
    std::string block = "body";
    EXPECT_EQ(connection.SendRawData(host_, block), FilterOutcome::Continue);
    connection.EndOfRequest(host_);
  }

  FakeHost host_;
  std::unique_ptr<FilterChain> chain_;
  std::vector<HMODULE> modules_;
  std::map<std::string, SetTestFilterHooksFunction> hooks_;
};

// A header name is a token: every visible character but the separators, byte by byte.
TEST(HeaderNameTest, AHeaderNameIsMadeOfTokenCharactersOnly) {
  const std::string separators = "()<>@,;:\\\"/[]?={}";
  // Starts at 1 because a zero byte would end the C string early and test a shorter name.
  for (int byte = 1; byte < 256; ++byte) {
    const char c = static_cast<char>(byte);
    // Control characters, the blank, DEL and all bytes from 0x80 are no token characters, and
    // neither are the listed separators. For the letter "a" the input "X-aY:" must give the name
    // "X-aY", without the colon.
    const bool token = byte > 0x20 && byte < 0x7F && separators.find(c) == std::string::npos;
    const std::string name = std::string("X-") + c + "Y:";
    host::isapi::HeaderName parsed;
    EXPECT_EQ(host::isapi::ParseHeaderName(name.c_str(), true, parsed), token) << "byte " << byte;
    if (token) EXPECT_EQ(parsed.name, name.substr(0, name.size() - 1));
  }
}

TEST_F(FilterChainTest, EachNotificationReachesEveryFilterInOrderWithItsRecord) {
  Load("AB");
  auto connection = chain_->OpenConnection(false);
  RequestHead head = Request();
  EXPECT_EQ(connection->PreprocHeaders(host_, head), FilterOutcome::Continue);
  EXPECT_EQ(connection->AuthComplete(host_, head), FilterOutcome::Continue);
  ResponseHead response{404, "Not Found", {}};
  EXPECT_EQ(connection->SendResponse(host_, response), FilterOutcome::Continue);
  // These 22 characters plus two line ends make the 26 bytes expected below. Head and body pass
  // through the filters as separate raw blocks.
  std::string headBlock = "HTTP/1.1 404 Not Found\r\n\r\n";
  std::string bodyBlock = "gone";
  EXPECT_EQ(connection->SendRawData(host_, headBlock), FilterOutcome::Continue);
  EXPECT_EQ(connection->SendRawData(host_, bodyBlock), FilterOutcome::Continue);
  connection->EndOfRequest(host_);
  // Destroying the connection is what raises END_OF_NET_SESSION, so it has to happen while the
  // filters are still running, before Terminate.
  connection.reset();
  chain_->Terminate();
  // The second call must add no lines; the expected journal holds one TERMINATE per filter.
  chain_->Terminate();

  const std::vector<std::string> expected = {
      "A PREPROC_HEADERS url=/index.html secure=0 status=0 size=72",
      "B PREPROC_HEADERS url=/index.html secure=0 status=0 size=72",
      "A AUTH_COMPLETE token=yes",
      "B AUTH_COMPLETE token=yes",
      "A SEND_RESPONSE status=404",
      "B SEND_RESPONSE status=404",
      "A SEND_RAW_DATA bytes=26",
      "B SEND_RAW_DATA bytes=26",
      "A SEND_RAW_DATA bytes=4",
      "B SEND_RAW_DATA bytes=4",
      "A END_OF_REQUEST requests=1",
      "B END_OF_REQUEST requests=1",
      "A END_OF_NET_SESSION requests=1",
      "B END_OF_NET_SESSION requests=1",
      "B TERMINATE",  // reverse load order, once
      "A TERMINATE",
  };
  EXPECT_EQ(TakeJournal(), expected);
}

TEST_F(FilterChainTest, GetFilterVersionGetsAZeroedRecordWithTheServerVersion) {
  std::string error;
  // Loads without the Load helper, which would throw away the very line this test looks for.
  chain_ = host::isapi::LoadFilterChain({QD_TEST_FILTER_A}, error);
  ASSERT_TRUE(chain_) << error;
  // The version carries 7 in its high word and 0 in its low word.
  EXPECT_EQ(TakeJournal(), std::vector<std::string>{"A VERSION server=0x70000 zeroed=yes"});
}

TEST_F(FilterChainTest, OrderBitsAndPortBitsChooseAndOrderTheFilters) {
  struct Case {
    DWORD a, b, c;
    bool secure;
    const char* called;
  };
  const DWORD low = SF_NOTIFY_ORDER_LOW, medium = SF_NOTIFY_ORDER_MEDIUM, high = SF_NOTIFY_ORDER_HIGH;
  const DWORD secureOnly = SF_NOTIFY_SECURE_PORT, plainOnly = SF_NOTIFY_NONSECURE_PORT;
  // In the second row A is low, B high and C medium, which gives "BCA". In the third A and C are
  // both high and keep their load order, and B without a bit counts as low, so the result is
  // "ACB". The port rows drop the filter whose bit does not fit the connection; a filter with no
  // port bit stays in on both kinds.
  const Case cases[] = {
      {kAll, kAll, kAll, false, "ABC"},                                      // no order bits: load order
      {kAll | low, kAll | high, kAll | medium, false, "BCA"},                 // high, medium, low
      {kAll | high, kAll, kAll | high, false, "ACB"},                        // ties keep load order; none is low
      {kAll | low | high, kAll | medium, kAll, false, "ABC"},                // the highest bit set counts
      {kAll | secureOnly, kAll | plainOnly, kAll, false, "BC"},              // plain connection
      {kAll | secureOnly, kAll | plainOnly, kAll, true, "AC"},               // TLS connection
      {kAll | secureOnly | plainOnly, kAll, kAll, true, "ABC"},              // both bits: both
      {kAll & ~SF_NOTIFY_PREPROC_HEADERS, kAll, kAll | high, false, "CB"},  // A did not ask for it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.called);
    // The flags are read at load time, so the hooks of all three filters are set before the chain
    // is built.
    SetHooks("A", c.a);
    SetHooks("B", c.b);
    SetHooks("C", c.c);
    FilterChain& chain = Load("ABC");
    EXPECT_TRUE(chain.Wants(SF_NOTIFY_PREPROC_HEADERS, c.secure));
    // None of the rows includes this bit, so no filter wants the notification, whatever the port.
    EXPECT_FALSE(chain.Wants(SF_NOTIFY_AUTHENTICATION, c.secure));
    auto connection = chain.OpenConnection(c.secure);
    RequestHead head = Request();
    connection->PreprocHeaders(host_, head);
    EXPECT_EQ(CalledFor(TakeJournal(), "PREPROC_HEADERS"), c.called);
    // The connection must go before its chain is terminated here and replaced in the next round.
    connection.reset();
    chain.Terminate();
  }
  SetHooks("A", kAll | secureOnly);
  // The one loaded filter accepts TLS connections alone, so on a plain connection nobody is left
  // to call and the chain can say so in advance.
  EXPECT_FALSE(Load("A").Wants(SF_NOTIFY_PREPROC_HEADERS, false));
}

TEST_F(FilterChainTest, LoadFailsWithTheLibraryAndTheReasonAndStopsTheFiltersThatStarted) {
  struct Case {
    std::vector<std::filesystem::path> libraries;
    const char* versionOfB;  // "refuse", "throw" or ""
    std::string errorHolds;
  };
  const std::string loadable = QD_TEST_LOADABLE;
  // The cases follow the steps of a load: the path must be absolute, the library must open, the
  // entry points must exist (the message names all the missing ones together), and
  // GetFilterVersion must neither refuse nor throw.
  const Case cases[] = {
      {{"QdTestFilterA.so"}, "", "QdTestFilterA.so: the path is not absolute"},
      {{"/nonexistent/QdFilter.so"}, "", "/nonexistent/QdFilter.so: cannot be loaded"},
      {{QD_TEST_FILTER_A, loadable}, "", loadable + ": does not export GetFilterVersion, HttpFilterProc, TerminateFilter"},
      {{QD_TEST_FILTER_A, QD_TEST_FILTER_B}, "refuse", "QdTestFilterB.so: GetFilterVersion refused the load"},
      {{QD_TEST_FILTER_A, QD_TEST_FILTER_B}, "throw", "QdTestFilterB.so: GetFilterVersion threw: test filter B refuses to start"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.errorHolds);
    const std::string version = c.versionOfB;
    // B's behaviour is set anew in each round, so a refusal does not carry over to the next case.
    SetHooks("B", kAll, nullptr, version == "refuse" ? FALSE : TRUE, version == "throw");
    std::string error;
    EXPECT_FALSE(host::isapi::LoadFilterChain(c.libraries, error));
    EXPECT_NE(error.find(c.errorHolds), std::string::npos) << error;
    std::vector<std::string> journal = TakeJournal();
    // In the cases with two libraries A has started before the second one fails, so it must be
    // terminated once. B refused or threw, so it did not start and must not be told to stop.
    const bool aStarted = c.libraries.size() > 1;
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "A TERMINATE"), aStarted ? 1 : 0);
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "B TERMINATE"), 0);
  }
}

TEST_F(FilterChainTest, FilterContextIsKeptPerConnectionAcrossItsRequests) {
  Load("A");
  auto first = chain_->OpenConnection(false);
  auto second = chain_->OpenConnection(false);
  RunRequest(*first, Request());
  RunRequest(*first, Request());
  RunRequest(*second, Request());
  // The connections are closed one after the other in a fixed order, and the session lines below
  // depend on it: first the count 2, then the count 1.
  first.reset();
  second.reset();
  const std::vector<std::string> expected = {"A END_OF_REQUEST requests=1", "A END_OF_REQUEST requests=2",
                                             "A END_OF_REQUEST requests=1"};
  const std::vector<std::string> journal = TakeJournal();
  EXPECT_EQ(LinesOf(journal, "END_OF_REQUEST"), expected);
  EXPECT_EQ(LinesOf(journal, "END_OF_NET_SESSION"),
            (std::vector<std::string>{"A END_OF_NET_SESSION requests=2", "A END_OF_NET_SESSION requests=1"}));
}

TEST_F(FilterChainTest, PreprocHeadersRewritesTheUrlAndAddsAndRemovesHeaders) {
  Load("AB");
  auto connection = chain_->OpenConnection(false);
  // A removes "cookie", which must hit both "Cookie" and "COOKIE", and adds a header at the end. B
  // sets "X-Drop" to an empty value, which removes the header spelt "x-DROP".
  const std::string steering = "A.url=/rewritten/page?x=1;A.remove=cookie;A.add=X-Added:yes;B.empty=X-Drop";
  RequestHead head = Request(steering);
  head.headers.emplace_back("Cookie", "a=1");
  head.headers.emplace_back("x-DROP", "1");  // names ignore case
  head.headers.emplace_back("COOKIE", "b=2");
  ASSERT_EQ(connection->PreprocHeaders(host_, head), FilterOutcome::Continue);

  EXPECT_EQ(head.url, "/rewritten/page?x=1");
  std::vector<std::string> names;
  for (const auto& [name, value] : head.headers) names.push_back(name + "=" + value);
  EXPECT_EQ(names, (std::vector<std::string>{"Host=localhost", "X-Test-Filter=" + steering, "X-Added=yes"}));
  // B runs after A and sees A's rewrite.
  EXPECT_EQ(LinesOf(TakeJournal(), "PREPROC_HEADERS")[1], "B PREPROC_HEADERS url=/rewritten/page?x=1 secure=0 status=0 size=72");
}

// "-" and "_" are two characters: a filter that reads, replaces or removes one spelling of a name
// leaves a header spelt with the other alone, in the request and in the response.
TEST_F(FilterChainTest, AHeaderNamedWithADashIsNotTheOneNamedWithAnUnderscore) {
  Load("A");
  using Headers = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string steering;
    Headers request;
    Headers requestAfter;
    Headers response;
    Headers responseAfter;
  };
  // A removal must hit the header with the same separator, in any letter case, and leave the
  // other. The copying orders show the same for reading: when only "X_Thing" exists, the filter
  // finds nothing for "X-Thing" and writes "(none)"; with "x-THING" it copies the value "b".
  const Case cases[] = {
      {"A.remove=ZB_CRITERIA",
       {{"ZB-CRITERIA", "7"}, {"zb_criteria", "8"}},
       {{"ZB-CRITERIA", "7"}}, {}, {}},
      {"A.remove=ZB-CRITERIA",
       {{"ZB_CRITERIA", "7"}, {"zb-Criteria", "8"}},
       {{"ZB_CRITERIA", "7"}}, {}, {}},
      {"A.empty=X-Drop", {{"X_Drop", "1"}}, {{"X_Drop", "1"}}, {}, {}},
      {"A.copyresp=X-Thing>X-Copy", {}, {}, {{"X_Thing", "a"}}, {{"X_Thing", "a"}, {"X-Copy", "(none)"}}},
      {"A.copyresp=X-Thing>X-Copy", {}, {}, {{"x-THING", "b"}}, {{"x-THING", "b"}, {"X-Copy", "b"}}},
      {"A.dropresp=Set_Cookie", {}, {}, {{"Set-Cookie", "s=1"}}, {{"Set-Cookie", "s=1"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steering);
    auto connection = chain_->OpenConnection(false);
    RequestHead head = Request(c.steering);
    head.headers.insert(head.headers.end(), c.request.begin(), c.request.end());
    ASSERT_EQ(connection->PreprocHeaders(host_, head), FilterOutcome::Continue);
    // Begins with the same headers that Request puts in front, so the comparison also shows that
    // Host and the steering header are still there and in order.
    Headers expected = Request(c.steering).headers;
    expected.insert(expected.end(), c.requestAfter.begin(), c.requestAfter.end());
    EXPECT_EQ(head.headers, expected);
    ResponseHead response{200, "OK", c.response};
    ASSERT_EQ(connection->SendResponse(host_, response), FilterOutcome::Continue);
    EXPECT_EQ(response.headers, c.responseAfter);
    connection->EndOfRequest(host_);
  }
}

// Checks the header and variable callbacks from inside a notification.
DWORD InspectHeaderProtocol(const char*, HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification) {
  if (type != SF_NOTIFY_PREPROC_HEADERS) return 0;
  auto* headers = static_cast<HTTP_FILTER_PREPROC_HEADERS*>(notification);
  auto get = [&](const char* name, char* buffer, DWORD& size) {
    // GetHeader takes a writable name, so the literal is copied first. The error code is cleared
    // so that a code left by an earlier call cannot pass for this one's.
    std::string text = name;
    SetLastError(0);
    return headers->GetHeader(pfc, text.data(), buffer, &size);
  };
  char buffer[64];
  DWORD size = 0;
  EXPECT_FALSE(get("host:", nullptr, size));  // names ignore case
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 10u);  // "localhost" and its NUL
  // Nine bytes would hold the text but not its terminating NUL, so the call must fail and report
  // 10.
  size = 9;
  EXPECT_FALSE(get("HOST:", buffer, size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 10u);
  size = 10;
  EXPECT_TRUE(get("Host:", buffer, size));
  EXPECT_STREQ(buffer, "localhost");
  // On success too the size counts the NUL: nine characters and one more.
  EXPECT_EQ(size, 10u);
  size = sizeof buffer;
  EXPECT_FALSE(get("Absent:", buffer, size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  size = sizeof buffer;
  EXPECT_TRUE(get("Accept:", buffer, size));
  EXPECT_STREQ(buffer, "text/html, text/plain");  // repeated lines read as one
  // These three names without a colon do not stand for headers; they read the parts of the request
  // line.
  for (auto [name, value] : {std::pair{"url", "/index.html"}, {"method", "GET"}, {"version", "HTTP/1.1"}}) {
    size = sizeof buffer;
    EXPECT_TRUE(get(name, buffer, size));
    EXPECT_STREQ(buffer, value);
  }
  // Values that would break the head are refused; the request line keeps its shape.
  struct Refused {
    const char* name;
    const char* value;
  };
  for (Refused r : {Refused{"X-Injected:", "a\r\nSet-Cookie: x=1"}, Refused{"url", "no-slash"}, Refused{"url", "/a b"},
                    Refused{"url", nullptr}, Refused{"method", "GE T"}, Refused{"version", "HTTP/11"},
                    Refused{"Bad Name:", "x"}, Refused{nullptr, "x"}}) {
    // The callbacks take writable pointers, so both texts are copied into strings. A null entry is
    // still passed on as a null pointer below, because refusing null is part of the check.
    std::string name = r.name != nullptr ? r.name : "";
    std::string value = r.value != nullptr ? r.value : "";
    SetLastError(0);
    EXPECT_FALSE(headers->SetHeader(pfc, r.name != nullptr ? name.data() : nullptr, r.value != nullptr ? value.data() : nullptr))
        << name << " " << value;
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  }
  // The parts of the request line exist once, so they can be replaced with SetHeader but not added
  // a second time.
  char addedName[] = "url";
  char addedValue[] = "/other";
  EXPECT_FALSE(headers->AddHeader(pfc, addedName, addedValue));

  std::string variable = "REMOTE_ADDR";
  size = 4;
  EXPECT_FALSE(pfc->GetServerVariable(pfc, variable.data(), buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(size, 10u);
  EXPECT_TRUE(pfc->GetServerVariable(pfc, variable.data(), buffer, &size));
  EXPECT_STREQ(buffer, "127.0.0.1");
  variable = "NO_SUCH_VARIABLE";
  size = sizeof buffer;
  EXPECT_FALSE(pfc->GetServerVariable(pfc, variable.data(), buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

TEST_F(FilterChainTest, GetHeaderAndGetServerVariableFollowTheSizeProtocol) {
  SetHooks("A", kAll, InspectHeaderProtocol);
  Load("A");
  auto connection = chain_->OpenConnection(false);
  RequestHead head = Request();
  head.headers.emplace_back("Accept", "text/html");
  head.headers.emplace_back("accept", "text/plain");
  // The filter in this test tries to set many bad values. The copy shows afterwards that a refused
  // call has left nothing behind in the head.
  const RequestHead before = head;
  EXPECT_EQ(connection->PreprocHeaders(host_, head), FilterOutcome::Continue);
  EXPECT_EQ(head.url, before.url);
  EXPECT_EQ(head.method, before.method);
  EXPECT_EQ(head.headers, before.headers);
}

TEST_F(FilterChainTest, SendResponseActsOnTheResponseHeadAndAddedHeadersAreCollectedPerRequest) {
  Load("A");
  auto connection = chain_->OpenConnection(false);
  RequestHead head = Request("A.respheader=X-From-A:1;A.setresp=Content-Type:text/plain;A.trace");
  ASSERT_EQ(connection->PreprocHeaders(host_, head), FilterOutcome::Continue);
  ASSERT_EQ(connection->AuthComplete(host_, head), FilterOutcome::Continue);
  EXPECT_EQ(connection->TakeAddedResponseHeaders(), "X-From-A: 1\r\n");
  // Taking the headers also empties the store, so the same lines cannot be sent twice.
  EXPECT_EQ(connection->TakeAddedResponseHeaders(), "");

  ResponseHead response{200, "OK", {{"Content-Type", "text/html"}, {"Content-Length", "4"}}};
  ASSERT_EQ(connection->SendResponse(host_, response), FilterOutcome::Continue);
  // The replaced Content-Type keeps its place in the list, and the new trace header goes to the
  // end. The trace lists all three notifications of this request, which shows that the filter's
  // state lasted from one to the next.
  EXPECT_EQ(response.headers,
            (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/plain"},
                                                              {"Content-Length", "4"},
                                                              {"X-Filter-Trace", "A:PREPROC_HEADERS,AUTH_COMPLETE,SEND_RESPONSE"}}));
  // Once per request.
  ResponseHead again = response;
  // The second call for the same request reports Continue but reaches no filter, so the journal
  // holds one line.
  EXPECT_EQ(connection->SendResponse(host_, again), FilterOutcome::Continue);
  EXPECT_EQ(LinesOf(TakeJournal(), "SEND_RESPONSE").size(), 1u);

  // What a request added and nobody took ends with it.
  RequestHead next = Request("A.respheader=X-Left:over");
  connection->PreprocHeaders(host_, next);
  // The end of the request drops what is still waiting. Without that, X-Left would turn up in the
  // next response on this connection.
  connection->EndOfRequest(host_);
  EXPECT_EQ(connection->TakeAddedResponseHeaders(), "");
}

DWORD InspectResponseCallbacks(const char*, HTTP_FILTER_CONTEXT* pfc, DWORD type, void* notification) {
  if (type == SF_NOTIFY_SEND_RESPONSE) {
    auto* response = static_cast<HTTP_FILTER_SEND_RESPONSE*>(notification);
    char url[] = "url";
    char buffer[32];
    DWORD size = sizeof buffer;
    EXPECT_FALSE(response->GetHeader(pfc, url, buffer, &size));  // no request line here
    EXPECT_EQ(GetLastError(), ERROR_INVALID_INDEX);
  }
  if (type == SF_NOTIFY_PREPROC_HEADERS) {
    // In turn: no colon, a bare line feed inside the value, no line end at the close, and an empty
    // name. Text like this could run into neighbouring headers or split one in two.
    for (const char* bad : {"X-Bad\r\n", "X-Bad: a\nb\r\n", "X-Bad: a", ": empty\r\n"}) {
      std::string text = bad;
      EXPECT_FALSE(pfc->AddResponseHeaders(pfc, text.data(), 0)) << text;
      EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    }
    std::string good = "X-One: 1\r\nX-Two: 2\r\n";
    EXPECT_TRUE(pfc->AddResponseHeaders(pfc, good.data(), 0));
    // AllocMem hands out memory that lives with the connection.
    void* memory = pfc->AllocMem(pfc, 0, 0);
    // A request for zero bytes still gives a pointer; nullptr is left to mean failure, as with the
    // huge size below.
    EXPECT_NE(memory, nullptr);
    EXPECT_EQ(pfc->AllocMem(pfc, 0xFFFFFFFFu, 0), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_FALSE(pfc->ServerSupportFunction(pfc, 99, nullptr, 0, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    // The line break inside the status would start a new header line. The call must fail before
    // anything reaches the host, and the test checks that no head was recorded.
    std::string status = "302 Object\r\nMoved";
    EXPECT_FALSE(pfc->ServerSupportFunction(pfc, SF_REQ_SEND_RESPONSE_HEADER, status.data(), 0, 0));
  }
  return 0;
}

TEST_F(FilterChainTest, CallbacksRefuseTextThatWouldBreakTheResponse) {
  SetHooks("A", kAll, InspectResponseCallbacks);
  Load("A");
  auto connection = chain_->OpenConnection(false);
  // Runs all notifications, because the hook does its checks in two of them.
  RunRequest(*connection, Request());
  EXPECT_TRUE(host_.heads.empty());
}

HTTP_FILTER_CONTEXT* g_keptContext = nullptr;

DWORD KeepContext(const char*, HTTP_FILTER_CONTEXT* pfc, DWORD type, void*) {
  // Stores the pointer beyond the call it was meant for. It stays readable as long as the
  // connection lives, which the test makes sure of.
  if (type == SF_NOTIFY_PREPROC_HEADERS) g_keptContext = pfc;
  return 0;
}

TEST_F(FilterChainTest, AContextKeptBeyondItsNotificationReachesNothing) {
  SetHooks("A", kAll, KeepContext);
  Load("A");
  auto connection = chain_->OpenConnection(false);
  RequestHead head = Request();
  connection->PreprocHeaders(host_, head);
  ASSERT_NE(g_keptContext, nullptr);
  char name[] = "REMOTE_ADDR";
  char buffer[32];
  DWORD size = sizeof buffer;
  // The notification has returned but the connection is still open, so the refusal is due to the
  // ended notification and not to a closed connection.
  EXPECT_FALSE(g_keptContext->GetServerVariable(g_keptContext, name, buffer, &size));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_EQ(g_keptContext->AllocMem(g_keptContext, 16, 0), nullptr);
  // From another thread while nothing runs either.
  std::thread([] { EXPECT_EQ(g_keptContext->AllocMem(g_keptContext, 16, 0), nullptr); }).join();
  // The connection is destroyed at the end of the test, and the global must not go on pointing to
  // what belonged to it.
  g_keptContext = nullptr;
}

TEST_F(FilterChainTest, RawBlocksGoOutAsTheFiltersLeftThem) {
  struct Case {
    const char* steering;
    std::vector<std::string> blocks;
    std::vector<std::string> sent;
    std::string called;  // the filters that saw the last block
  };
  // The changes pass from A to B within one block. If A turns "secret" into "public", B's order to
  // withhold "public" applies. The other way round A has already looked at the block when B
  // changes it, so the text goes out. A block that A has emptied ends the round, and B is not
  // called.
  const Case cases[] = {
      {"", {"the secret page"}, {"the secret page"}, "AB"},
      {"A.rawreplace=secret>public", {"the secret page, secret"}, {"the public page, public"}, "AB"},
      {"A.rawreplace=secret>public", {"nothing to change"}, {"nothing to change"}, "AB"},
      {"A.rawwithhold=secret", {"the secret page"}, {""}, "A"},  // B gets no empty block
      {"A.rawwithhold=secret", {"a plain page"}, {"a plain page"}, "AB"},
      // B works on what A left.
      {"A.rawreplace=secret>public;B.rawwithhold=public", {"the secret page"}, {""}, "AB"},
      {"B.rawreplace=secret>public;A.rawwithhold=public", {"the secret page"}, {"the public page"}, "AB"},
      // Held back until the last block, then sent together in its place.
      {"A.rawhold=end", {"head ", "body ", "end"}, {"", "", "head body end"}, "AB"},
  };
  Load("AB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steering);
    auto connection = chain_->OpenConnection(false);
    RequestHead head = Request(c.steering);
    connection->PreprocHeaders(host_, head);
    std::vector<std::string> sent;
    for (const std::string& original : c.blocks) {
      // Emptied before each block, so after the loop the journal tells who saw the last block.
      TakeJournal();
      std::string block = original;
      EXPECT_EQ(connection->SendRawData(host_, block), FilterOutcome::Continue);
      sent.push_back(block);
    }
    EXPECT_EQ(sent, c.sent);
    EXPECT_EQ(CalledFor(TakeJournal(), "SEND_RAW_DATA"), c.called);
    connection->EndOfRequest(host_);
  }
  TakeJournal();
  auto connection = chain_->OpenConnection(false);
  std::string empty;
  // A block that is empty from the start calls no filter at all.
  EXPECT_EQ(connection->SendRawData(host_, empty), FilterOutcome::Continue);
  EXPECT_TRUE(LinesOf(TakeJournal(), "SEND_RAW_DATA").empty());
}

// A filter that raises the count of the block it was given in place claims bytes that are not
// the block's: nothing past the block goes out, and the failure is reported.
TEST_F(FilterChainTest, ARawBlockGrownInPlaceByItsCountAloneIsAFilterFailure) {
  Load("AB");
  auto connection = chain_->OpenConnection(false);
  RequestHead head = Request("A.rawgrow=4096");
  connection->PreprocHeaders(host_, head);
  std::string block = "the page";
  EXPECT_EQ(connection->SendRawData(host_, block), FilterOutcome::Error);
  // The failure leaves the block empty, so a caller holds nothing to send, not even the eight
  // bytes it passed in.
  EXPECT_TRUE(block.empty());
  connection->EndOfRequest(host_);
}

TEST_F(FilterChainTest, StatusesEndTheNotificationOrTheRequestAndEndOfRequestStillComes) {
  struct Case {
    const char* steering;
    const char* notification;
    FilterOutcome outcome;
    bool answered;  // A sent its own "403 Forbidden"
  };
  // "handled" ends the notification for the filters after A, but the request goes on. Both
  // "finished" orders end the request with A's own answer and differ in whether the connection may
  // be kept. An error status and an exception both come out as Error.
  const Case cases[] = {
      {"A.handled=PREPROC_HEADERS", "PREPROC_HEADERS", FilterOutcome::Continue, false},
      {"A.finished=PREPROC_HEADERS", "PREPROC_HEADERS", FilterOutcome::Finished, true},
      {"A.finishedkeep=AUTH_COMPLETE", "AUTH_COMPLETE", FilterOutcome::FinishedKeepConn, true},
      {"A.error=AUTH_COMPLETE", "AUTH_COMPLETE", FilterOutcome::Error, false},
      {"A.throw=SEND_RESPONSE", "SEND_RESPONSE", FilterOutcome::Error, false},
      {"A.throw=SEND_RAW_DATA", "SEND_RAW_DATA", FilterOutcome::Error, false},
      {"A.respheader=X-Early:1;A.finished=PREPROC_HEADERS", "PREPROC_HEADERS", FilterOutcome::Finished, true},
  };
  Load("AB");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steering);
    platform::eventlog::ScopedRecordingSink events;
    // The fake host is shared by all the cases, so the answer of the case before has to be
    // cleared.
    host_.heads.clear();
    host_.written.clear();
    auto connection = chain_->OpenConnection(false);
    RequestHead head = Request(c.steering);
    ResponseHead response;
    std::string block = "body";
    const std::string notification = c.notification;
    FilterOutcome outcome = FilterOutcome::Continue;
    if (notification == "PREPROC_HEADERS") outcome = connection->PreprocHeaders(host_, head);
    if (notification == "AUTH_COMPLETE") {
      // The later notifications carry no steering of their own. PreprocHeaders has to run first,
      // because it is where A gets to see the request with its orders.
      connection->PreprocHeaders(host_, head);
      outcome = connection->AuthComplete(host_, head);
    }
    if (notification == "SEND_RESPONSE") {
      connection->PreprocHeaders(host_, head);
      outcome = connection->SendResponse(host_, response);
    }
    if (notification == "SEND_RAW_DATA") {
      connection->PreprocHeaders(host_, head);
      outcome = connection->SendRawData(host_, block);
    }
    // Called whatever the outcome was, as both filters must hear of the end, B included, even
    // though the chain stopped at A.
    connection->EndOfRequest(host_);
    connection.reset();

    EXPECT_EQ(outcome, c.outcome);
    const std::vector<std::string> journal = TakeJournal();
    EXPECT_EQ(CalledFor(journal, notification), "A");  // the chain stopped at A
    EXPECT_EQ(CalledFor(journal, "END_OF_REQUEST"), "AB");
    EXPECT_EQ(CalledFor(journal, "END_OF_NET_SESSION"), "AB");
    if (c.answered) {
      // A header that A announced before it answered is appended to the head it sends. The body
      // "forbidden" has the nine bytes that Content-Length names.
      const std::string extra = std::strstr(c.steering, "X-Early") != nullptr ? "X-Early: 1\r\n" : "";
      EXPECT_EQ(host_.heads, std::vector<std::string>{"403 Forbidden\nContent-Type: text/plain\r\nContent-Length: 9\r\n" + extra});
      EXPECT_EQ(host_.written, "forbidden");
    }
    const bool threw = std::strstr(c.steering, "throw") != nullptr;
    bool logged = false;
    for (const auto& record : events->Records()) {
      // The log entry has to name the notification in which the filter threw. An error status
      // returned in the ordinary way must leave no such entry, which the comparison below checks
      // too.
      logged = logged || (record.type == EVENTLOG_ERROR_TYPE && !record.strings.empty() &&
                          record.strings[0].find("throws at " + notification) != std::string::npos);
    }
    EXPECT_EQ(logged, threw);
  }
}

TEST_F(FilterChainTest, AnOpenRequestIsEndedBeforeTheSessionEnds) {
  Load("A");
  auto connection = chain_->OpenConnection(false);
  RequestHead head = Request();
  connection->PreprocHeaders(host_, head);
  // The request was not ended, so the destructor has to do that first: a filter may rely on
  // END_OF_REQUEST coming before END_OF_NET_SESSION.
  connection.reset();
  const std::vector<std::string> journal = TakeJournal();
  // Stops the test if a line is missing, since the next lines use fixed indexes. Index 0 is the
  // PREPROC_HEADERS line.
  ASSERT_EQ(journal.size(), 3u);
  EXPECT_EQ(journal[1], "A END_OF_REQUEST requests=1");
  EXPECT_EQ(journal[2], "A END_OF_NET_SESSION requests=1");
}

TEST_F(FilterChainTest, ANotificationRaisedFromInsideACallbackIsRefused) {
  platform::eventlog::ScopedRecordingSink events;
  Load("A");
  auto connection = chain_->OpenConnection(false);
  std::string inner = "inner block";
  FilterOutcome innerOutcome = FilterOutcome::Continue;
  // The way here is PreprocHeaders, filter A, its answer, SendHeadDirect and then this function,
  // all on one thread and one connection. Waiting for the outer notification to end would block
  // for ever, so the inner call must come back with an error.
  host_.onSendHead = [&] { innerOutcome = connection->SendRawData(host_, inner); };
  RequestHead head = Request("A.finished=PREPROC_HEADERS");
  EXPECT_EQ(connection->PreprocHeaders(host_, head), FilterOutcome::Finished);
  EXPECT_EQ(innerOutcome, FilterOutcome::Error);
  // The refused block is left as it was, and the outer notification still finishes normally.
  EXPECT_EQ(inner, "inner block");
  ASSERT_FALSE(events->Records().empty());
  EXPECT_NE(events->Records()[0].strings[0].find("raised from inside another one"), std::string::npos);
  // The function holds references to locals of this test, while the host object lives on until
  // after the test body.
  host_.onSendHead = nullptr;
}

std::atomic<bool> g_identityChecked{false};

DWORD CheckRunsAsHost(const char* filter, HTTP_FILTER_CONTEXT*, DWORD type, void*) {
  // B runs after A, so it sees the thread as A's call left it. A null thread token means that the
  // thread is not impersonating anyone.
  if (type == SF_NOTIFY_AUTH_COMPLETE && std::string(filter) == "B") {
    EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
    g_identityChecked = true;
  }
  return 0;
}

TEST_F(FilterChainTest, TheThreadRunsAsTheHostAgainAfterEachFilterCall) {
  SetHooks("B", kAll, CheckRunsAsHost);
  Load("AB");
  for (bool revertFails : {false, true}) {
    SCOPED_TRACE(revertFails);
    // In the second round the ordinary way back to the host's identity fails with an injected
    // error. The thread must be free of A's user all the same before B is called.
    platform::security::testing::FailRevertToSelf(revertFails ? ERROR_ACCESS_DENIED : 0);
    // Reset for each round, so the flag proves that B's check ran in this one and was not simply
    // skipped.
    g_identityChecked = false;
    auto connection = chain_->OpenConnection(false);
    RequestHead head = Request("A.impersonate");
    connection->PreprocHeaders(host_, head);
    EXPECT_EQ(connection->AuthComplete(host_, head), FilterOutcome::Continue);
    EXPECT_TRUE(g_identityChecked);
    EXPECT_EQ(platform::security::CurrentThreadToken(), nullptr);
    connection->EndOfRequest(host_);
    platform::security::testing::FailRevertToSelf(0);
  }
}

std::atomic<int> g_inside{0};
std::atomic<bool> g_overlapped{false};

DWORD DetectOverlap(const char*, HTTP_FILTER_CONTEXT*, DWORD type, void*) {
  if (type != SF_NOTIFY_SEND_RAW_DATA) return 0;
  // fetch_add gives the count from before the call. Anything but 0 means that another thread is
  // inside the filter at this moment.
  if (g_inside.fetch_add(1) != 0) g_overlapped = true;
  // Gives the other thread a chance to run while this one is inside, which makes an overlap easier
  // to catch.
  std::this_thread::yield();
  g_inside.fetch_sub(1);
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

TEST_F(FilterChainTest, NotificationsOfOneConnectionNeverOverlap) {
  g_overlapped = false;
  SetHooks("A", kAll, DetectOverlap);
  Load("A");
  auto connection = chain_->OpenConnection(false);
  // Two threads send 200 blocks each over the same connection. Each block is a local string, so
  // the connection and the chain are what they compete for.
  auto send = [&] {
    for (int i = 0; i < 200; ++i) {
      std::string block = "block";
      connection->SendRawData(host_, block);
    }
  };
  std::thread other(send);
  send();
  // The flag is read after both threads are done, so an overlap in the last block would still be
  // noticed.
  other.join();
  EXPECT_FALSE(g_overlapped);
}

}  // namespace
