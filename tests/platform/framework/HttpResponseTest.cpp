/*
 * Drives a response object over a fake control block and checks what reaches the server: header
 * text, body bytes and call results. Writes only fill a buffer; a flush passes it on, and the
 * first flush sends the status and headers ahead of it. Every test starts with a fresh heap,
 * control block, context and response.
 */
#include "platform/framework/HttpResponse.h"

#include <gtest/gtest.h>

#include "platform/framework/ServerContext.h"
#include "tests/platform/framework/FakeControlBlock.h"

namespace {

using platform::framework::CHttpResponse;
using platform::framework::CRequestHeap;
using platform::framework::CServerContext;
using quodeck::test::FakeControlBlock;

class HttpResponseTest : public ::testing::Test {
 protected:
  void SetUp() override {
    context_ = CServerContext::Create(heap_, &block_.ecb);
    response_.Initialize(context_);
  }
  // Runs before the members are destroyed, so the heap and control block still exist when the
  // context is released.
  void TearDown() override { context_->Release(); }

  CRequestHeap heap_;
  FakeControlBlock block_;
  CServerContext* context_ = nullptr;
  CHttpResponse response_;
};

TEST_F(HttpResponseTest, SendsRepeatedHeadersInOrderAndTheBufferedBodyOnce) {
  response_.SetContentType("text/html; charset=UTF-8");
  EXPECT_TRUE(response_.AppendHeader("Cache-control", "no-cache"));
  EXPECT_TRUE(response_.AppendHeader("Cache-control", "no-store"));
  // A line break in a value would start a second header, and a colon would end the name early;
  // refused headers leave no trace in the text checked below.
  EXPECT_FALSE(response_.AppendHeader("X-Split", "a\r\nSet-Cookie: x=1"));
  EXPECT_FALSE(response_.AppendHeader("Bad:Name", "v"));
  EXPECT_FALSE(response_.AppendHeader("", "v"));
  EXPECT_EQ(response_.Write("<p>"), S_OK);
  EXPECT_EQ(response_.Write("body</p>"), S_OK);
  EXPECT_EQ(response_.Flush(true), S_OK);
  ASSERT_EQ(block_.headers.size(), 1u);
  EXPECT_EQ(block_.headers[0].status, "200 OK");
  // The final flush can state the length: 3 bytes of "<p>" plus 8 of "body</p>" give 11.
  EXPECT_EQ(block_.headers[0].text,
            "Content-Length: 11\r\nContent-Type: text/html; charset=UTF-8\r\nCache-control: no-cache\r\n"
            "Cache-control: no-store\r\n\r\n");
  EXPECT_EQ(block_.written, "<p>body</p>");

  // A later flush sends only what came since.
  EXPECT_EQ(response_.Write("more"), S_OK);
  EXPECT_EQ(response_.Flush(), S_OK);
  EXPECT_EQ(block_.headers.size(), 1u);
  EXPECT_EQ(block_.written, "<p>body</p>more");
}

TEST_F(HttpResponseTest, FailsEveryWriteOnceTheClientIsGone) {
  response_.SetStatusCode(500);
  EXPECT_EQ(response_.Write("partial"), S_OK);
  EXPECT_EQ(response_.Flush(), S_OK);
  EXPECT_EQ(block_.headers[0].status, "500 Internal Server Error");
  EXPECT_EQ(block_.headers[0].text.find("Content-Length"), std::string::npos);  // more may follow
  block_.failWrites = true;
  // This write only buffers, so it succeeds; the broken pipe shows at the flush, and from then on
  // writes fail at once.
  EXPECT_EQ(response_.Write("rest"), S_OK);
  EXPECT_EQ(response_.Flush(), E_FAIL);
  EXPECT_TRUE(response_.Failed());
  EXPECT_EQ(response_.Write("again"), E_FAIL);
  EXPECT_EQ(block_.written, "partial");
}

TEST_F(HttpResponseTest, ClearingDropsTheBodyAndTheHeadersSetSoFar) {
  response_.SetContentType("text/xml");
  response_.AppendHeader("Pragma", "no-cache");
  response_.Write("discarded");
  response_.ClearContent();
  response_.ClearHeaders();
  response_.Write("kept");
  EXPECT_EQ(response_.Flush(true), S_OK);
  // The content type falls back to text/html, and the length counts only "kept".
  EXPECT_EQ(block_.headers[0].text, "Content-Length: 4\r\nContent-Type: text/html\r\n\r\n");
  EXPECT_EQ(block_.written, "kept");

  CHttpResponse unbound;
  // Without Initialize there is no context to send through.
  EXPECT_EQ(unbound.Flush(), E_UNEXPECTED);
}

}  // namespace
