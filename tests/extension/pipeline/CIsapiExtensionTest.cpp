/*
 * Takes the base extension through loading, one request that cannot be served, and unloading, and
 * checks the answer and the counts it leaves.
 */
#include "extension/pipeline/CIsapiExtension.h"

#include <string>

#include <gtest/gtest.h>

#include "tests/platform/framework/FakeControlBlock.h"

namespace {

using quodeck::extension::CIsapiExtension;
using quodeck::test::FakeControlBlock;

// The base on its own: the framework's road (intake TRUE, the request dispatched on this thread).
TEST(CIsapiExtensionTest, AFailedDispatchIsAnsweredWithTheFrameworkPageOfTheProvidersStatusLine) {
  CIsapiExtension base;
  HSE_VERSION_INFO version{};
  ASSERT_EQ(base.GetExtensionVersion(&version), TRUE);
  ASSERT_EQ(base.GetCriticalIsapiError(), 0u);
  FakeControlBlock fake;
  // No such file exists, so the dispatch fails. The failure is answered as a page, which is why
  // the call itself still reports success and the request counts as finished.
  fake.SetPathTranslated("/no/such/page.srf");
  EXPECT_EQ(base.HttpExtensionProc(&fake.ecb), HSE_STATUS_SUCCESS);
  ASSERT_EQ(fake.headers.size(), 1u);
  EXPECT_EQ(fake.headers[0].status, "404 Not Found");
  EXPECT_EQ(fake.ecb.dwHttpStatusCode, 404u);
  EXPECT_EQ(base.RequestStats().Read().finished, 1u);
  EXPECT_EQ(base.TerminateExtension(), TRUE);
  // A repeated termination is harmless and reports the same result.
  EXPECT_EQ(base.TerminateExtension(), TRUE);
}

TEST(CIsapiExtensionTest, ANullVersionRecordRefusesTheLoad) {
  CIsapiExtension base;
  // Without a record to fill the load is refused, yet no critical error is recorded.
  EXPECT_EQ(base.GetExtensionVersion(nullptr), FALSE);
  EXPECT_EQ(base.GetCriticalIsapiError(), 0u);
}

}  // namespace
