// End of request and end of net session on a hand-built request context: every subscribed
// worker hears of them whatever its status, and the request ends (its records, its variables,
// its instruction list, its duplicated token, the context itself), the blocks of its answer
// still held back going out unchanged first.
#include "filter/pipeline/CEndNotifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/pipeline/CAuthCompleteNotification.h"
#include "filter/pipeline/COutboundContext.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/FilterRequest.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/support/fakeworkers/FakeWorkers.h"

namespace {

// Workers are called through a plain function pointer, so the calls are collected in a global.
// Entries stand in call order, which lets one comparison check who was called, how often and in
// what sequence.
std::vector<std::string> g_endCalls;  // "<id>@<type>"
std::string g_endWritten;             // WriteClient's bytes
BOOL EndWriteClient(HTTP_FILTER_CONTEXT*, void* buffer, DWORD* bytes, DWORD) {
  g_endWritten.append(static_cast<const char*>(buffer), *bytes);
  return TRUE;
}
DWORD EndWorkerProc(CDLLContext* record) {
  g_endCalls.push_back(std::to_string(record->m_dwServiceWorkerID) + "@" + std::to_string(record->m_dwNotificationType));
  // Worker 1 reports the notification as handled, and worker 2 is still expected to be called. An
  // end notification must therefore not stop at the first worker that claims it.
  return SF_STATUS_REQ_HANDLED_NOTIFICATION;
}

class EndNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The count is taken before any request creates a token, so TearDown can compare against it
    // and find a handle the request failed to close.
    handles_ = platform::win32::OpenHandleCount();
    for (DWORD id : {1u, 2u, 3u}) {
      // Worker 3 asked for neither end notification.
      const DWORD mask =
          id == 3 ? SF_NOTIFY_PREPROC_HEADERS : SF_NOTIFY_END_OF_REQUEST | SF_NOTIFY_END_OF_NET_SESSION;
      quodeck::test::filter::AddFakeWorker(host_, id, "end" + std::to_string(id), mask, &EndWorkerProc);
    }
    g_endCalls.clear();
  }
  void TearDown() override {
    // A request that a test left open is ended first, since its token would otherwise be counted
    // as a leak. The OS version is put back because the settings object is shared beyond this
    // fixture.
    quodeck::test::filter::EndRequest(pfc_);
    host_.m_vecServiceWorkers.clear();
    settings_->m_dwOSMajorVersion = os_;
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }

  // A request with all its state: records of every worker (statuses as given), variables, an
  // instruction list, common pointers, a duplicated token, and a buffered response when asked.
  CFilterContext& NewRequest(std::vector<DWORD> statuses, bool outbound, DWORD heldBlocks) {
    // This wipes the pfc, including its pointer to a filter context, so the request before must
    // have ended already.
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.WriteClient = &EndWriteClient;
    CFilterContext* context = &quodeck::test::filter::StartRequest(pfc_);
    // The fixture keeps a handle of its own to read the use count later. With three statuses there
    // are five holders: the fixture, the context and three records. After the request has ended
    // the count must be 1.
    variables_ = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
    context->m_HeadersAndVariables = variables_;
    context->m_ExchangeURLs = SwHandle<CExchangeURLs>(new CExchangeURLs());
    context->m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
    auto* instruction = new CBufferInstruction();
    instruction->m_dwKind = CBufferInstruction::INSTRUCTION_DELETE;
    instruction->m_dwCount = 1;
    context->m_pcobBufferInstructionList->Add(instruction);
    context->m_CommonPointers = SwHandle<CCommonPointers>(new CCommonPointers());
    tervalis::FilterRequest& request = *tervalis::FilterRequest::Of(context);
    if (outbound) {
      // The answer has to be started first, because the lines below reach the outbound context
      // through the filter context.
      EXPECT_TRUE(request.StartAnswer(SwHandle<COutboundContext>(new COutboundContext())));
      outboundPointers_ = SwHandle<CCommonPointers>(new CCommonPointers());
      context->m_OutboundContext->m_CommonPointers = outboundPointers_;
      outbound_ = context->m_OutboundContext;
      // Blocks are held only while an answer is buffered.
      for (DWORD i = 0; i < heldBlocks; ++i) EXPECT_TRUE(request.Hold(HTTP_FILTER_RAW_DATA{}));
    }
    platform::security::TokenInfo info;
    info.user = "alice";
    info.domain = "QUODECK";
    context->m_hDuplicatedUserToken = platform::security::CreateToken(info);
    // The raw value is copied because the context, and its field with it, is gone by the time a
    // test asks whether the token was closed.
    duplicate_ = context->m_hDuplicatedUserToken;
    context->m_strUserName.Assign("QUODECK\\alice");
    // IDs count up from 1 in the order of the statuses, so {CONTROL_NONE, IGNORE_REQUEST,
    // CONTROL_NONE} gives worker 2 the status IGNORE_REQUEST.
    DWORD id = 1;
    for (DWORD status : statuses) {
      SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context->m_DLLContexts);
      *slot = SwHandle<CDLLContext>(new CDLLContext());
      (*slot)->m_dwServiceWorkerID = id++;
      (*slot)->m_dwStatus = status;
      (*slot)->m_HeadersAndVariables = variables_;
    }
    return *context;
  }

  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
  // Reads through settings_, so it must stay declared after it. It keeps the version found at the
  // start for TearDown to restore.
  DWORD os_ = settings_->m_dwOSMajorVersion;
  CServiceWorkerHost host_;
  HTTP_FILTER_CONTEXT pfc_{};
  SwHandle<CHeadersAndIISVariables> variables_;
  SwHandle<COutboundContext> outbound_;
  SwHandle<CCommonPointers> outboundPointers_;
  HANDLE duplicate_ = nullptr;
  std::size_t handles_ = 0;
};

const std::string kEnd1 = "1@" + std::to_string(SF_NOTIFY_END_OF_REQUEST);
const std::string kEnd2 = "2@" + std::to_string(SF_NOTIFY_END_OF_REQUEST);

TEST_F(EndNotificationsTest, EndOfRequestCallsEveryWorkerAndDeletesTheContext) {
  struct Case {
    const char* what;
    DWORD os;
    bool outbound;
    DWORD held;
    bool handled;
  };
  const Case cases[] = {
      {"a plain request", 5, false, 0, false},
      {"a handled request still reaches the workers", 5, false, 0, true},
      {"held blocks under the older pipeline", 5, true, 1, false},
      {"integrated pipeline, buffered response, nothing held", 6, true, 0, false},
      {"integrated pipeline, no buffered response", 6, false, 1, false},
      // The request ends all the same: what it held goes out at its end, not later.
      {"integrated pipeline, raw blocks held back", 6, true, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->m_dwOSMajorVersion = c.os;
    g_endCalls.clear();
    // Worker 2 left the request (status IGNORE_REQUEST) and is called all the same.
    CFilterContext& context = NewRequest({CONTROL_NONE, IGNORE_REQUEST, CONTROL_NONE}, c.outbound, c.held);
    if (c.handled) tervalis::FilterRequest::Of(&context)->AnsweredByWorker();
    CEndOfRequestNotification end(&host_);

    EXPECT_EQ(end.Notify(&pfc_, nullptr), SF_STATUS_REQ_HANDLED_NOTIFICATION);
    // Worker 3 has a record too but is not in the list, because its mask asks for neither end
    // notification. The subscription decides here, not the status.
    EXPECT_EQ(g_endCalls, (std::vector<std::string>{kEnd1, kEnd2}));
    // The duplicate is closed; the variables are let go of by the context and every record.
    EXPECT_EQ(platform::security::TokenFromHandle(duplicate_), nullptr);
    EXPECT_EQ(variables_.UseCount(), 1);
    EXPECT_EQ(pfc_.pFilterContext, nullptr);
    if (c.outbound) {
      EXPECT_EQ(outbound_.UseCount(), 1);
    }
    // The order matters: the outbound context holds a handle to the common pointers, so it must be
    // released before their count can drop to the fixture's own 1.
    outbound_.Release();
    if (c.outbound) {
      EXPECT_EQ(outboundPointers_.UseCount(), 1);
    }
    outboundPointers_.Release();
  }
}

TEST_F(EndNotificationsTest, EndOfSessionDeletesAContextStillThere) {
  NewRequest({CONTROL_NONE, CONTROL_NONE}, false, 0);
  CEndOfSessionNotification session(&host_);
  EXPECT_EQ(session.Notify(&pfc_, nullptr), SF_STATUS_REQ_HANDLED_NOTIFICATION);
  const std::string type = std::to_string(SF_NOTIFY_END_OF_NET_SESSION);
  EXPECT_EQ(g_endCalls, (std::vector<std::string>{"1@" + type, "2@" + type}));
  EXPECT_EQ(pfc_.pFilterContext, nullptr);
  EXPECT_EQ(variables_.UseCount(), 1);
  // A connection that closed before its request ended: its duplicated token is closed too.
  EXPECT_EQ(platform::security::TokenFromHandle(duplicate_), nullptr);
}

TEST_F(EndNotificationsTest, WithoutAContextNothingHappens) {
  CEndOfRequestNotification end(&host_);
  CEndOfSessionNotification session(&host_);
  // Without a context the steps pass the notification on with NEXT instead of HANDLED, and even
  // subscribed workers are not called.
  EXPECT_EQ(end.Notify(&pfc_, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(session.Notify(&pfc_, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_TRUE(g_endCalls.empty());
}

TEST_F(EndNotificationsTest, TheHostHandsTheEndNotificationsToTheirSteps) {
  host_.m_vecServiceWorkers.clear();
  LoadServiceWorkers(&host_);
  // A dynamic_cast of a null pointer gives null as well, so each check covers both a step that is
  // missing and one of the wrong class.
  EXPECT_NE(dynamic_cast<CAuthCompleteNotification*>(host_.NotificationFor(SF_NOTIFY_AUTH_COMPLETE)), nullptr);
  EXPECT_NE(dynamic_cast<CEndOfRequestNotification*>(host_.NotificationFor(SF_NOTIFY_END_OF_REQUEST)), nullptr);
  EXPECT_NE(dynamic_cast<CEndOfSessionNotification*>(host_.NotificationFor(SF_NOTIFY_END_OF_NET_SESSION)), nullptr);
  host_.Clear();
}

TEST_F(EndNotificationsTest, TheBlocksStillHeldGoOutUnchangedWhateverEndsTheRequest) {
  const std::string held = "HTTP/1.1 200 OK\r\nContent-Length: 5000\r\n\r\n<html>cut short";
  struct Case {
    const char* what;
    DWORD type;
    DWORD heldBlocks;
    DWORD sent;
    std::string written;
  };
  const Case cases[] = {
      {"end of request, two blocks held", SF_NOTIFY_END_OF_REQUEST, 2, 0, held},
      {"end of session, two blocks held", SF_NOTIFY_END_OF_NET_SESSION, 2, 0, held},
      {"end of request, the answer already went out", SF_NOTIFY_END_OF_REQUEST, 2, 1, ""},
      {"end of request, nothing held", SF_NOTIFY_END_OF_REQUEST, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CFilterContext& context = NewRequest({CONTROL_NONE, CONTROL_NONE}, true, c.heldBlocks);
    // The bytes that go out come from this buffer, while Hold only records that blocks are
    // waiting. Two held blocks therefore send the text once, and the row with none held sends
    // nothing although the buffer is filled.
    ASSERT_EQ(tervalis::AppendToBigBuffer(*context.m_OutboundContext.Get(), held.data(), held.size(), 1 << 20),
              tervalis::AppendResult::Appended);
    // Once the answer is marked as sent, ending the request must not write the buffered text
    // again, or the client would get it twice.
    if (c.sent != 0) tervalis::FilterRequest::Of(&context)->MarkSent();
    g_endWritten.clear();
    // Finished is a running total over all requests, so the test compares the difference: one
    // request ended, exactly one more counted.
    const std::uint64_t finished = tervalis::FilterRequest::Finished();
    if (c.type == SF_NOTIFY_END_OF_REQUEST) {
      CEndOfRequestNotification(&host_).Notify(&pfc_, nullptr);
    } else {
      CEndOfSessionNotification(&host_).Notify(&pfc_, nullptr);
    }
    EXPECT_EQ(g_endWritten, c.written);
    EXPECT_EQ(pfc_.pFilterContext, nullptr);
    EXPECT_EQ(tervalis::FilterRequest::Finished(), finished + 1);
    // The fixture still holds the outbound context after the request has ended, so the test frees
    // the buffer itself. This has to come before the release, after which there is no object to
    // reach it through.
    tervalis::FreeBigBuffer(*outbound_.Get());
    outbound_.Release();
    outboundPointers_.Release();
  }
}

}  // namespace
