/*
 * Runs request contexts against a fake control block that plays the web server, comparing what a
 * context returns with what the fake was given or recorded. Contexts come from the fixture's heap
 * and are reference counted, so a test that makes one also releases it. The last test is separate
 * and checks service lookup through a callback.
 */
#include "platform/framework/ServerContext.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/framework/ServiceProvider.h"
#include "platform/win32/LastError.h"
#include "tests/platform/framework/FakeControlBlock.h"

namespace {

using platform::framework::CRequestHeap;
using platform::framework::CServerContext;
using quodeck::test::FakeControlBlock;

class ServerContextTest : public ::testing::Test {
 protected:
  // The caller owns the reference it gets and must Release it before the fixture's heap goes. A
  // failed creation is reported here, but the null is still returned.
  CServerContext* Make() {
    CServerContext* context = CServerContext::Create(heap_, &block_.ecb);
    EXPECT_NE(context, nullptr);
    return context;
  }

  CRequestHeap heap_;
  FakeControlBlock block_;
};

TEST_F(ServerContextTest, IsNotMadeWithoutAControlBlockOrMemory) {
  EXPECT_EQ(CServerContext::Create(heap_, nullptr), nullptr);
  // With a valid control block in place, the refused allocation is the only reason left for a null
  // result.
  heap_.SetFailureHook([](std::size_t) { return true; });
  EXPECT_EQ(CServerContext::Create(heap_, &block_.ecb), nullptr);
}

TEST_F(ServerContextTest, PassesTheSizeProtocolOfServerVariablesThrough) {
  block_.variables["HTTP_HOST"] = "server:8443";
  CServerContext* context = Make();
  char buffer[64];
  struct Case {
    const char* name;
    DWORD size;
    BOOL ok;
    DWORD error;
    DWORD sizeOut;
  } cases[] = {
      {"HTTP_HOST", sizeof(buffer), TRUE, 0, 12},
      {"HTTP_HOST", 12, TRUE, 0, 12},
      {"HTTP_HOST", 11, FALSE, ERROR_INSUFFICIENT_BUFFER, 12},
      {"HTTP_MISSING", sizeof(buffer), FALSE, ERROR_INVALID_INDEX, sizeof(buffer)},
  };
  // The value has 11 characters and takes 12 bytes with its terminator. A size of 12 therefore
  // just fits, while 11 fails and reports the 12 needed. An unknown name leaves the size as passed
  // in, here 64.
  for (const Case& c : cases) {
    DWORD size = c.size;
    // Cleared for each row, so that a failing row cannot pass on an error left by the one before.
    SetLastError(0);
    EXPECT_EQ(context->GetServerVariable(c.name, buffer, &size), c.ok) << c.name << " " << c.size;
    EXPECT_EQ(size, c.sizeOut) << c.name << " " << c.size;
    if (c.ok) {
      EXPECT_STREQ(buffer, "server:8443");
    } else {
      EXPECT_EQ(GetLastError(), c.error);
    }
  }
  EXPECT_EQ(context->GetServerVariable("HTTP_HOST", buffer, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  EXPECT_STREQ(context->GetRequestMethod(), "GET");
  EXPECT_STREQ(context->GetQueryString(), "cmd=show");
  context->Release();
}

TEST_F(ServerContextTest, TakesTheScriptPathFromTheServerOrElseTheTranslatedPath) {
  CServerContext* fallback = Make();
  EXPECT_STREQ(fallback->GetScriptPathTranslated(), "/site/page.srf");
  fallback->Release();

  // A path longer than the first buffer is read again at the size the server asks for.
  const std::string longPath = "/site/" + std::string(3000, 'x') + ".srf";
  block_.variables["SCRIPT_TRANSLATED"] = longPath;
  // The path has 6 + 3000 + 4 = 3010 characters, and the server's variable now wins over the
  // translated path used above.
  CServerContext* named = Make();
  EXPECT_EQ(named->GetScriptPathTranslated(), longPath);
  named->Release();
}

TEST_F(ServerContextTest, SendsTheResponseHeaderOnceAndReportsAWrittenAnswer) {
  CServerContext* context = Make();
  EXPECT_FALSE(context->AnswerStarted());
  EXPECT_TRUE(context->SendResponseHeader("Content-Type: text/html\r\n\r\n", "200 OK"));
  EXPECT_TRUE(context->AnswerStarted());
  SetLastError(0);
  // Once a header has gone out, a second one is refused with an error, and the fake must still
  // hold just the first.
  EXPECT_FALSE(context->SendResponseHeader("X-Second: 1\r\n\r\n", "500 Internal Server Error"));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  ASSERT_EQ(block_.headers.size(), 1u);
  EXPECT_EQ(block_.headers[0].status, "200 OK");
  EXPECT_EQ(block_.headers[0].text, "Content-Type: text/html\r\n\r\n");

  char body[] = "hello";
  DWORD bytes = 5;
  EXPECT_TRUE(context->WriteClient(body, &bytes));
  block_.failWrites = true;
  // The same body is written twice, so a failed write that still reached the fake would show as
  // "hellohello".
  EXPECT_FALSE(context->WriteClient(body, &bytes));
  EXPECT_EQ(block_.written, "hello");

  EXPECT_TRUE(context->DoneWithSession(HSE_STATUS_SUCCESS));
  // Only the first status reaches the server; a second call fails and is not recorded.
  EXPECT_FALSE(context->DoneWithSession(HSE_STATUS_ERROR));
  EXPECT_EQ(block_.done, std::vector<DWORD>{HSE_STATUS_SUCCESS});
  context->Release();
}

TEST_F(ServerContextTest, AnswersTheRequestUsersTokenAndItsOwnInterfaces) {
  CServerContext* context = Make();
  HANDLE token = reinterpret_cast<HANDLE>(1);
  // The handle starts as 1, so the null seen afterwards must have been written by the failing
  // call.
  EXPECT_FALSE(context->GetImpersonationToken(&token));
  EXPECT_EQ(token, nullptr);
  block_.token = reinterpret_cast<HANDLE>(0x1234);
  EXPECT_TRUE(context->GetImpersonationToken(&token));
  EXPECT_EQ(token, block_.token);

  void* asked = nullptr;
  ASSERT_EQ(context->QueryInterface(IHttpServerContext::IID, &asked), S_OK);
  EXPECT_EQ(asked, static_cast<IHttpServerContext*>(context));
  // Gives back the reference taken by QueryInterface; the one from creation is still held, so the
  // context can be used below.
  context->Release();
  // The pointer still holds the earlier answer here, which shows that a refused interface sets it
  // to null.
  EXPECT_EQ(context->QueryInterface(IServiceProvider::IID, &asked), E_NOINTERFACE);
  EXPECT_EQ(asked, nullptr);
  context->Release();
  EXPECT_EQ(heap_.Outstanding(), 0u);
}

TEST(ServiceProviderTest, AnswersThroughThePluggedInQuery) {
  const platform::com::Guid wanted = {1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
  int marker = 0;
  platform::framework::CServiceProvider provider(
      [&](const platform::com::Guid& service, const platform::com::Guid& iid, void** object) {
        // Refuses without touching the out pointer, so the null expected below for an unknown
        // interface has to come from the provider itself.
        if (!(service == wanted && iid == wanted)) return E_NOINTERFACE;
        *object = &marker;
        return S_OK;
      });
  void* object = nullptr;
  EXPECT_EQ(provider.QueryService(wanted, wanted, &object), S_OK);
  EXPECT_EQ(object, &marker);
  EXPECT_EQ(provider.QueryService(wanted, platform::com::IID_IUnknown, &object), E_NOINTERFACE);
  EXPECT_EQ(object, nullptr);
  EXPECT_EQ(provider.QueryService(wanted, wanted, nullptr), E_POINTER);

  // A provider built without a callback answers every lookup as not found instead of calling an
  // empty function.
  platform::framework::CServiceProvider empty;
  EXPECT_EQ(empty.QueryService(wanted, wanted, &object), E_NOINTERFACE);
}

}  // namespace
