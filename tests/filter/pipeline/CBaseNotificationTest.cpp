// The notification sequence with fake workers (plain functions of the worker signature) and a
// fake request: call order, each status with the value the web server gets and the workers
// called later, thrown exceptions of every kind, and reading server variables and headers.
#include "filter/pipeline/CBaseNotification.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/IISVariables.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/com/AtlException.h"
#include "platform/com/Unknown.h"
#include "platform/eventlog/EventLog.h"
#include "platform/win32/Errors.h"
#include "platform/win32/LastError.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/logging/LogCapture.h"

namespace {

// What each fake worker (by ID) does when called, and the calls made.
enum class Throw { None, Com, Atl, Std, Other };
// The defaults describe a worker that asks for nothing, so a test sets only the fields it varies.
// FakeWorkerProc looks at throws first; with a throw set, status and returns are never used.
struct FakeBehaviour {
  DWORD status = CONTROL_NONE;
  DWORD returns = SF_STATUS_REQ_NEXT_NOTIFICATION;
  Throw throws = Throw::None;
};
// Indexed by worker ID with no bounds check, so tests must keep their worker IDs between 0 and 7.
FakeBehaviour g_notifyBehaviour[8];
std::vector<std::string> g_notifyCalls;  // "<id>@<type>"
const BYTE kReplacement[] = "replaced!";

// A worker is a plain function with no user data, so one function serves all fake workers: the ID
// in the record picks the behaviour, and results go to globals that SetUp clears.
DWORD FakeWorkerProc(CDLLContext* record) {
  const DWORD id = record->m_dwServiceWorkerID;
  // Logged before anything can throw, so a call that ends in an exception still counts in
  // g_notifyCalls.
  g_notifyCalls.push_back(std::to_string(id) + "@" + std::to_string(record->m_dwNotificationType));
  const FakeBehaviour& b = g_notifyBehaviour[id];
  switch (b.throws) {
    case Throw::Com: throw platform::com::ComError(static_cast<HRESULT>(0x80004005), "com text");
    case Throw::Atl: throw platform::com::AtlException(static_cast<HRESULT>(0x8007000E));
    case Throw::Std: throw std::runtime_error("std text");
    // An int has no exception base class, so only a catch-all handler can take it.
    case Throw::Other: throw 42;
    case Throw::None: break;
  }
  record->m_dwStatus = b.status;
  // The buffer is a static array, so the pointer stays valid after the worker returns. The size
  // leaves out the terminator: the array has 10 bytes and 9 are to be written.
  if (b.status == REPLACE_BUFFER) {
    record->m_pReplacement = const_cast<BYTE*>(kReplacement);
    record->m_cbReplacement = sizeof(kReplacement) - 1;
  }
  return b.returns;
}

std::string g_written;
// Appends rather than assigns, so a body sent twice or in pieces shows up in the comparison. The
// length comes from bytes alone; no terminator is expected in the buffer.
BOOL RecordWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_written.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}

class NotificationTest : public ::testing::Test {
 protected:
  // Also called by hand at the start of each case in the table tests, so it must be repeatable. It
  // ends the former request before zeroing pfc_, and leaves the worker list alone, which is why
  // those loops clear the list themselves.
  void SetUp() override {
    for (auto& b : g_notifyBehaviour) b = FakeBehaviour{};
    g_notifyCalls.clear();
    g_written.clear();
    GetTervalisGeneralSettings()->m_EventLog.Register("Zorbane Tervalis");
    // The settings object outlives a single test, and the proxy test turns this flag off, so it
    // has to be set again here.
    GetTervalisGeneralSettings()->m_bAllWorkersSkipProxy = true;
    // A new request each time: its state is the request's own.
    quodeck::test::filter::EndRequest(pfc_);
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.cbSize = sizeof(pfc_);
    pfc_.WriteClient = &RecordWriteClient;
    // Points at the record of the current request; each SetUp replaces it, so a pointer or
    // reference taken from it must not be carried over to the next case.
    context_ = &quodeck::test::filter::StartRequest(pfc_);
  }
  void TearDown() override {
    quodeck::test::filter::EndRequest(pfc_);
    host_.m_vecServiceWorkers.clear();
  }

  // A worker taking `mask`, with a record for the request unless `record` is false.
  CServiceWorkerDLLInfo& AddWorker(DWORD id, DWORD mask, bool record = true) {
    // Workers are appended to the host in the order of the calls, and the order test depends on
    // that. The returned reference lets a test change a flag afterwards.
    CServiceWorkerDLLInfo& worker =
        quodeck::test::filter::AddFakeWorker(host_, id, "w" + std::to_string(id), mask, &FakeWorkerProc);
    // The record ties the worker to this one request. Its ID must equal the worker's, because both
    // the lookup in Record and the table index in FakeWorkerProc go by it.
    if (record) {
      SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context_->m_DLLContexts);
      *slot = SwHandle<CDLLContext>(new CDLLContext());
      (*slot)->m_dwServiceWorkerID = id;
    }
    return worker;
  }
  // Dereferences the lookup result unchecked, so use it only for workers added with a record.
  CDLLContext& Record(DWORD id) { return *tervalis::FindDLLContext(context_, id)->Get(); }

  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  CFilterContext* context_ = nullptr;  // the record of the request of pfc_
  HTTP_FILTER_PREPROC_HEADERS headers_{};
};

// Covers three notification types, so the same workers can also be used in the end-of-request
// test.
constexpr DWORD kBoth = SF_NOTIFY_PREPROC_HEADERS | SF_NOTIFY_AUTH_COMPLETE | SF_NOTIFY_END_OF_REQUEST;
// Built in the format FakeWorkerProc logs: worker 1 at header pre-processing gives "1@16384".
const std::string kPre = "1@" + std::to_string(SF_NOTIFY_PREPROC_HEADERS);
const std::string kPre2 = "2@" + std::to_string(SF_NOTIFY_PREPROC_HEADERS);
const std::string kAuth1 = "1@" + std::to_string(SF_NOTIFY_AUTH_COMPLETE);
const std::string kAuth2 = "2@" + std::to_string(SF_NOTIFY_AUTH_COMPLETE);

// Two workers go through pre-processing and then authentication complete. Worker 1 returns the
// status under test, and the list of calls shows whether worker 2 is still reached and who is
// called in the second round.
TEST_F(NotificationTest, EachStatusSettlesTheAnswerAndTheWorkersCalledLater) {
  struct Case {
    DWORD status;
    DWORD answer;                      // what the web server gets at pre-processing
    std::vector<std::string> calls;    // pre-processing, then authentication complete
    bool handled, ignored;
    std::string written;
    const char* trace;
  };
  // IGNORE_REQUEST takes out only worker 1, so worker 2 is called in both rounds. A redirect, a
  // replaced buffer and a completed request end the round at once and set m_bIgnore, so
  // authentication calls nobody. An unknown status such as 9 acts like CONTROL_NONE and differs
  // only in its trace.
  const Case cases[] = {
      {CONTROL_NONE, SF_STATUS_REQ_NEXT_NOTIFICATION, {kPre, kPre2, kAuth1, kAuth2}, false, false, "",
       "SW DLL 1 returned status CONTROL_NONE, Feature 7, Notification 16384"},
      {IGNORE_REQUEST, SF_STATUS_REQ_NEXT_NOTIFICATION, {kPre, kPre2, kAuth2}, false, false, "",
       "SW DLL 1 indicated to ignore request"},
      {REDIRECTED_REQUEST, SF_STATUS_REQ_HANDLED_NOTIFICATION, {kPre}, false, true, "",
       "SW DLL 1 returned status REDIRECTED_REQUEST, Feature 7, Notification 16384"},
      {REPLACE_BUFFER, SF_STATUS_REQ_FINISHED_KEEP_CONN, {kPre}, true, true, "replaced!",
       "SW DLL 1 returned status REPLACE_BUFFER, Feature 7, Notification 16384"},
      {COMPLETED_REQUEST, SF_STATUS_REQ_FINISHED_KEEP_CONN, {kPre}, true, true, "",
       "SW DLL 1 returned status COMPLETED_REQUEST, Feature 7, Notification 16384"},
      {9, SF_STATUS_REQ_NEXT_NOTIFICATION, {kPre, kPre2, kAuth1, kAuth2}, false, false, "",
       "SW DLL 1 returned an UNDEFINED status, Feature 7, Notification 16384"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SetUp();
    host_.m_vecServiceWorkers.clear();
    AddWorker(1, kBoth);
    AddWorker(2, kBoth);
    // Set on the record before the call so that the trace has a value to show, as in "Feature 7".
    Record(1).m_dwFeature = 7;
    // The first worker's own answer never survives a second worker's call.
    g_notifyBehaviour[1] = {c.status, SF_STATUS_REQ_HANDLED_NOTIFICATION, Throw::None};
    quodeck::test::LogCapture log;
    // Two separate notification objects share the host and the request. What worker 1 decided can
    // therefore reach the second round only through the request's own state.
    CBaseNotification pre(&host_, SF_NOTIFY_PREPROC_HEADERS);
    CBaseNotification auth(&host_, SF_NOTIFY_AUTH_COMPLETE);
    // Worker 1 returns HANDLED in each case. For CONTROL_NONE the answer is worker 2's NEXT; for
    // REPLACE_BUFFER it is FINISHED_KEEP_CONN, which neither worker returned, so it comes from the
    // status.
    EXPECT_EQ(pre.Notify(&pfc_, &headers_), c.answer);
    EXPECT_EQ(context_->m_bHandled, c.handled);
    EXPECT_EQ(context_->m_bIgnore, c.ignored);
    EXPECT_EQ(g_written, c.written);
    EXPECT_TRUE(log.Contains(c.trace)) << log.Text();
    // Worker 1 is back to its defaults before the second round. If it is missing there, that
    // follows from what the first round stored, not from how it behaves now.
    g_notifyBehaviour[1] = {};
    auth.Notify(&pfc_, &headers_);
    // Comparing the whole list checks the order and also that no further call was made.
    EXPECT_EQ(g_notifyCalls, c.calls);
    EXPECT_EQ(Record(1).m_pfc, &pfc_);
  }
}

// Worker 1 throws before it writes a status, so the IGNORE_REQUEST found in its record must have
// been put there by the calling code. Worker 2 runs normally and supplies the final answer.
TEST_F(NotificationTest, AThrowingWorkerGetsIgnoreRequestAndTheNextWorkerRuns) {
  struct Case {
    Throw kind;
    const char* trace;
    const char* event;
  };
  // Each kind of exception has its own wording in the trace and in the event log. Both are matched
  // as substrings, so text before or after them may vary.
  const Case cases[] = {
      {Throw::Com, "BaseNotification::CallServiceWorkers got EXCEPTION HR 0x80004005, com text Service Worker ID: 1 "
                   "Notification Type: 16384 Call HttpFilterProc ",
       "BaseNotification::CallServiceWorkers got COM EXCEPTION HR 0x80004005, com text Service Worker ID: 1"},
      {Throw::Atl, "BaseNotification::CallServiceWorkers got ATL EXCEPTION  0x8007000e Service Worker ID: 1",
       "BaseNotification::CallServiceWorkers failed  ATL EXCEPTION 0x8007000e Service Worker ID: 1"},
      {Throw::Std, "BaseNotification::CallServiceWorkers got STD EXCEPTION  std text Service Worker ID: 1",
       "BaseNotification::CallServiceWorkers failed  STD std text Service Worker ID: 1"},
      {Throw::Other, "BaseNotification::CallServiceWorkers got GENERAL EXCEPTION Service Worker ID: 1",
       "BaseNotification::CallServiceWorkers failed GE  Service Worker ID: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.trace);
    SetUp();
    host_.m_vecServiceWorkers.clear();
    AddWorker(1, kBoth);
    AddWorker(2, kBoth);
    g_notifyBehaviour[1].throws = c.kind;
    // Created anew in each case and before Notify, so the count of one event below covers this
    // case alone.
    platform::eventlog::ScopedRecordingSink events;
    quodeck::test::LogCapture log;
    CBaseNotification pre(&host_, SF_NOTIFY_PREPROC_HEADERS);
    EXPECT_EQ(pre.Notify(&pfc_, &headers_), SF_STATUS_REQ_NEXT_NOTIFICATION);
    EXPECT_EQ(g_notifyCalls, (std::vector<std::string>{kPre, kPre2}));
    EXPECT_EQ(Record(1).m_dwStatus, IGNORE_REQUEST);
    EXPECT_TRUE(log.Contains(c.trace)) << log.Text();
    const auto records = events->Records();
    // Must be an ASSERT: the lines below index the first record and its first string, which would
    // be out of range if nothing was logged.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].type, EVENTLOG_ERROR_TYPE);
    ASSERT_FALSE(records[0].strings.empty());
    EXPECT_NE(records[0].strings[0].find(c.event), std::string::npos) << records[0].strings[0];
  }
}

TEST_F(NotificationTest, WorkersAreCalledInListOrderWhenTheyTakeTheTypeAndHaveARecord) {
  // Added first although its ID is not the lowest, so the expected list 3, 4, 5 shows that calls
  // follow the list and not the IDs.
  AddWorker(3, kBoth);
  AddWorker(1, SF_NOTIFY_AUTH_COMPLETE);       // another type only
  AddWorker(2, kBoth, /*record=*/false);       // not subscribed to this URL
  AddWorker(4, kBoth).m_bSkipProxied = false;  // called for proxied requests too
  AddWorker(5, kBoth);
  CBaseNotification pre(&host_, SF_NOTIFY_PREPROC_HEADERS);
  EXPECT_EQ(pre.Notify(&pfc_, &headers_), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_notifyCalls, (std::vector<std::string>{"3@16384", "4@16384", "5@16384"}));

  // A proxied request reaches only the workers that take proxied requests, and only when
  // not every worker skips them.
  g_notifyCalls.clear();
  // Same workers and same request, now marked as proxied. With the general flag still on from
  // SetUp nobody is called; once it is off, worker 4 alone is reached because its own skip flag
  // was cleared.
  context_->m_bProxied = true;
  EXPECT_EQ(pre.Notify(&pfc_, &headers_), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_TRUE(g_notifyCalls.empty());
  GetTervalisGeneralSettings()->m_bAllWorkersSkipProxy = false;
  pre.Notify(&pfc_, &headers_);
  EXPECT_EQ(g_notifyCalls, (std::vector<std::string>{"4@16384"}));
}

TEST_F(NotificationTest, EndOfRequestReachesWorkersThatStoppedAndEveryStoppedWorkerIgnoresTheRequest) {
  AddWorker(1, kBoth);
  AddWorker(2, kBoth);
  // The statuses are written straight into the records, as if both workers had stopped in an
  // earlier notification.
  Record(1).m_dwStatus = IGNORE_REQUEST;
  Record(2).m_dwStatus = REDIRECTED_REQUEST;
  CBaseNotification pre(&host_, SF_NOTIFY_PREPROC_HEADERS);
  quodeck::test::LogCapture log;
  EXPECT_FALSE(pre.CheckAnyDLLsLeft(context_));
  EXPECT_TRUE(log.Contains("[CBaseNotification::CheckAnyDLLsLeft] Any DLLs left to notify? FALSE"));
  // With nobody left to call, Notify still passes the request on, and it marks the whole request
  // as ignored so that later notifications can stop early.
  EXPECT_EQ(pre.Notify(&pfc_, &headers_), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_TRUE(g_notifyCalls.empty());
  EXPECT_TRUE(context_->m_bIgnore);

  CBaseNotification end(&host_, SF_NOTIFY_END_OF_REQUEST);
  // Calls the worker loop directly, so the result does not depend on the checks Notify makes
  // around it. Both workers are reached although their stored statuses stopped them at
  // pre-processing.
  EXPECT_EQ(end.CallServiceWorkers(context_, &pfc_, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(g_notifyCalls, (std::vector<std::string>{"1@128", "2@128"}));
}

TEST_F(NotificationTest, NoContextAfterPreProcessingPassesTheNotificationOn) {
  // Replaces the step that would normally provide the context: it reports success and sets an
  // answer but creates nothing, which leads Notify into its branch for a missing context.
  struct MakesNoContext : CBaseNotification {
    using CBaseNotification::CBaseNotification;
    bool PreProcessNotification(CFilterContext*, HTTP_FILTER_CONTEXT*, void*, DWORD* result) override {
      *result = SF_STATUS_REQ_FINISHED_KEEP_CONN;
      return true;
    }
  };
  AddWorker(1, kBoth);
  // Without this, Notify would find the context SetUp made. TearDown ends the request a second
  // time, so EndRequest has to accept one that is already gone.
  quodeck::test::filter::EndRequest(pfc_);
  quodeck::test::LogCapture log;
  MakesNoContext pre(&host_, SF_NOTIFY_PREPROC_HEADERS);
  EXPECT_EQ(pre.Notify(&pfc_, &headers_), SF_STATUS_REQ_FINISHED_KEEP_CONN);
  EXPECT_TRUE(log.Contains("CBaseNotification::Notify got a NULL CFilterContext after PreProcessNotification"));
  EXPECT_TRUE(g_notifyCalls.empty());
}

// ---- Server variables and headers ----

struct FakeValues {
  const char* name;
  const char* value;
};
// An empty value is a variable the server knows but has no content for, unlike a name that is not
// in the table. Header names carry a colon that the callers in these tests leave out, so the code
// under test has to add it.
const FakeValues kServerValues[] = {{"URL", "/owa/"}, {"AUTH_USER", ""}, {"EMPTY_ONE", ""}};
const FakeValues kHeaderValues[] = {{"AUTH_USER:", "mallory"}, {"X-Thing:", "header value"}, {"EMPTY_ONE:", "from header"}};

// The server's callbacks are plain function pointers without user data, so the table is a template
// argument and each table gets its own function. Both tables must have exactly three entries to
// match the parameter.
template <const FakeValues (&Table)[3]>
BOOL FakeGetter(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  for (const FakeValues& v : Table) {
    if (std::string(name) != v.name) continue;
    // Counts the terminator: "/owa/" needs 6 bytes.
    const DWORD needed = static_cast<DWORD>(std::strlen(v.value) + 1);
    // Follows the usual two-step protocol: a missing or short buffer yields the needed size and an
    // error, and the caller tries again with enough room.
    if (buffer == nullptr || *size < needed) {
      *size = needed;
      SetLastError(ERROR_INSUFFICIENT_BUFFER);
      return FALSE;
    }
    std::memcpy(buffer, v.value, needed);
    *size = needed;
    return TRUE;
  }
  *size = 1;
  // A different error from the short buffer, so a caller can tell an unknown name from one worth
  // retrying.
  SetLastError(ERROR_INVALID_INDEX);
  return FALSE;
}

TEST(IISVariables, AVariableTheServerDoesNotKnowIsReadAsAHeaderExceptWhereNoneIsOffered) {
  HTTP_FILTER_CONTEXT pfc{};
  pfc.GetServerVariable = &FakeGetter<kServerValues>;
  HTTP_FILTER_PREPROC_HEADERS headers{};
  headers.GetHeader = &FakeGetter<kHeaderValues>;
  struct Case {
    DWORD type;
    const char* name;
    bool ok;
    const char* value;
  };
  // X-Thing is unknown to the server and comes from the header, except for raw data, where no
  // header is offered. EMPTY_ONE is known but empty, and the header value is taken. AUTH_USER is
  // also empty, yet stays empty and succeeds although a header of that name exists.
  const Case cases[] = {
      {SF_NOTIFY_PREPROC_HEADERS, "URL", true, "/owa/"},
      {SF_NOTIFY_PREPROC_HEADERS, "X-Thing", true, "header value"},
      {SF_NOTIFY_AUTH_COMPLETE, "X-Thing", true, "header value"},
      {SF_NOTIFY_SEND_RESPONSE, "EMPTY_ONE", true, "from header"},
      {SF_NOTIFY_SEND_RAW_DATA, "X-Thing", false, ""},
      {SF_NOTIFY_END_OF_REQUEST, "URL", true, "/owa/"},
      // The server's own variables never come from a header of the same name.
      {SF_NOTIFY_PREPROC_HEADERS, "AUTH_USER", true, ""},
      {SF_NOTIFY_PREPROC_HEADERS, "Missing", false, ""},
      {SF_NOTIFY_END_OF_NET_SESSION, "URL", true, ""},  // nothing read
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.type));
    // Starts empty in each case, so a failed read must leave it empty as well.
    std::string value;
    EXPECT_EQ(GetIISVariable(&pfc, c.type, c.name, value, &headers), c.ok);
    EXPECT_EQ(value, c.value);
  }
}

TEST(IISVariables, ANameCollectedTwiceKeepsItsFirstValue) {
  HTTP_FILTER_CONTEXT pfc{};
  pfc.GetServerVariable = &FakeGetter<kServerValues>;
  HTTP_FILTER_PREPROC_HEADERS headers{};
  headers.GetHeader = &FakeGetter<kHeaderValues>;
  CHeadersAndIISVariables variables;
  // Stored before the collection runs, while the server would answer "/owa/". Finding "/first/"
  // afterwards shows that an existing entry is not overwritten.
  tervalis::SetVariable(variables, "URL", "/first/");
  GetHeadersAndIISVariables(&pfc, {"URL", "X-Thing", "Missing"}, variables, SF_NOTIFY_PREPROC_HEADERS, &headers);
  EXPECT_EQ(variables.FindVariable("URL")->View(), "/first/");
  EXPECT_EQ(variables.FindVariable("X-Thing")->View(), "header value");
  // A name found nowhere gets no entry at all, rather than an empty one.
  EXPECT_EQ(variables.FindVariable("Missing"), nullptr);
  // The largest 32-bit unsigned value; a signed conversion would print -1.
  EXPECT_EQ(ToDecimalString(4294967295u), "4294967295");
}

TEST(IISVariables, TraceRequestAddsTheRequestDetails) {
  CFilterContext context;
  context.m_HeadersAndVariables = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
  // Only two of the four traced values are set. The query string and user agent are missing, and
  // the trace keeps their labels with nothing after them.
  tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "URL", "/owa/x");
  tervalis::SetVariable(*context.m_HeadersAndVariables.Get(), "AUTH_USER", "QUODECK\\alice");
  quodeck::test::LogCapture log;
  TraceRequest(false, true, &context, "rebuild failed %d", 13);
  EXPECT_TRUE(log.Contains("rebuild failed 13 URL: /owa/x QueryString:  User: QUODECK\\alice UserAgent: "))
      << log.Text();
}

}  // namespace
