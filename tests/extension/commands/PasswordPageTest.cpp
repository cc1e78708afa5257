// The password prompt, the product folder's web path and the reading of the posted password,
// over a recording control block.
#include "extension/commands/PasswordPage.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "common/FileSystem.h"
#include "extension/settings/CQDGeneralSettings.h"
#include "tests/extension/commands/PageFixture.h"
#include "tests/extension/pipeline/ViewRequest.h"
#include "tests/support/files/TempDir.h"
#include "tests/support/logging/LogCapture.h"
#include "tests/support/servercontext/FakeServerContext.h"

namespace {

using quodeck::extension::CommonInfo;
using quodeck::extension::ConstructPasswordForm;
using quodeck::extension::GetQDWebPath;
using quodeck::extension::ReadPassword;
using quodeck::test::ViewRequest;

// No general folder name: the general level falls back to "X-Quodeck"; settings set 1 names its own.
quodeck::test::SettingsBuilder PasswordSettings() {
  quodeck::test::SettingsBuilder settings;
  settings.Set(1, "Viewer").Item(7, "Viewer", "virtual folder");
  return settings;
}

std::string Golden(const std::string& name) {
  return quodeck::test::ReadFileText(std::string(QD_SOURCE_DIR) + "/tests/extension/commands/golden/" + name);
}

// A request of alice's ("mail.quodeck.test", HTTPS on).
std::unique_ptr<ViewRequest> Request(CQDGeneralSettings* settings, const std::string& query) {
  return std::make_unique<ViewRequest>(settings, "QUODECK\\alice", query);
}

class PasswordPageTest : public quodeck::test::PageFixture {
 protected:
  PasswordPageTest() : PageFixture(PasswordSettings()) {}
};

TEST_F(PasswordPageTest, WebPathOfTheProductFolder) {
  struct Case {
    const char* host;
    const char* https;
    const char* frontEndHttps;  // null: the variable is missing
    const char* proxyUri;       // a trusted front end's URI (empty: none)
    bool sslOffloaded;
    std::int32_t settingsSet;
    const char* expected;
  } cases[] = {
      {"server1:443", "on", nullptr, "", false, 0, "HTTPS://server1/X-Quodeck"},
      {"server1:8080", "off", nullptr, "", false, 0, "http://server1:8080/X-Quodeck"},
      {"server1:80", "off", nullptr, "", false, 0, "http://server1/X-Quodeck"},
      {"server1:443", "off", "on", "", false, 0, "HTTPS://server1/X-Quodeck"},
      {"server1:443", "OFF", "ON", "", false, 0, "HTTPS://server1/X-Quodeck"},  // any case
      // Offloaded: the scheme turns, the default port stays 80.
      {"server1:443", "off", nullptr, "", true, 0, "HTTPS://server1:443/X-Quodeck"},
      // A front-end value other than empty or "off" turns the scheme, not the default port.
      {"server1:443", "off", "yes", "", false, 0, "HTTPS://server1:443/X-Quodeck"},
      {"server1:80", "off", "off", "", false, 0, "http://server1/X-Quodeck"},
      {"server1", "on", nullptr, "", false, 0, "HTTPS://server1/X-Quodeck"},
      {"[::1]:8443", "on", nullptr, "", false, 0, "HTTPS://[::1]:8443/X-Quodeck"},
      {"server1", "on", nullptr, "https://server2/owa/", false, 0, "https://server2/X-Quodeck"},
      {"server1", "on", nullptr, "https://server2/owa", false, 0, "https://server2/X-Quodeck"},
      {"server1", "on", nullptr, "server2", false, 0, "server2/X-Quodeck"},
      {"server1", "on", nullptr, "/", false, 0, "/X-Quodeck"},
      {"server1:443", "on", nullptr, "", false, 1, "HTTPS://server1/Viewer"},
      // A Host that is not a host name with an optional port counts as no host.
      {"", "on", nullptr, "", false, 0, "HTTPS:///X-Quodeck"},
      {"a:80@evil.example", "on", nullptr, "", false, 0, "HTTPS:///X-Quodeck"},
      {"evil.example/x", "off", nullptr, "", false, 0, "http:///X-Quodeck"},
      {"evil.example\\x:80", "off", nullptr, "", false, 0, "http:///X-Quodeck"},
      {"mail.test:80 x", "off", nullptr, "", false, 0, "http:///X-Quodeck"},
      {"server1:", "off", nullptr, "", false, 0, "http:///X-Quodeck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.host) + " " + c.https + " " + c.proxyUri);
    settings_.m_bSSLOffloaded = c.sslOffloaded;
    auto request = Request(&settings_, "cmd=viewattachment");
    request->fake.variables["HTTP_HOST"] = c.host;
    request->fake.variables["HTTPS"] = c.https;
    if (c.frontEndHttps != nullptr) request->fake.variables["HTTP_Front-End-HTTPS"] = c.frontEndHttps;
    // The header itself never counts: only the URI a trusted front end's request was given.
    request->fake.variables["HTTP_X_OWA_ProxyUri"] = "https://attacker.example/owa/";
    request->info->m_strProxyURI = c.proxyUri;
    request->info->m_nSettingID = c.settingsSet;
    quodeck::test::LogCapture log;
    EXPECT_EQ(GetQDWebPath(*request->info), c.expected);
    EXPECT_EQ(log.Contains("GetQDWebPath invalid proxy URI server2"), std::string(c.proxyUri) == "server2");
  }
}

// A trusted front end may send its proxy URI without a SID: the intake keeps it, and the web
// path and the form's target follow it (the query loses its "zb_qd.aspx&" pieces, as for a
// forward with a SID). From anyone else the header changes nothing.
TEST_F(PasswordPageTest, ATrustedFrontEndsProxyUriAloneGivesTheFormTarget) {
  struct Case {
    bool trusted;
    const char* header;  // HTTP_X_OWA_ProxyUri; empty: none
    const char* query;
    const char* action;  // the form's target
  } cases[] = {
      {true, "https://server2/owa/", "zb_qd.aspx&cmd=viewattachment&fn=a.doc",
       "https://server2/X-Quodeck/zbmo/view.html?cmd=viewattachment&amp;fn=a.doc"},
      {true, "https://server2/owa", "zb_qd.aspx&cmd=viewattachment&ZB_QD.ASPX&fn=a.doc",
       "https://server2/X-Quodeck/zbmo/view.html?cmd=viewattachment&amp;fn=a.doc"},
      {true, "https://server2/owa/", "zb_qd.aspx&", "https://server2/X-Quodeck/zbmo/view.html"},
      {false, "https://server2/owa/", "zb_qd.aspx&cmd=viewattachment&fn=a.doc",
       "HTTPS://mail.quodeck.test/X-Quodeck/zbmo/view.html?zb_qd.aspx&amp;cmd=viewattachment&amp;fn=a.doc"},
      {true, "", "zb_qd.aspx&cmd=viewattachment&fn=a.doc",
       "HTTPS://mail.quodeck.test/X-Quodeck/zbmo/view.html?zb_qd.aspx&amp;cmd=viewattachment&amp;fn=a.doc"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.trusted ? "trusted " : "untrusted ") + c.header + " " + c.query);
    auto request = Request(&settings_, c.query);
    request->fake.variables["HTTP_HOST"] = "mail.quodeck.test";
    request->fake.variables["HTTPS"] = "on";
    if (*c.header != '\0') request->fake.variables["HTTP_X_OWA_ProxyUri"] = c.header;
    request->info->m_bTrustedFrontEnd = c.trusted;
    EXPECT_TRUE(request->info->Process2NDCASLogon());  // no SID: not a forward of a user
    EXPECT_FALSE(request->info->m_bProxied);
    EXPECT_EQ(request->info->m_strProxyURI, c.trusted ? c.header : "");
    ASSERT_NE(ConstructPasswordForm(*request->info), 0);
    EXPECT_NE(request->Sent().find(std::string("action=\"") + c.action + "\""), std::string::npos) << request->Sent();
  }
}

TEST_F(PasswordPageTest, PromptPagesMatchTheirGoldenFilesByteForByte) {
  struct Case {
    const char* name;
    const char* query;
    const char* language;
    LANGID langId;
    const char* proxyUri;
    const char* golden;
  } cases[] = {
      {"english", "cmd=viewattachment&fn=a.doc&586bwew3=FFFFFF", "en", 4105, "", "password-en.txt"},
      // Right to left; no Hebrew texts: the English ones stand in.
      {"hebrew", "cmd=viewattachment&fn=a.doc&E2K=1", "he", 1037, "", "password-he.txt"},
      {"proxied", "zb_qd.aspx&cmd=viewattachment&ZB_QD.ASPX&fn=a.doc", "en", 4105, "https://server2/owa/",
       "password-proxied.txt"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = Request(&settings_, c.query);
    request->fake.variables["HTTP_HOST"] = "mail.quodeck.test";
    request->fake.variables["HTTPS"] = "on";
    request->info->m_strLanguage = c.language;
    request->info->m_wResourceLangID = c.langId;
    request->info->m_strProxyURI = c.proxyUri;
    EXPECT_NE(ConstructPasswordForm(*request->info), 0);
    EXPECT_EQ(request->Sent(), Golden(c.golden));
  }
}

TEST_F(PasswordPageTest, BackgroundColour) {
  struct Case {
    const char* query;
    const char* colour;
  } cases[] = {
      {"586bwew3=FFFFFF", "#FFFFFF"}, {"586bwew3=abc", "#abc"},  {"E2K=1", "#c0c0c0"},
      {"E2K=2", "#C3DAF9"},           {"", "#C3DAF9"},           {"586bwew3=red&E2K=1", "#C3DAF9"},
      {"586bwew3=12345g", "#C3DAF9"}, {"586bwew3=\"><script>", "#C3DAF9"},
  };
  for (const Case& c : cases) {
    auto request = Request(&settings_, c.query);
    ConstructPasswordForm(*request->info);
    EXPECT_NE(request->Sent().find(std::string("bgcolor=\"") + c.colour + "\" onload"), std::string::npos) << c.query;
  }
}

TEST_F(PasswordPageTest, RequestTextIsEscapedWhereItLands) {
  const std::string hostile = "fn=a'b\"c</script>\\d\xE2\x80\xA8&586bwew3=\"><b>&cmd=viewattachment";
  auto request = Request(&settings_, hostile);
  request->fake.variables["HTTP_HOST"] = "evil\"'></SCRIPT><script>x()</script>";
  request->fake.variables["HTTPS"] = "off";
  request->fake.variables["HTTP_COOKIE"] = "sessionid=SeCrEt-cookie";
  quodeck::test::LogCapture log;
  ASSERT_NE(ConstructPasswordForm(*request->info), 0);
  const std::string sent = request->Sent();
  EXPECT_EQ(sent, Golden("password-hostile.txt"));
  EXPECT_EQ(sent.find("<script>x()"), std::string::npos);
  EXPECT_EQ(sent.find("</script>\\d"), std::string::npos);
  EXPECT_EQ(sent.find("\"><b>"), std::string::npos);
  EXPECT_FALSE(log.Contains("SeCrEt"));
}

TEST_F(PasswordPageTest, ReadPasswordTakesUpTo64KiBOfAnnouncedBody) {
  quodeck::test::LogCapture log;
  // 60 KiB of which the server read 48 KiB ahead; the rest comes in small parts.
  const std::string field = "&txtPwd=p%40ss+word&btnOk=OK";
  std::string body = "a=" + std::string(60 * 1024 - 2 - field.size(), 'x') + field;
  quodeck::test::FakeServerContext sixty(body, 48 * 1024, 1000);
  std::string password = "stale";
  EXPECT_TRUE(ReadPassword(&sixty, password));
  EXPECT_EQ(password, "p@ss word");

  quodeck::test::FakeServerContext tooLong("txtPwd=x&" + std::string(64 * 1024 + 1 - 9, 'y'), 0, 4096);
  EXPECT_FALSE(ReadPassword(&tooLong, password));
  EXPECT_EQ(password, "");
  EXPECT_EQ(tooLong.clientReads, 0);

  quodeck::test::FakeServerContext unknown("txtPwd=x", 8, 4096);
  unknown.announced = 0xFFFFFFFFu;
  EXPECT_FALSE(ReadPassword(&unknown, password));
  EXPECT_EQ(password, "");

  quodeck::test::FakeServerContext capitals("TXTPWD=x", 8, 4096);
  EXPECT_TRUE(ReadPassword(&capitals, password));
  EXPECT_EQ(password, "");
  EXPECT_FALSE(ReadPassword(nullptr, password));
  EXPECT_FALSE(log.Contains("ss+word")) << "a body is never traced";
}

}  // namespace
