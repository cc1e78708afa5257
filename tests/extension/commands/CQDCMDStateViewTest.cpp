#include "extension/commands/CQDCMDStateView.h"

#include <string>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "tests/support/extensionfixtures/ViewFixture.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::extension::CheckHighSpeed;
using quodeck::extension::CheckPartialConversion;
using quodeck::extension::CQDCMDStateView;
using quodeck::extension::GetServerBaseURL;
using quodeck::test::B64;

class ViewStateTest : public quodeck::test::ViewFixture {};

constexpr int kNone = quodeck::extension::kDownloadNone;
constexpr int kAtt = quodeck::extension::kDownloadExchange;
constexpr int kUnc = quodeck::extension::kDownloadShare;
constexpr int kWss = quodeck::extension::kDownloadWeb;

TEST_F(ViewStateTest, ValidateRequestAcceptsOrAnswersWithItsOwnPage) {
  struct Case {
    std::string query;
    std::string fileName;  // the context's file name (fn, else WR340U1, decoded by the intake)
    int answered;          // error of the page sent; 0: accepted, nothing sent
    int downloadType;
    const char* extension;
  };
  const std::string ids = "&mid=M1&aid=A1";
  const Case cases[] = {
      {"tt=att&fn=a.doc" + ids, "a.doc", 0, kAtt, "doc"},
      {"tt=ATT&fn=a.doc" + ids, "a.doc", 0, kAtt, "doc"},  // any case
      {"tt=atta&fn=a.doc" + ids, "a.doc", 58, kNone, "doc"},
      {"tt=xyz&fn=a.doc" + ids, "a.doc", 58, kNone, "doc"},
      {"fn=a.doc" + ids, "a.doc", 58, kNone, "doc"},             // no type
      {"tt=att&fn=&mid=M1&aid=A1", "", 58, kNone, ""},           // the base check: an empty value
      {"tt=att" + ids, "a.doc", 58, kAtt, "doc"},                // no fn
      {"tt=att&fn=a.doc&aid=A1", "a.doc", 58, kAtt, "doc"},      // no mid
      {"tt=att&fn=a.doc&mid=M1", "a.doc", 58, kAtt, "doc"},      // no aid
      // The extension: the text after the last dot; eml in any case is EML.
      {"tt=att&fn=x" + ids, "Mail.EmL", 0, kAtt, "EML"},
      {"tt=att&fn=x" + ids, "backup.tar.gz", 0, kAtt, "gz"},
      {"tt=att&fn=x" + ids, "README", 0, kAtt, ""},
      {"tt=att&fn=x" + ids, "x.my_ext-16chars", 0, kAtt, "my_ext-16chars"},
      {"tt=att&fn=x" + ids, "x.abcdefghijklmnopq", 58, kNone, ""},  // 17 characters
      {"tt=att&fn=x" + ids, "notes.d/../../etc", 58, kNone, ""},
      {"tt=att&fn=x" + ids, "x.do c", 58, kNone, ""},
      {"tt=att&fn=x" + ids, std::string("x.d\0c", 5), 58, kNone, ""},
      // A relative path into a converted folder needs no fn, mid or aid.
      {"tt=att&WR340U1=" + B64("123/Out_1/page1.htm"), "123/Out_1/page1.htm", 0, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("a/...b/c.htm"), "c.htm", 0, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("../x.htm"), "x.htm", 58, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("a/..\\x.htm"), "x.htm", 58, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("a/%252e%252e/x.htm"), "x.htm", 58, kAtt, "htm"},  // twice encoded
      {"tt=att&WR340U1=" + B64("a/%2E%2E%5Cx.htm"), "x.htm", 58, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("a/.."), "x.htm", 58, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("a/x.htm%00.png"), "x.htm", 58, kAtt, "htm"},      // a NUL
      {"tt=att&WR340U1=" + B64("a/x\x01.htm"), "x.htm", 58, kAtt, "htm"},
      {"tt=att&WR340U1=" + B64("/etc/x.htm"), "x.htm", 58, kAtt, "htm"},          // absolute
      {"tt=att&WR340U1=" + B64("\\etc\\x.htm"), "x.htm", 58, kAtt, "htm"},
      {"tt=att&WR340U1=!!!!", "x.htm", 58, kAtt, "htm"},                           // no Base64 at all
      // Share and web sources: the URL must be there, canonical, name a server, and pass the
      // server lists (no OWA configuration could be read here: a well-formed source's server
      // cannot be checked now, 64; ViewSourceServerTest judges servers by a read one).
      {"tt=unc&fn=a.doc", "a.doc", 58, kUnc, "doc"},
      {"tt=WSS&fn=a.doc", "a.doc", 58, kWss, "doc"},
      {"tt=unc&fn=a.doc&URL=" + B64("file://fs01/share/docs/a.doc"), "a.doc", 64, kUnc, "doc"},
      {"tt=wss&fn=a.doc&URL=" + B64("http://web01/sites/../a.doc"), "a.doc", 71, kWss, "doc"},
      {"tt=wss&fn=a.doc&URL=" + B64("share\\docs\\a.doc"), "a.doc", 71, kWss, "doc"},  // no server part
      {"tt=wss&fn=a.doc&URL=" + B64("http:///sites/docs/a.doc"), "a.doc", 71, kWss, "doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " | " + c.fileName);
    auto info = Info(c.query);
    info->m_strURL = c.fileName;
    CQDCMDStateView view;
    EXPECT_EQ(view.ValidateRequest(*info), c.answered == 0);
    EXPECT_EQ(AnsweredError(), c.answered);
    EXPECT_EQ(view.m_nDownloadType, c.downloadType);
    if (c.answered == 0) {
      EXPECT_EQ(info->m_strFileExtension, c.extension);
    }
  }
}

TEST_F(ViewStateTest, ValidateRequestLogsWhyItRefused) {
  struct Case {
    std::string query;
    std::string fileName;
    const char* logged;
  };
  const Case cases[] = {
      {"tt=att&fn=x&mid=M&aid=A", "README", "No extension has been found."},
      {"fn=a.doc", "a.doc", "CQDCMDStateView::ValidateRequest got an empty type"},
      {"tt=zip&fn=a.doc", "a.doc", "CQDCMDStateView::ValidateRequest got an unknown type zip"},
      {"tt=unc&fn=a.doc", "a.doc", "CQDCMDStateView::ValidateRequest got an empty URL"},
      {"tt=wss&fn=a.doc&URL=" + B64("share\\a.doc"), "a.doc", "CQDCMDStateView::ValidateRequest got an empty server"},
      {"tt=att&fn=a.doc&aid=A", "a.doc", "CQDCMDStateView::ValidateRequest got an empty EID"},
      {"tt=att&fn=a.doc&mid=M", "a.doc", "CQDCMDStateView::ValidateRequest got an empty AID"},
      {"tt=att&WR340U1=" + B64("a/%252e%252e/x"), "x",
       "CQDCMDStateView::ValidateRequest got an empty invalid Relative Path"},
      {"tt=att&WR340U1=!!!!", "x", "CheckCacheIDInURL failed to Decode64 !!!!"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    quodeck::test::LogCapture log;
    auto info = Info(c.query);
    info->m_strURL = c.fileName;
    CQDCMDStateView view;
    view.ValidateRequest(*info);
    EXPECT_TRUE(log.Contains(c.logged)) << log.Text();
  }
}

TEST_F(ViewStateTest, DetectEngineFindsTheSettingsSetEngineAndFileName) {
  struct Case {
    const char* rawHeaders;
    const char* extension;
    std::string fileName;
    bool internetExplorer;
    int queueType;
    bool result;
    int settingsSet;
    int engine;
    std::u16string wideName;
    int queueTypeAfter;
  };
  const Case cases[] = {
      // Set 2: the high-speed lists are on, so rich stays rich whatever setting 4 says.
      {"ZB_CRITERIA: 1\r\n", "doc", "docs/Report.doc", false, 2, true, 2, 5, u"Report.doc", 2},
      // Set 3: lists off and rich disabled: text.
      {"ZB_CRITERIA: 2\r\n", "docx", "Report.docx", false, 2, true, 3, 5, u"Report.docx", 1},
      // Set 4: lists off, rich allowed.
      {"ZB_CRITERIA: 3\r\n", "doc", "Report.doc", false, 2, true, 4, 5, u"Report.doc", 2},
      {"ZB_CRITERIA: 2\r\n", "doc", "Report.doc", false, 1, true, 3, 5, u"Report.doc", 1},
      // No engine lists the extension: the engine stays, the detection still holds.
      {"ZB_CRITERIA: 1\r\n", "zip", "a.zip", false, 1, true, 2, 0, u"a.zip", 1},
      {"ZB_CRITERIA: 1\r\n", "", "README", false, 1, true, 2, 0, u"README", 1},
      // The base name: after the last "/", else after the last "\"; unescaped for IE only.
      {"ZB_CRITERIA: 1\r\n", "txt", "share\\sub\\a%20b.txt", true, 1, true, 2, 4, u"a b.txt", 1},
      {"ZB_CRITERIA: 1\r\n", "txt", "share\\sub\\a%20b.txt", false, 1, true, 2, 4, u"a%20b.txt", 1},
      {"ZB_CRITERIA: 1\r\n", "txt", "r\xC3\xA9sum\xC3\xA9.txt", false, 1, true, 2, 4, u"r\u00E9sum\u00E9.txt", 1},
      {"ZB_CRITERIA: 1\r\n", "txt", "caf\xE9.txt", false, 1, true, 2, 4, u"caf\uFFFD.txt", 1},
      {"ZB_CRITERIA: 1\r\n", "txt", "folder/", false, 1, false, 2, 4, u"", 1},  // no base name
      // No criterion, or one no link maps: no settings set.
      {"Host: mail\r\n", "doc", "a.doc", false, 1, false, 0, 0, u"", 1},
      {"ZB_CRITERIA: 9\r\n", "doc", "a.doc", false, 1, false, 0, 0, u"", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.rawHeaders) + c.fileName);
    context_.variables["ALL_RAW"] = c.rawHeaders;
    auto info = Info("cmd=viewattachment");
    info->m_strFileExtension = c.extension;
    info->m_strURL = c.fileName;
    info->m_bInternetExplorer = c.internetExplorer;
    info->m_nQueueType = c.queueType;
    CQDCMDStateView view;
    EXPECT_EQ(view.DetectEngine(*info), c.result);
    if (c.settingsSet != 0) {
      EXPECT_EQ(info->m_nSettingID, c.settingsSet);
    }
    EXPECT_EQ(info->m_nEngineID, c.engine);
    EXPECT_EQ(info->m_strFileName, c.wideName);
    EXPECT_EQ(info->m_nQueueType, c.queueTypeAfter);
    EXPECT_EQ(AnsweredError(), 0);  // the driver answers a failed detection
  }
}

TEST_F(ViewStateTest, CheckHighSpeedFollowsTheListOfTheSettingsSet) {
  struct Case {
    const char* extension;
    int settingsSet;
    bool result;
    int error;
    int action;
    int queueType;  // from 2 (rich)
  };
  const Case cases[] = {
      {"txt", 2, true, 0, 1, 1},       // text only
      {"TXT", 2, true, 0, 1, 1},
      {"doc", 2, true, 0, 2, 2},       // normal
      {"exe", 2, false, 67, 3, 2},     // disabled
      {"zip", 2, false, 67, 2, 2},     // no entry and no "*" entry
      {"rpmsg", 2, false, 67, 3, 2},   // never converted
      {"zip", 3, true, 0, 2, 2},       // lists off: unchanged
      {"rpmsg", 3, false, 67, 3, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.extension) + " in " + std::to_string(c.settingsSet));
    auto info = Info("cmd=viewattachment");
    info->m_strFileExtension = c.extension;
    info->m_nSettingID = c.settingsSet;
    info->m_nEngineID = 5;
    info->m_nQueueType = 2;
    CQDCMDStateView view;
    EXPECT_EQ(CheckHighSpeed(view, *info), c.result);
    EXPECT_EQ(view.m_nError, c.error);
    EXPECT_EQ(info->m_nHighSpeedAction, c.action);
    EXPECT_EQ(info->m_nQueueType, c.queueType);
  }
}

TEST_F(ViewStateTest, CheckPartialConversionTakesTheAmountFromTheRequestOrTheEngine) {
  struct Case {
    const char* query;
    const char* extension;
    int settingsSet;
    int engine;
    int flag;
    int amount;
    int contextAmount;  // the context's and the record's amount afterwards
  };
  const Case cases[] = {
      {"TG034=3", "docx", 2, 5, 1, 3, 3},
      {"tg034=3", "DOC", 2, 5, 1, 3, 3},
      {"", "docx", 2, 5, 1, 7, 7},                // option 228
      {"", "docx", 3, 5, 1, -1, -1},              // no option 228: no amount
      {"TG034=3", "docx", 4, 5, 0, -1, -1},       // option 227 off
      {"TG034=3", "pdf", 2, 8, 0, -1, -1},        // option 10 off
      {"", "pdf", 3, 8, 1, 4, 4},                 // option 9
      {"TG034=12", "pdf", 3, 8, 1, 12, 12},
      {"TG034=3", "txt", 2, 4, 0, -1, -1},        // no partial conversion for other types
      {"TG034=3", "docm", 2, 5, 0, -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.query) + " " + c.extension + " in " + std::to_string(c.settingsSet));
    auto info = Info(c.query);
    info->m_strFileExtension = c.extension;
    info->m_nSettingID = c.settingsSet;
    info->m_nEngineID = c.engine;
    request_.nPartialAmount = 99;
    std::int32_t flag = 0;
    std::int32_t amount = -1;
    CheckPartialConversion(*info, flag, amount);
    EXPECT_EQ(flag, c.flag);
    EXPECT_EQ(amount, c.amount);
    EXPECT_EQ(info->m_nPartialAmount, c.contextAmount);
    EXPECT_EQ(request_.nPartialAmount, c.contextAmount);
  }
}

TEST_F(ViewStateTest, GetServerBaseURLNamesThisServerByItsLocalAddress) {
  struct Case {
    const char* https;  // null: no such variable
    const char* address;
    const char* port;
    const char* url;
  };
  const Case cases[] = {
      {"on", "10.0.0.5", "443", "https://10.0.0.5"},
      {"ON", "10.0.0.5", "8443", "https://10.0.0.5:8443"},
      {"off", "10.0.0.5", "80", "http://10.0.0.5"},
      {"off", "10.0.0.5", "443", "http://10.0.0.5:443"},
      {nullptr, "10.0.0.5", "8080", "http://10.0.0.5:8080"},
      {"on", "fe80::1", "443", "https://[fe80::1]"},
      {"on", "2001:db8::5", "8443", "https://[2001:db8::5]:8443"},
      {"on", "::ffff:10.0.0.1", "443", "https://[::ffff:10.0.0.1]"},  // IPv4-mapped: an IPv6 literal
      {"on", "[::1]", "443", "https://[::1]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    context_.variables.clear();
    if (c.https != nullptr) context_.variables["HTTPS"] = c.https;
    context_.variables["LOCAL_ADDR"] = c.address;
    context_.variables["SERVER_PORT"] = c.port;
    auto info = Info("");
    std::string url = "replaced";
    EXPECT_TRUE(GetServerBaseURL(*info, url));
    EXPECT_EQ(url, c.url);
  }
}

TEST_F(ViewStateTest, BuildDownloadURLGivesOwasAddressOfTheAttachmentOrFails) {
  context_.variables = {{"HTTPS", "on"}, {"LOCAL_ADDR", "10.0.0.5"}, {"SERVER_PORT", "443"}};
  const std::string base = "https://10.0.0.5/owa/";
  const std::string path = "Alice@Corp.test/Inbox/Note.EML/report.doc?attach=1";
  const std::string hashes = "&midh=" + CQDUtil::Hash("M+1") + "&aidh=" + CQDUtil::Hash("A/2");
  const std::string ids = "&mid=M+1&aid=A/2";
  struct Case {
    std::string query;
    bool result;
    std::string url;  // when true
  };
  const Case cases[] = {
      // pewrp 0: the mailbox goes in front unless the path holds it already (any case).
      {"pewrp=0&dbqfs=" + B64(path) + "&m65l64x=alice@corp.test" + ids, true, base + path + hashes},
      {"pewrp=0&dbqfs=" + B64(path) + "&m65l64x=bob@corp.test" + ids, true, base + "bob@corp.test/" + path + hashes},
      {"pewrp=0&dbqfs=" + B64(path) + ids, true, base + path + hashes},
      {"pewrp=0&m65l64x=bob@corp.test" + ids, false, ""},                    // no dbqfs
      {"pewrp=0&dbqfs=!!!!" + ids, false, ""},                                 // decodes to nothing
      {"pewrp=0&dbqfs=" + B64(path) + "&aid=A/2", false, ""},                  // no mid
      {"pewrp=0&dbqfs=" + B64(path) + "&mid=M+1", false, ""},                  // no aid
      // pewrp 1: the viewer page with the id's "+" written "%2b" wherever the id appears.
      {"pewrp=1&m65l64x=bob@corp.test&sdfgbdf=" + B64("id=RgA+x/y&attid0=RgA+x/y&attcnt=1"), true,
       base + "bob@corp.test/WebReadyView.aspx?t=att&id=RgA%2bx/y&attid0=RgA%2bx/y&attcnt=1"},
      {"pewrp=1&sdfgbdf=" + B64("t=att&ID=Rg+A&x=rg+a"), true,
       base + "WebReadyView.aspx?t=att&t=att&ID=Rg%2bA&x=Rg%2bA"},
      {"pewrp=1&m65l64x=bob@corp.test", false, ""},                            // no sdfgbdf
      {"pewrp=1&sdfgbdf=!!!!", false, ""},
      // Neither form: no attachment address at all.
      {"dbqfs=" + B64(path) + ids, false, ""},
      {"pewrp=2&dbqfs=" + B64(path) + ids, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto info = Info(c.query);
    CQDCMDStateView view;
    std::string url;
    EXPECT_EQ(view.BuildDownloadURL(*info, url), c.result);
    if (c.result) {
      EXPECT_EQ(url, c.url);
    }
  }
}

}  // namespace
