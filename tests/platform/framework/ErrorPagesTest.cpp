/*
 * Checks the pages the framework sends when a request or its own start-up fails. A status and sub
 * code, or a critical error id, are rendered into a FrameworkAnswer of status line, headers and
 * body, with the reason taken from an error text provider. The answer then goes out through a
 * server context onto a fake control block, where the tests read it back. AnswerDispatchResult
 * joins these steps and decides whether a dispatch result still needs a page.
 */
#include "platform/framework/ErrorPages.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/framework/ServerContext.h"
#include "tests/platform/framework/FakeControlBlock.h"

namespace {

using namespace platform::framework;

// A provider with the rows the framework's own answers need, built from its string ids.
class Provider final : public IErrorTextProvider {
 public:
  bool GetErrorText(UINT status, UINT subCode, LPCSTR* reason, UINT* stringId) override {
    if (status != 500 && status != 404) return false;
    const UINT id = FrameworkStringId(status, subCode);
    // A sub code with no string of its own is refused before either output is written. Sub code 0
    // passes even without one, so the plain reason can still be had.
    if (subCode != 0 && id == 0) return false;
    // Either output may be null when the caller does not want it.
    if (reason) *reason = status == 500 ? "Internal Server Error" : "Not Found";
    if (stringId) *stringId = id;
    return true;
  }
};

TEST(ErrorPagesTest, NamesTheFailureWithTheProvidersReasonAndTheFrameworksText) {
  Provider provider;
  struct Case {
    UINT status;
    UINT subCode;
    const char* statusLine;
    const char* text;
  } cases[] = {
      {500, SUBERR_LOAD_LIBRARY, "500 Internal Server Error", "The handler library could not be loaded."},
      {500, SUBERR_IMPERSONATION, "500 Internal Server Error", "The request's user could not be impersonated."},
      {404, 0, "404 Not Found", "The requested resource was not found."},
      {500, 99, "500 Internal Server Error", "<p>Internal Server Error</p>"},  // no row: the reason
      {418, 0, "418 Error", "<p>Error</p>"},
  };
  for (const Case& c : cases) {
    const FrameworkAnswer answer = RenderErrorPage(&provider, c.status, c.subCode);
    EXPECT_EQ(answer.status, c.statusLine);
    EXPECT_NE(answer.body.find(c.text), std::string::npos) << answer.body;
    // The length is worked out from the body actually rendered, so a change to the wording cannot
    // make the header wrong.
    EXPECT_NE(answer.headers.find("Content-Length: " + std::to_string(answer.body.size()) + "\r\n"),
              std::string::npos);
    // The headers must end with the blank line that separates them from the body.
    EXPECT_EQ(answer.headers.substr(answer.headers.size() - 4), "\r\n\r\n");
  }
  // Without a provider there is no reason to look up, so the status line falls back to "Error", as
  // it does for the unknown status 418.
  EXPECT_EQ(RenderErrorPage(nullptr, 500, 0).status, "500 Error");
}

TEST(ErrorPagesTest, TheCriticalErrorPageNamesTheStepThatFailed) {
  const std::pair<UINT, const char*> texts[] = {
      {kCriticalRequestHeap, "Request heap creation failed"},
      {kCriticalWorkerThread, "Worker Thread initialization failed"},
      {kCriticalSection, "Critical section initialization failed"},
      {kCriticalThreadPool, "Thread pool initialization failed"},
      {kCriticalDllCache, "DLL cache initialization failed"},
      {kCriticalPageCache, "Page cache initialization failed"},
      {kCriticalStencilCache, "Stencil cache initialization failed"},
      {kCriticalFileCache, "File cache initialization failed"},
  };
  Provider provider;
  for (const auto& [id, text] : texts) {
    const std::string message = std::string("A critical error has occurred initializing the ISAPI extension: ") + text;
    EXPECT_EQ(CriticalErrorMessage(id), message);
    const FrameworkAnswer answer = RenderCriticalErrorPage(&provider, id);
    EXPECT_EQ(answer.status, "500 Internal Server Error");
    EXPECT_NE(answer.body.find(message), std::string::npos) << answer.body;
  }
  // An id with no text gives null, which callers must check for before using the result as a
  // string.
  EXPECT_EQ(FrameworkString(24603), nullptr);
}

TEST(ErrorPagesTest, SendsTheAnswerThroughTheServerContext) {
  quodeck::test::FakeControlBlock block;
  CRequestHeap heap;
  CServerContext* context = CServerContext::Create(heap, &block.ecb);
  const FrameworkAnswer answer = RenderErrorPage(nullptr, 404, 0);
  EXPECT_TRUE(SendFrameworkAnswer(context, answer));
  ASSERT_EQ(block.headers.size(), 1u);
  EXPECT_EQ(block.headers[0].status, answer.status);
  EXPECT_EQ(block.headers[0].text, answer.headers);
  EXPECT_EQ(block.written, answer.body);
  // The refused second send matters because a second header would land in the middle of the first
  // response's body.
  EXPECT_FALSE(SendFrameworkAnswer(context, answer));  // the header goes out once
  // Returns the reference from Create while the heap and the control block, declared earlier, are
  // still alive.
  context->Release();
}

TEST(ErrorPagesTest, AnswersOnlyTheFailuresTheHandlerLeftUnanswered) {
  Provider provider;
  struct Case {
    HTTP_CODE result;
    const char* status;  // null: nothing sent
  } cases[] = {
      {HTTP_SUCCESS, nullptr},
      {HTTP_FAIL_NO_PROCESS, nullptr},
      {MakeHttpCode(500, SUBERR_NO_HANDLER), "500 Internal Server Error"},
      {HTTP_NOT_FOUND, "404 Not Found"},
  };
  for (const Case& c : cases) {
    // Each case gets a new block and context, since a context sends its header only once.
    quodeck::test::FakeControlBlock block;
    CRequestHeap heap;
    CServerContext* context = CServerContext::Create(heap, &block.ecb);
    // True is also the answer when nothing had to be sent, as for success or a page the handler
    // already wrote, so it does not mean that a page went out.
    EXPECT_TRUE(AnswerDispatchResult(context, c.result, &provider));
    if (c.status == nullptr) {
      EXPECT_TRUE(block.headers.empty());
    } else {
      ASSERT_EQ(block.headers.size(), 1u);
      EXPECT_EQ(block.headers[0].status, c.status);
    }
    context->Release();
  }
}

}  // namespace
