// End of request and end of net session on a hand-built request context: every subscribed
// worker hears of them whatever its status, and the request's state goes (its records, its
// variables, its instruction list, its duplicated token, the context itself), except under the
// integrated pipeline while raw blocks are held back, where the context waits for the
// connection's end.
#include "filter/pipeline/CEndNotifications.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filter/pipeline/CAuthCompleteNotification.h"
#include "filter/pipeline/CServiceWorkerHost.h"
#include "filter/pipeline/SwRecords.h"
#include "filter/settings/CTervalisGeneralSettings.h"
#include "platform/security/Token.h"
#include "platform/win32/Handle.h"
#include "tests/support/fakeworkers/FakeWorkers.h"

namespace {

std::vector<std::string> g_endCalls;  // "<id>@<type>"
DWORD EndWorkerProc(CDLLContext* record) {
  g_endCalls.push_back(std::to_string(record->m_dwServiceWorkerID) + "@" + std::to_string(record->m_dwNotificationType));
  return SF_STATUS_REQ_HANDLED_NOTIFICATION;
}

class EndNotificationsTest : public ::testing::Test {
 protected:
  void SetUp() override {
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
    if (pfc_.pFilterContext != nullptr) delete static_cast<CFilterContext*>(pfc_.pFilterContext);
    host_.m_vecServiceWorkers.clear();
    settings_->m_dwOSMajorVersion = os_;
    EXPECT_EQ(platform::win32::OpenHandleCount(), handles_) << "a handle leaked";
  }

  // A request with all its state: records of every worker (statuses as given), variables, an
  // instruction list, common pointers, a duplicated token, and a buffered response when asked.
  CFilterContext& NewRequest(std::vector<DWORD> statuses, bool outbound, DWORD heldBlocks) {
    auto* context = new CFilterContext();
    variables_ = SwHandle<CHeadersAndIISVariables>(new CHeadersAndIISVariables());
    context->m_HeadersAndVariables = variables_;
    context->m_ExchangeURLs = SwHandle<CExchangeURLs>(new CExchangeURLs());
    context->m_pcobBufferInstructionList = SwHandle<CBufferInstructionList>(new CBufferInstructionList());
    auto* instruction = new CBufferInstruction();
    instruction->m_dwKind = CBufferInstruction::INSTRUCTION_DELETE;
    instruction->m_dwCount = 1;
    context->m_pcobBufferInstructionList->Add(instruction);
    context->m_CommonPointers = SwHandle<CCommonPointers>(new CCommonPointers());
    if (outbound) {
      context->m_OutboundContext = SwHandle<COutboundContext>(new COutboundContext());
      outboundPointers_ = SwHandle<CCommonPointers>(new CCommonPointers());
      context->m_OutboundContext->m_CommonPointers = outboundPointers_;
      outbound_ = context->m_OutboundContext;
    }
    context->m_dwHeldBlocks = heldBlocks;
    platform::security::TokenInfo info;
    info.user = "alice";
    info.domain = "QUODECK";
    context->m_hDuplicatedUserToken = platform::security::CreateToken(info);
    duplicate_ = context->m_hDuplicatedUserToken;
    context->m_strUserName.Assign("QUODECK\\alice");
    DWORD id = 1;
    for (DWORD status : statuses) {
      SwHandle<CDLLContext>* slot = tervalis::SwListAppend(context->m_DLLContexts);
      *slot = SwHandle<CDLLContext>(new CDLLContext());
      (*slot)->m_dwServiceWorkerID = id++;
      (*slot)->m_dwStatus = status;
      (*slot)->m_HeadersAndVariables = variables_;
    }
    pfc_ = HTTP_FILTER_CONTEXT{};
    pfc_.pFilterContext = context;
    return *context;
  }

  CTervalisGeneralSettings* settings_ = GetTervalisGeneralSettings();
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
    bool kept;  // the context survives end of request
  };
  const Case cases[] = {
      {"a plain request", 5, false, 0, false, false},
      {"a handled request still reaches the workers", 5, false, 0, true, false},
      {"before the integrated pipeline held blocks do not count", 5, true, 1, false, false},
      {"integrated pipeline, buffered response, nothing held", 6, true, 0, false, false},
      {"integrated pipeline, no buffered response", 6, false, 1, false, false},
      {"integrated pipeline, raw blocks held back", 6, true, 1, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    settings_->m_dwOSMajorVersion = c.os;
    g_endCalls.clear();
    // Worker 2 left the request (status IGNORE_REQUEST) and is called all the same.
    CFilterContext& context = NewRequest({CONTROL_NONE, IGNORE_REQUEST, CONTROL_NONE}, c.outbound, c.held);
    context.m_bHandled = c.handled;
    context.m_bIgnore = c.handled;
    CEndOfRequestNotification end(&host_);

    EXPECT_EQ(end.Notify(&pfc_, nullptr), SF_STATUS_REQ_HANDLED_NOTIFICATION);
    EXPECT_EQ(g_endCalls, (std::vector<std::string>{kEnd1, kEnd2}));
    // The duplicate is closed; the variables are let go of by the context and every record.
    EXPECT_EQ(platform::security::TokenFromHandle(duplicate_), nullptr);
    EXPECT_EQ(variables_.UseCount(), 1);
    if (c.kept) {
      EXPECT_EQ(outboundPointers_.UseCount(), 1);
      ASSERT_EQ(pfc_.pFilterContext, &context);
      EXPECT_TRUE(context.m_bIgnore);
      EXPECT_EQ(context.m_hDuplicatedUserToken, nullptr);
      EXPECT_TRUE(context.m_DLLContexts.Empty());
      EXPECT_FALSE(context.m_pcobBufferInstructionList);
      EXPECT_TRUE(context.m_OutboundContext);
      // The connection's end deletes it.
      g_endCalls.clear();
      CEndOfSessionNotification session(&host_);
      EXPECT_EQ(session.Notify(&pfc_, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
      EXPECT_TRUE(g_endCalls.empty());  // its records went at end of request
    }
    EXPECT_EQ(pfc_.pFilterContext, nullptr);
    if (c.outbound) {
      EXPECT_EQ(outbound_.UseCount(), 1);
    }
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
  EXPECT_EQ(end.Notify(&pfc_, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_EQ(session.Notify(&pfc_, nullptr), SF_STATUS_REQ_NEXT_NOTIFICATION);
  EXPECT_TRUE(g_endCalls.empty());
}

TEST_F(EndNotificationsTest, TheHostHandsTheEndNotificationsToTheirSteps) {
  host_.m_vecServiceWorkers.clear();
  LoadServiceWorkers(&host_);
  EXPECT_NE(dynamic_cast<CAuthCompleteNotification*>(host_.NotificationFor(SF_NOTIFY_AUTH_COMPLETE)), nullptr);
  EXPECT_NE(dynamic_cast<CEndOfRequestNotification*>(host_.NotificationFor(SF_NOTIFY_END_OF_REQUEST)), nullptr);
  EXPECT_NE(dynamic_cast<CEndOfSessionNotification*>(host_.NotificationFor(SF_NOTIFY_END_OF_NET_SESSION)), nullptr);
  host_.Clear();
}

}  // namespace
