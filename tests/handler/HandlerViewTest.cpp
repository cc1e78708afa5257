// The view command's own parts: the view flags and page mode, the wait page's redirect address
// (values percent-encoded, the address escaped for the script), the converted page read back and
// split (deciphered when cached files are enciphered), and the conversion's refusals.
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "common/PageEscape.h"
#include "platform/eventlog/EventLog.h"
#include "tests/handler/ViewTestBed.h"
#include "tests/support/files/TempDir.h"

namespace quodeck::test::view {
namespace {

namespace fs = std::filesystem;

// Drives single steps of the view handler in isolation. The tests get a handler from the shared
// bed, write its request fields directly, call one step and compare the flags, buffers or return
// code it leaves. Because steps are called on their own, a test must itself set what an earlier
// step would have set, such as the existing-folder flag or the page mode. Most tests run a table
// of cases with a new handler for each row, so no buffer or parameter carries over. The bed's
// engine and log show what a refused conversion did not do.
constexpr const char* kResult = "http://viewer.quodeck.test/X-View/cmd/show/file/CACHE-77/Doc/Doc.htm";

// The address the wait page sends the browser to, as written into the script; "(none)" when
// the page has no such statement.
std::string ScriptAddress(const std::string& page) {
  // The opening quote belongs to the searched text, so the address starts right after it. This
  // must match the page's statement character for character, blanks included.
  const std::string start = "window.location.href = '";
  const std::string::size_type from = page.find(start);
  if (from == std::string::npos) return "(none)";
  // The search starts behind the opening quote and stops at the first quote with a semicolon. A
  // raw one inside an address would cut the result short and fail the comparison, which is how
  // missing escaping shows. With no closing quote the rest of the page is returned.
  const std::string::size_type to = page.find("';", from + start.size());
  return page.substr(from + start.size(), to - from - start.size());
}

using HandlerViewTest = ViewTestBed;

TEST_F(HandlerViewTest, ViewFlagsAndPageModeFollowTheContextAndTheQuery) {
  struct Case {
    const char* what;
    bool context;
    std::int32_t engine;
    bool pagesConverted;
    std::vector<const char*> present;
    bool scan, existing, converted;
    std::int32_t mode;
  };
  // The first two rows show that parameters count for nothing without a context or with engine 0.
  // After that, converted pages make the folder an existing one even with no parameters, while the
  // converted flag also needs TG034. A scan needs WR340U1 as well, and when T354r324e23 and
  // 357M7812 are both present the page wins: mode 2, scan flag false.
  const Case cases[] = {
      {"no context", false, 2, true, {"T354r324e23", "44R56FZ234gQe", "WR340U1"}, false, false, false, 0},
      {"engine 0", true, 0, true, {"T354r324e23", "44R56FZ234gQe", "WR340U1"}, false, false, false, 0},
      {"embedded page", true, 2, false, {"T354r324e23", "44R56FZ234gQe", "WR340U1"}, false, true, false, 2},
      {"converted pages, TOC", true, 2, true, {"T354r324e23", "TG034"}, false, true, true, 0},
      {"not converted, TOC", true, 2, false, {"T354r324e23", "TG034"}, false, false, false, 0},
      {"converted, no TOC", true, 2, true, {"T354r324e23", "WR340U1"}, false, true, false, 0},
      {"scan", true, 2, false, {"357M7812", "44R56FZ234gQe", "WR340U1"}, true, true, false, 3},
      {"scan without folder", true, 2, false, {"357M7812", "44R56FZ234gQe"}, false, false, false, 0},
      {"page and scan", true, 2, false, {"T354r324e23", "357M7812", "44R56FZ234gQe", "WR340U1"}, false, true, false, 2},
      {"nothing, converted", true, 2, true, {}, false, true, false, 0},
  };
  for (const Case& c : cases) {
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, c.engine);
    // The context has to be attached and filled before ReadViewParameters, which takes the
    // converted state from it.
    if (c.context) AttachContext(kSetPlain, c.engine).pagesConverted = c.pagesConverted;
    // Every parameter gets the same value, so the rows differ by presence alone.
    for (const char* name : c.present) handler->m_RequestParams.m_mapParams[name] = "1";
    handler->ReadViewParameters();
    EXPECT_EQ(handler->m_RequestParams.m_bScan, c.scan) << c.what;
    EXPECT_EQ(handler->m_RequestParams.m_bExistingFolder, c.existing) << c.what;
    EXPECT_EQ(handler->m_RequestParams.m_bConvertedPages, c.converted) << c.what;
    EXPECT_EQ(handler->m_nPageMode, c.mode) << c.what;
  }
}

TEST_F(HandlerViewTest, TheRedirectAddressCarriesTheViewParametersPercentEncoded) {
  const std::string cookie = "a=b; sessionid=5f1c-77; c=d";
  // The expected proof is computed from the cookie, password and install secret that the handler
  // also has, then percent-encoded, since Base64 may hold "+", "/" and "=".
  const std::string proof = EncodeQueryValue(GetBase64SessionPasswordHash(cookie.c_str(), "pw", Settings().InstallSecret()));
  // An empty proof would make the password rows expect a bare "szSdfhbsd=", so the test stops here
  // instead.
  ASSERT_FALSE(proof.empty());
  struct Case {
    const char* what;
    std::int32_t engine;
    std::vector<std::pair<const char*, const char*>> params;
    const char* password;
    bool existing, converted;
    std::string query;  // after "?"; empty: no "?"
  };
  // The query is built in a fixed order, whatever order the parameters were given in. The print
  // proof brings its own "&", so alone it gives "?&prf=1" and after a pair "?thm=x&prf=1"; " 1"
  // counts as 1, while "2" adds nothing. In the last row "a&Eng=2" turns into "a%26Eng%3D2", so a
  // value cannot add a pair of its own.
  const Case cases[] = {
      {"engine 0 with view parameters", 0, {{"thm", "blue"}, {"m65l64x", "1"}}, "", false, false, "m65l64x=1&thm=blue"},
      {"all four in their order", 0, {{"prexp", "1"}, {"bld", "8.1"}, {"thm", "t"}, {"m65l64x", "2"}}, "", false, false,
       "m65l64x=2&bld=8.1&thm=t&prexp=1"},
      {"empty values are left out", 0, {{"thm", ""}, {"bld", "b"}}, "", false, false, "bld=b"},
      {"nothing", 0, {}, "", false, false, ""},
      {"engine 2 without a password", 2, {}, "", false, false, "Eng=2"},
      {"engine 2 with a password", 2, {}, "pw", false, false, "Eng=2&szSdfhbsd=" + proof},
      {"engine 3 with a password", 3, {}, "pw", false, false, "szSdfhbsd=" + proof},
      {"engine 3 without a password", 3, {}, "", false, false, ""},
      {"page of a new folder", 0, {{"T354r324e23", "3"}}, "", false, false, "T354r324e23=3"},
      {"page of an existing folder", 0, {{"T354r324e23", "3"}}, "", true, false, ""},
      {"engine 2, converted pages", 2, {{"T354r324e23", "4"}}, "", true, true, "T354r324e23=4&Eng=2"},
      {"print proof", 0, {{"prf", "1"}}, "", false, false, "&prf=1"},
      {"print proof after a pair", 0, {{"thm", "x"}, {"prf", " 1"}}, "", false, false, "thm=x&prf=1"},
      {"no print proof", 0, {{"prf", "2"}}, "", false, false, ""},
      {"zip keeps the given key", 0, {{"format", "ZIP"}, {"szSdfhbsd", "k+y/="}}, "", false, false,
       "&szSdfhbsd=k%2By%2F%3D"},
      {"no zip, no key", 0, {{"format", "zipx"}, {"szSdfhbsd", "key"}}, "", false, false, ""},
      {"hostile values", 0, {{"thm", "x'+alert(1)+'"}, {"bld", "</script><script>"}, {"m65l64x", "a&Eng=2"}}, "", false,
       false, "m65l64x=a%26Eng%3D2&bld=%3C%2Fscript%3E%3Cscript%3E&thm=x%27%2Balert%281%29%2B%27"},
  };
  for (const Case& c : cases) {
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, c.engine);
    for (const auto& [name, value] : c.params) handler->m_RequestParams.m_mapParams[name] = value;
    // This must be the very cookie the proof was computed from, or the password rows cannot match.
    handler->m_RequestParams.m_strCookie = cookie.c_str();
    // Set by hand because ReadViewParameters is not called here. With an existing folder,
    // T354r324e23 is left out of the query unless the pages are converted.
    handler->m_RequestParams.m_bExistingFolder = c.existing;
    handler->m_RequestParams.m_bConvertedPages = c.converted;
    handler->m_strDocPassword = c.password;
    ASSERT_TRUE(handler->ConstructRedirCmd(kResult, "")) << c.what;
    // The question mark is expected just when there is a query, so a plain result address must
    // come through unchanged.
    const std::string expected = c.query.empty() ? std::string(kResult) : std::string(kResult) + "?" + c.query;
    EXPECT_EQ(ScriptAddress(handler->m_HeaderBuffer), EscapeJsString(expected)) << c.what;  // "&" as \u0026
    // Looks through the whole page, not just the address, because a raw closing tag anywhere would
    // end the script early.
    EXPECT_EQ(handler->m_HeaderBuffer.find("</script><script>"), std::string::npos) << c.what;
  }
}

TEST_F(HandlerViewTest, TheAddressIsEscapedForTheScriptAndTheBrowserChoosesTheVariant) {
  struct Case {
    const char* agent;
    bool explorer;
  };
  // The match on "MSIE" ignores letter case, and a browser that also names Opera gets the general
  // variant, as does an empty agent.
  const Case cases[] = {
      {"Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)", true},
      {"Mozilla/4.0 (compatible; msie 7.0)", true},
      {"Mozilla/4.0 (compatible; MSIE 6.0; Windows NT 5.1) Opera 9.0", false},
      {"Mozilla/5.0 (X11; Linux x86_64) Firefox/115.0", false},
      {"", false},
  };
  // Holds a quote, a backslash, a double quote, a closing script tag and a line break, each of
  // which could end the string or the script if written raw. It arrives as the result address, so
  // it is escaped for the script but not percent-encoded.
  const std::string hostile = "http://h'ost\\\"</script>\n/X-View/cmd/show/file/C/D/D.htm";
  for (const Case& c : cases) {
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
    handler->m_RequestParams.m_strUserAgent = c.agent;
    ASSERT_TRUE(handler->ConstructRedirCmd(hostile, ""));
    const std::string& page = handler->m_HeaderBuffer;
    // Checked together with the next line, so that a page holding both variants or neither fails.
    EXPECT_EQ(page.find("function resizeWindowIE()") != std::string::npos, c.explorer) << c.agent;
    EXPECT_EQ(page.find("function resizeWindow()") != std::string::npos, !c.explorer) << c.agent;
    EXPECT_EQ(ScriptAddress(page), EscapeJsString(hostile)) << c.agent;
    EXPECT_EQ(page.find("h'ost"), std::string::npos) << c.agent;
    EXPECT_NE(page.find("function sendData()"), std::string::npos) << c.agent;
  }
}

TEST_F(HandlerViewTest, OtherPageModesFillTheBuffersFromThePageOrTheResult) {
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 2);
  // In this mode the result text itself becomes the body, and no script page is written.
  handler->m_nPageMode = kPageXml;
  ASSERT_TRUE(handler->ConstructRedirCmd("<DATA><SCANNED>1</SCANNED></DATA>", ""));
  EXPECT_EQ(handler->m_BodyBuffer, "<DATA><SCANNED>1</SCANNED></DATA>");
  EXPECT_TRUE(handler->m_HeaderBuffer.empty());

  handler = NewHandler(kCommandViewAttachment, kSetPlain, 2);
  // The prompt mode succeeds and leaves both buffers empty.
  handler->m_nPageMode = kPagePrompt;
  ASSERT_TRUE(handler->ConstructRedirCmd(kResult, ""));
  EXPECT_TRUE(handler->m_HeaderBuffer.empty());
  EXPECT_TRUE(handler->m_BodyBuffer.empty());

  handler = NewHandler(kCommandViewAttachment, kSetPlain, 2);
  handler->m_nPageMode = kPageEmbedded;
  // The tags mix letter cases on purpose. The head is expected without its own tags, the body with
  // its tags and attributes.
  const std::string page = MakeConvertedPage("Doc", "<HTML><head><title>t</title></HEAD><body class=x>b</BODY></html>");
  ASSERT_TRUE(handler->ConstructRedirCmd(kResult, page));
  EXPECT_EQ(handler->m_HeaderBuffer, "<title>t</title>");
  EXPECT_EQ(handler->m_BodyBuffer, "<body class=x>b</BODY>");
}

TEST_F(HandlerViewTest, LoadFileSplitsThePageIntoHeadAndBody) {
  struct Case {
    const char* what;
    std::string text;
    const char* head;
    const char* body;
  };
  // An unclosed head runs to the end of the text, whereas an unclosed body is not taken at all.
  // The zero byte row passes its length, 14 + 1 + 14 = 29, because a plain literal would stop at
  // the zero and never put the second half into the file.
  const Case cases[] = {
      {"both", "<html><HEAD><title>x</title></HEAD><BODY onload=f()>text</BODY></html>", "<title>x</title>",
       "<BODY onload=f()>text</BODY>"},
      {"any letter case", "<Head>h</hEaD><bOdY>b</BoDy>", "h", "<bOdY>b</BoDy>"},
      {"no head", "<html><BODY>b</BODY></html>", "", "<BODY>b</BODY>"},
      {"head never closed", "<HEAD>rest of the page", "rest of the page", "(kept)"},
      {"body never closed", "<HEAD>h</HEAD><BODY>no end", "h", "(kept)"},
      {"a zero byte ends the text", std::string("<HEAD>h</HEAD>\0<BODY>b</BODY>", 29), "h", "(kept)"},
      {"empty file", "", "", "(kept)"},
  };
  for (const Case& c : cases) {
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 2);
    const std::string page = MakeConvertedPage("Doc", c.text);
    // The marker tells an output left alone from one that was emptied: a page without a head
    // clears the head, but a page without a body leaves the caller's text.
    std::string body = "(kept)";
    std::string head = "(kept)";
    EXPECT_TRUE(handler->LoadFile(page, body, head)) << c.what;
    EXPECT_EQ(head, c.head) << c.what;
    EXPECT_EQ(body, c.body) << c.what;
  }
}

TEST_F(HandlerViewTest, LoadFileDeciphersWhenCachedFilesAreEnciphered) {
  const std::string text = "<HEAD><title>secret</title></HEAD><BODY>plain words</BODY>";
  struct Case {
    const char* what;
    std::int32_t set;
    bool enciphered;
    bool ok;
    const char* head;
  };
  // The third row has no encipher setting at all and must read the file as plain text.
  const Case cases[] = {
      {"enciphered", kSetEnciphered, true, true, "<title>secret</title>"},
      {"plain", kSetPlain, false, true, "<title>secret</title>"},
      {"setting missing: off", kSetBare, false, true, "<title>secret</title>"},
  };
  for (const Case& c : cases) {
    HandlerPtr handler = NewHandler(kCommandViewAttachment, c.set, 2);
    // The file's form has to agree with the chosen settings, since it is the settings that decide
    // whether LoadFile deciphers.
    const std::string page = MakeConvertedPage("Doc", c.enciphered ? Enciphered(text) : text);
    std::string body;
    std::string head;
    EXPECT_EQ(handler->LoadFile(page, body, head), c.ok) << c.what;
    EXPECT_EQ(head, c.head) << c.what;
    EXPECT_EQ(body, "<BODY>plain words</BODY>") << c.what;
  }
}

TEST_F(HandlerViewTest, LoadFileRefusesWhatIsNotAConvertedPage) {
  TempDir outside("outside");
  const std::string target = outside.Write("secret.htm", "<HEAD>not yours</HEAD>");
  // The page is made just to get a real cache folder; its text is never read.
  const std::string folder = fs::path(MakeConvertedPage("Doc", "x")).parent_path().string();
  // The target exists and holds a head, so following the link would succeed and show up as "not
  // yours".
  fs::create_symlink(target, folder + "/link.htm");
  // An empty path, a missing file, a symbolic link and a folder are each refused, with both
  // outputs untouched.
  for (const std::string& path : {std::string(), folder + "/missing.htm", folder + "/link.htm", folder}) {
    HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 2);
    std::string body = "(kept)";
    std::string head = "(kept)";
    EXPECT_FALSE(handler->LoadFile(path, body, head)) << path;
    EXPECT_EQ(head, "(kept)") << path;
    EXPECT_EQ(body, "(kept)") << path;
  }
}

TEST_F(HandlerViewTest, AConversionNeedsAContextAndAMessageIdHash) {
  // The sink must be in place before the first call, so that the first refusal can be shown to
  // write no event.
  platform::eventlog::ScopedRecordingSink events;
  HandlerPtr handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  std::string result = "(kept)";
  std::string page = "(kept)";
  HRESULT subCode = 1;
  // Without a context the conversion gives up with 39 and leaves the result and page as they were.
  EXPECT_EQ(handler->ConvertAttachmentWithRQ(result, page, subCode), 39);
  EXPECT_EQ(result, "(kept)");
  EXPECT_EQ(page, "(kept)");
  EXPECT_TRUE(events->Records().empty());

  handler = NewHandler(kCommandViewAttachment, kSetPlain, 0);
  AttachContext(kSetPlain, 0);
  // With a context present, the empty hash is what leads to 51, and this refusal does write an
  // event.
  handler->m_strMsgIDHash.clear();
  handler->m_RequestParams.m_strURL = "/X-View/";
  handler->m_RequestParams.m_strAuthUser = "QUODECK\\Alice";
  // The session value is distinctive so that it can be searched for in the log afterwards.
  handler->m_RequestParams.m_strCookie = "sessionid=very-secret-session";
  EXPECT_EQ(handler->ConvertAttachmentWithRQ(result, page, subCode), 51);
  EXPECT_EQ(result, "(kept)");
  const std::vector<platform::eventlog::EventRecord> written = events->Records();
  // Stops the test before written[0] is read from an empty list. The first refusal wrote nothing,
  // so the one record belongs to the second.
  ASSERT_EQ(written.size(), 1u);
  EXPECT_EQ(written[0].type, EVENTLOG_ERROR_TYPE);
  EXPECT_EQ(written[0].strings,
            (std::vector<std::string>{
                "No authentication user or valid cookie based authorisation found for URL /X-View/ User: QUODECK\\Alice"}));
  EXPECT_FALSE(log_->Contains("very-secret-session"));
  // Covers both refusals: neither got as far as calling the engine.
  EXPECT_TRUE(engine_.Calls().empty());
}

}  // namespace
}  // namespace quodeck::test::view
