// The response page as the extension sends it (ReturnResponse2 through a recording control
// block): the pop-up and frame forms byte for byte, the script variables a request decides, the
// escaping of every request value written into the script, the root URL, the page numbers and
// what reaches the log.
#include "extension/commands/ResponsePage.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "abi/ICacheComponent.h"
#include "common/CQDUtil.h"
#include "common/EventWriter.h"
#include "common/FileSystem.h"
#include "common/Log.h"
#include "common/LogControl.h"
#include "common/TextHelpers.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "extension/commands/CommonInfo.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "platform/registry/ClassRegistry.h"
#include "platform/win32/Process.h"
#include "platform/win32/StringTable.h"
#include "tests/platform/framework/FakeControlBlock.h"
#include "tests/support/components/ComponentTree.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/installtree/InstallTree.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/servercontext/FakeServerContext.h"
#include "tests/support/swsettings/SingletonTree.h"

namespace {

using quodeck::extension::CommonInfo;
using quodeck::extension::CQuodeckExtension;
using quodeck::test::FakeControlBlock;
using quodeck::test::FakeServerContext;

constexpr LANGID kHebrew = 1037;
constexpr std::int32_t kBusy = 43;         // "already being converted": a text in both languages
constexpr std::int32_t kNoTextError = 66;  // not in the error table
constexpr std::int32_t kTextMissing = 63;  // in the error table; its text is not in the library
// JavaScript before ES2019 treats a raw U+2028 as a line end, which cuts a string literal short,
// so the page has to write it as an escape.
constexpr const char* kLineSeparator = "\xE2\x80\xA8";  // U+2028

// Open on, save off in the general items; settings set 2 adds save and the confirming save page.
quodeck::test::SettingsBuilder ResponseSettings() {
  quodeck::test::SettingsBuilder settings;
  settings.General(2, "1", "open button").General(3, "0", "save button");
  // Set 2 leaves the open button out, so a page for set 2 takes that one from the general items:
  // the table of button variables below still expects open to be 1 there, while save changes from
  // 0 to 1.
  settings.Set(2, "Second").Item(3, "1", "save button").Item(73, "1", "save page with confirmation");
  return settings;
}

// The golden files are read from the source tree named at build time, so the tests need that tree
// present when they run.
std::string ResponseGolden(const std::string& name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/commands/golden/" + name);
}

// Encode64 works in place, so the text is taken by value and the caller's string stays as it was.
std::string Base64(std::string text) {
  Encode64(text);
  return text;
}

// The string table the pages read: the product's English texts of the page, and Hebrew texts for
// a few of them (one holding a double quote); the text of error 63 left out.
std::string WriteResourceTable(const quodeck::test::TempDir& dir, const CQDGeneralSettings& settings) {
  CResource english;
  // The English texts come from the resource library in the build's install directory, so the
  // golden pages follow the product's own wording and the test needs that library built first.
  EXPECT_TRUE(english.LoadModule(
      (quodeck::test::InstallTree::BuildInstallDir() / "Quodeck" / "Resource" / "qdckres64.dll").string()));
  int busyId = 0;
  // Error numbers and string ids are separate numberings, and the settings map one to the other.
  // The id found here serves both the English and the Hebrew busy text.
  EXPECT_TRUE(settings.GetErrorResourceID(kBusy, busyId));
  platform::win32::StringTableBuilder table;
  // Id 148 must stay out of this list. It is the text looked up for error 63, and the test of an
  // error without a page text expects that lookup to fail and to be logged.
  for (std::uint32_t id : {static_cast<std::uint32_t>(busyId), 104u, 107u, 108u, 181u, 183u, 187u, 188u, 193u, 194u,
                           197u, 199u, 202u}) {
    std::u16string text;
    EXPECT_TRUE(english.LoadString(id, text, CResource::kEnglish)) << id;
    table.Add(CResource::kEnglish, id, text);
  }
  // Only five ids get a Hebrew text. The others stay English only, so a Hebrew page has to fall
  // back to English for them.
  table.Add(kHebrew, static_cast<std::uint32_t>(busyId),
            u"\u05D4\u05DE\u05E1\u05DE\u05DA \u05DB\u05D1\u05E8 \u05D1\u05D4\u05DE\u05E8\u05D4");
  table.Add(kHebrew, 194, u"\u05E0\u05E1\u05D4 \u05E9\u05D5\u05D1");
  table.Add(kHebrew, 107, u"\u05E4\u05EA\u05D7");
  table.Add(kHebrew, 108, u"\u05E9\u05DE\u05D5\u05E8");
  // The quotes inside this text would end a script string if a library text were written into the
  // page unescaped.
  table.Add(kHebrew, 197, u"\u05E2\u05D6\u05E8\u05D4 \"F1\"");
  const std::string path = dir / "qdckres64.dll";
  EXPECT_EQ(table.Write(path), 0u);
  return path;
}

// One JavaScript string literal's content back to its bytes: \uXXXX becomes the character's
// UTF-8; any other backslash is a fault of the page and gives nullopt.
std::optional<std::string> DecodeJs(const std::string& literal) {
  std::string out;
  for (std::size_t i = 0; i < literal.size(); ++i) {
    if (literal[i] != '\\') {
      out += literal[i];
      continue;
    }
    if (i + 5 >= literal.size()) return std::nullopt;
    if (literal[i + 1] != 'u') return std::nullopt;
    const unsigned code = static_cast<unsigned>(std::stoul(literal.substr(i + 2, 4), nullptr, 16));
    if (code < 0x80) {
      out += static_cast<char>(code);
    } else if (code < 0x800) {
      out += static_cast<char>(0xC0 | (code >> 6));
      out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
      // Three bytes of 4, 6 and 6 bits. For 0x2028 the parts are 2, 0 and 0x28, giving E2 80 A8,
      // the same bytes as kLineSeparator, so an escaped separator compares equal to the raw one
      // that was sent.
      out += static_cast<char>(0xE0 | (code >> 12));
      out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code & 0x3F));
    }
    // Together with the loop's own step this passes all six characters of the escape.
    i += 5;
  }
  return out;
}

// The script variables of a page, by name (the first of two equal names), their values decoded.
// Every line of the variable block must be a complete declaration of a number or of a string
// that nothing ends early; a line that is not fails the test.
std::map<std::string, std::string> Variables(const std::string& page) {
  std::map<std::string, std::string> variables;
  const std::string open = "<SCRIPT language=\"javascript\">\n";
  const std::size_t start = page.find(open);
  // The first function after the variables marks the end of the block. Renaming it in the page, or
  // putting a variable after it, would break this search or hide that variable from the tests.
  const std::size_t end = page.find("\nfunction f_ZBQDTrimSlash(", start);
  EXPECT_NE(start, std::string::npos);
  EXPECT_NE(end, std::string::npos);
  // The fatal ASSERT macros work only in functions returning void, so the two checks above merely
  // record the failure and this return keeps the code from cutting a block at npos.
  if (start == std::string::npos || end == std::string::npos) return variables;
  // `end` is the newline before the function, and end + 1 keeps that newline in the block, so the
  // last declaration is closed like the others.
  const std::string block = page.substr(start + open.size(), end + 1 - start - open.size());
  // The pattern below would accept a raw separator as an ordinary character of a string, so it
  // needs a check of its own.
  EXPECT_EQ(block.find(kLineSeparator), std::string::npos);
  const std::regex declaration(R"re(var ([A-Za-z_]\w*) *= *(?:"((?:[^"\\<>&]|\\u[0-9a-f]{4})*)"|(\d+));)re");
  std::size_t at = 0;
  while (at < block.size()) {
    std::size_t eol = block.find('\n', at);
    if (eol == std::string::npos) eol = block.size();
    const std::string line = block.substr(at, eol - at);
    at = eol + 1;
    std::smatch m;
    if (!std::regex_match(line, m, declaration)) {
      ADD_FAILURE() << "not a whole declaration: " << line;
      continue;
    }
    // The choice rests on group 3 because group 2 is empty for an empty string too: "" must come
    // out as an empty value, not as a missing one.
    std::optional<std::string> value = m[3].matched ? std::optional<std::string>(m[3]) : DecodeJs(m[2]);
    EXPECT_TRUE(value.has_value()) << line;
    // A value that fails to decode is still entered, as empty, so a later at() compares and fails
    // there rather than throwing.
    variables.emplace(m[1], value.value_or(""));
  }
  return variables;
}

// Builds a request by hand and sends it through an extension that was never started. Settings,
// string table and server variables are the fixture's own, so a test changes just the variable it
// is about and leaves the rest at the values SetUp gave.
class ResponsePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    quodeck::test::WriteSingletonTree(tree_, ResponseSettings());
    ASSERT_EQ(settings_.m_Handle.LoadSettings(tree_.QuodeckSettings().string() + "/"), S_OK);
    // This comes after LoadSettings because writing the table asks settings_ for the string id of
    // the busy error.
    ASSERT_TRUE(settings_.m_Resource.LoadModule(WriteResourceTable(resources_, settings_)));
    request_.base.cbSize = sizeof(RequestInfo);
    request_.base.pServerContext = &context_;
    request_.pSettings = &settings_;
    context_.variables["HTTP_HOST"] = "mail.quodeck.test";
    context_.variables["HTTPS"] = "off";
    // A browser that is not Internet Explorer, so the save page is the plain one unless a test
    // replaces the headers.
    context_.variables["ALL_RAW"] = "Host: mail.quodeck.test\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n";
  }
  // The resolver is set for the whole process, not for the fixture. Left in place it would outlast
  // this test's directories and be used by the next test.
  void TearDown() override { SetModulePathResolver(nullptr); }

  // Tests fill this by position, as in {kBusy, "en", -1, true, query}, and leave out the address
  // to keep its default. A new field belongs at the end, or those lists shift. A settingsSet of -1
  // means the general items alone.
  struct Page {
    std::int32_t error = kBusy;
    const char* language = "en";
    std::int32_t settingsSet = -1;
    bool popup = true;
    std::string query;
    std::string url = "https://docs.quodeck.test/share/Plan%20Q1.docx";  // the request's address
  };
  // The answer ReturnResponse2 sent for `page` (empty, with a failure, when it sent none).
  std::string Send(const Page& page) {
    // A new control block for each page, so that exactly one recorded header means exactly one
    // answer to this call.
    FakeControlBlock fake;
    // The control block holds a plain pointer to a writable string, so the query is copied to a
    // local that lives until the call has returned.
    std::string query = page.query;
    fake.ecb.lpszQueryString = query.data();
    request_.base.pECB = &fake.ecb;
    EXPECT_TRUE(extension_.ReturnResponse2(&request_, page.error, page.language, page.settingsSet, 0, page.url,
                                           page.popup, ""));
    // The control block is a local while request_ outlives this call, so the pointer is cleared
    // before it would dangle.
    request_.base.pECB = nullptr;
    EXPECT_EQ(fake.headers.size(), 1u);
    if (fake.headers.size() != 1) return {};
    EXPECT_EQ(fake.headers[0].status, "200 OK");
    return fake.headers[0].text;
  }
  std::map<std::string, std::string> VariablesOf(const Page& page) { return Variables(Send(page)); }

  quodeck::test::InstallTree tree_;
  // Declared before settings_, so it is destroyed after it: the directory outlives the resource
  // library that settings_ loaded from it.
  quodeck::test::TempDir resources_{"resources"};
  CQDGeneralSettings settings_;
  FakeServerContext context_;
  RequestInfo request_{};
  // The process id in the name keeps test processes that run at the same time from using the same
  // one.
  CQuodeckExtension extension_{"Quodeck_Performance_page_" + std::to_string(GetCurrentProcessId())};
};

// The file name is wrapped twice, percent-escaped and then in Base64, while mid is only
// percent-escaped: its %2B stands for a plus sign.
const std::string kViewQuery = "cmd=ViewAttachment&fn=" + Base64("Plan%20Q1.docx") +
                               "&mid=RgAAAAD1tz%2BQ&aid=AAMkADc3&tt=att&586bwew3=FFFFFF";

TEST_F(ResponsePageTest, PagesMatchTheirGoldenFilesByteForByte) {
  struct Case {
    bool popup;
    const char* language;
    std::int32_t settingsSet;
    const char* golden;
  };
  // The Hebrew rows use settings set 2 as well, so their pages also differ in the save page, and
  // in the frame form in the save button, which is off in the English row.
  const Case cases[] = {
      {true, "en", -1, "popup-en.txt"},
      {false, "en", -1, "frame-en.txt"},
      {true, "he", 2, "popup-he.txt"},  // Hebrew where the library has it, English elsewhere
      {false, "he", 2, "frame-he.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.golden);
    EXPECT_EQ(Send({kBusy, c.language, c.settingsSet, c.popup, kViewQuery}), ResponseGolden(c.golden));
  }
}

TEST_F(ResponsePageTest, OnlyTheFrameFormCarriesTheButtonsAndTheRequestURL) {
  const char* frameOnly[] = {"g_szAttUrl", "g_szOpenText", "g_szSaveText", "g_bOpenEnabled", "g_bSaveEnabled"};
  const auto popup = VariablesOf({kBusy, "en", -1, true, kViewQuery});
  const auto frame = VariablesOf({kBusy, "en", -1, false, kViewQuery});
  for (const char* name : frameOnly) {
    EXPECT_EQ(popup.count(name), 0u) << name;
    EXPECT_EQ(frame.count(name), 1u) << name;
  }
  // The address comes out as it was passed in and is not unescaped: %20 stays %20.
  EXPECT_EQ(frame.at("g_szAttUrl"), "https://docs.quodeck.test/share/Plan%20Q1.docx");
  for (const char* name : {"g_szServerIsBusyText", "g_bRetryEnabled", "g_szRetryText", "g_szZBQDCookie", "bgColor",
                           "g_bATT", "g_bUNC", "g_bForceSave", "g_szUNCWSSURL", "g_szBasePath"}) {
    EXPECT_EQ(popup.count(name), 1u) << name;
  }
}

TEST_F(ResponsePageTest, TheQueryAndTheSettingsDecideTheDocumentAndButtonVariables) {
  struct Case {
    std::string query;
    std::int32_t settingsSet;
    const char* att;
    const char* unc;
    const char* forceSave;
    const char* open;
    const char* save;
  };
  // The value of tt is matched without regard to case: UNC and unc both set g_bUNC. OWAAL=2 forces
  // saving and leaves the buttons to the settings, while OWAAL=1 turns both off although set 2 has
  // both on.
  const Case cases[] = {
      {"cmd=ViewAttachment", -1, "0", "0", "0", "1", "0"},  // no tt: neither kind
      {"tt=att", -1, "1", "0", "0", "1", "0"},
      {"tt=UNC", -1, "0", "1", "0", "1", "0"},
      {"tt=wss", 2, "0", "0", "0", "1", "1"},                // settings set 2 turns save on
      {"tt=unc&OWAAL=2", 2, "0", "1", "1", "1", "1"},
      {"tt=att&OWAAL=1", 2, "1", "0", "0", "0", "0"},        // OWA forbids both buttons
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " set " + std::to_string(c.settingsSet));
    // The frame form is needed here, since the pop-up form declares no button variables.
    const auto v = VariablesOf({kBusy, "en", c.settingsSet, false, c.query});
    EXPECT_EQ(v.at("g_bATT"), c.att);
    EXPECT_EQ(v.at("g_bUNC"), c.unc);
    EXPECT_EQ(v.at("g_bForceSave"), c.forceSave);
    EXPECT_EQ(v.at("g_bOpenEnabled"), c.open);
    EXPECT_EQ(v.at("g_bSaveEnabled"), c.save);
  }
}

TEST_F(ResponsePageTest, TheSavePageFollowsSetting73ThenTheBrowser) {
  const std::string ie = "User-Agent: Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)\r\n";
  struct Case {
    std::string rawHeaders;
    std::int32_t settingsSet;
    const char* savePath;
  };
  const Case cases[] = {
      {"User-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n", -1, "ZBScripts/Quodeck/2.1/zb_Save.htm"},
      {ie, -1, "ZBScripts/Quodeck/2.1/zb_saveX.htm"},
      {ie, 2, "ZBScripts/Quodeck/2.1/zb_SaveConf.htm"},  // 73 on wins over the browser
      {"", -1, "ZBScripts/Quodeck/2.1/zb_Save.htm"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rawHeaders);
    // The context belongs to the fixture and keeps the previous row's headers, so each row has to
    // write its own, the empty one included.
    context_.variables["ALL_RAW"] = c.rawHeaders;
    EXPECT_EQ(VariablesOf({kBusy, "en", c.settingsSet, true, ""}).at("g_szZBQDSavePath"), c.savePath);
  }
}

TEST_F(ResponsePageTest, AnErrorWithoutAPageTextGivesAnEmptyBusyTextAndTheRestOfThePage) {
  quodeck::test::LogCapture capture;
  // The text is missed in two ways: 66 has no string id at all, while 63 has one that the library
  // lacks. Both have to give the same page, but only the second can log an id.
  for (const std::int32_t error : {kNoTextError, kTextMissing}) {
    SCOPED_TRACE(error);
    const std::string page = Send({error, "en", -1, true, kViewQuery});
    // Searched in the raw page, because it also shows that the empty text still gets its quotes
    // and that the next declaration follows directly.
    EXPECT_NE(page.find("var g_szServerIsBusyText = \"\";\nvar g_bRetryEnabled = 1;\n"), std::string::npos);
    EXPECT_NE(page.find("</HTML>\n"), std::string::npos);
    EXPECT_EQ(Variables(page).at("g_szRetryText"), "Retry");
  }
  EXPECT_TRUE(capture.Contains("ReturnResponse can not find 148 in resource for lang en 4105"));
}

TEST_F(ResponsePageTest, RequestValuesComeOutAsJavaScriptStringsThatTheyCannotEnd) {
  // Each piece attacks the script differently: the quote would end the string, the backslash would
  // start an escape, </script> would end the whole element even inside a string, and U+2028 would
  // end the line.
  const std::string hostile = "a\"b'c\\d</script><script>e" + std::string(kLineSeparator) + "f";
  std::string escapedInQuery;  // what a browser sends for it: "&" and "=" would split the query
  for (const char ch : hostile) {
    char hex[4];
    // The cast matters for bytes above 0x7F: where char is signed, 0xE2 would widen to FFFFFFE2
    // and the buffer would keep only %FF. Percent sign, two digits and the terminator fill the
    // four characters.
    std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(ch));
    escapedInQuery += hex;
  }
  // Host and cookie reach the page as server variables, not through the query, so they are set
  // raw. The cookie's value holds no double quote of its own, because the next one ends it.
  context_.variables["HTTP_HOST"] = "mail\"</script>.test";
  context_.variables["HTTP_COOKIE"] = "sessionid=S1; cadata=\"k'</script>\\" + std::string(kLineSeparator) +
                                      "v\"; UserContext=U2";
  // fn and URL are escaped and then put in Base64; the others are only escaped. All have to arrive
  // as the same bytes.
  const std::string query = "fn=" + Base64(escapedInQuery) + "&mid=" + escapedInQuery + "&aid=" + escapedInQuery +
                            "&URL=" + Base64(escapedInQuery) + "&586bwew3=" + escapedInQuery;
  const std::string page = Send({kBusy, "en", -1, false, query});
  const auto v = Variables(page);
  EXPECT_EQ(v.at("g_szZBQDAttFilename"), hostile);
  // The hash is taken over the decoded name, not over the Base64 or the escaped form.
  EXPECT_EQ(v.at("g_szFNHash"), CQDUtil::Hash(hostile.c_str()));
  EXPECT_EQ(v.at("g_szMID"), hostile);
  EXPECT_EQ(v.at("g_szAID"), hostile);
  EXPECT_EQ(v.at("g_szMIDHash"), CQDUtil::Hash(hostile.c_str()));
  EXPECT_EQ(v.at("g_szUNCWSSURL"), hostile);
  EXPECT_EQ(v.at("g_szRootURL"), "http://");  // not a host name: no host
  EXPECT_EQ(v.at("bgColor"), "#C3DAF9");  // not a colour: the default
  EXPECT_EQ(v.at("g_szZBQDCookie"), "cadata=\"k'</script>\\" + std::string(kLineSeparator) + "v\"");
  // Nowhere in the page does the value open an element of its own.
  EXPECT_EQ(page.find("<script>"), std::string::npos);
}

TEST_F(ResponsePageTest, TheColourIsThreeOrSixHexDigitsOrTheDefault) {
  // The digits keep the case they were sent in, and three are not widened to six: abc gives #abc.
  // abcd fails by its length; 12345g has the right length and fails by its last character.
  const std::pair<const char*, const char*> cases[] = {
      {"586bwew3=FFFFFF", "#FFFFFF"}, {"586bwew3=c0C0c0", "#c0C0c0"}, {"586bwew3=abc", "#abc"},
      {"586bwew3=abcd", "#C3DAF9"},   {"586bwew3=12345g", "#C3DAF9"}, {"586bwew3=", "#C3DAF9"},
      {"586bwew3=red", "#C3DAF9"},    {"tt=att", "#C3DAF9"},
  };
  for (const auto& [query, colour] : cases) {
    EXPECT_EQ(VariablesOf({kBusy, "en", -1, true, query}).at("bgColor"), colour) << query;
  }
}

TEST_F(ResponsePageTest, TheCookieVariableHoldsOnlyAQuotedCadataValue) {
  // The result is the whole pair with its quotes, or nothing. An empty quoted value still counts
  // as a value, while a missing opening or closing quote gives an empty variable and never a part
  // of the cookie.
  const std::pair<const char*, const char*> cases[] = {
      {"sessionid=S1; cadata=\"AbC+/=\"; UserContext=U2", "cadata=\"AbC+/=\""},
      {"cadata=\"\"", "cadata=\"\""},
      {"cadata=\"no closing quote; sessionid=S1", ""},
      {"cadata=unquoted; sessionid=S1", ""},
      {"sessionid=S1", ""},
  };
  for (const auto& [cookie, expected] : cases) {
    context_.variables["HTTP_COOKIE"] = cookie;
    EXPECT_EQ(VariablesOf({kBusy, "en", -1, true, ""}).at("g_szZBQDCookie"), expected) << cookie;
  }
  // A request without any cookie header is a different case from a header without cadata, and has
  // to give the same empty variable.
  context_.variables.erase("HTTP_COOKIE");
  EXPECT_EQ(VariablesOf({kBusy, "en", -1, true, ""}).at("g_szZBQDCookie"), "");
}

TEST_F(ResponsePageTest, TheLogNeverCarriesTheCookieOrTheSessionPasswordKey) {
  context_.variables["HTTP_COOKIE"] = "sessionid=SESS1ON; cadata=\"CAD4TAVALUE\"";
  quodeck::test::LogCapture capture;
  const std::string page = Send({kBusy, "en", -1, true, kViewQuery + "&szSdfhbsd=PR00FKEY"});
  EXPECT_NE(page.find("CAD4TAVALUE"), std::string::npos);  // the requester's own page has it
  // These two lines must be found, so that the searches for secrets below cannot pass just because
  // nothing was logged.
  EXPECT_TRUE(capture.Contains("[Return Response2] Begins.  URL <cmd=ViewAttachment"));
  EXPECT_TRUE(capture.Contains("var g_szZBQDCookie =\"*****\";"));
  for (const char* secret : {"CAD4TAVALUE", "PR00FKEY", "SESS1ON"}) {
    EXPECT_FALSE(capture.Contains(secret)) << secret;
  }
  // A file name that imitates the cookie's declaration comes before it and is no decoy.
  capture.Clear();
  // HTTP_COOKIE is still set from above, so this page carries the cookie value too and the masking
  // has to find the real declaration behind the file name.
  Send({kBusy, "en", -1, true, "fn=" + Base64("var g_szZBQDCookie =")});
  EXPECT_FALSE(capture.Contains("CAD4TAVALUE"));
}

// The page carries the request's address (g_szAttUrl) and the document's (g_szUNCWSSURL) as the
// requester sent them; the page's copy in the log has their queries' secrets masked: the
// session password key and the webmail's anti-forgery token.
TEST_F(ResponsePageTest, TheLogNeverCarriesTheAddressesSecrets) {
  // The frame form, because g_szAttUrl is not in the pop-up form. The document's address goes in
  // Base64, so its own ampersands do not split the outer query.
  Page request{kBusy, "en", -1, false,
               kViewQuery + "&URL=" + Base64("https://h/owa/attachment.ashx?id=1&UrlCanary=C4N4RY2&x=1")};
  request.url = "/owa/x.aspx?ae=Item&szSdfhbsd=PR00FKEY&UrlCanary=C4N4RY1&t=1";
  quodeck::test::LogCapture capture;
  const std::string page = Send(request);
  const std::map<std::string, std::string> variables = Variables(page);
  // The page itself keeps both addresses unmasked; only the copy for the log is changed.
  EXPECT_EQ(variables.at("g_szAttUrl"), "/owa/x.aspx?ae=Item&szSdfhbsd=PR00FKEY&UrlCanary=C4N4RY1&t=1");
  EXPECT_EQ(variables.at("g_szUNCWSSURL"), "https://h/owa/attachment.ashx?id=1&UrlCanary=C4N4RY2&x=1");
  EXPECT_TRUE(capture.Contains("var g_szAttUrl = \"/owa/x.aspx?ae=Item\\u0026szSdfhbsd=*****\\u0026UrlCanary=*****"
                               "\\u0026t=1\";"))
      << capture.Text();
  EXPECT_TRUE(capture.Contains("var g_szUNCWSSURL =\"https://h/owa/attachment.ashx?id=1\\u0026UrlCanary=*****"
                               "\\u0026x=1\";"))
      << capture.Text();
  // C4N4RY is the common start of both tokens, so one search covers the two addresses.
  for (const char* secret : {"PR00FKEY", "C4N4RY"}) EXPECT_FALSE(capture.Contains(secret)) << secret;
}

TEST_F(ResponsePageTest, TheRootURLDropsOnlyTheSchemesDefaultPort) {
  struct Case {
    const char* host;
    const char* https;       // null: not set
    const char* frontEnd;    // HTTP_Front-End-HTTPS; null: not set
    bool offloaded;
    const char* root;
  };
  const Case cases[] = {
      {"mail.test:443", "on", nullptr, false, "HTTPS://mail.test"},
      {"mail.test:8080", "on", nullptr, false, "HTTPS://mail.test:8080"},
      {"mail.test:80", "on", nullptr, false, "HTTPS://mail.test:80"},
      {"mail.test:80", "off", nullptr, false, "http://mail.test"},
      {"mail.test:443", "off", nullptr, false, "http://mail.test:443"},
      {"mail.test", "ON", nullptr, false, "HTTPS://mail.test"},
      {"mail.test:443", "off", "on", false, "HTTPS://mail.test"},      // TLS ended at the front end
      {"mail.test:80", "off", "On", false, "HTTPS://mail.test:80"},
      {"mail.test:80", "off", "off", false, "http://mail.test"},
      {"mail.test:443", "off", "yes", false, "HTTPS://mail.test:443"}, // not "on": port 80 is the default
      {"mail.test:80", "off", nullptr, true, "HTTPS://mail.test"},     // SSL offload
      {"mail.test:8080", "off", nullptr, true, "HTTPS://mail.test:8080"},
      {"[::1]:443", "on", nullptr, false, "HTTPS://[::1]"},
      {"[::1]", "on", nullptr, false, "HTTPS://[::1]"},
      // Not a host name with an optional port: no host at all.
      {":443", "on", nullptr, false, "HTTPS://"},
      {"mail.test:", "off", nullptr, false, "http://"},
      {"a:80@evil.example", "off", nullptr, false, "http://"},
      {"a:443@evil.example", "on", nullptr, false, "HTTPS://"},
      {"evil.example/x", "on", nullptr, false, "HTTPS://"},
      {"evil.example\\x", "on", nullptr, false, "HTTPS://"},
      {"mail.test x", "on", nullptr, false, "HTTPS://"},
      {"mail.test\r\nX: 1", "on", nullptr, false, "HTTPS://"},
      {"mail.test", nullptr, nullptr, false, "HTTPS://mail.test"},     // HTTPS unknown is not "off"
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + (c.https ? c.https : "-") + " " + (c.frontEnd ? c.frontEnd : "-"));
    // A new context for each row, so a null column means the variable is really absent; the
    // fixture's own context already has HTTPS set to off.
    FakeServerContext context;
    context.variables["HTTP_HOST"] = c.host;
    if (c.https != nullptr) context.variables["HTTPS"] = c.https;
    if (c.frontEnd != nullptr) context.variables["HTTP_Front-End-HTTPS"] = c.frontEnd;
    // settings_ is shared by the rows, so the flag is written for each one and does not carry over
    // from the row before.
    settings_.m_bSSLOffloaded = c.offloaded;
    RequestInfo request{};
    request.base.pServerContext = &context;
    request.pSettings = &settings_;
    CommonInfo info(&request);
    std::string root;
    quodeck::extension::GetRootURL(info, root);
    EXPECT_EQ(root, c.root);
  }
}

TEST_F(ResponsePageTest, TheQueryStringIsUnescapedWholeAndEmptyPiecesAreSkipped) {
  FakeControlBlock fake;
  // The string is unescaped before it is split, so c%3D3%26d=4 becomes c=3&d=4 and gives two
  // parameters. The first of two equal names wins, a=1 over a=5, and since the map ignores case, B
  // is found as b.
  std::string query = "a=1&&B=2&&&c%3D3%26d=4&a=5";
  fake.ecb.lpszQueryString = query.data();
  request_.base.pECB = &fake.ecb;
  std::map<ci_string, ci_string> params;
  EXPECT_TRUE(quodeck::extension::ParseEncodedQueryString(&request_, params));
  const std::map<ci_string, ci_string> expected = {{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}};
  EXPECT_EQ(params, expected);

  // An empty query is a success without parameters. So is a null request, checked after it,
  // whereas ReturnResponse2 answers a null request with false.
  std::string empty;
  fake.ecb.lpszQueryString = empty.data();
  params.clear();
  EXPECT_TRUE(quodeck::extension::ParseEncodedQueryString(&request_, params));
  EXPECT_TRUE(params.empty());
  EXPECT_TRUE(quodeck::extension::ParseEncodedQueryString(nullptr, params));
  // fake and the query strings are locals of this test, so the fixture's request must not keep
  // pointing at them.
  request_.base.pECB = nullptr;
}

TEST_F(ResponsePageTest, ANullRequestGetsNothing) {
  quodeck::test::LogCapture capture;
  EXPECT_FALSE(extension_.ReturnResponse2(nullptr, kBusy, "en", -1, 0, "", true, ""));
  EXPECT_TRUE(capture.Contains("Return Response2 ERROR null RequestInfo"));
}

// With setting 59 on, the started extension numbers its response pages.
class NumberedResponsePageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Registered before the start, so that the class id already leads to the test's cache
    // component when the extension starts.
    platform::registry::RegisterClassId(CLSID_ZBCache, quodeck::test::CacheComponentPath(), "QdCreateInstance");
    quodeck::test::SettingsBuilder settings = ResponseSettings();
    settings.General(59, "1", "numbered pages");
    quodeck::test::WriteSingletonTree(tree_, settings);
    // A real start, unlike in the fixture above: settings and counter come from the extension
    // itself, which reads them from the tree written just before.
    ASSERT_EQ(extension_.GetExtensionVersion(&version_), TRUE);
    // The start leaves the read of the OWA configuration to a thread of its own: it has ended.
    if (CQDGeneralSettings* settings = GetGeneralSettings()) {
      // Waiting here keeps that thread from still reading the settings while a test runs or while
      // TearDown releases them. The wait is limited to a minute, so a stuck thread fails the test.
      ASSERT_TRUE(settings->NudgeOWAReaderAndWait(std::chrono::seconds(60)));
    }
    // Checked here so that a missing counter shows as a failed start and not as a wrong text in a
    // page.
    ASSERT_TRUE(extension_.ResponseCounter());
  }
  void TearDown() override {
    // The extension ends first, while the settings, the log and the event writer it may use are
    // still in place. The rest is state of the whole process that the next test must not inherit.
    extension_.TerminateExtension();
    ReleaseGeneralSettings();
    LogControl.mode = 0;
    SetLogCallback(nullptr);
    SetModulePathResolver(nullptr);
    quodeck::InstallEventWriter(nullptr);
  }

  quodeck::test::InstallTree tree_;
  CQuodeckExtension extension_{"Quodeck_Performance_numbered_" + std::to_string(GetCurrentProcessId())};
  HSE_VERSION_INFO version_{};
};

TEST_F(NumberedResponsePageTest, TwoSuccessivePagesCarryTheNumbersOneAndTwo) {
  FakeServerContext context;
  context.variables["HTTP_HOST"] = "mail.quodeck.test";
  RequestInfo request{};
  request.base.pServerContext = &context;
  request.pSettings = GetGeneralSettings();
  std::u16string text;
  ASSERT_TRUE(request.pSettings->LoadString(443, text, CResource::kEnglish));
  // The request and the extension stay the same across the two rounds and only the control block
  // is new, so the number can come only from the extension's counter. SetUp sends no page, which
  // is why the first one is 1.
  for (const char* number : {"1", "2"}) {
    FakeControlBlock fake;
    request.base.pECB = &fake.ecb;
    // The last argument is added to the busy text, and the page number follows it after a space:
    // "... try again. (queued) 1".
    ASSERT_TRUE(extension_.ReturnResponse2(&request, kBusy, "en", -1, 0, "", true, " (queued)"));
    ASSERT_EQ(fake.headers.size(), 1u);
    EXPECT_EQ(Variables(fake.headers[0].text).at("g_szServerIsBusyText"),
              "The document is already being converted. Please wait a moment and try again. (queued) " +
                  std::string(number));
  }
}

}  // namespace
