// The page that sends the viewer to a cached conversion, over a recording control block.
#include <string>

#include <gtest/gtest.h>

#include "common/FileSystem.h"
#include "common/PageEscape.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "tests/extension/pipeline/ViewRequest.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/swsettings/SettingsTree.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace {

using quodeck::test::ViewRequest;

constexpr const char* kExplorer = "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1; Trident/4.0)";
constexpr const char* kFirefox = "Mozilla/5.0 (X11; Linux x86_64; rv:115.0) Gecko/20100101 Firefox/115.0";

// Reads the expected page from the source tree, so the result does not depend on the directory the
// test is started in.
std::string Golden(const std::string& name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/pipeline/golden/" + name);
}

// The address the page moves to (the script string, as sent).
std::string Address(const std::string& sent) {
  // The address is cut out between this opening and the first "';" after it, which holds as long
  // as a quote inside the address is escaped. If the opening is absent the result is empty, which
  // matches none of the expected addresses.
  const std::string start = "var zbAddress = '";
  const std::size_t from = sent.find(start);
  if (from == std::string::npos) return {};
  const std::size_t to = sent.find("';", from);
  return sent.substr(from + start.size(), to - from - start.size());
}

// Gives each test its own install tree with general settings loaded from it. Requests hold a
// pointer to settings_, so they must not outlive the fixture; the tests keep them in local
// variables.
class RedirectPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fixture's general folder name: "X-Quodeck-General".
    quodeck::test::WriteSingletonTree(tree_, quodeck::test::SettingsTree::FixtureText("SWSettings.xml"));
    // The folder is passed with a trailing slash. A fatal failure here in SetUp keeps the test
    // body from running on settings that were not loaded.
    ASSERT_EQ(settings_.m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
  }
  // TearDown runs before the members are destroyed, so the resolver is cleared while tree_ still
  // exists and is not carried over into the next test.
  void TearDown() override { SetModulePathResolver(nullptr); }

  // A request of alice whose cached conversion's start page is "314/page.htm".
  std::unique_ptr<ViewRequest> Request(const std::string& query, const char* agent, const char* extension = "doc") {
    // The page path and extension are assigned directly, so the page can be tested without a
    // conversion having run. They and the agent must be set before RedirectToUrl is called.
    auto request = std::make_unique<ViewRequest>(&settings_, "QUODECK\\alice", query);
    request->fake.variables["HTTP_USER_AGENT"] = agent;
    request->info->m_strPagePath = "314/page.htm";
    request->info->m_strFileExtension = extension;
    return request;
  }

  quodeck::test::InstallTree tree_;
  CQDGeneralSettings settings_;
};

// The user agent decides which of two page forms is sent. The third case carries "MSIE" in its
// agent and still expects the other form, so that token alone must not select the Explorer page.
TEST_F(RedirectPageTest, BothPageFormsMatchTheirGoldenFilesByteForByte) {
  struct Case {
    const char* name;
    const char* query;
    const char* agent;
    const char* golden;
  } cases[] = {
      {"explorer", "cmd=viewattachment&bld=b1&thm=t1&prexp=5&m65l64x=QUODECK%5Cbob&T354r324e23=7&aid=A1&mid=M1&prf=1",
       kExplorer, "redirect-explorer.txt"},
      {"other", "cmd=viewattachment&fn=a.doc", kFirefox, "redirect-other.txt"},
      {"opera posing as explorer", "cmd=viewattachment&fn=a.doc", "Mozilla/4.0 (compatible; MSIE 6.0) Opera 9.0",
       "redirect-other.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(c.query, c.agent);
    EXPECT_NE(request->info->RedirectToUrl(), 0);
    EXPECT_EQ(request->Sent(), Golden(c.golden));
  }
}

// Each query lists what the viewer sent, and the expected text is what may be carried on.
// Parameters travel only under their conditions: bld and thm without prexp add nothing, and aid
// and mid are kept for "DOCX" but dropped for "xls". Values are encoded again on the way out, so
// "A%2B1" must not arrive as a bare "A+1".
TEST_F(RedirectPageTest, TheAddressCarriesWhatTheConvertedPagesNeed) {
  struct Case {
    const char* name;
    const char* query;
    const char* extension;
    const char* expected;  // after ".../cmd/show/file/314/page.htm"
  } cases[] = {
      {"nothing", "cmd=viewattachment&fn=a.doc", "doc", ""},
      {"the theme needs all three", "cmd=viewattachment&bld=1&thm=2", "doc", ""},
      {"theme", "cmd=viewattachment&bld=1&thm=2&prexp=0", "pdf", "?bld=1&thm=2&prexp=0"},
      {"a word document's ids", "cmd=viewattachment&aid=A%2B1&mid=M1", "DOCX", "?aid=A%2B1&mid=M1"},
      {"no ids for others", "cmd=viewattachment&aid=A1&mid=M1", "xls", ""},
      {"a page number", "cmd=viewattachment&T354r324e23=12", "pdf", "?T354r324e23=12"},
      {"no page number", "cmd=viewattachment&T354r324e23=12abc", "pdf", ""},
      {"the zip's own key", "cmd=viewattachment&format=ZIP&szSdfhbsd=K%2B%2F%3D", "doc", "?szSdfhbsd=K%2B%2F%3D"},
      {"no key without the zip", "cmd=viewattachment&szSdfhbsd=K", "doc", ""},
      {"prf only as 1", "cmd=viewattachment&prf=2", "doc", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The Firefox agent is used throughout, so the address is read from the same page form in each
    // case.
    auto request = Request(c.query, kFirefox, c.extension);
    ASSERT_NE(request->info->RedirectToUrl(), 0);
    // A script string: "&" is written as \u0026.
    EXPECT_EQ(Address(request->Sent()),
              EscapeJsString(std::string("HTTPS://mail.quodeck.test/X-Quodeck-General/cmd/show/file/314/page.htm") +
                             c.expected));
  }
}

TEST_F(RedirectPageTest, RequestTextIsEscapedWhereItLands) {
  // Quotes, the end of a script, a backslash and U+2028 in the host and the parameters.
  quodeck::test::LogCapture log;
  // Once decoded, bld is a double quote and ">", thm is a closing script tag, m65l64x holds a
  // backslash and a single quote, and mid holds U+2028. The zip format is requested so that the
  // key is carried into the page as well.
  auto request = Request(
      "cmd=viewattachment&bld=%22%3E&thm=%3C/script%3E&prexp=1&m65l64x=a%5C%27b&mid=m%E2%80%A8id&aid=%27"
      "&format=zip&szSdfhbsd=SeCrEt%22key",
      kExplorer);
  // The host is given as raw bytes, not percent-encoded, since a header value is not URL-decoded;
  // "\xE2\x80\xA8" is U+2028 in UTF-8.
  request->fake.variables["HTTP_HOST"] = "evil'\"</script><script>x()</script>\\\xE2\x80\xA8";
  // The cookie and the zip key share the marker "SeCrEt", so the single log check at the end
  // covers both.
  request->fake.variables["HTTP_COOKIE"] = "sessionid=SeCrEt-cookie";
  ASSERT_NE(request->info->RedirectToUrl(), 0);
  const std::string sent = request->Sent();
  EXPECT_EQ(sent, Golden("redirect-hostile.txt"));
  EXPECT_EQ(sent.find("<script>x()"), std::string::npos);
  // Older JavaScript engines treat U+2028 as a line end, which would break a string literal, so
  // its raw bytes must not appear in the page.
  EXPECT_EQ(sent.find("\xE2\x80\xA8"), std::string::npos);
  // The first and the last match share a position only when there is no second closing tag.
  EXPECT_EQ(sent.find("</script>"), sent.rfind("</script>")) << "only the page's own script ends";
  EXPECT_FALSE(log.Contains("SeCrEt"));
}

TEST_F(RedirectPageTest, AFailedSendIsReported) {
  auto request = Request("cmd=viewattachment", kFirefox);
  // The server context lets one header out per request.
  ASSERT_TRUE(request->record.base.pServerContext->SendResponseHeader("X: 1\r\n\r\n", "200 OK"));
  quodeck::test::LogCapture log;
  // The one header allowed was used up above, so the page's own header is refused, and the method
  // must return 0 instead of reporting a page that never went out.
  EXPECT_EQ(request->info->RedirectToUrl(), 0);
  EXPECT_TRUE(log.Contains("RedirectToUrl failed to execute ERROR:"));
}

}  // namespace
