/*
 * Checks the pages that end a request at three levels. ReturnResponse sends a page through a fake
 * control block, which records the status and header text for the tests to read back.
 * GenerateResponse builds a whole response, headers and body, into a string and writes an event on
 * the way. CErrorProvider looks up a phrase and a string id by status and sub-error. The fixture
 * joins settings, fake and request by plain pointers, and tests redirect or clear those pointers
 * to reach the fallback paths.
 */
#include "extension/commands/ResponsePages.h"

#include <string>

#include <gtest/gtest.h>

#include "extension/commands/CErrorProvider.h"
#include "extension/commands/ExtensionEvents.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/eventlog/EventLog.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::extension::CErrorProvider;
using quodeck::extension::GenerateResponse;
using quodeck::extension::ReturnResponse;
using quodeck::test::FakeControlBlock;

// The path starts at the source directory compiled in as QD_SOURCE_DIR, so the result does not
// depend on the working directory.
std::string PagesGolden(const char* name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/pipeline/golden/" + name);
}

class ResponsePagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The texts come from the resource library in the build's install tree. A fatal failure here
    // makes googletest skip the test body.
    ASSERT_TRUE(settings_.m_Resource.LoadModule(
        (quodeck::test::InstallTree::BuildInstallDir() / "Quodeck" / "Resource" / "qdckres64.dll").string()));
    request_.base.cbSize = sizeof(RequestInfo);
    request_.base.pECB = &fake_.ecb;
    request_.pSettings = &settings_;
  }
  // The one answer the page sent: its status and its header text (headers and page).
  std::string SentAnswer() {
    // ASSERT macros need a function that returns void, so the count is only expected here and the
    // empty check below keeps headers[0] from being read out of range.
    EXPECT_EQ(fake_.headers.size(), 1u);
    if (fake_.headers.empty()) return {};
    EXPECT_EQ(fake_.headers[0].status, "200 OK");
    return fake_.headers[0].text;
  }

  CQDGeneralSettings settings_;
  FakeControlBlock fake_;
  RequestInfo request_{};
};

TEST_F(ResponsePagesTest, PagesMatchTheirGoldenFilesByteForByte) {
  struct Case {
    std::int32_t error;
    const char* language;
    const char* golden;
  };
  const Case cases[] = {
      {42, "en", "error42.txt"},     // the window-closing page, no Content-Length
      {42, "he", "error42.txt"},     // whatever the language
      {65, "en", "error65-en.txt"},
      {65, "he", "error65-he.txt"},  // right to left; the text falls back to English
      {65, "HE", "error65-he.txt"},
      {65, "heb", "error65-en.txt"}, // only the two-letter code turns the page
      {65, "h", "error65-en.txt"},
      {65, "xx", "error65-en.txt"},  // an unknown language is English
      {66, "en", "general66.txt"},   // no text: the general page
      {50, "en", "error50-en.txt"},  // what a command without a state gets
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " " + c.language);
    // A fresh fake for each case keeps the header count at one. The request must be pointed at it
    // every round, because the previous fake ended with its round.
    FakeControlBlock fake;
    request_.base.pECB = &fake.ecb;
    EXPECT_EQ(ReturnResponse(&request_, c.error, c.language, 0), TRUE);
    ASSERT_EQ(fake.headers.size(), 1u);
    EXPECT_EQ(fake.headers[0].status, "200 OK");
    EXPECT_EQ(fake.headers[0].text, PagesGolden(c.golden));
  }
}

TEST_F(ResponsePagesTest, TheSubErrorIsShownAsItsThirtyTwoBitPatternInLowerCaseHex) {
  // -2147024894 plus 2^32 is 2147942402, which is 0x80070002 in hex.
  ReturnResponse(&request_, 65, "en", -2147024894);
  EXPECT_NE(SentAnswer().find("administrator. (65 - 0x80070002)</b>"), std::string::npos);
}

TEST_F(ResponsePagesTest, TheTracedQueryStringHidesTheSessionPasswordKey) {
  std::string query = "cmd=show&szSdfhbsd=S3CR3T&txtPwd=pw";
  fake_.ecb.lpszQueryString = query.data();
  quodeck::test::LogCapture capture;
  ReturnResponse(&request_, 65, "en", 0);
  // This match proves that the trace line was captured at all; without it the two absence checks
  // below would also pass on an empty log.
  EXPECT_TRUE(capture.Contains("[Return Response] Begins.  URL <cmd=show&szSdfhbsd="));
  EXPECT_FALSE(capture.Contains("S3CR3T"));
  EXPECT_FALSE(capture.Contains("=pw"));
}

TEST_F(ResponsePagesTest, WithoutSettingsOrControlBlockNothingBreaks) {
  // Settings go first, while the control block can still record the page. The general page is told
  // apart by its spacing: "(65- 0x0)" here, "(65 - 0x...)" on the page with its own text.
  request_.pSettings = nullptr;
  ReturnResponse(&request_, 65, "en", 0);  // no settings: the general page
  EXPECT_NE(SentAnswer().find("(65- 0x0)"), std::string::npos);
  // With no control block there is nowhere to send a page, so only the return value can be
  // checked.
  request_.base.pECB = nullptr;
  EXPECT_EQ(ReturnResponse(&request_, 65, "en", 0), TRUE);
  EXPECT_EQ(ReturnResponse(nullptr, 42, nullptr, 0), TRUE);
}

TEST(GenerateResponseTest, TheCanceledConversionCarriesTheProductsTextAndWritesTheWarning) {
  // The sink has to exist before GenerateResponse runs, or the warning would not be recorded.
  platform::eventlog::ScopedRecordingSink events;
  std::string response;
  ASSERT_TRUE(GenerateResponse(38, response, 0));
  EXPECT_NE(response.find("<b>The Conversion has been canceled on request Error: 0 "), std::string::npos);
  EXPECT_NE(response.find("(38- 0x0)</b>"), std::string::npos);
  const std::string body = response.substr(response.find("\r\n\r\n") + 4);
  // rfind with position 0 tests for a prefix, so Content-Length must be the first header and must
  // count exactly the bytes after the blank line.
  EXPECT_EQ(response.rfind("Content-Length: " + std::to_string(body.size()) + "\r\nX-ZBProduct: QD_ISAPI\r\n", 0), 0u);
  bool warned = false;
  for (const auto& record : events->Records()) {
    if (record.eventId == quodeck::extension::kEventErrorText && record.type == EVENTLOG_WARNING_TYPE &&
        record.strings == std::vector<std::string>{"200", "38"}) {
      warned = true;
    }
  }
  EXPECT_TRUE(warned);
}

TEST(CErrorProviderTest, RowsGiveTheirPhraseAndStringId) {
  struct Case {
    UINT status;
    UINT subError;
    const char* phrase;  // null: no row
    UINT stringId;
  };
  const Case cases[] = {
      {200, 38, "The Conversion has been canceled on request", 0},
      {200, 0, "OK", 0},
      {306, 0, "(Unused)", 0},
      {413, 0, "Request Entity Too Long", 0},
      {400, 0, "Bad Request", 24577},
      {404, 0, "Not Found", 24580},
      {503, 0, "Service Unavailable", 24584},
      {505, 0, "HTTP Version Not Supported", 0},
      {500, 1, "Bad Stencil", 24585},
      {500, 6, "Library Load Failure", 24589},
      {500, 17, "Impersonation Failed", 24594},
      {500, 25, nullptr, 24602},
      {204, 34, nullptr, 0},
      {204, 39, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + "/" + std::to_string(c.subError));
    LPCSTR phrase = nullptr;
    // No row expects 99, so an expected id of 0 passes only if the lookup really wrote it.
    UINT id = 99;
    ASSERT_TRUE(CErrorProvider().GetErrorText(c.status, c.subError, &phrase, &id));
    ASSERT_NE(phrase, nullptr);
    // A null phrase in the table only skips the text comparison; the lookup must still succeed and
    // hand back a phrase.
    if (c.phrase != nullptr) {
      EXPECT_STREQ(phrase, c.phrase);
    }
    EXPECT_EQ(id, c.stringId);
  }
  EXPECT_TRUE(CErrorProvider().GetErrorText(404, 0, nullptr, nullptr));  // either out may be absent
}

TEST(CErrorProviderTest, NoRowMeansNoTextAndNoEvent) {
  platform::eventlog::ScopedRecordingSink events;
  // Both start with marker values that must survive all the failed lookups, which shows that a
  // miss leaves the caller's outputs untouched.
  LPCSTR phrase = "kept";
  UINT id = 7;
  for (const auto& [status, sub] : std::vector<std::pair<UINT, UINT>>{{500, 5}, {500, 11}, {500, 26}, {204, 40},
                                                                       {200, 66}, {418, 0}, {308, 0}}) {
    EXPECT_FALSE(CErrorProvider().GetErrorText(status, sub, &phrase, &id)) << status << "/" << sub;
  }
  EXPECT_STREQ(phrase, "kept");
  EXPECT_EQ(id, 7u);
  EXPECT_TRUE(events->Records().empty());
}

}  // namespace
