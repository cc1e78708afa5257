/*
 * Checks how a request's query, server variables and CommonInfo fields are turned into a download
 * description for a UNC file, a web address or an Exchange attachment. A test builds the request
 * with Info(), hands it to a factory together with a CQDCMDStateView and a handle, and then reads
 * the return value, the error left in the view and the concrete type behind the handle. The server
 * variables live in context_, which SetUp fills; tests that need other values change them before
 * they call Info(). Nothing is fetched here, only described.
 */
#include <cstdio>
#include <memory>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "common/CQDUtil.h"
#include "common/Utf8.h"
#include "extension/commands/CQDCMDStateView.h"
#include "extension/commands/DownloadInformation.h"
#include "extension/pipeline/CQuodeckExtension.h"
#include "platform/win32/Errors.h"
#include "platform/win32/Process.h"
#include "tests/support/extensionfixtures/ViewFixture.h"
#include "tests/support/logging/LogCapture.h"

namespace {

using quodeck::extension::CQDCMDStateView;
using quodeck::extension::CreateDownloadInfo;
using quodeck::extension::CreateEWSDownloadInfo;
using quodeck::extension::CreateWSSDownloadInfo;
using quodeck::extension::DownloadInfoHandle;
using quodeck::extension::EWSDownloadInformation;
using quodeck::extension::UNCDownloadInfo;
using quodeck::extension::WSSDownloadInfo;
using quodeck::test::B64;

class DownloadInfoTest : public quodeck::test::ViewFixture {
 protected:
  // The base SetUp runs first because the assignment below replaces the whole set of variables,
  // including what the base put there.
  void SetUp() override {
    ViewFixture::SetUp();
    context_.variables = {{"HTTPS", "on"},
                          {"LOCAL_ADDR", "10.1.2.3"},
                          {"SERVER_PORT", "443"},
                          {"LOGON_USER", "CORP\\alice"},
                          {"HTTP_COOKIE", "sessionid=S1; cadata=\"C\""},
                          {"HTTP_AUTHORIZATION", "Basic QUJD"}};
  }
};

// Result, error and handle are checked separately because they do not move together: an
// undecodable URL value fails with 32 yet leaves a description in the handle, while a missing URL
// fails with 32 and leaves none.
TEST_F(DownloadInfoTest, CreateDownloadInfoMakesTheDescriptionOfTheType) {
  struct Case {
    std::string query;
    // Turns tt=att from an Exchange description (0) into a web one (2), which needs both pewrp and
    // dbqfs; without dbqfs the row ends in 32.
    bool protectedMessage;
    bool result;
    int error;
    int kind;            // download type of the description the handle holds; -1: none
    std::string source;  // its path or URL
  };
  const std::string ids = "&mid=M1&aid=A1";
  // The UNC value is decoded twice, first from Base64 and then from its percent escapes, so
  // "a%20b.doc" becomes "a b.doc". An unknown type such as ftp gives 32, but a query without tt
  // gives 58.
  const Case cases[] = {
      {"tt=unc&URL=" + B64("\\\\fs01\\share\\a%20b.doc"), false, true, 0, 1, "\\\\fs01\\share\\a b.doc"},
      {"tt=UNC&URL=!!!!", false, false, 32, 1, ""},  // described, but the request goes no further
      {"tt=unc", false, false, 32, -1, ""},
      {"tt=wss&URL=" + B64("http://web01/sites/a.doc"), false, true, 0, 2, "http://web01/sites/a.doc"},
      // A web address is kept as given: its escapes are its own (an escaped "?" is no query).
      {"tt=wss&URL=" + B64("http://web01/a/a9.txt%3Fpassword%3DMKA09"), false, true, 0, 2,
       "http://web01/a/a9.txt%3Fpassword%3DMKA09"},
      {"tt=wss&URL=" + B64("http://web01/sites/a%20b%25.doc#x"), false, true, 0, 2, "http://web01/sites/a%20b%25.doc#x"},
      {"tt=wss&URL=!!!!", false, false, 32, 2, ""},
      {"tt=wss", false, false, 32, -1, ""},
      {"tt=att" + ids, false, true, 0, 0, ""},
      // A rights-protected message is fetched through OWA's own address of the attachment.
      {"tt=att&pewrp=0&dbqfs=" + B64("Inbox/a.msg/att.doc") + ids, true, true, 0, 2,
       "https://10.1.2.3/owa/Inbox/a.msg/att.doc&midh=" + CQDUtil::Hash("M1") + "&aidh=" + CQDUtil::Hash("A1")},
      {"tt=att&pewrp=0" + ids, true, false, 32, -1, ""},
      {"tt=att" + ids, true, false, 32, -1, ""},
      {"tt=ftp", false, false, 32, -1, ""},
      {"URL=x", false, false, 58, -1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto info = Info(c.query);
    // Set for each row so that the check below can tell success from failure: the extension is
    // copied into the description only when the call succeeds.
    info->m_strFileExtension = "doc";
    // A mailbox already known spares the Exchange row the address lookup, which would end in error
    // 73 here if it failed.
    info->m_strMailbox = "alice@corp.test";
    info->m_bProtectedMessage = c.protectedMessage;
    // View and handle are new for each row, so an error or a description from the row before
    // cannot pass for this one's.
    CQDCMDStateView view;
    DownloadInfoHandle handle;
    EXPECT_EQ(CreateDownloadInfo(view, handle, *info), c.result);
    EXPECT_EQ(view.m_nError, c.error);
    EXPECT_EQ(AnsweredError(), 0);  // the caller answers
    // Rows without a description stop here, since the checks below dereference the handle.
    if (c.kind < 0) {
      EXPECT_EQ(handle, nullptr);
      continue;
    }
    ASSERT_NE(handle, nullptr);
    EXPECT_EQ(handle->downloadType, c.kind);
    EXPECT_EQ(handle->fileExtension, c.result ? "doc" : "");
    // The path is a member of the concrete type, so it is compared only where the cast succeeds;
    // the Exchange row has no path to compare.
    if (auto* unc = dynamic_cast<UNCDownloadInfo*>(handle.get())) {
      EXPECT_EQ(unc->sUNCPath, c.source);
    }
    if (auto* wss = dynamic_cast<WSSDownloadInfo*>(handle.get())) {
      EXPECT_EQ(wss->sWSSPath, c.source);
    }
  }
}

// The factory has to point the handle at a new object rather than write into the old one, which
// other holders may still be reading.
TEST_F(DownloadInfoTest, ANewDescriptionReplacesTheOneTheHandleHeld) {
  auto info = Info("tt=unc&URL=" + B64("\\\\fs01\\share\\a.doc"));
  CQDCMDStateView view;
  DownloadInfoHandle handle = std::make_shared<WSSDownloadInfo>();
  DownloadInfoHandle kept = handle;  // a retrieve job's share lives on
  ASSERT_TRUE(CreateDownloadInfo(view, handle, *info));
  // The old object is still alive through kept, so the new one cannot have been given the same
  // address and the pointer comparison is meaningful.
  EXPECT_NE(handle, kept);
  EXPECT_NE(dynamic_cast<UNCDownloadInfo*>(handle.get()), nullptr);
  EXPECT_NE(dynamic_cast<WSSDownloadInfo*>(kept.get()), nullptr);  // untouched
}

TEST_F(DownloadInfoTest, TheExchangeDescriptionNamesTheServiceUserAndMailbox) {
  struct Case {
    const char* https;
    const char* address;
    const char* port;
    // Selects more than the address: set 2 yields version 1, sets 3 and 4 yield version 2, and set
    // 3 also replaces the request's own address.
    int settingsSet;
    bool proxied;
    const char* ewsUrl;
    const char* user;
    int version;
  };
  // The port is left out when it is the scheme's default, 443 for HTTPS and 80 for HTTP, and
  // written otherwise, as with 8443. An IPv6 address is put in brackets so that its colons cannot
  // be taken for the port separator.
  const Case cases[] = {
      {"on", "10.1.2.3", "8443", 2, false, "https://10.1.2.3:8443/EWS/exchange.asmx", "CORP\\alice", 1},
      {"on", "10.1.2.3", "443", 2, false, "https://10.1.2.3/EWS/exchange.asmx", "CORP\\alice", 1},
      {"off", "10.1.2.3", "80", 4, false, "http://10.1.2.3/EWS/exchange.asmx", "CORP\\alice", 2},
      {"on", "2001:db8::5", "443", 4, false, "https://[2001:db8::5]/EWS/exchange.asmx", "CORP\\alice", 2},
      {"on", "2001:db8::5", "8443", 4, true, "https://[2001:db8::5]:8443/EWS/exchange.asmx", "CORP\\bob", 2},
      // Setting 38 names the service.
      {"on", "10.1.2.3", "8443", 3, false, "https://ews.quodeck.test/EWS/Exchange.asmx", "CORP\\alice", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ewsUrl);
    // All three variables are written in each row, so nothing carries over from the row before.
    context_.variables["HTTPS"] = c.https;
    context_.variables["LOCAL_ADDR"] = c.address;
    context_.variables["SERVER_PORT"] = c.port;
    auto info = Info("tt=att&fn=a.doc&mid=ITEM&aid=ATTACH");
    info->m_nSettingID = c.settingsSet;
    info->m_nEngineID = 5;
    info->m_strMailbox = "alice@corp.test";
    // For a proxied request the user is the proxy user, not LOGON_USER, which stays at alice in
    // each row.
    info->m_bProxied = c.proxied;
    info->m_strProxyUser = c.proxied ? "CORP\\bob" : "";
    CQDCMDStateView view;
    DownloadInfoHandle handle;
    ASSERT_TRUE(CreateEWSDownloadInfo(view, handle, *info, std::string()));
    auto* ews = dynamic_cast<EWSDownloadInformation*>(handle.get());
    ASSERT_NE(ews, nullptr);
    EXPECT_EQ(ews->downloadType, 0);
    EXPECT_EQ(ews->ewsUrl, c.ewsUrl);
    EXPECT_EQ(ews->user, c.user);
    EXPECT_EQ(ews->ewsVersion, c.version);
    EXPECT_EQ(ews->mailbox, "alice@corp.test");
    EXPECT_EQ(ews->itemId, "ITEM");
    EXPECT_EQ(ews->attachmentId, "ATTACH");
    EXPECT_EQ(ews->cookie, "sessionid=S1; cadata=\"C\"");
  }
}

TEST_F(DownloadInfoTest, AMailboxThatCannotBeFoundIsError73) {
  // Asked of an extension that knows no user of this request (and has no settings), and of
  // none at all.
  context_.variables.erase("LOGON_USER");
  using quodeck::extension::CQuodeckExtension;
  // The process id keeps the name distinct between test processes that run at the same time.
  CQuodeckExtension extension("Quodeck_Performance_test_" + std::to_string(GetCurrentProcessId()));
  // The cast gives both list elements the same type; a bare nullptr would leave the list's element
  // type undeducible.
  for (CQuodeckExtension* asked : {&extension, static_cast<CQuodeckExtension*>(nullptr)}) {
    SCOPED_TRACE(asked != nullptr ? "extension" : "none");
    // A new capture for each pass, so the line found below was logged by this pass.
    quodeck::test::LogCapture log;
    auto info = Info("tt=att&fn=a.doc&mid=ITEM&aid=ATTACH");
    info->m_nSettingID = 2;
    info->m_pExtension = asked;
    CQDCMDStateView view;
    DownloadInfoHandle handle;
    EXPECT_FALSE(CreateDownloadInfo(view, handle, *info));
    EXPECT_EQ(view.m_nError, 73);
    // The lookup's own result is passed on as the sub-error: E_FAIL when the extension cannot name
    // the user, E_POINTER when there is no extension.
    const HRESULT expected = asked != nullptr ? E_FAIL : E_POINTER;
    EXPECT_EQ(view.m_nSubError, static_cast<std::int32_t>(expected));
    EXPECT_EQ(handle, nullptr);
    EXPECT_TRUE(info->m_strMailbox.empty());
    // The message has at most 61 characters, eight of them hex digits, so it fits with its
    // terminator.
    char line[80];
    std::snprintf(line, sizeof line, "CreateEWSDownloadInfo GetPrimarySMTPAddress failed 0x%x",
                  static_cast<unsigned>(expected));
    EXPECT_TRUE(log.Contains(line)) << log.Text();
  }
}

TEST_F(DownloadInfoTest, TheWebDescriptionCarriesTheOwnHeadersAndAnOpaqueToken) {
  auto info = Info("tt=wss&URL=" + B64("http://web01/sites/a.doc"));
  CQDCMDStateView view;
  DownloadInfoHandle first;
  DownloadInfoHandle second;
  ASSERT_TRUE(CreateWSSDownloadInfo(view, first, *info, std::string()));
  // Same request as above, but the URL argument takes precedence over the one in the query; an
  // empty argument means the query's is used.
  ASSERT_TRUE(CreateWSSDownloadInfo(view, second, *info, "https://10.1.2.3/owa/x"));
  auto* a = dynamic_cast<WSSDownloadInfo*>(first.get());
  auto* b = dynamic_cast<WSSDownloadInfo*>(second.get());
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(a->sWSSPath, "http://web01/sites/a.doc");
  EXPECT_EQ(b->sWSSPath, "https://10.1.2.3/owa/x");  // a given URL is used as it is
  EXPECT_EQ(a->authorization, "Basic QUJD");
  EXPECT_EQ(a->cookie, "sessionid=S1; cadata=\"C\"");

  // regex_match has to match the whole string, so extra characters before or after the braces fail
  // too.
  const std::regex guid("\\{[0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12}\\}");
  const std::regex token("[0-9a-f]{32}");
  for (const WSSDownloadInfo* d : {a, b}) {
    const auto& h = d->extraHeaders;
    // Asserted before at() is used, which throws on a missing key.
    ASSERT_EQ(h.count("ZB_ID"), 1u);
    EXPECT_TRUE(std::regex_match(h.at("ZB_ID"), guid)) << h.at("ZB_ID");
    // One identifier in two encodings: the header holds it as UTF-8, the field as wide characters.
    EXPECT_EQ(Utf8ToWide(h.at("ZB_ID").c_str()), d->guid);
    ASSERT_EQ(h.count("ZB_A"), 1u);
    EXPECT_TRUE(std::regex_match(h.at("ZB_A"), token)) << h.at("ZB_A");
    // Not where anything of the description lies.
    for (const void* address : {static_cast<const void*>(d), static_cast<const void*>(d->guid.data()),
                                static_cast<const void*>(&d->guid)}) {
      // The first two characters, the 0x prefix, are cut off because the token holds bare hex
      // digits and a search with the prefix could never match.
      char text[32];
      std::snprintf(text, sizeof text, "%p", address);
      EXPECT_EQ(h.at("ZB_A").find(std::string(text).substr(2)), std::string::npos);
    }
    EXPECT_EQ(h.at("ZB_PID"), std::to_string(GetCurrentProcessId()));
    EXPECT_EQ(h.at("Accept"), "*/*");
    EXPECT_EQ(h.at("Accept-Language"), "en-CA");
    EXPECT_EQ(h.at("ZBHTTP"), "1");
    EXPECT_EQ(h.at("User-Agent"),
              "Mozilla/4.0 (compatible; MSIE 7.0; Windows NT 6.1; WOW64; Trident/4.0; SLCC2; .NET CLR 2.0.50727; "
              ".NET CLR 3.5.30729; .NET CLR 3.0.30729; .NET4.0C; .NET4.0E; InfoPath.3)");
  }
  // Both descriptions come from one request, so differing values show that token and identifier
  // are made anew for each description and not derived from the request.
  EXPECT_NE(a->extraHeaders.at("ZB_A"), b->extraHeaders.at("ZB_A"));
  EXPECT_NE(a->guid, b->guid);
}

}  // namespace
