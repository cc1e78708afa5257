// What the handler sends: the headers, the failure page, the error pages and the password prompt
// byte for byte with the stencil tags' tail, the tags per command and page mode, the rewriting of
// absolute links, and request- or engine-derived values escaped where they land.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/framework/Stencil.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/handlerfixtures/HandlerFixture.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::test::Golden;
using quodeck::test::HandlerFixture;
using quodeck::test::HandlerPtr;

// What the tags write after an error page of the view command (page mode 0, no buffers), and
// the stencil file's own line end.
constexpr const char* kViewTagsTail = "<html>\r\n<head>\r\n</head>\r\n</html>\n";

// Each of `pieces` in `text`, one after another.
void ExpectInOrder(const std::string& text, std::initializer_list<const char*> pieces) {
  // The search resumes just past the previous match, so the order counts and a piece listed twice
  // must occur twice. Other text may stand between the pieces, and nothing is said about what
  // follows the last one.
  std::size_t at = 0;
  for (const char* piece : pieces) {
    const std::size_t found = text.find(piece, at);
    // A missing piece ends the helper here, before npos could be added to a length and wrap round
    // to a small offset. The return leaves this helper only; the calling test runs on.
    ASSERT_NE(found, std::string::npos) << piece << " in\n" << text;
    at = found + std::strlen(piece);
  }
}

// Fixture for the page tests. Values that validation should see go into request_ and context_
// before Validated() is called; page mode, buffers and product URL are set on the returned handler
// afterwards, so that validation cannot replace them.
class HandlerPagesTest : public HandlerFixture {
 protected:
  // A handler through the validation hook.
  HandlerPtr Validated() {
    HandlerPtr handler = MakeHandler();
    // This has to be an EXPECT: the ASSERT macros contain a plain return, which does not compile
    // in a function that returns a handler. A failed validation is therefore reported and the test
    // carries on with the handler.
    EXPECT_EQ(handler->CheckValidRequest(), HTTP_SUCCESS);
    return handler;
  }
  // Compares with golden file `name`; a mismatch leaves the actual bytes beside the build for
  // a look (<build>/handler-golden/<name>).
  static void ExpectGolden(const std::string& actual, const std::string& name) {
    const std::string expected = Golden(name);
    if (actual != expected) {
      const std::filesystem::path out = std::filesystem::path(QD_BINARY_DIR) / "handler-golden";
      std::filesystem::create_directories(out);
      // Binary mode keeps the CR LF pairs as they were sent, so the file can be compared byte by
      // byte with the golden one. The temporary stream is closed at the end of the statement.
      std::ofstream(out / name, std::ios::binary) << actual;
    }
    // Compared once more after the file is written, so that the failure is reported with its name
    // and the actual bytes are already on disk.
    EXPECT_EQ(actual, expected) << name;
  }
};

// Each case goes the full way: BuildErrorPage writes the message, then the stencil run adds what
// the tags write. The golden file holds both parts.
TEST_F(HandlerPagesTest, ErrorPagesMatchTheirGoldenFilesWithTheTagsTail) {
  // Sub-codes are signed, so 0x80004005 is held as -2147467259. The explicit cast in the table is
  // needed because a brace initializer refuses an unsigned constant that does not fit.
  struct Case {
    const char* golden;
    const char* language;
    LANGID langId;
    std::int32_t engine;
    std::int32_t error;
    std::int32_t subCode;
    bool closeLeft;
  } cases[] = {
      // A table text, then the numbers without a blank before the dash.
      {"error61-en.txt", "en", 4105, 0, 61, static_cast<std::int32_t>(0x80004005), false},
      // No table text, sub-code 0, no description: two blanks and the numbers.
      {"error500-en.txt", "en", 4105, 0, 500, 0, false},
      // Right to left: the message and the numbers inside the element; English stands in.
      {"error61-he.txt", "he", 1037, 0, 61, static_cast<std::int32_t>(0x80004005), false},
      // The PDF engine's missing document: no resize script.
      {"error59-engine2.txt", "en", 4105, 2, 59, 0, false},
      {"error59-engine0-closeleft.txt", "en", 0, 0, 59, 0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    NewRequest(kCommandViewAttachment);
    // The copy has no length check: the field must have room for the two letters and the
    // terminating zero.
    std::strcpy(request_.szLanguage, c.language);
    request_.wLangID = c.langId;
    request_.nEngineID = c.engine;
    HandlerPtr handler = Validated();
    // Set on the handler after validation and before the page is built, because the page's text
    // depends on it: the two cases for error 59 have separate golden files.
    handler->m_bCloseLeft = c.closeLeft;
    handler->BuildErrorPage(c.error, c.subCode);
    // An error page is still an ordinary answer with status 200; the error shows in the page text
    // only.
    EXPECT_EQ(handler->Response().StatusCode(), 200u);
    ASSERT_TRUE(RenderStencil(*handler));
    ExpectGolden(handler->Response().Body(), c.golden);
    // Checked apart from the golden file, so a wrong tail is seen as such. The body must be at
    // least as long as the tail: otherwise the unsigned subtraction wraps and substr throws
    // out_of_range.
    EXPECT_EQ(handler->Response().Body().substr(handler->Response().Body().size() - std::strlen(kViewTagsTail)),
              kViewTagsTail);
  }
}

TEST_F(HandlerPagesTest, ErrorPageWithoutTextShowsTheSystemTextAndTheEscapedDescription) {
  HandlerPtr handler = Validated();
  handler->m_strErrorDescription = "<img src=x onerror=alert(1)> & 'quoted'";
  // Error 500 has no text of its own, so the non-zero sub-code 5 supplies one. The number then
  // appears twice: as "Error: 5" in the text and as 0x5 after the error number in "(500 - 0x5)".
  handler->BuildErrorPage(500, 5);
  const std::string& body = handler->Response().Body();
  EXPECT_NE(body.find("<b> Error: 5 "), std::string::npos) << body;
  EXPECT_NE(body.find("  &lt;img src=x onerror=alert(1)&gt; &amp; &#39;quoted&#39;  (500 - 0x5)</b>"),
            std::string::npos)
      << body;
  // The escaped form being present does not rule out a second, raw copy, so the raw tag is looked
  // for as well.
  EXPECT_EQ(body.find("<img src=x"), std::string::npos);
}

TEST_F(HandlerPagesTest, PasswordPromptsMatchTheirGoldenFiles) {
  struct Case {
    const char* golden;
    const char* language;
    LANGID langId;
    std::int32_t engine;
    const char* query;
  } cases[] = {
      {"prompt-en.txt", "en", 4105, 0, "cmd=viewattachment&fn=YS5kb2M=&1tig62=1&586bwew3=FFFFFF"},
      // Right to left, mirrored cells; the PDF engine's prompt asks for the second pass.
      {"prompt-ar.txt", "ar", 1025, 2, "cmd=viewattachment&fn=YS5kb2M=&1tig62=1&E2K=1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    NewRequest(kCommandViewAttachment);
    std::strcpy(request_.szLanguage, c.language);
    request_.wLangID = c.langId;
    request_.nEngineID = c.engine;
    context_.query = c.query;
    // The same query is offered in both places a handler can read it from: the context's query
    // string and the server variable.
    context_.variables = {{"QUERY_STRING", c.query}};
    HandlerPtr handler = Validated();
    // Given by hand so that the address in the prompt matches the golden file whatever validation
    // worked out.
    handler->m_strQuodeckURL = "https://mail.quodeck.test/X-Quodeck";
    // Error 100 is the number for a missing password. It does not write an error page but switches
    // the page mode to the prompt and leaves the text in the handler's buffers.
    handler->BuildErrorPage(100, 0);
    EXPECT_EQ(handler->m_nPageMode, kPagePrompt);
    EXPECT_TRUE(handler->Response().Body().empty());  // the tags write the prompt
    ASSERT_TRUE(RenderStencil(*handler));
    ExpectGolden(handler->Response().Body(), c.golden);
  }
}

TEST_F(HandlerPagesTest, HostileColourQueryAndProductUrlAreEscapedInThePrompt) {
  // Two ways in are tried: the colour decodes to a quote, a bracket and a script element, while x
  // carries its quote and brackets unencoded.
  const std::string query = "cmd=viewattachment&586bwew3=%22%3E%3Cscript%3Ealert(1)%3C/script%3E&x=\"><b>";
  context_.query = query;
  context_.variables = {{"QUERY_STRING", query}};
  HandlerPtr handler = Validated();
  handler->m_strQuodeckURL = "https://h'><script>x</script>";
  handler->BuildErrorPage(100, 0);
  // The prompt has not been rendered yet, so its two halves are joined here and searched together.
  const std::string page = handler->m_HeaderBuffer + handler->m_BodyBuffer;
  EXPECT_EQ(page.find("<script>"), std::string::npos) << page;
  EXPECT_EQ(page.find("\"><b>"), std::string::npos) << page;
  EXPECT_NE(page.find("bgcolor=\"#C3DAF9\""), std::string::npos);  // not a colour: the default
  // The quote and brackets of the product URL arrive as entities inside the action attribute, and
  // the path and query of the request follow it.
  EXPECT_NE(page.find("action=\"https://h&#39;&gt;&lt;script&gt;x&lt;/script&gt;/zbmo/view.html?cmd=viewattachment"),
            std::string::npos)
      << page;

  // A colour of three or six hex digits is taken as it is.
  for (const char* colour : {"abc", "A0B1C2"}) {
    // Just the context's query changes here. The QUERY_STRING variable still holds the earlier
    // text, whose colour is refused, so finding the new colour shows that it came from the
    // context.
    context_.query = std::string("586bwew3=") + colour;
    HandlerPtr other = Validated();
    // The page is built directly, without going through error 100; the colour has to be honoured
    // on this path too.
    other->BuildPasswordPage("u");
    EXPECT_NE(other->m_BodyBuffer.find(std::string("bgcolor=\"#") + colour + "\""), std::string::npos) << colour;
  }
}

TEST_F(HandlerPagesTest, FailurePageReplacesTheWholeAnswer) {
  // With neither the request's own settings nor the shared ones, HandleRequest cannot go on and
  // has to answer with the failure page.
  request_.pSettings = nullptr;
  SetSharedGeneralSettings(nullptr);
  HandlerPtr handler(new CQuodeckHandler());
  // Text already in the buffer must not reach the client: the golden comparison below covers
  // everything that was sent, so a leftover would break it.
  handler->Response().Write("buffered before");
  const HTTP_CODE result =
      handler->HandleRequest(&request_.base, provider_, "{{handler Quodeck.dll/Default}}{{Hello}}");
  EXPECT_EQ(result, HTTP_FAIL_NO_PROCESS);
  // The first three characters are enough; the wording after the number is left open.
  EXPECT_EQ(context_.sentStatus.substr(0, 3), "500");
  ExpectGolden(context_.sent, "senderror.txt");
  // Content type, then the product's headers with the failure page's order of Cache-control.
  ExpectInOrder(context_.sentHeader,
                {"Content-Type: text/html\r\n", "Last-Modified: ", " GMT\r\n", "X-ZBProduct: QD_ISAPI\r\n",
                 "Pragma: no-cache\r\n", "Cache-control: no-cache\r\n", "Cache-control: must-revalidate\r\n",
                 "Cache-control: max-age=0\r\n", "Cache-control: s-maxage=0\r\n", "Cache-control: no-store\r\n",
                 "Cache-control: private\r\n"});
}

TEST_F(HandlerPagesTest, FailurePageEscapesItsMessage) {
  HandlerPtr handler = MakeHandler();
  // SendError returns the failure code itself, so a caller can pass it straight on. The page is
  // looked for in the response body here.
  EXPECT_EQ(handler->SendError("<script>alert('x')</script>"), HTTP_FAIL_NO_PROCESS);
  EXPECT_NE(handler->Response().Body().find("<b>&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;</b>"),
            std::string::npos);
}

TEST_F(HandlerPagesTest, NormalAnswersCarryTheProductsHeaders) {
  HandlerPtr handler = MakeHandler();
  handler->SetResponseHeaders();
  // The order differs from the failure page in one place: s-maxage=0 comes last here, but directly
  // after max-age=0 there. The content type also names the charset.
  ExpectInOrder(handler->Response().HeaderText(),
                {"Content-Type: text/html; charset=UTF-8\r\n", "Last-Modified: ", " GMT\r\n",
                 "X-ZBProduct: QD_ISAPI\r\n", "Pragma: no-cache\r\n", "Cache-control: no-cache\r\n",
                 "Cache-control: must-revalidate\r\n", "Cache-control: max-age=0\r\n", "Cache-control: no-store\r\n",
                 "Cache-control: private\r\n", "Cache-control: s-maxage=0\r\n"});
}

TEST_F(HandlerPagesTest, CloseCommandPageIsTheClosingScriptAndItsMessage) {
  NewRequest(kCommandClose);
  HandlerPtr handler = Validated();
  // Neither buffer is filled beforehand, so the whole page comes from the tags, chosen by the
  // command alone.
  ASSERT_TRUE(RenderStencil(*handler));
  ExpectGolden(handler->Response().Body(), "close.txt");
}

TEST_F(HandlerPagesTest, TagsFollowTheCommandAndThePageMode) {
  // Header and body are the texts put into the two buffers. An empty one matters: without a header
  // the wait page loses its body element, and a print without a body gets the failure message.
  struct Case {
    const char* name;
    LONG command;
    std::int32_t pageMode;
    const char* header;
    const char* body;
    const char* expected;
  } cases[] = {
      {"wait page", kCommandViewAttachment, kPageRedirect, "<script>function sendData(){}</script>", "",
       "<html>\r\n<head>\r\n<script>function sendData(){}</script></head>\r\n<body onLoad='sendData();'></body></html>\n"},
      {"redirect without the script", kCommandViewAttachment, kPageRedirect, "", "",
       "<html>\r\n<head>\r\n</head>\r\n</html>\n"},
      {"embedded page", kCommandViewAttachment, kPageEmbedded, "<title>t</title>", "<BODY>b</BODY>",
       "<html>\r\n<head>\r\n<title>t</title></head>\r\n<BODY>b</BODY></html>\n"},
      {"print", kCommandPrint, kPageRedirect, "<title>p</title>", "<BODY>printed</BODY>",
       "<html>\r\n<head>\r\n<title>p</title></head>\r\n<BODY>printed</BODY></html>\n"},
      {"print failed", kCommandPrint, kPageRedirect, "", "",
       "<html>\r\n<head>\r\n</head>\r\n<P align=center>Zorbane Quodeck for<br>Microsoft Outlook Web Access</P><P "
       "align=center><FONT FACE=\"Verdana\" SIZE=\"2\"><b>The document could not be opened for viewing.</b></P></html>\n"},
      {"another command", kCommandShow, kPageRedirect, "h", "b", "<html>\r\n<head>\r\n</head>\r\n</html>\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewRequest(c.command);
    HandlerPtr handler = Validated();
    // Mode and buffers are set after validation to stand for a finished conversion. For the show
    // command the filled buffers "h" and "b" must be ignored.
    handler->m_nPageMode = c.pageMode;
    handler->m_HeaderBuffer = c.header;
    handler->m_BodyBuffer = c.body;
    ASSERT_TRUE(RenderStencil(*handler));
    EXPECT_EQ(handler->Response().Body(), c.expected);
  }
}

TEST_F(HandlerPagesTest, XmlAnswerIsTheDeclarationAndTheBodyOnly) {
  HandlerPtr handler = Validated();
  handler->BuildErrorPage(61, 0);  // buffered before: dropped
  // Changing the mode after the error page was buffered is the point: the XML answer must begin
  // with its declaration, so the earlier HTML has to go.
  handler->m_nPageMode = kPageXml;
  handler->m_BodyBuffer = "<RESULT/>";
  ASSERT_TRUE(RenderStencil(*handler));
  EXPECT_EQ(handler->Response().Body(), "<?xml version='1.0' encoding='UTF-8'?><RESULT/>\n");
  EXPECT_NE(handler->Response().HeaderText().find("Content-Type: text/xml\r\n"), std::string::npos);

  // Nothing to answer: nothing written, not even the tags' elements.
  HandlerPtr empty = Validated();
  empty->m_nPageMode = kPageXml;
  // The capture has to exist before the stencil runs, since the message is logged during that run.
  quodeck::test::LogCapture log;
  ASSERT_TRUE(RenderStencil(*empty));
  EXPECT_EQ(empty->Response().Body(), "\n");  // the stencil's line end only
  EXPECT_TRUE(log.Contains(" CQuodeckHandler OnHello ViewAttachment Empty AJAX string"));
}

TEST_F(HandlerPagesTest, FailingWritesFailTheTags) {
  HandlerPtr handler = Validated();
  // From here on the context refuses both body writes and response headers.
  context_.failWrites = true;
  // Writing still succeeds because it only fills the buffer; the refusal is noticed at the flush.
  ASSERT_TRUE(SUCCEEDED(handler->Response().Write("x")));
  EXPECT_TRUE(FAILED(handler->Response().Flush()));  // the client is gone
  EXPECT_EQ(handler->OnStartHTMLTag(), HTTP_FAIL);
  // A body and the embedded mode give OnHello something to write, so its failure comes from the
  // refused output and not from an empty page.
  handler->m_BodyBuffer = "b";
  handler->m_nPageMode = kPageEmbedded;
  EXPECT_EQ(handler->OnHello(), HTTP_FAIL);
}

TEST_F(HandlerPagesTest, AbsoluteLinksAreRewrittenToWhereTheUserCameFrom) {
  struct Case {
    const char* name;
    const char* proxyUri;
    const char* https;
    const char* page;
    const char* expected;
    bool result;
  } cases[] = {
      {"proxied under https, links to another server over http", "https://proxy.test/owa/", "on",
       "<a href='http://other/X-Quodeck/a.htm'>x</a><img src=\"HTTP://other/i.gif\">",
       "<a href='https://proxy.test/X-Quodeck/a.htm'>x</a><img src=\"https://proxy.test/i.gif\">", true},
      {"already the request's scheme and own server", "", "on", "<a href='https://server1/x/a.htm'>",
       "<a href='https://server1/x/a.htm'>", true},
      {"own server under the other scheme", "", "on", "<a href='http://server1/x/a.htm'>",
       "<a href='https://server1/x/a.htm'>", true},
      {"another server under the request's scheme", "", "off", "<a href='http://other/x/a.htm'>",
       "<a href='http://mail.quodeck.test/x/a.htm'>", true},
      {"a proxy URI without a scheme", "proxy.test/owa", "on", "<a href='http://other/x'>",
       "<a href='http://other/x'>", false},
      {"no links", "", "on", "<p>text</p>", "<p>text</p>", true},
  };
  TrustFrontEnd();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole map is replaced, so a proxy URI from an earlier case cannot remain for the next
    // one.
    context_.variables = {{"HTTPS", c.https},
                          {"SERVER_NAME", "server1"},
                          {"HTTP_HOST", "mail.quodeck.test"},
                          {"REMOTE_ADDR", "10.0.0.1"}};
    // For an empty entry the variable is left out altogether, not set to an empty string.
    if (*c.proxyUri != '\0') context_.variables["HTTP_X_OWA_ProxyUri"] = c.proxyUri;
    HandlerPtr handler = Validated();
    std::string page = c.page;
    EXPECT_EQ(handler->CheckURLs(page), c.result);
    EXPECT_EQ(page, c.expected);
  }
}

TEST_F(HandlerPagesTest, TheStencilNamesTheSixTagsInTheirOrder) {
  const std::string text =
      quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/deploy/default/Quodeck/bin/x64/Quodeck.srf");
  platform::framework::Stencil stencil;
  std::string error;
  ASSERT_TRUE(platform::framework::ParseStencil(text, stencil, error)) << error;
  EXPECT_EQ(stencil.library, "Quodeck.dll");
  EXPECT_EQ(stencil.handler, "Default");
  std::vector<std::string> tags;
  for (const auto& piece : stencil.pieces) {
    // Literal text between the tags is passed over; just the tag names are compared.
    if (piece.kind == platform::framework::StencilPiece::kTag) tags.push_back(piece.text);
  }
  // The order is that of the finished document: Header must fall between the two HEAD tags and
  // Hello before the closing tag, or the buffers would land in the wrong place.
  EXPECT_EQ(tags, (std::vector<std::string>{"StartHTMLTag", "StartHEADTag", "Header", "EndHEADTag", "Hello",
                                             "EndHTMLTag"}));
}

}  // namespace
