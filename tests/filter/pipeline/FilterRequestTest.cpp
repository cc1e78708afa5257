// Whatever ends a request of the filter, its one end (FilterRequest::Finish) runs exactly once:
// the notifications come as the web server raises them on one connection, each request is told
// apart by its user name in Finish's trace, and every notification that follows its end finds
// nothing left to release (a second release is a double free, which ASan reports). Each step
// moves the request's stage and disposition only as its rule allows, and refuses any other move.
#include "filter/pipeline/FilterRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "filter/pipeline/CCalbacksSW.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/security/Sid.h"
#include "platform/security/Token.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Handle.h"
#include "platform/win32/LastError.h"
#include "tests/support/fakeworkers/FakeWorkers.h"
#include "tests/support/isapi/VariableCopy.h"
#include "tests/support/logging/LogCapture.h"

namespace {

// ---- The fake web server of one connection ----
std::map<std::string, std::string> g_frResponse;  // response header names with their colon
std::string g_frClient;                           // every byte the client got, in order

BOOL FrGetHeader(HTTP_FILTER_CONTEXT*, char* name, void* buffer, DWORD* size) {
  return quodeck::test::isapi::CopyVariableOut(g_frResponse, name, buffer, size);
}
BOOL FrSetHeader(HTTP_FILTER_CONTEXT*, char* name, char* value) {
  g_frResponse[name] = value;
  return TRUE;
}
BOOL FrWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_frClient.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}
// A request no worker subscribes to: the server knows none of its variables.
BOOL FrGetServerVariable(HTTP_FILTER_CONTEXT*, char*, void*, DWORD*) {
  SetLastError(ERROR_INVALID_INDEX);
  return FALSE;
}

// ---- The worker: writes its own answer at the notification it is told (0: never) ----
// At SEND_RAW_DATA the filter of the integrated pipeline takes the answer's buffer over and
// frees it with delete[]; under the older one the worker frees it (g_frGiven, after the case).
// Another status than REPLACE_BUFFER (g_frStatus) sets only that status. Every call's
// notification type goes to g_frCalls.
DWORD g_frAnswerAt = 0;
DWORD g_frStatus = REPLACE_BUFFER;
std::vector<DWORD> g_frCalls;
const char kFrReplacement[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmine";
char g_frAtResponse[sizeof(kFrReplacement)];
char* g_frGiven = nullptr;
DWORD FrWorkerProc(CDLLContext* record) {
  g_frCalls.push_back(record->m_dwNotificationType);
  if (g_frAnswerAt != 0 && record->m_dwNotificationType == g_frAnswerAt && g_frStatus != REPLACE_BUFFER) {
    record->m_dwStatus = g_frStatus;
  } else if (g_frAnswerAt != 0 && record->m_dwNotificationType == g_frAnswerAt) {
    char* bytes = g_frAtResponse;
    if (g_frAnswerAt == SF_NOTIFY_SEND_RAW_DATA) bytes = g_frGiven = new char[sizeof(kFrReplacement)];
    std::memcpy(bytes, kFrReplacement, sizeof(kFrReplacement));
    record->m_dwStatus = REPLACE_BUFFER;
    record->m_pReplacement = reinterpret_cast<BYTE*>(bytes);
    record->m_cbReplacement = sizeof(kFrReplacement) - 1;
  }
  return SF_STATUS_REQ_NEXT_NOTIFICATION;
}

const std::string kFrBody = "<html><head></head><body>inbox</body></html>";
const std::string kFrAnswer =
    "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " + std::to_string(kFrBody.size()) + "\r\n\r\n" +
    kFrBody;

// One notification of the connection, as the web server raises it.
enum class Step {
  Response200,
  Response401,
  WholeAnswer,
  CutAnswer,
  FirstHalf,   // the answer's first half
  SecondHalf,  // the rest of it
  NextBlock,
  PreProc,
  EndOfRequest,
  EndOfSession
};

class FilterRequestTest : public ::testing::Test {
 protected:
  void SetUp() override {
    savedPassThrough_ = settings_->m_vecPassThroughUrls;
    settings_->m_vecPassThroughUrls = {"/owa/ev.owa"};
    os_ = settings_->m_dwOSMajorVersion;
    settings_->m_dwOSMajorVersion = 5;
    host_.MakeNotifications();
    host_.m_bActive = true;
    quodeck::test::filter::AddFakeWorker(host_, 1, "finish1",
                                         SF_NOTIFY_SEND_RESPONSE | SF_NOTIFY_SEND_RAW_DATA | SF_NOTIFY_END_OF_REQUEST |
                                             SF_NOTIFY_END_OF_NET_SESSION,
                                         &FrWorkerProc);
    handles_ = platform::win32::OpenHandleCount();
  }
  void TearDown() override {
    quodeck::test::filter::EndRequest(pfc_);
    host_.Clear();
    settings_->m_vecPassThroughUrls = savedPassThrough_;
    settings_->m_dwOSMajorVersion = os_;
    g_frAnswerAt = 0;
    g_frStatus = REPLACE_BUFFER;
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }

  // A request as authentication complete leaves it on a new connection: a record of the
  // worker, its subscription, the user's duplicated token, the URL; the user's name is `user`.
  void NewRequest(const std::string& user, const std::string& url) {
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.cbSize = sizeof(pfc_);
    pfc_.WriteClient = &FrWriteClient;
    pfc_.GetServerVariable = &FrGetServerVariable;
    CFilterContext& context = quodeck::test::filter::StartRequest(pfc_);
    SwHandle<CHeadersAndIISVariables> variables(new CHeadersAndIISVariables());
    tervalis::SetVariable(*variables.Get(), "URL", url);
    tervalis::SetVariable(*variables.Get(), "HTTP_URL", url);
    context.m_HeadersAndVariables = variables;
    quodeck::test::filter::AddWorkerRecords(context, {1u}, CCalbacksSW::CreateCallbackTable(), variables);
    CSubscriptionMatch* match = tervalis::SwListAppend(context.m_SubscriptionMatches);
    match->m_dwSWID = 1;
    match->m_bMatched = true;
    platform::security::TokenInfo info;
    info.user = user;
    info.domain = "QUODECK";
    EXPECT_TRUE(platform::security::Sid::Parse("S-1-5-21-1-2-3-1104", info.userSid));
    context.m_hDuplicatedUserToken = platform::security::CreateToken(info);
    context.m_strUserName.Assign("QUODECK\\" + user);
  }

  // What the web server gets back for the notification.
  DWORD Raise(Step step) {
    const std::size_t half = kFrAnswer.size() / 2;
    switch (step) {
      case Step::Response200:
      case Step::Response401: {
        g_frResponse = {{"Content-Type:", "text/html"}, {"Content-Length:", std::to_string(kFrBody.size())}};
        HTTP_FILTER_SEND_RESPONSE response{&FrGetHeader, &FrSetHeader, &FrSetHeader,
                                           step == Step::Response401 ? 401u : 200u, 0};
        return host_.Dispatch(&pfc_, SF_NOTIFY_SEND_RESPONSE, &response);
      }
      case Step::WholeAnswer:
        return Block(kFrAnswer);
      case Step::CutAnswer:
        return Block(kFrAnswer.substr(0, kFrAnswer.size() - 10));
      case Step::FirstHalf:
        return Block(kFrAnswer.substr(0, half));
      case Step::SecondHalf:
        return Block(kFrAnswer.substr(half));
      case Step::NextBlock:
        return Block("later");
      case Step::PreProc: {
        HTTP_FILTER_PREPROC_HEADERS headers{&FrGetHeader, &FrSetHeader, &FrSetHeader, 0, 0};
        g_frResponse.clear();
        return host_.Dispatch(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &headers);
      }
      case Step::EndOfRequest:
        return host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr);
      case Step::EndOfSession:
        return host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
    }
    return 0;
  }
  // A block of the answer through the raw-data step; what the client gets of it goes on.
  DWORD Block(std::string bytes) {
    HTTP_FILTER_RAW_DATA raw{bytes.data(), static_cast<DWORD>(bytes.size()), static_cast<DWORD>(bytes.size()), 0};
    const DWORD result = host_.Dispatch(&pfc_, SF_NOTIFY_SEND_RAW_DATA, &raw);
    if (raw.pvInData != nullptr) g_frClient.append(static_cast<const char*>(raw.pvInData), raw.cbInData);
    return result;
  }

  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  std::vector<ci_string> savedPassThrough_;
  DWORD os_ = 0;
  std::size_t handles_ = 0;
};

// How many times Finish ran for `user`'s request, and why.
std::vector<std::string> FinishesOf(const quodeck::test::LogCapture& log, const std::string& user) {
  std::vector<std::string> whys;
  const std::string tail = ") User: QUODECK\\" + user + " Context";
  for (const std::string& line : log.Lines()) {
    const std::string head = "FilterRequest::Finish (";
    const std::size_t at = line.find(head);
    const std::size_t end = line.find(tail);
    if (at == std::string::npos || end == std::string::npos) continue;
    whys.push_back(line.substr(at + head.size(), end - at - head.size()));
  }
  return whys;
}

TEST_F(FilterRequestTest, EveryRequestIsFinishedOnceWhateverEndsIt) {
  using S = Step;
  struct Case {
    const char* what;
    const char* url;
    DWORD answerAt;  // where the worker writes its own answer (0: nowhere)
    std::vector<Step> steps;
    const char* why;     // Finish's reason for the one end
    std::string client;  // what the client got
  };
  const std::string mine = kFrReplacement;
  const std::string cut = kFrAnswer.substr(0, kFrAnswer.size() - 10);
  const Case cases[] = {
      {"a 401 at send response", "/owa/", 0, {S::Response401, S::EndOfRequest, S::EndOfSession}, "end of request", ""},
      {"a worker's own answer at send response, then end of request", "/owa/", SF_NOTIFY_SEND_RESPONSE,
       {S::Response200, S::EndOfRequest, S::EndOfSession}, "end of request", mine},
      {"a worker's own answer in place of the whole answer, then end of request", "/owa/", SF_NOTIFY_SEND_RAW_DATA,
       {S::Response200, S::WholeAnswer, S::NextBlock, S::EndOfRequest, S::EndOfSession}, "end of request",
       mine + "later"},
      {"an answer its backend cut short, then end of request", "/owa/", 0,
       {S::Response200, S::CutAnswer, S::EndOfRequest, S::EndOfSession}, "end of request", cut},
      {"the connection closing before end of request", "/owa/", 0, {S::Response200, S::CutAnswer, S::EndOfSession},
       "end of net session", cut},
      {"a left-over request found by the next pre-processing", "/owa/", 0,
       {S::PreProc, S::EndOfRequest, S::EndOfSession}, "left over at pre-processing", ""},
      {"a pass-through URL a worker answered", "/owa/ev.owa?ns=Notify", SF_NOTIFY_SEND_RAW_DATA,
       {S::Response200, S::WholeAnswer, S::NextBlock, S::EndOfRequest, S::EndOfSession}, "pass-through URL",
       mine + "later"},
  };
  int n = 0;
  // Under the older pipeline and the integrated one alike.
  for (DWORD os : {5u, 6u}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", OS " + std::to_string(os));
      settings_->m_dwOSMajorVersion = os;
      const std::string user = "finish" + std::to_string(++n);
      g_frAnswerAt = c.answerAt;
      g_frClient.clear();
      const std::uint64_t adopted = tervalis::FilterRequest::Adopted();
      const std::uint64_t finished = tervalis::FilterRequest::Finished();
      quodeck::test::LogCapture log;
      NewRequest(user, c.url);
      for (Step step : c.steps) Raise(step);

      EXPECT_EQ(FinishesOf(log, user), (std::vector<std::string>{c.why})) << log.Text();
      EXPECT_EQ(pfc_.pFilterContext, nullptr);
      EXPECT_EQ(tervalis::FilterRequest::Adopted() - adopted, 1u);
      EXPECT_EQ(tervalis::FilterRequest::Finished() - finished, 1u);
      EXPECT_EQ(g_frClient, c.client);
      if (os != 6) delete[] g_frGiven;
      g_frGiven = nullptr;
    }
  }
}

// ---- The request's steps, one by one ----

using Stage = tervalis::FilterRequest::Stage;
using Disposition = tervalis::FilterRequest::Disposition;

// Each step is allowed only from the stage or disposition its rule names; anywhere else it
// changes nothing and says so. The mirrors the workers read follow every change.
TEST(FilterRequestSteps, EachStepMovesTheRequestOnlyWhereItsRuleAllows) {
  enum class Op { Authenticate, StartAnswer, StartNoAnswer, Hold, HeadWhole, Sent, LeaveAlone, Answered };
  struct Row {
    const char* what;
    Op op;
    bool done;  // the step's answer: it changed the request
    Stage stage;
    Disposition disposition;
    DWORD held;
  };
  const Row rows[] = {
      {"no answer is sent before it is buffered", Op::Sent, false, Stage::New, Disposition::Open, 0},
      {"no block is held before the answer is buffered", Op::Hold, false, Stage::New, Disposition::Open, 0},
      {"no head is whole before the answer is buffered", Op::HeadWhole, false, Stage::New, Disposition::Open, 0},
      {"authentication complete", Op::Authenticate, true, Stage::Authenticated, Disposition::Open, 0},
      {"authenticated once", Op::Authenticate, false, Stage::Authenticated, Disposition::Open, 0},
      {"an answer needs an outbound context", Op::StartNoAnswer, false, Stage::Authenticated, Disposition::Open, 0},
      {"send response starts the answer", Op::StartAnswer, true, Stage::Buffering, Disposition::Open, 0},
      {"one answer per request", Op::StartAnswer, false, Stage::Buffering, Disposition::Open, 0},
      {"no authentication once the answer started", Op::Authenticate, false, Stage::Buffering, Disposition::Open, 0},
      {"a block held", Op::Hold, true, Stage::Buffering, Disposition::Open, 1},
      {"the head is whole", Op::HeadWhole, true, Stage::Buffering, Disposition::Open, 1},
      {"the head is judged once", Op::HeadWhole, false, Stage::Buffering, Disposition::Open, 1},
      {"another block held", Op::Hold, true, Stage::Buffering, Disposition::Open, 2},
      {"the answer goes out", Op::Sent, true, Stage::Sent, Disposition::Open, 2},
      {"it goes out once", Op::Sent, false, Stage::Sent, Disposition::Open, 2},
      {"no block is held once it went out", Op::Hold, false, Stage::Sent, Disposition::Open, 2},
      {"no new answer once it went out", Op::StartAnswer, false, Stage::Sent, Disposition::Open, 2},
      {"a step leaves the request alone", Op::LeaveAlone, true, Stage::Sent, Disposition::LeftAlone, 2},
      {"left alone once", Op::LeaveAlone, false, Stage::Sent, Disposition::LeftAlone, 2},
      {"a worker of that notification answers it", Op::Answered, true, Stage::Sent, Disposition::Answered, 2},
      {"answered once", Op::Answered, false, Stage::Sent, Disposition::Answered, 2},
      {"an answered request stays answered", Op::LeaveAlone, false, Stage::Sent, Disposition::Answered, 2},
  };
  std::unique_ptr<tervalis::FilterRequest> request =
      tervalis::FilterRequest::Make(GetTervalisGeneralSettings()->m_Handle.Snapshot());
  CFilterContext& record = request->Context();
  char bytes[2][4] = {"one", "two"};
  SwHandle<COutboundContext> first;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    bool done = false;
    switch (row.op) {
      case Op::Authenticate: done = request->MarkAuthenticated(); break;
      case Op::StartAnswer: {
        SwHandle<COutboundContext> outbound = tervalis::NewOutboundContext();
        done = request->StartAnswer(outbound);
        if (done) first = outbound;
        break;
      }
      case Op::StartNoAnswer: done = request->StartAnswer(SwHandle<COutboundContext>()); break;
      case Op::Hold: {
        char* block = bytes[request->HeldBlocks() % 2];
        done = request->Hold(HTTP_FILTER_RAW_DATA{block, 3, 4, 0});
        if (done) {
          EXPECT_EQ(request->LastHeld().pvInData, block);
        }
        break;
      }
      case Op::HeadWhole: done = request->MarkHeadWhole(); break;
      case Op::Sent: done = request->MarkSent(); break;
      case Op::LeaveAlone: done = request->LeaveAlone("the test"); break;
      case Op::Answered: done = request->AnsweredByWorker(); break;
    }
    EXPECT_EQ(done, row.done);
    EXPECT_EQ(request->CurrentStage(), row.stage);
    EXPECT_EQ(request->CurrentDisposition(), row.disposition);
    EXPECT_EQ(request->HeldBlocks(), row.held);
    // What the workers see.
    EXPECT_EQ(record.m_bHandled, row.disposition == Disposition::Answered);
    EXPECT_EQ(record.m_bIgnore, row.disposition != Disposition::Open);
    EXPECT_EQ(record.m_dwHeldBlocks, row.held);
    EXPECT_EQ(record.m_HeldRawData.pvInData, request->LastHeld().pvInData);
    EXPECT_EQ(record.m_OutboundContext.Get(), first.Get()) << "the first answer's outbound context stays";
    if (first) {
      EXPECT_EQ(first->m_dwFullHeaders, request->HeadWhole() ? 1u : 0u);
      EXPECT_EQ(first->m_dwSent, row.stage == Stage::Sent ? 1u : 0u);
    }
  }
}

// The same rules as the web server's notifications drive them: per step what it returns, the
// worker's calls, and where the request stands (or that it is gone). Once a worker answered a
// request, or the filter left it alone, no worker hears of it but at its end; once it ended,
// every later step finds nothing and changes nothing.
TEST_F(FilterRequestTest, TheNotificationsAreStepsOnTheRequest) {
  using S = Step;
  struct At {
    Step step;
    DWORD result;
    std::vector<DWORD> calls;  // the notification types the worker was called for
    std::optional<Stage> stage;  // none: the request is gone
    Disposition disposition = Disposition::Open;
    DWORD held = 0;
  };
  constexpr DWORD kNext = SF_STATUS_REQ_NEXT_NOTIFICATION;
  constexpr DWORD kResponse = SF_NOTIFY_SEND_RESPONSE;
  constexpr DWORD kRaw = SF_NOTIFY_SEND_RAW_DATA;
  constexpr DWORD kEnd = SF_NOTIFY_END_OF_REQUEST;
  struct Case {
    const char* what;
    DWORD answerAt;
    DWORD status;  // the worker's status there
    std::vector<At> steps;
    std::string client;
  };
  const std::string mine = kFrReplacement;
  const Case cases[] = {
      {"an answer buffered until whole, then passed on; nothing after the request's end",
       0,
       REPLACE_BUFFER,
       {{S::Response200, kNext, {kResponse}, Stage::Buffering},
        {S::FirstHalf, kNext, {}, Stage::Buffering, Disposition::Open, 1},
        {S::SecondHalf, kNext, {kRaw}, Stage::Sent, Disposition::Open, 2},
        {S::NextBlock, kNext, {}, Stage::Sent, Disposition::Open, 2},
        {S::EndOfRequest, kNext, {kEnd}, std::nullopt},
        {S::NextBlock, kNext, {}, std::nullopt},
        {S::EndOfRequest, kNext, {}, std::nullopt}},
       kFrAnswer + "later" + "later"},
      {"a worker's own answer at send response: answered, its worker hears only of the end",
       kResponse,
       REPLACE_BUFFER,
       {{S::Response200, SF_STATUS_REQ_FINISHED_KEEP_CONN, {kResponse}, Stage::Buffering, Disposition::Answered},
        {S::WholeAnswer, kNext, {}, Stage::Buffering, Disposition::Answered},
        {S::NextBlock, kNext, {}, Stage::Buffering, Disposition::Answered},
        {S::EndOfRequest, kNext, {kEnd}, std::nullopt}},
       mine + kFrAnswer + "later"},
      {"a worker redirects at send response: the request is left alone",
       kResponse,
       REDIRECTED_REQUEST,
       {{S::Response200, kNext, {kResponse}, Stage::Buffering, Disposition::LeftAlone},
        {S::WholeAnswer, kNext, {}, Stage::Buffering, Disposition::LeftAlone},
        {S::EndOfRequest, kNext, {kEnd}, std::nullopt}},
       kFrAnswer},
      {"a worker's own answer in place of the whole answer",
       kRaw,
       REPLACE_BUFFER,
       {{S::Response200, kNext, {kResponse}, Stage::Buffering},
        {S::WholeAnswer, kNext, {kRaw}, Stage::Sent, Disposition::Answered, 1},
        {S::NextBlock, kNext, {}, Stage::Sent, Disposition::Answered, 1},
        {S::EndOfRequest, kNext, {kEnd}, std::nullopt}},
       mine + "later"},
      {"a 401 ends the request at send response; the steps after find nothing",
       0,
       REPLACE_BUFFER,
       {{S::Response401, kNext, {kEnd}, std::nullopt},
        {S::WholeAnswer, kNext, {}, std::nullopt},
        {S::EndOfRequest, kNext, {}, std::nullopt}},
       kFrAnswer},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    g_frAnswerAt = c.answerAt;
    g_frStatus = c.status;
    g_frClient.clear();
    const std::uint64_t finished = tervalis::FilterRequest::Finished();
    NewRequest("steps" + std::to_string(++n), "/owa/");
    for (const At& at : c.steps) {
      SCOPED_TRACE(static_cast<int>(at.step));
      g_frCalls.clear();
      EXPECT_EQ(Raise(at.step), at.result);
      EXPECT_EQ(g_frCalls, at.calls);
      auto* context = static_cast<CFilterContext*>(pfc_.pFilterContext);
      ASSERT_EQ(context != nullptr, at.stage.has_value());
      if (context == nullptr) continue;
      const tervalis::FilterRequest& request = *tervalis::FilterRequest::Of(context);
      EXPECT_EQ(request.CurrentStage(), *at.stage);
      EXPECT_EQ(request.CurrentDisposition(), at.disposition);
      EXPECT_EQ(request.HeldBlocks(), at.held);
    }
    EXPECT_EQ(g_frClient, c.client);
    EXPECT_EQ(tervalis::FilterRequest::Finished(), finished + 1);
    delete[] g_frGiven;  // the older pipeline: the worker's to free
    g_frGiven = nullptr;
  }
}

}  // namespace
