// Whatever ends a request of the filter, its one end (FilterRequest::Finish) runs exactly once:
// the notifications come as the web server raises them on one connection, each request is told
// apart by its user name in Finish's trace, and every notification that follows its end finds
// nothing left to release (a second release is a double free, which ASan reports).
#include "filter/pipeline/FilterRequest.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "filter/pipeline/CCalbacksSW.h"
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
DWORD g_frAnswerAt = 0;
const char kFrReplacement[] = "HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nmine";
char g_frAtResponse[sizeof(kFrReplacement)];
char* g_frGiven = nullptr;
DWORD FrWorkerProc(CDLLContext* record) {
  if (g_frAnswerAt != 0 && record->m_dwNotificationType == g_frAnswerAt) {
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
enum class Step { Response200, Response401, WholeAnswer, CutAnswer, NextBlock, PreProc, EndOfRequest, EndOfSession };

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

  void Raise(Step step) {
    switch (step) {
      case Step::Response200:
      case Step::Response401: {
        g_frResponse = {{"Content-Type:", "text/html"}, {"Content-Length:", std::to_string(kFrBody.size())}};
        HTTP_FILTER_SEND_RESPONSE response{&FrGetHeader, &FrSetHeader, &FrSetHeader,
                                           step == Step::Response401 ? 401u : 200u, 0};
        host_.Dispatch(&pfc_, SF_NOTIFY_SEND_RESPONSE, &response);
        break;
      }
      case Step::WholeAnswer:
        Block(kFrAnswer);
        break;
      case Step::CutAnswer:
        Block(kFrAnswer.substr(0, kFrAnswer.size() - 10));
        break;
      case Step::NextBlock:
        Block("later");
        break;
      case Step::PreProc: {
        HTTP_FILTER_PREPROC_HEADERS headers{&FrGetHeader, &FrSetHeader, &FrSetHeader, 0, 0};
        g_frResponse.clear();
        host_.Dispatch(&pfc_, SF_NOTIFY_PREPROC_HEADERS, &headers);
        break;
      }
      case Step::EndOfRequest:
        host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_REQUEST, nullptr);
        break;
      case Step::EndOfSession:
        host_.Dispatch(&pfc_, SF_NOTIFY_END_OF_NET_SESSION, nullptr);
        break;
    }
  }
  // A block of the answer through the raw-data step; what the client gets of it goes on.
  void Block(std::string bytes) {
    HTTP_FILTER_RAW_DATA raw{bytes.data(), static_cast<DWORD>(bytes.size()), static_cast<DWORD>(bytes.size()), 0};
    host_.Dispatch(&pfc_, SF_NOTIFY_SEND_RAW_DATA, &raw);
    if (raw.pvInData != nullptr) g_frClient.append(static_cast<const char*>(raw.pvInData), raw.cbInData);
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

}  // namespace
